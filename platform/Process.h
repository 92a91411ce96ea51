#pragma once
// Running other programs directly, without a shell.
#include <string>
#include <vector>

// Runs `executable` with `args`, waits for its end and collects its standard
// output (standard error is collected apart and dropped). True when the
// program could be started and ended with status 0.
bool RunCommand(const std::string& executable, const std::vector<std::string>& args, std::string& output);

// The same in two steps: the program starts with the object and is waited
// for in Finish, so that the caller can go on with other work while it runs.
// A run never finished is waited for on destruction.
class TCommandRun {
public:
  TCommandRun(const std::string& executable, const std::vector<std::string>& args);
  ~TCommandRun();
  TCommandRun(const TCommandRun&) = delete;
  TCommandRun& operator=(const TCommandRun&) = delete;

  // Waits for the end and collects the standard output; true when the
  // program could be started and ended with status 0. Only the first call
  // waits; later ones give the same answer.
  bool Finish(std::string& output);

private:
  int pid_ = -1;
  int outRead_ = -1;
  int errRead_ = -1;
  bool finished_ = false;
  bool succeeded_ = false;
  std::string output_;
};
