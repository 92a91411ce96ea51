#pragma once
// One line per request in the combined log format that web servers write,
// followed by the time the request took in seconds (millisecond
// resolution), so the usual log tools read it:
//   127.0.0.1 - - [16/Dec/2026:06:24:04 +0000] "GET /launch HTTP/1.1" 200 1834 "-" "curl/7.88.1" 0.012
#include <chrono>
#include <string>

struct TAccessRecord {
  std::string RemoteAddress;
  std::string RequestLine;  // method, target and version as received
  int Status = 0;
  size_t BodyBytes = 0;
  std::string Referer, UserAgent;  // empty: "-"
  std::chrono::system_clock::time_point Time;  // when the request arrived
  std::chrono::microseconds Taken{0};
};

// The line, with its newline. Quotes, backslashes and bytes outside
// printable ASCII in the quoted fields are written as \xHH, as nginx does,
// so a client cannot forge a line.
std::string CombinedLogLine(const TAccessRecord& r);
