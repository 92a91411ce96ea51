/*
 * Serves HTTP or HTTPS on a loopback port for tests. An acceptor thread takes each connection and
 * hands it to its own worker thread, which reads requests, records them, and answers from a route
 * table, then from a served directory, or else with a 404. An answer can be a plain body, a
 * generated stream (sized or chunked), or a scripted failure that stalls, resets or closes without
 * answering. Routes, the root and the request log share one mutex, so tests can change and inspect
 * them while workers run. Stopping sets an atomic flag and writes an eventfd, and every wait polls
 * both in 100 ms slices, so the destructor can join all threads quickly.
 */
#include "tests/support/TestHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// Caps each poll, so even without the wake signal a stop is noticed within this time.
constexpr int PollSliceMs = 100;  // how often waiting threads look at the stop flag
constexpr auto IdleTimeout = std::chrono::seconds(60);  // a silent client loses its connection
constexpr auto StallLimit = std::chrono::minutes(10);   // the longest a stalled answer waits
// A head that grows past this without its blank line ends the connection with no answer.
constexpr size_t MaxHeadSize = 64 * 1024;
// A Content-Length above this closes the connection unanswered, before any of the body is read.
constexpr size_t MaxRequestBody = 16 * 1024 * 1024;
// Buffer size for each Generator call, and so the largest piece written per step.
constexpr size_t ChunkSize = 64 * 1024;
constexpr int MaxRequestsPerConnection = 100000;

// ASCII comparison that ignores case; the unsigned char casts keep tolower defined for bytes above
// 127.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Linear search that returns the first header whose name matches regardless of case, or null; any
// later duplicates are never seen.
const std::string* FindHeader(const TTestHttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers)
    if (EqualsNoCase(key, name)) return &value;
  return nullptr;
}

// Strips spaces and tabs from both ends; input made only of blanks gives an empty string.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Only the phrase text depends on this; an unlisted status still goes out with its own number,
// followed by the generic word Status.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Turns valid %XX escapes into bytes and copies everything else unchanged, including stray percent
// signs and plus signs; for example a%20b becomes a b.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits the request line at its first and last space into method, target and version, so a target
// that contains spaces survives whole. Every later line must contain a colon, or the head is
// rejected. The head passed in stops before the blank line, so no empty header line is met.
bool ParseHead(const std::string& head, TTestHttpRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  // A line with fewer than two spaces, such as GET /, cannot yield three parts.
  if (first == std::string::npos || last == first) return false;
  request.Method = line.substr(0, first);
  request.Target = line.substr(first + 1, last - first - 1);
  request.Version = line.substr(last + 1);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    request.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return true;
}

// Takes the oldest queued OpenSSL error and removes it from the queue, or keeps the fallback text
// when the queue is empty.
std::string OpenSslError() {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A key and a certificate for 127.0.0.1 and localhost, signed by itself.
struct TSelfSigned {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  TSelfSigned() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("Cannot make a test key: " + OpenSslError());
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients match the host against subjectAltName rather than the CN, so both the IP and the
    // name are listed.
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!names) throw std::runtime_error("Cannot make a test certificate: " + OpenSslError());
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    if (X509_sign(certificate, key, EVP_sha256()) <= 0)
      throw std::runtime_error("Cannot sign a test certificate: " + OpenSslError());
  }
  ~TSelfSigned() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  // Serializes the certificate to PEM through a memory BIO; the data pointer belongs to the BIO,
  // so it is copied into the string before the BIO is freed.
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
  }
};

