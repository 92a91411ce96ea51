// Loads one descriptor as the launcher does and prints every logged line,
// then "state " and the outcome (-1 when none came). The tests of hostile
// answers run it as a child, so that a memory cap and a wall-clock guard
// apply to the load alone:
//   descriptor_probe LOCATION STALL_MS DEADLINE_MS MEMORY_MIB
// A MEMORY_MIB of 0 sets no cap; a sanitizer build, whose shadow memory
// needs the address space, sets none either.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "env/Utils.h"
#include "platform/Application.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_PROBE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_PROBE_SANITIZED 1
#endif
#endif

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LOCATION STALL_MS DEADLINE_MS MEMORY_MIB\n", argv[0]);
    return 2;
  }
#ifndef VORN_PROBE_SANITIZED
  const rlim_t mib = std::strtoull(argv[4], nullptr, 10);
  if (mib > 0) {
    const rlimit cap{mib << 20, mib << 20};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) return 3;
  }
#endif
  Application = new TApplication(CreateHeadlessWidgetSet());
  MainLogger = new TLog(stdout);
  InitUtils();
  int state = -1;
  {
    TDescriptor descriptor(nullptr);
    descriptor.StallTimeout = std::chrono::milliseconds(std::atoll(argv[2]));
    descriptor.FetchDeadline = std::chrono::milliseconds(std::atoll(argv[3]));
    descriptor.OnLoaded = [&](TComponent*, TDescriptorLoadedState s) { state = s; };
    descriptor.Location = argv[1];
    descriptor.Start();
    // The test's guard bounds this wait.
    while (state == -1) {
      Application->ProcessPendingCalls();
      if (state != -1) break;
      TMainQueue::Instance().WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
  }
  std::printf("state %d\n", state);
  std::fflush(stdout);
  delete Application;
  delete MainLogger;
  return 0;
}
