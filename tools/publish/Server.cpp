#include "tools/publish/Server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "platform/XmlReader.h"
#include "tools/publish/LaunchPage.h"
#include "tools/publish/AccessLog.h"
#include "tools/publish/DescriptorSource.h"
#include "tools/publish/Publisher.h"
#include "tools/publish/SigningKey.h"

namespace {

constexpr const char* kHealthPath = "/healthz";
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

void SetText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

bool HasDotDotSegment(const std::string& path) {
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

class TFileServer {
public:
  explicit TFileServer(const std::string& folder) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) throw EFOpenError("Cannot open the folder " + Quoted(folder) + ": " + std::strerror(errno));
    root_ = real;
    std::free(real);
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Exception(Quoted(folder) + " is not a folder.");
    // Held for the server's life: every file is opened beneath it.
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) throw EFOpenError("Cannot open the folder " + Quoted(folder) + ": " + std::strerror(errno));
  }
  ~TFileServer() { ::close(rootFd_); }
  TFileServer(const TFileServer&) = delete;
  TFileServer& operator=(const TFileServer&) = delete;

  // Answers that broke off before their last byte (a client gone, a write
  // that timed out), since the start.
  size_t FailedAnswers() const { return *failedAnswers_; }

  void Answer(const httplib::Request& req, httplib::Response& res) const {
    const std::string& path = req.path;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || HasDotDotSegment(path))
      return SetText(res, 403, "Forbidden");
    const int fd = OpenBeneath(path);
    if (fd < 0)
      return SetText(res, errno == ENOENT || errno == ENOTDIR ? 404 : 403,
                     errno == ENOENT || errno == ENOTDIR ? "Not Found" : "Forbidden");
    auto file = std::make_shared<TOpenFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SetText(res, 404, "Not Found");
    const auto failed = failedAnswers_;
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                             [file, failed](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buffer[65536];
                               const ssize_t n = ::pread(file->Fd, buffer, std::min(length, sizeof buffer),
                                                         static_cast<off_t>(offset));
                               if (n > 0 && sink.write(buffer, static_cast<size_t>(n))) return true;
                               ++*failed;
                               return false;
                             });
  }