// One accepted socket, plain or TLS, non-blocking underneath. Every wait is
// cut into short slices that look at the server's stop flag.
class TConnection {
public:
  // Takes ownership of fd and ssl; the destructor frees the SSL object first, then closes the
  // socket.
  TConnection(int fd, SSL* ssl, const std::atomic<bool>& stop, int wakeFd)
      : fd_(fd), ssl_(ssl), stop_(stop), wakeFd_(wakeFd) {}
  ~TConnection() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Drives SSL_accept on the non-blocking socket, waiting for readability or writability as
  // OpenSSL asks. It gives up after ten seconds, on stop, or on any other SSL error.
  bool Handshake() {
    const auto deadline = TClock::now() + std::chrono::seconds(10);
    for (;;) {
      int result = SSL_accept(ssl_);
      if (result == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, result), deadline)) return false;
    }
  }

  // Some bytes into `buffer`; 0 at the end of the stream, -1 on an error, on
  // stop, or when nothing came before `deadline`.
  ssize_t Read(char* buffer, size_t capacity, TClock::time_point deadline) {
    for (;;) {
      if (ssl_) {
        size_t got = 0;
        int result = SSL_read_ex(ssl_, buffer, capacity, &got);
        if (result == 1) return static_cast<ssize_t>(got);
        int error = SSL_get_error(ssl_, result);
        // A TLS close_notify from the client counts as a clean end of stream.
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        // WANT_READ or WANT_WRITE waits and retries; any other SSL error ends the read with -1.
        if (!WaitFor(error, deadline)) return -1;
      } else {
        ssize_t got = recv(fd_, buffer, capacity, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        // Only an empty non-blocking socket leads to a wait; any other error fails at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!Wait(POLLIN, deadline)) return -1;
      }
    }
  }

  // False when the client went away, stopped reading for a long time, or
  // the server stops.
  bool Write(const char* data, size_t size) {
    while (size > 0) {
      // The deadline is renewed on every pass, so a slow client that keeps taking bytes is never
      // cut off; only a single wait of a full minute fails.
      const auto deadline = TClock::now() + IdleTimeout;
      size_t sent = 0;
      if (ssl_) {
        int result = SSL_write_ex(ssl_, data, size, &sent);
        if (result != 1) {
          if (!WaitFor(SSL_get_error(ssl_, result), deadline)) return false;
          continue;
        }
      } else {
        // MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE on the plain path; TLS writes
        // rely on the mask set in Accept.
        ssize_t result = send(fd_, data, size, MSG_NOSIGNAL);
        if (result < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          if (!Wait(POLLOUT, deadline)) return false;
          continue;
        }
        sent = static_cast<size_t>(result);
      }
      data += sent;
      size -= sent;
    }
    return true;
  }

  bool Write(const std::string& text) { return Write(text.data(), text.size()); }

  // The close that follows sends a reset instead of an orderly end.
  void ResetOnClose() {
    // Linger on with a zero timeout makes close drop unsent data and send RST.
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }

private:
  // Maps OpenSSL's retry codes to the poll event each one needs; anything else, such as
  // SSL_ERROR_SYSCALL or SSL_ERROR_SSL, is a failure.
  bool WaitFor(int sslError, TClock::time_point deadline) {
    if (sslError == SSL_ERROR_WANT_READ) return Wait(POLLIN, deadline);
    if (sslError == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, deadline);
    return false;
  }

  // Polls the socket together with the wake eventfd in slices of at most 100 ms, checking the stop
  // flag and the deadline between slices. True means the socket is ready; false means stop,
  // deadline or a poll error.
  bool Wait(short events, TClock::time_point deadline) {
    while (!stop_.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) return false;
      pollfd entries[] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      int ready = poll(entries, 2, static_cast<int>(std::min<long long>(left, PollSliceMs)));
      // The eventfd is never read, so once written it stays readable and every waiting connection
      // sees it.
      if (entries[1].revents) return false;
      if (ready > 0) return true;  // errors and hang-ups show in the next call
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  int fd_;
  SSL* ssl_;
  // Refers to the server's flag; the server's destructor joins every worker before TImpl goes
  // away, so the reference stays valid.
  const std::atomic<bool>& stop_;
  int wakeFd_;
};

}  // namespace

// ---------------------------------------------------------------- request

std::string TTestHttpRequest::Header(const std::string& name) const {
  // Gives an empty string both for a missing header and for one with an empty value; HasHeader
  // tells the two apart.
  const std::string* value = FindHeader(Headers, name);
  return value ? *value : std::string();
}

bool TTestHttpRequest::HasHeader(const std::string& name) const { return FindHeader(Headers, name) != nullptr; }

// --------------------------------------------------------------- response

TTestHttpResponse TTestHttpResponse::Ok(std::string body) { return WithStatus(200, std::move(body)); }

TTestHttpResponse TTestHttpResponse::WithStatus(int status, std::string body) {
  TTestHttpResponse response;
  response.Status = status;
  response.Body = std::move(body);
  return response;
}

