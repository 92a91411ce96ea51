#include "bench/relay/DelayRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void NoDelay(int fd) {
  // Chunks must leave when their time comes, not when Nagle lets them.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One direction of a connection: a reader that stamps each chunk with the
// time it may leave, and a writer that sends it then. Reading goes on while
// earlier chunks wait, so the delay adds latency without cutting bandwidth.
class TPump {
public:
  // Nothing read before `notBefore` is counted as read earlier than then.
  TPump(int from, int to, std::chrono::microseconds delay, TClock::time_point notBefore)
      : from_(from), to_(to), delay_(delay), notBefore_(notBefore) {}

  void Start() {
    reader_ = std::thread([this] { Read(); });
    writer_ = std::thread([this] { Write(); });
  }
  void Join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }
  bool Finished() const { return finished_; }

private:
  struct TChunk {
    TClock::time_point due;
    std::vector<char> bytes;
  };

  void Read() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        // The end of the stream travels with the same delay as the data.
        eofDue_ = TClock::now() + delay_;
        ended_ = true;
        changed_.notify_one();
        return;
      }
      queue_.push_back({std::max(TClock::now(), notBefore_) + delay_, std::vector<char>(buffer.data(), buffer.data() + n)});
      changed_.notify_one();
    }
  }

  void Write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
      if (queue_.empty()) {
        changed_.wait_until(lock, eofDue_, [this] { return false; });
        break;
      }
      const TClock::time_point due = queue_.front().due;
      if (TClock::now() < due) {
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
      }
      TChunk chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool sent = WriteAll(to_, chunk.bytes.data(), chunk.bytes.size());
      lock.lock();
      if (!sent) {
        // The receiver is gone: stop reading from the sender too.
        ::shutdown(from_, SHUT_RD);
        break;
      }
    }
    ::shutdown(to_, SHUT_WR);
    finished_ = true;
  }

  int from_, to_;
  std::chrono::microseconds delay_;
  TClock::time_point notBefore_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TChunk> queue_;
  bool ended_ = false;
  TClock::time_point eofDue_;
  std::atomic<bool> finished_{false};
  std::thread reader_, writer_;
};

}  // namespace

class TDelayRelay::TConnection {
public:
  // The kernel completes the client's handshake with the relay at once; on
  // a real link it costs a round trip before the first request can leave,
  // so the client's first bytes are held that much longer.
  TConnection(int client, int upstream, std::chrono::microseconds delay)
      : client_(client),
        upstream_(upstream),
        up_(client, upstream, delay, TClock::now() + 2 * delay),
        down_(upstream, client, delay, TClock::time_point{}) {
    up_.Start();
    down_.Start();
  }
  ~TConnection() {
    Close();
    up_.Join();
    down_.Join();
    ::close(client_);
    ::close(upstream_);
  }
  void Close() {
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(upstream_, SHUT_RDWR);
  }
  bool Finished() const { return up_.Finished() && down_.Finished(); }

private:
  int client_, upstream_;
  TPump up_, down_;
};

TDelayRelay::TDelayRelay(uint16_t ListenPort, uint16_t UpstreamPort, std::chrono::microseconds OneWayDelay)
    : upstreamPort_(UpstreamPort), delay_(OneWayDelay) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(ListenPort);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 256) != 0) {
    const int error = errno;
    ::close(listenFd_);
    errno = error;
    Fail("listen on 127.0.0.1:" + std::to_string(ListenPort));
  }
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    Fail("eventfd");
  }
  acceptor_ = std::thread([this] { Accept(); });
}

TDelayRelay::~TDelayRelay() { Stop(); }

void TDelayRelay::Stop() {
  if (acceptor_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    acceptor_.join();
  }
  std::list<std::unique_ptr<TConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  connections.clear();  // each destructor closes and joins
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void TDelayRelay::ReapFinished() {
  std::lock_guard lock(mutex_);
  connections_.remove_if([](const std::unique_ptr<TConnection>& c) { return c->Finished(); });
}

void TDelayRelay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(upstreamPort_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(upstream);
    ReapFinished();
    std::lock_guard lock(mutex_);
    connections_.push_back(std::make_unique<TConnection>(client, upstream, delay_));
  }
}
