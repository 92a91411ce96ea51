/*
 * A cursor walks the argument list once. Each accessor either consumes the option at the cursor
 * and returns true, or leaves it for the next accessor, so commands try every option before
 * falling back to Positional. Once "--" is seen, only Positional consumes arguments.
 */
#include "tools/publish/Args.h"

bool TArgs::Flag(const char* name) {
  if (optionsEnded_ || Done() || args_[at_] != name) return false;
  ++at_;
  return true;
}

std::string TArgs::Next(const char* name) {
  if (Done()) throw EUsage(std::string(name) + " needs a value");
  return args_[at_++];
}

bool TArgs::Take(const char* name, std::string& value) {
  if (optionsEnded_ || Done()) return false;
  const std::string& arg = args_[at_];
  const std::string option = name;
  if (arg == option) {
    ++at_;
    value = Next(name);
    return true;
  }
  // The joined form matches only when "=" follows the name directly, so "--apps=X" does not match
  // "--app". "--app=" yields an empty value.
  if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 && arg[option.size()] == '=') {
    value = arg.substr(option.size() + 1);
    ++at_;
    return true;
  }
  return false;
}

bool TArgs::Value(const char* name, std::string& out) { return Take(name, out); }

bool TArgs::Values(const char* name, std::vector<std::string>& out) {
  std::string value;
  if (!Take(name, value)) return false;
  out.push_back(value);
  return true;
}

bool TArgs::Pair(const char* name, std::vector<std::pair<std::string, std::string>>& out) {
  std::string first;
  if (!Take(name, first)) return false;
  // The second value is taken by Next, which does no option check, so it may begin with "-".
  out.emplace_back(first, Next(name));
  return true;
}

void TArgs::Positional(std::vector<std::string>& out) {
  const std::string& arg = args_[at_++];
  if (!optionsEnded_ && arg == "--") {
    optionsEnded_ = true;
    return;
  }
  if (!optionsEnded_ && (arg == "--help" || arg == "-h")) throw EHelpRequested();
  if (!optionsEnded_ && arg.size() > 1 && arg[0] == '-') throw EUsage("unknown option " + arg);
  out.push_back(arg);
}