// The short body goes out with its Content-Length, so a client that reads redirect bodies still
// gets a complete message.
TTestHttpResponse TTestHttpResponse::Redirect(const std::string& location, int status) {
  TTestHttpResponse response = WithStatus(status, "Moved");
  response.Headers.emplace_back("Location", location);
  return response;
}

TTestHttpResponse TTestHttpResponse::CloseWithoutAnswer() {
  TTestHttpResponse response;
  response.Kind = TKind::CloseWithoutAnswer;
  return response;
}

// StallAfter is clamped to the body length, so a count larger than the body sends all of it and
// then stalls; Content-Length still announces the full body.
TTestHttpResponse TTestHttpResponse::Stall(std::string body, size_t sentBytes) {
  TTestHttpResponse response = Ok(std::move(body));
  response.Kind = TKind::Stall;
  response.StallAfter = std::min(sentBytes, response.Body.size());
  return response;
}

// Each Generator call sleeps perByte and then yields one byte, so a 5-byte body at 200 ms per byte
// takes about a second; the size is announced up front.
TTestHttpResponse TTestHttpResponse::Drip(std::string body, std::chrono::milliseconds perByte) {
  TTestHttpResponse response;
  response.GeneratorSize = static_cast<int64_t>(body.size());
  response.Generator = [body = std::move(body), perByte](int64_t offset, char* buffer, size_t capacity) -> size_t {
    if (offset >= static_cast<int64_t>(body.size()) || capacity == 0) return 0;
    std::this_thread::sleep_for(perByte);
    buffer[0] = body[static_cast<size_t>(offset)];
    return 1;
  };
  return response;
}

// Built on Stall to reuse its clamping, then marked Reset, so Serve sends the head and the first
// StallAfter bytes and closes with a reset.
TTestHttpResponse TTestHttpResponse::Reset(std::string body, size_t sentBytes) {
  TTestHttpResponse response = Stall(std::move(body), sentBytes);
  response.Kind = TKind::Reset;
  return response;
}

// With announceSize false the size becomes -1, which makes Answer use chunked encoding. Each call
// fills as much of the buffer as remains from TestPatternByte at the absolute offset, then sleeps
// chunkDelay.
TTestHttpResponse TTestHttpResponse::Pattern(int64_t size, std::chrono::milliseconds chunkDelay,
                                             bool announceSize) {
  TTestHttpResponse response;
  response.GeneratorSize = announceSize ? size : -1;
  response.Generator = [size, chunkDelay](int64_t offset, char* buffer, size_t capacity) -> size_t {
    if (offset >= size) return 0;
    // The last call is cut short: with size 100000 and a 65536-byte buffer, calls return 65536,
    // then 34464, then 0.
    size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), size - offset));
    for (size_t i = 0; i < count; ++i) buffer[i] = TestPatternByte(offset + static_cast<int64_t>(i));
    if (chunkDelay.count() > 0) std::this_thread::sleep_for(chunkDelay);
    return count;
  };
  return response;
}

// ----------------------------------------------------------------- server

struct TTestHttpServer::TImpl {
  TMode mode = TMode::Http;
  int listenFd = -1;
  int port = 0;
  SSL_CTX* tls = nullptr;
  std::string certificatePem;

  std::atomic<bool> stop{false};
  int wakeFd = -1;  // readable once the server stops, so no wait lasts a whole slice
  // Numbers connections in accept order; each request's Connection carries this number, so tests
  // can tell a reused connection from a new one.
  std::atomic<int> accepted{0};

  mutable std::mutex mutex;  // guards routes, root and requests
  // Keyed by exact target text; Dispatch tries the full target first, then the path without its
  // query.
  std::map<std::string, THandler> routes;
  // Directory used when no route matches; empty means a 404.
  std::string root;
  // Every request whose head and body were read, in the order workers recorded them, including
  // those answered with a stall, a reset or a silent close.
  std::vector<TTestHttpRequest> requests;

  // The done flag lets the acceptor join finished workers as it goes, so threads of closed
  // connections do not pile up.
  struct TWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TWorker> workers;  // the acceptor's, until it has been joined
  std::thread acceptor;

  void Accept();
  void Serve(int fd, int number);
  TTestHttpResponse Dispatch(const TTestHttpRequest& request);
  TTestHttpResponse ServeFile(const std::string& target);
  bool Answer(TConnection& connection, const TTestHttpRequest& request, const TTestHttpResponse& response,
              bool keepAlive);
  void Stall(TConnection& connection, const TTestHttpResponse& response);
};

