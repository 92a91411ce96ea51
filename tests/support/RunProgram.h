#pragma once
// Runs one of the project's programs as a user would, with a bounded wait.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TProgramResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string output;  // standard output
  std::string errors;  // standard error
};

struct TProgramOptions {
  // Variables to set (a value) or remove (no value) for the child.
  std::map<std::string, std::optional<std::string>> env;
  std::string workingDirectory;
  std::chrono::milliseconds timeout{30000};
  // Standard output goes to a pipe whose reading end is closed at once.
  bool closedOutput = false;
};

TProgramResult RunProgram(const std::vector<std::string>& argv, const TProgramOptions& options = {});

// The full path of a program found on PATH, or empty.
std::string FindOnPath(const std::string& name);

// In a freshly forked child: standard output and error to the given
// descriptors, standard input from /dev/null, a process group of its own, the
// options' environment and directory, then the program. Never returns.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const TProgramOptions& options, int outFd, int errFd);
