#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A port on 127.0.0.1 that refuses every connection for as long as this
// object lives: bound, so nobody else can take it, and never listening.
class TRefusingPort {
public:
  TRefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TRefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;
  int Port() const { return port_; }

private:
  int fd_;
  int port_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago, for servers such as nginx
// that cannot be asked for any port; -1 when none could be had.
inline int FreeLoopbackPort() { return TRefusingPort().Port(); }