namespace {

// Builds the status line and headers. If the response already names a Content-Length or
// Transfer-Encoding, that header goes out unchanged and no framing header is added. Connection:
// close is added only when the connection will not be reused.
std::string Head(const TTestHttpResponse& response, int64_t bodySize, bool chunked, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(response.Status) + " " + ReasonPhrase(response.Status) + "\r\n";
  for (const auto& [name, value] : response.Headers) head += name + ": " + value + "\r\n";
  if (!FindHeader(response.Headers, "Content-Length") && !FindHeader(response.Headers, "Transfer-Encoding")) {
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  return head + "\r\n";
}

// HTTP/1.0 keeps the connection only on an explicit keep-alive; later versions keep it unless the
// client says close. A Connection header that lists several tokens matches neither word.
bool WantsKeepAlive(const TTestHttpRequest& request) {
  std::string connection = request.Header("Connection");
  if (request.Version == "HTTP/1.0") return EqualsNoCase(connection, "keep-alive");
  return !EqualsNoCase(connection, "close");
}

}  // namespace

void TTestHttpServer::TImpl::Accept() {
  // A client that hangs up while an answer is written must not kill the test
  // process; the threads of the connections inherit this mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocking the signal in this thread, instead of ignoring it, leaves the signal handling of the
  // rest of the test process unchanged.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  while (!stop.load()) {
    pollfd entries[] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A timeout, an error and the wake signal all loop back to the stop check; on the wake signal
    // accept is skipped because the server is stopping.
    if (poll(entries, 2, PollSliceMs) <= 0 || entries[1].revents) continue;
    // Non-blocking, so every later read and write goes through the sliced waits in TConnection.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    // Small writes, such as a head or a single Drip byte, go out at once instead of being held
    // back by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++accepted;

    // Joins workers whose Serve has returned; for them the join waits only for the thread's last
    // steps, and the destructor joins the rest.
    std::erase_if(workers, [](TWorker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The worker captures this; the destructor joins it before TImpl is destroyed.
    workers.push_back({std::thread([this, fd, number, done] {
                         Serve(fd, number);
                         done->store(true);
                       }),
                       done});
  }
}

// Runs one connection: a TLS handshake when configured, then a loop that reads a head and a
// Content-Length body, records the request and acts on the response kind. Bytes read past one
// request stay in pending for the next, so pipelined requests work. Any read failure, oversize
// head or body, or unreadable length simply returns, and TConnection closes the socket.
void TTestHttpServer::TImpl::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    // No TConnection owns the socket yet, so it is closed here.
    if (!ssl) {
      close(fd);
      return;
    }
    SSL_set_fd(ssl, fd);
  }
  TConnection connection(fd, ssl, stop, wakeFd);
  // A failed handshake returns; the TConnection destructor then frees the SSL object and closes
  // the fd.
  if (ssl && !connection.Handshake()) return;

  std::string pending;
  char chunk[16 * 1024];
  for (int served = 0; served < MaxRequestsPerConnection && !stop.load(); ++served) {
    // One deadline covers both the head and the body, so each request must arrive in full within
    // 60 seconds of the previous answer.
    auto deadline = TClock::now() + IdleTimeout;
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each read, so the buffer can pass the limit by up to one 16 KiB read before
      // the connection is dropped.
      if (pending.size() > MaxHeadSize) return;
      ssize_t got = connection.Read(chunk, sizeof chunk, deadline);
      if (got <= 0) return;
      pending.append(chunk, static_cast<size_t>(got));
    }
    TTestHttpRequest request;
    request.Connection = number;
    if (!ParseHead(pending.substr(0, headEnd), request)) {
      // A malformed head gets a 400 with Connection: close, and the connection ends.
      connection.Write(Head(TTestHttpResponse::WithStatus(400), 0, false, false));
      return;
    }
    // Drops the head and its CRLF CRLF ending (the 4 extra bytes), keeping any body bytes already
    // read.
    pending.erase(0, headEnd + 4);

