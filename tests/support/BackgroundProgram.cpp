#include "tests/support/BackgroundProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

struct TBackgroundProgram::TImpl {
  pid_t pid = -1;
  std::optional<int> exitStatus;  // set once reaped
  int outFd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::string output;
  bool ended = false;  // the stream reached its end

  // Reads until the end of the stream or until told to stop; a grandchild
  // that keeps the pipe open must not hold the test up.
  void Read() {
    char buffer[4096];
    while (!stop.load()) {
      pollfd entry{outFd, POLLIN, 0};
      int ready = poll(&entry, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = read(outFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex);
        output.append(buffer, static_cast<size_t>(n));
      }
      arrived.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    arrived.notify_all();
  }

  bool Reap(bool block) {
    if (exitStatus) return true;
    int status = 0;
    pid_t done = waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done != pid) return false;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
};

TBackgroundProgram::TBackgroundProgram(const std::vector<std::string>& argv, const TProgramOptions& options)
    : impl_(std::make_unique<TImpl>()) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ExecChild(argv, options, out[1], out[1]);
  // The group exists before anyone signals it, whichever side runs first.
  setpgid(pid, pid);
  close(out[1]);
  impl_->pid = pid;
  impl_->outFd = out[0];
  impl_->reader = std::thread([impl = impl_.get()] { impl->Read(); });
}

TBackgroundProgram::~TBackgroundProgram() {
  Kill();
  impl_->stop.store(true);
  impl_->reader.join();
  close(impl_->outFd);
}

pid_t TBackgroundProgram::Pid() const { return impl_->pid; }

std::string TBackgroundProgram::Output() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->output;
}

bool TBackgroundProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->output.find(text) != std::string::npos; });
}

std::optional<int> TBackgroundProgram::WaitForExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!impl_->Reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last lines may still be in the pipe; a grandchild that keeps it open
  // only costs this short wait.
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->ended; });
  return impl_->exitStatus;
}

bool TBackgroundProgram::Running() { return !impl_->Reap(false); }

void TBackgroundProgram::Kill() {
  if (impl_->exitStatus) return;
  kill(-impl_->pid, SIGKILL);
  impl_->Reap(true);
}
