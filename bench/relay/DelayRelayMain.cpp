// vorn-delay-relay LISTEN-PORT UPSTREAM-PORT RTT-MS: relays 127.0.0.1 ports
// with RTT-MS / 2 of delay each way until SIGTERM or SIGINT. Prints the
// port it listens on (useful with LISTEN-PORT 0) once it accepts.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/relay/DelayRelay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vorn-delay-relay LISTEN-PORT UPSTREAM-PORT RTT-MS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const double rttMs = std::stod(argv[3]);
    TDelayRelay relay(static_cast<uint16_t>(std::stoi(argv[1])), static_cast<uint16_t>(std::stoi(argv[2])),
                      std::chrono::microseconds(static_cast<long long>(rttMs * 500.0)));
    std::printf("%u\n", relay.Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    relay.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-delay-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