    size_t bodySize = 0;
    if (const std::string* length = FindHeader(request.Headers, "Content-Length")) {
      try {
        // stoul skips leading spaces and stops at the first non-digit, so 12abc reads as 12; a
        // value with no digits throws and ends the connection.
        bodySize = std::stoul(*length);
      } catch (const std::exception&) {
        return;
      }
    }
    // Checked before reading, so an oversize claim never makes the server buffer the body.
    if (bodySize > MaxRequestBody) return;
    while (pending.size() < bodySize) {
      ssize_t got = connection.Read(chunk, sizeof chunk, deadline);
      if (got <= 0) return;
      pending.append(chunk, static_cast<size_t>(got));
    }
    // Bytes after the body stay in pending as the start of the next request.
    request.Body = pending.substr(0, bodySize);
    pending.erase(0, bodySize);

    {
      std::lock_guard lock(mutex);
      // Recorded before dispatch, so a test waiting for the request sees it even when the answer
      // stalls or never comes.
      requests.push_back(request);
    }
    TTestHttpResponse response = Dispatch(request);
    switch (response.Kind) {
      case TTestHttpResponse::TKind::CloseWithoutAnswer:
        return;
      case TTestHttpResponse::TKind::Stall:
        Stall(connection, response);
        return;
      case TTestHttpResponse::TKind::Reset: {
        // The head keeps the connection open and announces the full body, so the client is in the
        // middle of the body when the reset arrives.
        std::string message = Head(response, static_cast<int64_t>(response.Body.size()), false, true);
        message.append(response.Body, 0, response.StallAfter);
        connection.Write(message);
        // Set just before returning, so the TConnection destructor's close sends the RST.
        connection.ResetOnClose();
        return;
      }
      case TTestHttpResponse::TKind::Answer: {
        bool keepAlive = WantsKeepAlive(request);
        // Ends on a failed write or when the connection is not to be kept; otherwise the loop
        // reads the next request.
        if (!Answer(connection, request, response, keepAlive) || !keepAlive) return;
        break;
      }
    }
  }
}

// Picks the handler under the lock but calls it after releasing the lock, so a slow handler does
// not block other workers and a handler may register routes. For /a?x=1, a route for /a?x=1 wins
// over one for /a; with neither, a file under the root is tried.
TTestHttpResponse TTestHttpServer::TImpl::Dispatch(const TTestHttpRequest& request) {
  const std::string path = request.Target.substr(0, request.Target.find('?'));
  THandler handler;
  std::string directory;
  {
    std::lock_guard lock(mutex);
    auto route = routes.find(request.Target);
    if (route == routes.end()) route = routes.find(path);
    if (route != routes.end()) handler = route->second;
    directory = root;
  }
  if (handler) return handler(request);
  // Only the decoded path is joined to the root: root /srv and target /a%20b.txt?v=1 give the file
  // /srv/a b.txt.
  if (!directory.empty()) return ServeFile(directory + PercentDecode(path));
  return TTestHttpResponse::WithStatus(404, "Not Found");
}

// Opens the file once and streams it with pread at each offset, so the body is never loaded whole;
// fstat supplies the size sent as Content-Length.
TTestHttpResponse TTestHttpServer::TImpl::ServeFile(const std::string& file) {
  const TTestHttpResponse missing = TTestHttpResponse::WithStatus(404, "Not Found");
  // The check runs on the decoded name, so an encoded %2e%2e segment is caught too.
  if (file.find("/../") != std::string::npos || file.ends_with("/..")) return missing;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return missing;
  // The deleter closes the fd when the last Generator copy goes away; the early return below drops
  // the only owner and closes it.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* open) {
    close(*open);
    delete open;
  });
  struct stat status {};
  // Directories and other files that are not regular count as missing.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return missing;
  TTestHttpResponse response;
  response.GeneratorSize = status.st_size;
  response.Generator = [handle](int64_t offset, char* buffer, size_t capacity) -> size_t {
    ssize_t got = pread(*handle, buffer, capacity, offset);
    // End of file and read errors both return 0, which ends the body.
    return got > 0 ? static_cast<size_t>(got) : 0;
  };
  return response;
}

