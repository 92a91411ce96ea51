// Fuzz target: arbitrary bytes as a launch descriptor, read by the start-tag
// reader into the loader's own handler, which fills the fields and digests
// the signed text exactly as a loading run does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "descriptor/Descriptor.h"
#include "env/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    InitUtils();
    return true;
  }();
  (void)initialised;
  TDescriptor descriptor(nullptr);  // its thread is never started
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader* sender, const std::string& uri, const std::string& local,
                              const std::string& qname, const TXmlAttributes& attributes) {
    descriptor.OnStartElemnt(sender, uri, local, qname, attributes);
  };
  try {
    reader.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    // Malformed markup and sizes that are not numbers are refused, not crashes.
  }
  int64_t sum = 0;
  for (int i = 0; i < descriptor.FileCount(); ++i) {
    if (descriptor.FileAt(i)->Name.find('\\') != std::string::npos) std::abort();
    sum += descriptor.FileAt(i)->Size;
  }
  if (descriptor.FileCount() && sum != descriptor.TotalSize) std::abort();
  return 0;
}
