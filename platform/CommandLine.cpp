/*
 * Holds a copy of argv from SetCommandLine; before that call ParamCount is 0 and ParamStr gives
 * empty strings.
 */
#include "platform/CommandLine.h"

#include <unistd.h>

#include <climits>

namespace {
std::vector<std::string> arguments;
}

void SetCommandLine(int argc, char** argv) { arguments.assign(argv, argv + argc); }

int ParamCount() { return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1; }

std::string ParamStr(int i) {
  if (i < 0 || i >= static_cast<int>(arguments.size())) return "";
  return arguments[static_cast<size_t>(i)];
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // Without /proc this falls back to argv[0], which may be relative; readlink adds no terminator,
  // so the returned length builds the string.
  if (n <= 0) return ParamStr(0);
  return std::string(buffer, static_cast<size_t>(n));
}
