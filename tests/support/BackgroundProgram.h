#pragma once
// Runs a program in the background while the test works on it (clicks its
// window, watches its output), with bounded waits. Standard output and
// standard error are collected together, in arrival order. The child gets a
// process group of its own; whatever still runs of it is killed when the
// object goes away.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"

class TBackgroundProgram {
public:
  // Starts at once; `options.timeout` and `options.closedOutput` are not used.
  TBackgroundProgram(const std::vector<std::string>& argv, const TProgramOptions& options = {});
  ~TBackgroundProgram();
  TBackgroundProgram(const TBackgroundProgram&) = delete;
  TBackgroundProgram& operator=(const TBackgroundProgram&) = delete;

  pid_t Pid() const;
  // Everything read so far.
  std::string Output() const;
  // True once `text` has shown up in the output within `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // The exit status once the program has ended within `limit` (-1 when a
  // signal ended it), or nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  bool Running();
  // Kills the whole process group and reaps the child.
  void Kill();

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
