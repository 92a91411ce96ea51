/*
 * Starts a program with posix_spawn, with its standard output and error each on a pipe and
 * standard input on /dev/null, then drains both pipes with poll in Finish and reaps the child with
 * waitpid. TCommandRun keeps the pid and read ends from construction until Finish, and RunCommand
 * does both steps at once. A failed pipe or spawn leaves pid_ at -1, which Finish reports as
 * failure with empty output.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Environment.h"
#include "platform/FileIo.h"

namespace {

// Closes a descriptor once, whatever path is taken.
struct TFd {
  int fd = -1;
  ~TFd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(TFd& readEnd, TFd& writeEnd) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of the child; only the dup2 copies onto 1 and 2 reach
  // it.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

}  // namespace

bool RunCommand(const std::string& executable, const std::vector<std::string>& args, std::string& output) {
  TCommandRun run(executable, args);
  return run.Finish(output);
}

TCommandRun::TCommandRun(const std::string& executable, const std::vector<std::string>& args) {
  TFd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), ChildEnvironment().data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  pid_ = pid;
  outRead_ = outRead.fd;
  errRead_ = errRead.fd;
  // The read ends now belong to the object; the local write ends close on return, so the reads see
  // end of file once the child exits.
  outRead.fd = errRead.fd = -1;
}

TCommandRun::~TCommandRun() {
  std::string ignored;
  Finish(ignored);
}

bool TCommandRun::Finish(std::string& output) {
  if (!finished_) {
    finished_ = true;
    // Setting finished_ first and moving the descriptors into guards means later calls and the
    // destructor only return the stored result.
    TFd outRead{outRead_}, errRead{errRead_};
    outRead_ = errRead_ = -1;
    if (pid_ < 0) {
      output.clear();
      return false;
    }
    // Drain both pipes together so that neither can fill up and stall the child.
    std::string ignored;
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ReadSome(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? output_ : ignored).append(buffer, static_cast<size_t>(n));
        } else {
          // End of file or a read error retires that pipe; poll skips negative descriptors.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    bool reaped = true;
    // Retried on EINTR; any other failure counts as an unsuccessful run.
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        reaped = false;
        break;
      }
    }
    succeeded_ = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  output = output_;
  return succeeded_;
}
