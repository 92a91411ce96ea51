#include "platform/Sha1.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/Exception.h"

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
  if (EVP_DigestInit_ex(context_->ctx, EVP_sha1(), nullptr) != 1) throw Exception("SHA-1 is not available.");
}

void TSha1::Update(const void* data, size_t size) {
  if (size) EVP_DigestUpdate(context_->ctx, data, size);
}

std::string TSha1::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string FileSha1Hex(const std::string& path) {
  TSha1 sha;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One buffer per thread: thousands of small files cost no allocation.
    static constexpr size_t kBlock = 128 * 1024;
    thread_local std::unique_ptr<char[]> buffer(new char[kBlock]);
    for (;;) {
      ssize_t n = ::read(fd, buffer.get(), kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sha.Update(buffer.get(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return sha.FinalHex();
}
