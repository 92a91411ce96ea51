// The benchmark's delaying relay: a round trip through it costs at least the
// set delay both ways (and a new connection one round trip more, as its
// handshake would), and every byte arrives in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/relay/DelayRelay.h"

namespace {

using namespace std::chrono_literals;

// Closes its descriptor on scope exit, so early returns and failed assertions still release
// sockets; -1 means nothing is held.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Port 0 lets bind pick any free port.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void LimitWaits(int fd) {
  // A relay that loses bytes fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Echoes one connection back until its peer closes.
class TEchoServer {
public:
  // Binding to port 0 and reading the address back with getsockname gives the chosen port, which
  // is stored in port before the accept thread starts.
  TEchoServer() {
    listen_.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    EXPECT_EQ(0, ::bind(listen_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listen_.fd, 4));
    socklen_t length = sizeof addr;
    ::getsockname(listen_.fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    // Serves one connection only; the destructor shuts the listening socket down so a pending
    // accept can return and join can finish.
    thread_ = std::thread([this] {
      TFd peer{::accept(listen_.fd, nullptr, nullptr)};
      if (peer.fd < 0) return;
      LimitWaits(peer.fd);
      char buffer[8192];
      // Echoes until recv returns 0 at the peer's close or fails, for instance after the
      // ten-second limit; a short send ends the loop as well.
      for (ssize_t n; (n = ::recv(peer.fd, buffer, sizeof buffer, 0)) > 0;)
        if (::send(peer.fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    });
  }
  ~TEchoServer() {
    ::shutdown(listen_.fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port = 0;

private:
  TFd listen_;
  std::thread thread_;
};

TEST(DelayRelayTest, RoundTripTakesTheDelayBothWaysAndKeepsEveryByteInOrder) {
  TEchoServer echo;
  constexpr auto kOneWay = 50ms;
  TDelayRelay relay(0, echo.port, kOneWay);

  std::vector<char> sent(1 << 20);
  // The value depends on the position, so a dropped, repeated or reordered chunk changes the
  // received bytes.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) ^ (i >> 9));

  TFd client{::socket(AF_INET, SOCK_STREAM, 0)};
  LimitWaits(client.fd);
  sockaddr_in addr = Loopback(relay.Port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // Sending runs on its own thread while this one reads; a single thread sending the whole
  // megabyte first could stall with both directions' buffers full.
  std::thread sender([&] {
    for (size_t at = 0; at < sent.size(); at += 4096)
      if (::send(client.fd, sent.data() + at, 4096, MSG_NOSIGNAL) != 4096) return;
  });
  std::vector<char> received;
  std::chrono::steady_clock::duration firstByte{};
  char buffer[65536];
  while (received.size() < sent.size()) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (received.empty()) firstByte = std::chrono::steady_clock::now() - start;
    received.insert(received.end(), buffer, buffer + n);
  }
  sender.join();

  // The first byte needs the connection's round trip plus the data's trip out and back: at 50 ms
  // one way that is 4 × 50 = 200 ms at least.
  EXPECT_GE(firstByte, 4 * kOneWay);
  ASSERT_EQ(sent.size(), received.size());
  EXPECT_TRUE(sent == received) << "bytes came back changed or out of order";
}

}  // namespace
