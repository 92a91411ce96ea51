// vorn-window-timer PROGRAM [ARGS...]: starts PROGRAM and prints, in
// milliseconds from its start, when its first top-level window was mapped
// (a MapNotify on the root window, not a guess) and when its first line of
// output that names a file arrived (the first progress the window shows).
// Gives up after 30 s; PROGRAM's own exit ends the wait too.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using TClock = std::chrono::steady_clock;

double Ms(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A log line of a fetched or kept file starts with a downloader's number.
bool NamesAFile(const std::string& line) { return line.size() > 4 && line[0] == '#' && line[3] == ' '; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorn-window-timer PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "vorn-window-timer: no display\n");
    return 1;
  }
  // Listening before the start, so that no map can be missed.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  const TClock::time_point start = TClock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  close(out[1]);

  double mapped = -1, progress = -1;
  std::string line;
  bool outputOpen = true;
  const TClock::time_point limit = start + std::chrono::seconds(30);
  while ((mapped < 0 || progress < 0) && TClock::now() < limit) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && mapped < 0 && !event.xmap.override_redirect) mapped = Ms(start, TClock::now());
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {outputOpen ? out[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) continue;
    if (fds[1].revents) {
      char buffer[4096];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        outputOpen = false;
        if (mapped >= 0 || waitpid(child, nullptr, WNOHANG) == child) break;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (progress < 0 && NamesAFile(line)) progress = Ms(start, TClock::now());
        line.clear();
      }
    }
  }
  std::printf("mapped %.1f\nprogress %.1f\n", mapped, progress);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(display);
  return mapped < 0 ? 1 : 0;
}
