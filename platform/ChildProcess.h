#pragma once
// A child process started directly (no shell) in a process group of its own,
// with standard error merged into one output pipe, watched without polling:
// the watcher blocks on that pipe, on the child's end (a pidfd) and on a
// wake-up descriptor of its own.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class TChildProcess {
public:
  TChildProcess() = default;
  // Closes the launcher's ends of the pipes; a running child keeps running.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  std::string Executable;
  std::vector<std::string> Parameters;
  std::string CurrentDirectory;

  // Starts the child; raises an error naming the executable when it cannot.
  void Execute();
  // Whether the child is still running; never blocks.
  bool Running();
  // What the output pipe holds now (up to 1 MiB a call), without blocking.
  std::string ReadAvailable();
  // Blocks until output arrives, the child ends, `wakeFd` becomes readable or
  // the time-out passes (none: no limit).
  void WaitForEvent(int wakeFd, std::optional<std::chrono::milliseconds> timeout);
  // A termination signal, then at once a kill signal when the child has not
  // ended, then waits for its end.
  void Terminate();
  // The exit status for a child that ended normally, else 0.
  int ExitCode() const;
  // The raw status word of the wait.
  int ExitStatus() const { return status_; }
  pid_t Pid() const { return pid_; }

private:
  void Reap(int options);

  pid_t pid_ = -1;
  int output_ = -1;  // read end of the merged output pipe
  int input_ = -1;   // write end of the child's standard input, never written
  int pidfd_ = -1;
  bool outputOpen_ = false;
  bool ended_ = false;
  int status_ = 0;
};