// Sends a normal answer. Without a Generator, the whole message goes out in one write, with
// Content-Length taken from Body. With one, a negative GeneratorSize selects chunked encoding, and
// the Generator is called with the running offset until it returns 0. HEAD gets the same head,
// with the announced size, but no body.
bool TTestHttpServer::TImpl::Answer(TConnection& connection, const TTestHttpRequest& request,
                                    const TTestHttpResponse& response, bool keepAlive) {
  const bool withBody = request.Method != "HEAD";
  if (!response.Generator) {
    std::string message = Head(response, static_cast<int64_t>(response.Body.size()), false, keepAlive);
    if (withBody) message += response.Body;
    return connection.Write(message);
  }
  const bool chunked = response.GeneratorSize < 0;
  if (!connection.Write(Head(response, response.GeneratorSize, chunked, keepAlive))) return false;
  if (!withBody) return true;
  std::vector<char> buffer(ChunkSize);
  int64_t offset = 0;
  while (!stop.load()) {
    size_t count = response.Generator(offset, buffer.data(), buffer.size());
    if (count == 0) break;
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", count);
      if (!connection.Write(size)) return false;
    }
    if (!connection.Write(buffer.data(), count)) return false;
    if (chunked && !connection.Write("\r\n")) return false;
    offset += static_cast<int64_t>(count);
  }
  // A stop in the middle of the body returns false, so Serve closes the connection without the
  // chunked terminator.
  if (stop.load()) return false;
  // A zero-size chunk followed by an empty trailer ends a chunked body.
  return !chunked || connection.Write("0\r\n\r\n");
}

// Announces the full body and keeps the connection open, but sends only StallAfter bytes. It then
// reads and discards whatever the client sends, and returns when the client closes, on a read
// error, on stop, or after ten minutes.
void TTestHttpServer::TImpl::Stall(TConnection& connection, const TTestHttpResponse& response) {
  std::string message = Head(response, static_cast<int64_t>(response.Body.size()), false, true);
  message.append(response.Body, 0, response.StallAfter);
  if (!connection.Write(message)) return;
  // Silence until the client gives up, the server stops, or the limit.
  const auto deadline = TClock::now() + StallLimit;
  char ignored[4096];
  while (connection.Read(ignored, sizeof ignored, deadline) > 0) {
  }
}

