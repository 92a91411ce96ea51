#pragma once
// A listening socket on 127.0.0.1 that never accepts and whose backlog is
// already full, so the kernel leaves further connection attempts unanswered:
// a server that hangs before the connection is made.
#include <vector>

class TFullBacklog {
public:
  TFullBacklog();
  ~TFullBacklog();
  TFullBacklog(const TFullBacklog&) = delete;
  TFullBacklog& operator=(const TFullBacklog&) = delete;
  int Port() const { return port_; }

private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};
