#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk it receives for a fixed
// time before passing it on, in each direction: between a client and a
// server on this machine it stands in for a link with that much latency.
// The kernel's own delaying queue is not available on the machines the
// benchmark runs on, so the delay is made here, in user space.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TDelayRelay {
public:
  // Listens on 127.0.0.1:ListenPort (0: any free port) and connects each
  // client to 127.0.0.1:UpstreamPort. OneWayDelay is half the round trip.
  TDelayRelay(uint16_t ListenPort, uint16_t UpstreamPort, std::chrono::microseconds OneWayDelay);
  ~TDelayRelay();
  TDelayRelay(const TDelayRelay&) = delete;
  TDelayRelay& operator=(const TDelayRelay&) = delete;

  uint16_t Port() const { return port_; }
  // Closes the listener and every relayed connection; joins every thread.
  void Stop();

  class TConnection;

private:
  void Accept();
  void ReapFinished();

  uint16_t upstreamPort_;
  std::chrono::microseconds delay_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::list<std::unique_ptr<TConnection>> connections_;
  std::thread acceptor_;
};