// Sets up TLS first, so a certificate failure throws before any socket exists. It then makes an
// eventfd and a loopback listener on port 0, reads back the port the kernel chose, and starts the
// acceptor.
TTestHttpServer::TTestHttpServer(TMode mode) : impl_(std::make_unique<TImpl>()) {
  TImpl& impl = *impl_;
  impl.mode = mode;
  if (mode == TMode::Https) {
    // The identity is local to this block: the context holds its own references to the certificate
    // and key, so they outlive it.
    TSelfSigned identity;
    impl.certificatePem = identity.Pem();
    impl.tls = SSL_CTX_new(TLS_server_method());
    if (!impl.tls || SSL_CTX_use_certificate(impl.tls, identity.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(impl.tls, identity.key) != 1) {
      std::string error = OpenSslError();
      if (impl.tls) SSL_CTX_free(impl.tls);
      throw std::runtime_error("Cannot set up the test TLS server: " + error);
    }
  }

  impl.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (impl.wakeFd < 0 || impl.listenFd < 0 ||
      bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(impl.listenFd, 128) != 0 ||
      getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before the cleanup calls, which could overwrite it.
    std::string error = std::strerror(errno);
    if (impl.listenFd >= 0) close(impl.listenFd);
    if (impl.wakeFd >= 0) close(impl.wakeFd);
    if (impl.tls) SSL_CTX_free(impl.tls);
    throw std::runtime_error("Cannot start the test HTTP server: " + error);
  }
  impl.port = ntohs(address.sin_port);
  // TImpl lives on the heap, so this reference stays valid until the destructor joins the thread.
  impl.acceptor = std::thread([&impl] { impl.Accept(); });
}

// Stops in order: set the flag, wake the waiters, and join the acceptor so no worker can be added
// later. Then it joins every worker, and only then closes the descriptors and the TLS context they
// use.
TTestHttpServer::~TTestHttpServer() {
  TImpl& impl = *impl_;
  impl.stop.store(true);
  // Should the wake fail, the threads still see the flag within a slice.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t woken = write(impl.wakeFd, &one, sizeof one);
  impl.acceptor.join();
  for (auto& worker : impl.workers) worker.thread.join();
  close(impl.listenFd);
  close(impl.wakeFd);
  if (impl.tls) SSL_CTX_free(impl.tls);
}

// The fixed response is copied into the handler and returned by value, so every request to the
// target gets the same answer.
void TTestHttpServer::Route(const std::string& target, TTestHttpResponse response) {
  Route(target, [response = std::move(response)](const TTestHttpRequest&) { return response; });
}

void TTestHttpServer::Route(const std::string& target, THandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Registering a target again replaces its handler; the change applies to requests dispatched
  // afterwards.
  impl_->routes[target] = std::move(handler);
}

// Trailing slashes are dropped but a lone / is kept, so /srv/ becomes /srv, which Dispatch joins
// to the request path.
void TTestHttpServer::ServeDirectory(const std::string& root) {
  std::lock_guard lock(impl_->mutex);
  impl_->root = root;
  while (impl_->root.size() > 1 && impl_->root.back() == '/') impl_->root.pop_back();
}

int TTestHttpServer::Port() const { return impl_->port; }

// The host is always the IP literal, which the certificate's subjectAltName covers.
std::string TTestHttpServer::Url(const std::string& path) const {
  return std::string(impl_->mode == TMode::Https ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port) + path;
}

const std::string& TTestHttpServer::CertificatePem() const { return impl_->certificatePem; }

// Returns a copy, so a test can iterate over it while workers keep appending.
std::vector<TTestHttpRequest> TTestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t TTestHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Checks the log every 50 ms; the full target must match, query included.
bool TTestHttpServer::WaitForRequest(const std::string& target, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& request : Requests())
      if (request.Target == target) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Counts every accepted socket, including those whose handshake failed or that sent no request.
int TTestHttpServer::AcceptedConnections() const { return impl_->accepted.load(); }

// Builds a handler that honours only open-ended ranges of the form bytes=N-. When N lies inside
// the body and If-Range is absent or equal to the ETag, it answers 206 starting at N; otherwise it
// answers 200 with the whole body. Other forms, such as bytes=0-99 or a suffix range, fall back to
// a full 200.
TTestHttpServer::THandler RangedBody(int64_t size, std::function<char(int64_t)> byteAt, std::string etag,
                                     std::chrono::milliseconds chunkDelay) {
  return [size, byteAt = std::move(byteAt), etag = std::move(etag), chunkDelay](const TTestHttpRequest& request) {
    int64_t from = 0;
    const std::string range = request.Header("Range");
    const std::string ifRange = request.Header("If-Range");
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && (ifRange.empty() || ifRange == etag)) {
      try {
        // For bytes=100- the digits between the prefix and the dash are parsed as 100; with size
        // 1000 the answer is a 206 with Content-Range bytes 100-999/1000 and 900 bytes of body.
        from = std::stoll(range.substr(6, range.size() - 7));
      } catch (const std::exception&) {
        from = 0;
      }
      // A negative start, or one at or past the size, gets the full body as a 200, and so does
      // bytes=0-.
      if (from < 0 || from >= size) from = 0;
    }
    TTestHttpResponse response;
    response.Status = from > 0 ? 206 : 200;
    response.Headers.emplace_back("ETag", etag);
    if (from > 0)
      response.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                                         "/" + std::to_string(size));
    response.GeneratorSize = size - from;
    // Generator offsets count from the start of this response, so from is added to find each
    // byte's place in the whole body.
    response.Generator = [size, from, byteAt, chunkDelay](int64_t offset, char* buffer, size_t capacity) -> size_t {
      const int64_t start = from + offset;
      if (start >= size) return 0;
      const size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), size - start));
      for (size_t i = 0; i < count; ++i) buffer[i] = byteAt(start + static_cast<int64_t>(i));
      if (chunkDelay.count() > 0) std::this_thread::sleep_for(chunkDelay);
      return count;
    };
    return response;
  };
}

// The body sits in a shared_ptr, so every copy of the handler and of its Generators reads the same
// string without copying it.
TTestHttpServer::THandler RangedBody(std::string body, std::string etag, std::chrono::milliseconds chunkDelay) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  return RangedBody(static_cast<int64_t>(shared->size()), [shared](int64_t i) { return (*shared)[static_cast<size_t>(i)]; },
                    std::move(etag), chunkDelay);
}

// The same ranged handler over TestPatternByte, so each byte depends only on its offset in the
// whole body.
TTestHttpServer::THandler RangedPattern(int64_t size, std::string etag, std::chrono::milliseconds chunkDelay) {
  return RangedBody(size, TestPatternByte, std::move(etag), chunkDelay);
}
