#include "platform/Sha1.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "platform/Exception.h"
#include "platform/FileIo.h"

namespace {
// The digest's implementation, fetched once: with EVP_sha1() every start
// looks it up again in the provider's tables, a cost that thousands of
// small files would each pay.
const EVP_MD* Sha1Method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return method;
}
}  // namespace

struct TSha1::TContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~TContext() { EVP_MD_CTX_free(ctx); }
};

TSha1::TSha1() : context_(std::make_unique<TContext>()) {
  if (!context_->ctx) throw std::bad_alloc();
  Reset();
}

TSha1::~TSha1() = default;

void TSha1::Reset() {
  if (EVP_DigestInit_ex(context_->ctx, Sha1Method(), nullptr) != 1) throw Exception("SHA-1 is not available.");
}

void TSha1::Update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(context_->ctx, data, size) != 1) throw Exception("SHA-1 computation failed.");
}

std::string TSha1::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed or short result must never pass for a digest.
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1 || length != 20)
    throw Exception("SHA-1 computation failed.");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> RegularFileSha1Hex(const std::string& path, const TFileDigestOptions& options) {
  // Looked at before the open, which itself may act on a device, and again
  // on the open file, which is the one read.
  struct stat st;
  if (!options.KnownRegular && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  TSha1 sha;
  // One buffer per thread: thousands of small files cost no allocation.
  static constexpr size_t kBlock = 128 * 1024;
  thread_local std::unique_ptr<char[]> buffer(new char[kBlock]);
  int64_t hashed = 0;
  while (options.Limit < 0 || hashed < options.Limit) {
    if (options.Stop && options.Stop()) break;
    size_t want = kBlock;
    if (options.Limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBlock), options.Limit - hashed));
    const ssize_t n = ReadSome(fd, buffer.get(), want);
    if (n < 0) throw EInOutError("Unable to read file \"" + path + "\": " + std::strerror(errno) + ".");
    if (n == 0) break;
    sha.Update(buffer.get(), static_cast<size_t>(n));
    hashed += n;
    if (options.Progress) options.Progress(hashed);
    // A file that holds the size it had when opened and is read to the
    // limit's last byte but one has nothing more to give: no read just to
    // see its end.
    if (hashed == st.st_size && options.Limit == st.st_size + 1) break;
  }
  return sha.FinalHex();
}

std::string FileSha1Hex(const std::string& path) {
  if (auto digest = RegularFileSha1Hex(path)) return *digest;
  TSha1 empty;
  return empty.FinalHex();
}

bool IsSha1Hex(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Sha1Matches(const std::string& actual, const std::string& expected) {
  return IsSha1Hex(expected) && IsSha1Hex(actual) && actual == expected;
}

struct TFollowingSha1::TState {
  int fd;
  TSha1 sha;
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t written = 0;  // announced by the writer
  bool finished = false;   // nothing more will be announced
  bool abandoned = false;  // the digest is not wanted any more
  int error = 0;
  std::thread thread;

  void Run() {
    static constexpr size_t kBlock = 1024 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    uint64_t hashed = 0;
    for (;;) {
      uint64_t target;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written > hashed || finished || abandoned; });
        if (abandoned || written == hashed) return;
        target = written;
      }
      while (hashed < target) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, target - hashed));
        const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(hashed));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::lock_guard lock(mutex);
          error = n < 0 ? errno : EIO;
          return;
        }
        try {
          sha.Update(buffer.get(), static_cast<size_t>(n));
        } catch (const std::exception&) {
          std::lock_guard lock(mutex);
          error = EIO;
          return;
        }
        hashed += static_cast<uint64_t>(n);
      }
    }
  }
};

TFollowingSha1::TFollowingSha1(int fd) : state_(std::make_unique<TState>()) {
  state_->fd = fd;
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

TFollowingSha1::~TFollowingSha1() {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->changed.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
}

void TFollowingSha1::Written(size_t bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->written += bytes;
  }
  state_->changed.notify_one();
}

std::string TFollowingSha1::FinalHex() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->changed.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->error) throw EInOutError(std::string("Unable to read back a fetched file: ") + std::strerror(state_->error));
  return state_->sha.FinalHex();
}
