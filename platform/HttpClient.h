#pragma once
// The HTTP(S) client of the program: plain GET requests that stream the
// response body to a sink. Everything below this facade is libcurl, which
// appears nowhere else in the program.
//
// Certificates and host names are checked against the system's CA store.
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
// or an answer other than status 200.
class EHTTPClient : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EHTTPClient"; }
};

// The server closed the connection without sending a status line.
class EHTTPNoResponse : public EHTTPClient {
public:
  using EHTTPClient::EHTTPClient;
  const char* ClassName() const noexcept override { return "EHTTPNoResponse"; }
};

// The cancel check asked to stop the transfer.
class EHTTPAborted : public EHTTPClient {
public:
  using EHTTPClient::EHTTPClient;
  const char* ClassName() const noexcept override { return "EHTTPAborted"; }
};

// One client serves one thread at a time. It keeps its connections open
// between requests, so consecutive requests to one server share a connection.
class THttpClient {
public:
  using TSink = std::function<void(const char* data, size_t size)>;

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
  // length, else once `bytes` bytes have reached the sink. -1 (the default)
  // sets no limit.
  void SetMaxBodySize(int64_t bytes);

  // GET of `url`, handing the body to `sink` chunk by chunk as it arrives.
  // Redirections are not followed; only status 200 is success, and the sink
  // sees nothing of any other answer. An error raised by the sink ends the
  // request and propagates unchanged.
  void Get(const std::string& url, const TSink& sink);
  // The same, with the body collected in memory.
  std::string Get(const std::string& url);

private:
  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*; owns the connection cache
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds connectTimeout_{30000};
  std::chrono::milliseconds stallTimeout_{60000};
  std::function<bool()> cancelCheck_;
  int64_t maxBodySize_ = -1;
  std::unique_ptr<char[]> errorBuffer_;  // curl writes its failure text here
};
