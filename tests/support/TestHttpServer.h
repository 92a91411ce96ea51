#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests. It listens on an ephemeral
// port from construction to destruction, serves every connection on a thread
// of its own with keep-alive, records each request, and answers from routes
// that the test registers, from a directory, or with 404.
//
// Beside plain answers it can misbehave on purpose: close a connection
// without answering, stall in the middle of a body, and stream bodies of any
// size that are made while they are sent. In HTTPS mode it presents a
// self-signed certificate made at start, which a verifying client refuses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using TTestHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TTestHttpRequest {
  std::string Method;
  std::string Target;   // as sent: a path, or an absolute URL for a proxy
  std::string Version;  // "HTTP/1.1"
  TTestHttpHeaders Headers;  // in arrival order, values without surrounding blanks
  std::string Body;
  int Connection = 0;  // number of the connection it came on, from 1 in accept order

  // The first value of a header (name compared without case), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct TTestHttpResponse {
  enum class TKind {
    Answer,              // status line, headers and the whole body
    CloseWithoutAnswer,  // the connection is closed once the request is read
    Stall,               // headers and the first StallAfter bytes of Body, then silence
    Reset,               // headers and the first StallAfter bytes of Body, then a reset (RST)
  };
  // Fills `buffer` with up to `capacity` bytes of the body from `offset` on and
  // returns how many; 0 ends the body. Called on the connection's thread.
  using TGenerator = std::function<size_t(int64_t offset, char* buffer, size_t capacity)>;

  TKind Kind = TKind::Answer;
  int Status = 200;
  // Sent as given. Content-Length (or chunked encoding for a generated body of
  // unknown size) is added unless the test sets Content-Length or
  // Transfer-Encoding itself.
  TTestHttpHeaders Headers;
  std::string Body;
  TGenerator Generator;        // when set, the body comes from here instead of Body
  int64_t GeneratorSize = -1;  // length of the generated body; -1 sends it chunked
  size_t StallAfter = 0;

  static TTestHttpResponse Ok(std::string body);
  static TTestHttpResponse WithStatus(int status, std::string body = {});
  static TTestHttpResponse Redirect(const std::string& location, int status = 302);
  static TTestHttpResponse CloseWithoutAnswer();
  // Announces the whole of `body`, sends its first `sentBytes` bytes, then
  // nothing more until the client goes away or the server stops.
  static TTestHttpResponse Stall(std::string body, size_t sentBytes);
  // Announces the whole of `body`, sends its first `sentBytes` bytes, then
  // resets the connection.
  static TTestHttpResponse Reset(std::string body, size_t sentBytes);
  // `size` bytes of TestPatternByte(0), TestPatternByte(1), ... made while they
  // are sent, so any size costs no memory. `chunkDelay` is slept after each
  // chunk (up to 64 KiB) to make a slow transfer; `announceSize` false sends
  // the body chunked.
  static TTestHttpResponse Pattern(int64_t size, std::chrono::milliseconds chunkDelay = {},
                                   bool announceSize = true);
  // Announces the whole of `body` and sends it one byte at a time, waiting
  // `perByte` before each: a server that never stalls long enough for a
  // stall time-out, yet never finishes. The sending ends when the client
  // goes away.
  static TTestHttpResponse Drip(std::string body, std::chrono::milliseconds perByte);
};

// Byte `offset` of a pattern body; its period, 251, is prime, so a lost or
// repeated block shows.
inline char TestPatternByte(int64_t offset) { return static_cast<char>(offset % 251); }

class TTestHttpServer {
public:
  enum class TMode { Http, Https };
  using THandler = std::function<TTestHttpResponse(const TTestHttpRequest&)>;

  explicit TTestHttpServer(TMode mode = TMode::Http);
  // Stops accepting, wakes stalled answers and joins every thread.
  ~TTestHttpServer();
  TTestHttpServer(const TTestHttpServer&) = delete;
  TTestHttpServer& operator=(const TTestHttpServer&) = delete;

  // Answers requests whose target is `target` (the path with its query, or
  // the path alone, or an absolute URL as a proxy receives it). A later
  // route for the same target replaces the earlier one.
  void Route(const std::string& target, TTestHttpResponse response);
  // The handler runs on the connection's thread, without the server's lock.
  void Route(const std::string& target, THandler handler);
  // Targets without a route are served as files below `root`: the path,
  // percent-decoded, names the file; 404 when there is none.
  void ServeDirectory(const std::string& root);

  int Port() const;
  // "http://127.0.0.1:PORT" (or "https://...") followed by `path`.
  std::string Url(const std::string& path = "/") const;
  // The self-signed certificate in PEM form (HTTPS mode), for tools that
  // must trust it.
  const std::string& CertificatePem() const;

  std::vector<TTestHttpRequest> Requests() const;
  size_t RequestCount() const;
  // True once a request for `target` has come, looked for every 50 ms for at
  // most `limit`.
  bool WaitForRequest(const std::string& target, std::chrono::milliseconds limit) const;
  int AcceptedConnections() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// A handler that serves `size` bytes made by `byteAt` as a server that
// honours ranges does: "ETag: `etag`" on every answer, and for "Range:
// bytes=N-" (N below the size) a 206 with the rest, unless an "If-Range"
// names another validator, which gets the whole body with 200. `chunkDelay`
// is slept after each chunk, as for Pattern.
TTestHttpServer::THandler RangedBody(int64_t size, std::function<char(int64_t)> byteAt, std::string etag,
                                     std::chrono::milliseconds chunkDelay = {});
// The same for a body given whole, and for the pattern body.
TTestHttpServer::THandler RangedBody(std::string body, std::string etag, std::chrono::milliseconds chunkDelay = {});
TTestHttpServer::THandler RangedPattern(int64_t size, std::string etag, std::chrono::milliseconds chunkDelay = {});
