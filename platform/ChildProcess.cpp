/*
 * Spawns a child with posix_spawn and keeps the launcher's ends of two pipes plus a pidfd, so
 * Execute must run first. Running and Terminate reap through Reap, which stores the wait status
 * once for ExitCode. ReadAvailable drains the non-blocking output pipe until end of file, and
 * Terminate moves from SIGTERM to SIGKILL, then waits.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"

namespace {
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

TChildProcess::~TChildProcess() {
  CloseFd(output_);
  CloseFd(input_);
  CloseFd(pidfd_);
}

void TChildProcess::Execute() {
  int out[2], in[2];
  // Close-on-exec keeps these pipes out of other children; the dup2 copies made in the child lack
  // the flag, so only the standard streams survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw Exception(std::string("Cannot create a pipe: ") + std::strerror(errno));
  if (pipe2(in, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw Exception(std::string("Cannot create a pipe: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Standard output and standard error share one pipe, so both arrive interleaved in one stream.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  // Nothing of the launcher's besides the three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!CurrentDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, CurrentDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Process group 0 puts the child in a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Executable.c_str()));
  for (auto& p : Parameters) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  const std::vector<char*> environment = ChildEnvironment();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, Executable.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(in[0]);
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    throw Exception("Failed to execute \"" + Executable + "\": " + std::strerror(rc));
  }
  pid_ = pid;
  output_ = out[0];
  input_ = in[1];
  outputOpen_ = true;
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
  // When pidfd_open fails this stays -1, and WaitForEvent falls back to waking every 50 ms.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

void TChildProcess::Reap(int options) {
  // After one successful wait the pid may belong to another process, so it is never waited for
  // again.
  if (ended_ || pid_ < 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG the result is 0 while the child runs and -1 on other errors; both leave ended_
  // false.
  if (r == pid_) {
    ended_ = true;
    status_ = status;
  }
}

bool TChildProcess::Running() {
  Reap(WNOHANG);
  return pid_ >= 0 && !ended_;
}

std::string TChildProcess::ReadAvailable() {
  std::string text;
  char buffer[65536];
  // A bounded helping: a child that writes without pause must not keep the
  // watcher from its own checks (time limit, Stop).
  constexpr size_t kMostPerCall = 1024 * 1024;
  while (outputOpen_ && text.size() < kMostPerCall) {
    const ssize_t n = ReadSome(output_, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) outputOpen_ = false;  // every writer closed it: nothing more will come
    // A negative result, EAGAIN on the empty non-blocking pipe, ends this call but keeps the pipe
    // open for later reads.
    break;
  }
  return text;
}

void TChildProcess::WaitForEvent(int wakeFd, std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[3];
  nfds_t count = 0;
  if (outputOpen_) fds[count++] = {output_, POLLIN, 0};
  if (pidfd_ >= 0 && !ended_) fds[count++] = {pidfd_, POLLIN, 0};
  if (wakeFd >= 0) fds[count++] = {wakeFd, POLLIN, 0};
  int ms = -1;
  // Example: a timeout of -5 ms becomes 0, a single check; no timeout stays -1, no limit.
  if (timeout) ms = static_cast<int>(std::max<long long>(0, timeout->count()));
  // Without a pidfd the end of the child is only seen by looking again.
  if (pidfd_ < 0 && !ended_ && (ms < 0 || ms > 50)) ms = 50;
  ::poll(fds, count, ms);
}

void TChildProcess::Terminate() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  // The check between the signals only reaps a child already gone; one still handling SIGTERM gets
  // SIGKILL at once.
  if (Running()) ::kill(pid_, SIGKILL);
  Reap(0);
}

// A child ended by a signal gives 0 here; ExitStatus keeps the raw word.
int TChildProcess::ExitCode() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : 0; }
