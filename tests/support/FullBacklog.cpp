/*
 * Holds a loopback listener that never accepts, with three non-blocking connection attempts
 * already queued, so later connects to the port get no answer until the destructor closes
 * everything.
 */
#include "tests/support/FullBacklog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TFullBacklog::TFullBacklog() {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listen_, 0);
  getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Non-blocking, so each connect returns at once instead of waiting for a handshake the listener
  // may never finish.
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
}

TFullBacklog::~TFullBacklog() {
  for (int fd : fillers_) close(fd);
  close(listen_);
}