private:
  struct TOpenFile {
    explicit TOpenFile(int fd) : Fd(fd) {}
    ~TOpenFile() { ::close(Fd); }
    static std::string RealPathOf(int fd) {
      char target[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
    }
    const int Fd;
  };

  // The regular file at `path` below the folder, opened for reading; -1
  // with errno otherwise (EXDEV or EACCES for a way out of the folder, ENOENT
  // for anything that is not a regular file). It is looked at through a
  // path-only descriptor first: a device or FIFO is never opened as such.
  int OpenBeneath(const std::string& path) const {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    // Links are followed while they stay inside the folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int where = static_cast<int>(::syscall(SYS_openat2, rootFd_, path.c_str() + 1, &how, sizeof how));
    if (where < 0 && errno == ENOSYS) {
      // A kernel without openat2: where the opened path really is decides.
      where = ::open((root_ + path).c_str(), O_PATH | O_CLOEXEC);
      if (where >= 0 && !Inside(TOpenFile::RealPathOf(where))) {
        ::close(where);
        errno = EACCES;
        return -1;
      }
    }
    if (where < 0) return -1;
    struct stat st;
    if (::fstat(where, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(where);
      errno = ENOENT;
      return -1;
    }
    const int fd = ::open(("/proc/self/fd/" + std::to_string(where)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int error = errno;
    ::close(where);
    errno = error;
    return fd;
  }

  bool Inside(const std::string& real) const {
    if (real.empty()) return false;
    if (root_ == "/") return true;
    return real == root_ ||
           (real.size() > root_.size() && real.compare(0, root_.size(), root_) == 0 && real[root_.size()] == '/');
  }

  std::string root_;
  int rootFd_ = -1;
  std::shared_ptr<std::atomic<size_t>> failedAnswers_ = std::make_shared<std::atomic<size_t>>(0);
};

// Signs the current descriptor for each request. The key is read once; a
// SIGHUP reads it again (and the descriptor with it).
class TDescriptorSigner {
public:
  TDescriptorSigner(const std::string& descriptor, std::string keyPath)
      : source_(descriptor), keyPath_(std::move(keyPath)), key_(std::make_shared<const TSigningKey>(keyPath_)) {
    // The descriptor may still be in the making: its base URL often needs
    // the port this server is about to get.
    const auto loaded = source_.Current();
    if (!loaded->Error.empty())
      std::fprintf(stderr, "warning: the descriptor cannot be served yet: %s\n", loaded->Error.c_str());
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::string nonce = req.get_header_value("Vorn-Nonce");
    if (!IsRequestNonce(nonce)) nonce.clear();
    const auto loaded = source_.Current();
    if (!loaded->Error.empty()) return SetText(res, 500, "Internal Server Error");
    try {
      // The key proved at load that the launcher accepts its signatures,
      // and OpenSSL checks each CRT result itself: no second check here.
      // The salt is chosen here, after the request: the signature is plain
      // RSA on the digest, which is multiplicative, so a client that could
      // predict the signed text could grind nonces for digests that factor
      // into small primes and combine their signatures into one for a
      // descriptor of its own. Launchers read past the attribute.
      const std::string document = WithNonce(loaded->Text, nonce, FreshSalt());
      res.set_content(SetSignature(document, Key()->Sign(DescriptorDigestHex(document))), "application/xml");
      res.set_header("Cache-Control", "no-store");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot sign the descriptor: %s\n", e.what());
      SetText(res, 500, "Internal Server Error");
    }
  }

  // For load balancers: 200 while the key and the descriptor are loaded.
  void AnswerHealth(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (source_.Current()->Error.empty())
      SetText(res, 200, "ok");
    else
      SetText(res, 503, "the descriptor is not loaded");
  }

  void Reload() {
    try {
      auto key = std::make_shared<const TSigningKey>(keyPath_);
      std::lock_guard<std::mutex> lock(mutex_);
      key_ = std::move(key);
      std::fprintf(stderr, "reloaded the key \"%s\"\n", keyPath_.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kept the previous key: %s\n", e.what());
    }
    source_.Invalidate();
  }

private:
  std::shared_ptr<const TSigningKey> Key() {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }

  TDescriptorSource source_;
  const std::string keyPath_;
  std::mutex mutex_;
  std::shared_ptr<const TSigningKey> key_;
};

// Reloads on a thread of its own, so that the thread that waits for
// signals answers SIGTERM even while a reload is slow.
class TReloader {
public:
  explicit TReloader(TDescriptorSigner& signer) : signer_(signer), thread_([this] { Run(); }) {}
  ~TReloader() {
    if (thread_.joinable()) Stop(std::chrono::steady_clock::now());
  }
  void Request() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    changed_.notify_all();
  }
  // Ends the thread; a reload still running at `deadline` is left behind,
  // and false returned.
  bool Stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    if (!changed_.wait_until(lock, deadline, [this] { return !busy_; })) {
      lock.unlock();
      thread_.detach();
      return false;
    }
    lock.unlock();
    thread_.join();
    return true;
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      busy_ = true;
      lock.unlock();
      signer_.Reload();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  TDescriptorSigner& signer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false, stopping_ = false, busy_ = false;
  std::thread thread_;
};

// When each request arrived, from its routing to its log line; requests
// are told apart by their object, which lives that long.
class TRequestClock {
public:
  void Start(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_[&req] = {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  // The arrival and the time taken; now and zero for a request that never
  // reached routing (one the server could not read).
  std::pair<std::chrono::system_clock::time_point, std::chrono::microseconds> Stop(const httplib::Request& req) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = started_.find(&req);
    if (it == started_.end()) return {std::chrono::system_clock::now(), std::chrono::microseconds(0)};
    const auto result = std::make_pair(
        it->second.first, std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.second));
    started_.erase(it);
    return result;
  }

  // Requests that have reached routing and not yet been logged.
  size_t InFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_.size();
  }

private:
  std::mutex mutex_;
  std::unordered_map<const httplib::Request*,
                     std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point>>
      started_;
};

void LogRequest(TRequestClock& clock, const httplib::Request& req, const httplib::Response& res) {
  TAccessRecord r;
  r.RemoteAddress = req.remote_addr;
  r.RequestLine = req.method + " " + (req.target.empty() ? req.path : req.target) + " " + req.version;
  r.Status = res.status;
  r.BodyBytes = req.method == "HEAD" ? 0 : res.body.empty() ? res.content_length_ : res.body.size();
  r.Referer = req.get_header_value("Referer");
  r.UserAgent = req.get_header_value("User-Agent");
  std::tie(r.Time, r.Taken) = clock.Stop(req);
  const std::string line = CombinedLogLine(r);
  // One write per line: lines of concurrent requests never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The library listens with a backlog of 5: a burst of new clients
// overflows it and waits out a SYN retransmission (a whole second). Once
// bound, the socket gets the system's usual backlog.
template <class TBase>
class TWideBacklog : public TBase {
public:
  using TBase::TBase;
  void WidenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

bool IsRequestNonce(const std::string& value) {
  return value.size() == 16 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string FreshSalt() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("The system's random source cannot be read.");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string WithNonce(const std::string& document, const std::string& nonce, const std::string& salt) {
  struct TRoot {
    size_t Offset, Length;
    std::string Tag;
  };
  std::vector<TRoot> roots;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader* sender, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes& a) {
    if (name != "vorn-launch-descriptor") return;
    // Rewritten from its parts: the values stay byte for byte as they were,
    // each in a quote it cannot contain.
    std::string tag = "<" + name;
    for (int i = 0; i < a.Count(); ++i) {
      if (a.Name(i) == "nonce" || a.Name(i) == "salt") continue;
      const char quote = a.Value(i).find('"') == std::string::npos ? '"' : '\'';
      tag += " " + a.Name(i) + "=" + quote + a.Value(i) + quote;
    }
    if (!nonce.empty()) tag += " nonce=\"" + nonce + "\"";
    if (!salt.empty()) tag += " salt=\"" + salt + "\"";
    const bool empty = document.compare(sender->TagOffset() + sender->TagLength() - 2, 2, "/>") == 0;
    tag += empty ? "/>" : ">";
    roots.push_back({sender->TagOffset(), sender->TagLength(), std::move(tag)});
  };
  reader.Parse(document);
  if (roots.empty()) throw Exception("The descriptor has no <vorn-launch-descriptor> element.");
  std::string out;
  size_t at = 0;
  for (const auto& r : roots) {
    out.append(document, at, r.Offset - at).append(r.Tag);
    at = r.Offset + r.Length;
  }
  return out.append(document, at, std::string::npos);
}

int Serve(const TServeOptions& options) {
  if (options.DescriptorPath.empty() || options.DescriptorPath[0] != '/')
    throw Exception("The descriptor path " + Quoted(options.DescriptorPath) + " must begin with \"/\".");
  if (options.DescriptorPath == kHealthPath)
    throw Exception("The descriptor path " + Quoted(options.DescriptorPath) + " is taken by the health check.");
  if (options.Threads < 1) throw Exception("The server needs at least one thread.");
  // The key first: a key that cannot sign stops the start, nothing else.
  TDescriptorSigner signer(options.Descriptor, options.Key);
  const TFileServer files(options.Folder);

  std::unique_ptr<httplib::Server> server;
  std::function<void()> widenBacklog;
  const bool https = !options.Cert.empty();
  if (https) {
    // Read first for a clear message; the server's own check says only "invalid".
    ReadWholeFile(options.Cert);
    ReadWholeFile(options.CertKey);
    auto tls = std::make_unique<TWideBacklog<httplib::SSLServer>>(options.Cert.c_str(), options.CertKey.c_str());
    widenBacklog = [s = tls.get()] { s->WidenBacklog(); };
    server = std::move(tls);
    if (!server->is_valid())
      throw Exception("Cannot use the certificate " + Quoted(options.Cert) + " with the key " +
                      Quoted(options.CertKey) + ".");
  } else {
    auto plain = std::make_unique<TWideBacklog<httplib::Server>>();
    widenBacklog = [s = plain.get()] { s->WidenBacklog(); };
    server = std::move(plain);
  }
  // A fixed pool: each thread takes one connection at a time, so signing
  // never runs on more cores than given. Idle connections are let go soon
  // so that they do not hold the few threads.
  const size_t threads = static_cast<size_t>(options.Threads);
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server->set_keep_alive_timeout(2);
  // Headers and body leave in two writes: without this the body waits for
  // the peer's delayed acknowledgement, and a replica that dies meanwhile
  // leaves nginx half an answer it can no longer hand to another replica.
  server->set_tcp_nodelay(true);

  TRequestClock clock;
  server->set_pre_routing_handler([&clock](const httplib::Request& req, httplib::Response& res) {
    clock.Start(req);
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, HEAD");
    SetText(res, 405, "Method Not Allowed");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Exact paths first, every other path from the folder. New pages are
  // added to this table.
  using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  std::map<std::string, THandler> routes = {
      {options.DescriptorPath, [&signer](const httplib::Request& req, httplib::Response& res) { signer.Answer(req, res); }},
      {kHealthPath, [&signer](const httplib::Request&, httplib::Response& res) { signer.AnswerHealth(res); }},
  };
  // "/" is the launch page, unless the descriptor is served there (emplace
  // keeps that route) or the folder has a page of its own.
  routes.emplace("/", [&files, &options, https](const httplib::Request& req, httplib::Response& res) {
    if (::access((options.Folder + "/index.html").c_str(), F_OK) == 0) {
      httplib::Request index = req;
      index.path = "/index.html";
      files.Answer(index, res);
      return;
    }
    res.set_content(ServedLaunchPage({https, req.get_header_value("Host"),
                                      UrlHost(req.local_addr) + ":" + std::to_string(req.local_port),
                                      options.DescriptorPath, options.Descriptor, options.Folder}),
                    "text/html; charset=utf-8");
    // Made for the host each browser asked for and for the descriptor as it
    // is now: nothing to keep.
    res.set_header("Cache-Control", "no-store");
  });
  server->Get(".*", [&files, &routes](const httplib::Request& req, httplib::Response& res) {
    const auto route = routes.find(req.path);
    if (route != routes.end())
      route->second(req, res);
    else
      files.Answer(req, res);
  });
  server->set_logger(
      [&clock](const httplib::Request& req, const httplib::Response& res) { LogRequest(clock, req, res); });

  // The signals are taken by sigwait below; every thread the server starts
  // inherits the mask and leaves them alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int port = options.Port;
  if (port == 0)
    port = server->bind_to_any_port(options.Bind);
  else if (!server->bind_to_port(options.Bind, port))
    port = -1;
  if (port <= 0)
    throw Exception("Cannot listen on " + options.Bind + " port " + std::to_string(options.Port) + ": " +
                    std::strerror(errno));
  widenBacklog();

  const std::string url =
      std::string(https ? "https" : "http") + "://" + UrlHost(options.Bind) + ":" + std::to_string(port) + "/";
  std::printf("serving %s\ndescriptor at %s%s\n", url.c_str(), url.c_str(), options.DescriptorPath.c_str() + 1);
  std::fflush(stdout);

  std::atomic<bool> stopping{false}, failed{false}, ended{false};
  const pthread_t mainThread = pthread_self();
  std::thread listener([&] {
    // Returns once the accepting has stopped and every worker has finished
    // the connection it had.
    if (!server->listen_after_bind() && !stopping) failed = true;
    ended = true;
    // Wakes the main thread when the server ends on its own.
    if (!stopping) pthread_kill(mainThread, SIGTERM);
  });
  TReloader reloader(signer);
  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGHUP) break;
    reloader.Request();
  }
  stopping = true;
  const size_t failedBefore = files.FailedAnswers();
  server->stop();
  // Requests in flight get a bounded time to finish; a client that holds
  // its connection longer does not hold the stop.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool reloaded = reloader.Stop(deadline);
  // Requests not answered in the grace time, and answers that broke off
  // meanwhile (a write that timed out on a client that reads nothing).
  // An idle connection, or a reload stuck on its file, loses nothing a
  // client asked for.
  const size_t dropped = clock.InFlight() + (files.FailedAnswers() - failedBefore);
  if (dropped > 0)
    std::fprintf(stderr, "vorn-publish: %zu request%s still running after %d s %s dropped\n", dropped,
                 dropped == 1 ? "" : "s",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count()),
                 dropped == 1 ? "is" : "are");
  if (!ended || !reloaded) {
    std::fflush(stderr);
    ::_exit(failed || dropped > 0 ? 1 : 0);
  }
  listener.join();
  if (failed) {
    std::fprintf(stderr, "vorn-publish: the server stopped on an error\n");
    return 1;
  }
  return dropped > 0 ? 1 : 0;
}
