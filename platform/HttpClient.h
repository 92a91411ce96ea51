#pragma once
// The HTTP(S) client of the program: plain GET requests that stream the
// response body to a sink. Everything below this facade is libcurl, which
// appears nowhere else in the program.
//
// Certificates and host names are checked against the system's CA store, or
// the CA file or directory the environment names (platform/CaSettings.h).
// Every client keeps its own connections open between requests; TLS
// sessions and resolved names are shared by all clients of the process.
// Proxies come from the environment as for the command-line HTTP tools:
// "http_proxy" (lower case only), "https_proxy" or "HTTPS_PROXY", "all_proxy"
// or "ALL_PROXY", and the exceptions in "no_proxy" or "NO_PROXY".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exception.h"

// A request failed: no connection, a TLS or certificate failure, a time-out,
// or an answer other than success.
class EHTTPClient : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EHTTPClient"; }
};

// The connection broke, was reset, stalled past the stall time-out or fell
// below the minimum rate once set up: worth another try. Logged under its
// base class's name, as before it was told apart.
class EHTTPInterrupted : public EHTTPClient {
public:
  using EHTTPClient::EHTTPClient;
};

// The server closed the connection without sending a status line.
class EHTTPNoResponse : public EHTTPInterrupted {
public:
  using EHTTPInterrupted::EHTTPInterrupted;
  const char* ClassName() const noexcept override { return "EHTTPNoResponse"; }
};

// The server answered with a status that is not success for the request.
// Logged under its base class's name.
class EHTTPStatus : public EHTTPClient {
public:
  EHTTPStatus(long status, long retryAfterSeconds)
      : EHTTPClient("Unexpected response status code: " + std::to_string(status)),
        Status(status),
        RetryAfterSeconds(retryAfterSeconds) {}
  long Status;
  long RetryAfterSeconds;  // from "Retry-After", -1 when absent
};

// A 206 answer that does not continue the body asked for: a wrong or
// missing "Content-Range", or a body longer than the rest of the resource.
// The same resource asked for whole may still come right.
class EHTTPWrongRange : public EHTTPClient {
public:
  using EHTTPClient::EHTTPClient;
};

// What arrived before the body of a successful answer.
struct THttpResponseHead {
  long Status = 0;           // 200, or 206 for a range
  std::string ETag;          // as sent, quotes included; empty when absent
  std::string LastModified;  // as sent; empty when absent
  // The range of a 206 answer ("Content-Range: bytes First-Last/Total");
  // Total is -1 when the server wrote "*".
  int64_t RangeFirst = -1, RangeLast = -1, RangeTotal = -1;
  // The length of this answer's body as announced ("Content-Length"), -1
  // when the server did not say. Only announced: the server may send less.
  // A length over the size limit has ended the request before this is seen.
  int64_t ContentLength = -1;
};

// A request for the body from byte From on; with a validator, the server
// sends the whole body instead when the resource has changed.
struct THttpRange {
  int64_t From = 0;
  std::string Validator;  // for "If-Range"; empty sends none
};

// The cancel check asked to stop the transfer.
class EHTTPAborted : public EHTTPClient {
public:
  using EHTTPClient::EHTTPClient;
  const char* ClassName() const noexcept override { return "EHTTPAborted"; }
};

// "bytes First-Last/Total" (Total may be "*", given as -1); false when the
// value is not that or describes no range.
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total);

// One client serves one thread at a time. It keeps its connections open
// between requests, so consecutive requests to one server share a connection.
// The HTTP and TLS libraries' one-time set-up, which the first client does
// otherwise: start-up runs it while it waits for something else. A failure
// is left for that first client to report.
void PrepareHttpLibrary() noexcept;

class THttpClient {
public:
  using TSink = std::function<void(const char* data, size_t size)>;
  using THeadHandler = std::function<void(const THttpResponseHead& head)>;

  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Sent with every request, in the order added. An empty value is sent as
  // an empty header, not left out.
  void AddHeader(const std::string& name, const std::string& value);
  // Limit for setting up a connection, TLS handshake included. Default 30 s.
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  // Once connected, a request fails when no byte arrives for this long.
  // Default 60 s.
  void SetStallTimeout(std::chrono::milliseconds timeout);
  // Asked on every received chunk and at least every 100 ms meanwhile;
  // `true` ends the transfer at once with EHTTPAborted.
  void SetCancelCheck(std::function<bool()> check);
  // A longer body fails the request: at once when the server announces its
  // length, else once `bytes` bytes have reached the sink. For a range the
  // limit is on the whole resource: a body from byte N may hold bytes - N.
  // -1 (the default) sets no limit.
  void SetMaxBodySize(int64_t bytes);
  // Once connected, a request fails with EHTTPInterrupted when fewer than
  // `bytesPerSecond` * `window` body bytes arrive within any `window` of the
  // transfer; a server that drips a byte now and then cannot hold it for
  // ever. 0 (the default) sets no floor.
  void SetMinimumRate(int64_t bytesPerSecond, std::chrono::milliseconds window);

  // GET of `url`, handing the body to `sink` chunk by chunk as it arrives.
  // Redirections are not followed; only status 200 is success, and the sink
  // sees nothing of any other answer. An error raised by the sink ends the
  // request and propagates unchanged.
  void Get(const std::string& url, const TSink& sink);
  // The same, with the body collected in memory.
  std::string Get(const std::string& url);
  // GET asking for the rest of a body ("Range: bytes=From-", and "If-Range"
  // with a validator); a 206 answer for a range starting at From counts as
  // success beside 200. `head`, when set, is called once before the sink
  // sees the body (also for an empty body); an error it raises ends the
  // request and propagates unchanged.
  void Get(const std::string& url, const THttpRange* range, const THeadHandler& head, const TSink& sink);

private:
  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*; owns the connection cache
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds connectTimeout_{30000};
  std::chrono::milliseconds stallTimeout_{60000};
  std::function<bool()> cancelCheck_;
  int64_t maxBodySize_ = -1;
  int64_t minimumRate_ = 0;
  std::chrono::milliseconds rateWindow_{60000};
  std::unique_ptr<char[]> errorBuffer_;  // curl writes its failure text here
};
