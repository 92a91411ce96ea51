#pragma once
// Reading one command's arguments: options with values ("--app X" or
// "--app=X"), flags, and positional arguments, with "--" ending the options.
#include <string>
#include <vector>

#include "platform/Exception.h"

// The command line is wrong; the message says how. Exit status 2.
class EUsage : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EUsage"; }
};

// "--help" or "-h" stood where an option may stand: not an error, the
// command's help text is the answer. Exit status 0.
class EHelpRequested : public Exception {
public:
  EHelpRequested() : Exception("help requested") {}
  const char* ClassName() const noexcept override { return "EHelpRequested"; }
};

class TArgs {
public:
  explicit TArgs(std::vector<std::string> args) : args_(std::move(args)) {}

  bool Done() const { return at_ >= args_.size(); }
  bool Flag(const char* name);
  // Takes the option and its value; the value may begin with "-".
  bool Value(const char* name, std::string& out);
  bool Values(const char* name, std::vector<std::string>& out);
  // An option with two values, as in "--unpack-jre PATH PLATFORM".
  bool Pair(const char* name, std::vector<std::pair<std::string, std::string>>& out);
  // Appends the next argument as a positional one ("--" itself is not one),
  // raises EHelpRequested for "--help" or "-h", EUsage for an unknown option.
  void Positional(std::vector<std::string>& out);

private:
  // The value of option `name` when it stands at the cursor; advances past it.
  bool Take(const char* name, std::string& value);
  std::string Next(const char* name);

  std::vector<std::string> args_;
  size_t at_ = 0;
  bool optionsEnded_ = false;
};
