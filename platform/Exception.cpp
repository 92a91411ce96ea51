/*
 * Maps any caught error to a class name: own classes give theirs, bad_alloc EOutOfMemory, the rest
 * Exception.
 */
#include "platform/Exception.h"

#include <new>

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}
