#include "tools/publish/Server.h"

#include <fcntl.h>
#include <httplib.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "tools/publish/Publisher.h"

namespace {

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
  }

  void Answer(const httplib::Request& req, httplib::Response& res) const {
    const std::string& path = req.path;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || HasDotDotSegment(path))
      return SetText(res, 403, "Forbidden");
    const int fd = ::open((root_ + path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return SetText(res, errno == ENOENT || errno == ENOTDIR ? 404 : 403,
                     errno == ENOENT || errno == ENOTDIR ? "Not Found" : "Forbidden");
    auto file = std::make_shared<TOpenFile>(fd);
    // Where the opened file really is, every link resolved: a link that
    // leads out of the folder must not hand out what lies there.
    if (!Inside(file->RealPath())) return SetText(res, 403, "Forbidden");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SetText(res, 404, "Not Found");
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buffer[65536];
                               const ssize_t n = ::pread(file->Fd, buffer, std::min(length, sizeof buffer),
                                                         static_cast<off_t>(offset));
                               return n > 0 && sink.write(buffer, static_cast<size_t>(n));
                             });
  }

private:
  struct TOpenFile {
    explicit TOpenFile(int fd) : Fd(fd) {}
    ~TOpenFile() { ::close(Fd); }
    std::string RealPath() const {
      char target[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(Fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
    }
    const int Fd;
  };

  bool Inside(const std::string& real) const {
    if (real.empty()) return false;
    if (root_ == "/") return true;
    return real == root_ ||
           (real.size() > root_.size() && real.compare(0, root_.size(), root_) == 0 && real[root_.size()] == '/');
  }

  std::string root_;
};

class TDescriptorSigner {
public:
  TDescriptorSigner(std::string descriptor, std::string key)
      : descriptor_(std::move(descriptor)), key_(std::move(key)) {
    // A broken key fails at start, not at the first request.
    SignDigest(DescriptorDigestHex("<vorn-launch-descriptor/>"), key_);
    // The descriptor may still be in the making: its base URL often needs
    // the port this server is about to get.
    try {
      Sign("");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: the descriptor cannot be served yet: %s\n", e.what());
    }
  }

  std::string Sign(const std::string& nonce) const {
    return SignDocument(WithNonce(ReadWholeFile(descriptor_), nonce), key_);
  }

  void Answer(const httplib::Request& req, httplib::Response& res) const {
    std::string nonce = req.get_header_value("Vorn-Nonce");
    if (!IsRequestNonce(nonce)) nonce.clear();
    try {
      res.set_content(Sign(nonce), "application/xml");
      res.set_header("Cache-Control", "no-store");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot sign the descriptor: %s\n", e.what());
      SetText(res, 500, "Internal Server Error");
    }
  }

private:
  std::string descriptor_, key_;
};

std::string UrlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

bool IsRequestNonce(const std::string& value) {
  return value.size() == 16 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string WithNonce(const std::string& document, const std::string& nonce) {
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
      if (a.Name(i) == "nonce") continue;
      const char quote = a.Value(i).find('"') == std::string::npos ? '"' : '\'';
      tag += " " + a.Name(i) + "=" + quote + a.Value(i) + quote;
    }
    if (!nonce.empty()) tag += " nonce=\"" + nonce + "\"";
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
  const TFileServer files(options.Folder);
  const TDescriptorSigner signer(options.Descriptor, options.Key);

  std::unique_ptr<httplib::Server> server;
  const bool https = !options.Cert.empty();
  if (https) {
    // Read first for a clear message; the server's own check says only "invalid".
    ReadWholeFile(options.Cert);
    ReadWholeFile(options.CertKey);
    server = std::make_unique<httplib::SSLServer>(options.Cert.c_str(), options.CertKey.c_str());
    if (!server->is_valid())
      throw Exception("Cannot use the certificate " + Quoted(options.Cert) + " with the key " +
                      Quoted(options.CertKey) + ".");
  } else {
    server = std::make_unique<httplib::Server>();
  }

  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, HEAD");
    SetText(res, 405, "Method Not Allowed");
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string descriptorPath = options.DescriptorPath;
  // "/" is the launch page, unless the descriptor is served there or the
  // folder has a page of its own.
  server->Get("/", [&files, &signer, &options, https](const httplib::Request& req, httplib::Response& res) {
    httplib::Request index = req;
    index.path = "/index.html";
    if (options.DescriptorPath == "/")
      signer.Answer(req, res);
    else if (::access((options.Folder + "/index.html").c_str(), F_OK) == 0)
      files.Answer(index, res);
    else {
      res.set_content(ServedLaunchPage({https, req.get_header_value("Host"),
                                        UrlHost(req.local_addr) + ":" + std::to_string(req.local_port),
                                        options.DescriptorPath, options.Descriptor, options.Folder}),
                      "text/html; charset=utf-8");
      // Made for the host each browser asked for and for the descriptor as
      // it is now: nothing to keep.
      res.set_header("Cache-Control", "no-store");
    }
  });
  server->Get(".*", [&files, &signer, descriptorPath](const httplib::Request& req, httplib::Response& res) {
    if (req.path == descriptorPath)
      signer.Answer(req, res);
    else
      files.Answer(req, res);
  });
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), (req.target.empty() ? req.path : req.target).c_str(),
                 res.status);
  });

  // The signals are taken by sigwait below; every thread the server starts
  // inherits the mask and leaves them alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int port = options.Port;
  if (port == 0)
    port = server->bind_to_any_port(options.Bind);
  else if (!server->bind_to_port(options.Bind, port))
    port = -1;
  if (port <= 0)
    throw Exception("Cannot listen on " + options.Bind + " port " + std::to_string(options.Port) + ": " +
                    std::strerror(errno));

  const std::string url =
      std::string(https ? "https" : "http") + "://" + UrlHost(options.Bind) + ":" + std::to_string(port) + "/";
  std::printf("serving %s\ndescriptor at %s%s\n", url.c_str(), url.c_str(), descriptorPath.c_str() + 1);
  std::fflush(stdout);

  std::atomic<bool> stopping{false}, failed{false};
  const pthread_t mainThread = pthread_self();
  std::thread listener([&] {
    if (!server->listen_after_bind() && !stopping) failed = true;
    // Wakes the main thread when the server ends on its own.
    if (!stopping) pthread_kill(mainThread, SIGTERM);
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  server->stop();
  listener.join();
  if (failed) {
    std::fprintf(stderr, "vorn-publish: the server stopped on an error\n");
    return 1;
  }
  return 0;
}
