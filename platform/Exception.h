#pragma once
// Error classes of the program. Log lines name the class of an error
// ("FATAL: EConvertError - ..."), so every class reports its own name.
#include <exception>
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  virtual const char* ClassName() const noexcept { return "Exception"; }
};

// A conversion of text to a number failed.
class EConvertError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// A file could not be read or written.
class EInOutError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInOutError"; }
};

// A file could not be opened.
class EFOpenError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EFOpenError"; }
};

// The class name of any caught error, for log lines.
std::string ExceptionClassName(const std::exception& e);
