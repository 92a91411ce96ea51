#include "tools/publish/SigningKey.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "descriptor/Descriptor.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"

namespace {

// Far above any 4096-bit key in PEM form (about 3.3 KB).
constexpr size_t kMaxPemSize = 64 * 1024;

constexpr int kKeyBits = 4096;

struct TBnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using TBn = std::unique_ptr<BIGNUM, TBnFree>;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string Decimal(const BIGNUM* b) {
  char* text = BN_bn2dec(b);
  if (!text) throw Exception("Cannot write a number in decimal: " + OpenSslError());
  std::string result = text;
  OPENSSL_free(text);
  return result;
}

std::string DecimalParam(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw Exception("The key has no " + std::string(name) + ".");
  return Decimal(TBn(value).get());
}

void FreeKey(evp_pkey_st* key) { EVP_PKEY_free(key); }

// A fixed digest for the start-up check: any value below n would do.
const char* const kProbeDigest = "a9993e364706816aba3e25717850c26c9cd0d89d";

}  // namespace

TSigningKey::TSigningKey(const std::string& pemPath) : path_(pemPath), key_(nullptr, FreeKey) {
  const std::string quoted = "\"" + pemPath + "\"";
  // Opened without blocking and read only when it is a regular file: a
  // FIFO or a device at the path would otherwise hold the reader (a SIGHUP
  // handler among them) for as long as nobody writes to it.
  const int fd = ::open(pemPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Cannot read the private key " + quoted + ": " + std::strerror(errno));
  std::optional<std::string> pem;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  try {
    if (regular) pem = ReadAllCapped(fd, kMaxPemSize, pemPath);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!regular) throw Exception(quoted + " is not a regular file.");
  if (!pem) throw Exception(quoted + " is too large for a private key.");
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio) {
    key_.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
  }
  OPENSSL_cleanse(pem->data(), pem->size());
  ERR_clear_error();
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA)
    throw Exception(quoted + " is not an RSA private key in PEM form.");
  const int bits = EVP_PKEY_get_bits(key_.get());
  if (bits != kKeyBits)
    throw Exception(quoted + " is a " + std::to_string(bits) + "-bit RSA key; launchers verify " +
                    std::to_string(kKeyBits) + "-bit keys only.");
  modulus_ = DecimalParam(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  exponent_ = DecimalParam(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  // A damaged key (CRT parts that do not belong to n) fails here, at start.
  if (!VerifySignatureWith(kProbeDigest, Sign(kProbeDigest), modulus_, exponent_))
    throw Exception("The signatures made with " + quoted + " do not verify; the key is damaged.");
}

TSigningKey::~TSigningKey() = default;

std::string TSigningKey::Sign(const std::string& hexDigest) const {
  BIGNUM* parsed = nullptr;
  if (hexDigest.empty() || hexDigest.size() > 40 ||
      hexDigest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      BN_hex2bn(&parsed, hexDigest.c_str()) != static_cast<int>(hexDigest.size()))
    throw Exception("Bad digest: " + hexDigest);
  const TBn digest(parsed);

  // Raw RSA takes exactly the modulus' width: the digest right-aligned in
  // zeros is the same integer the launcher compares against.
  const size_t width = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
  std::vector<unsigned char> in(width), out(width);
  if (BN_bn2binpad(digest.get(), in.data(), static_cast<int>(width)) < 0)
    throw Exception("Bad digest: " + hexDigest);

  // A context per call: contexts are not shared between threads, the key is.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t length = out.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), out.data(), &length, in.data(), in.size()) != 1)
    throw Exception("Cannot sign with " + path_ + ": " + OpenSslError());
  const TBn signature(BN_bin2bn(out.data(), static_cast<int>(length), nullptr));
  if (!signature) throw Exception("Cannot sign with " + path_ + ": " + OpenSslError());
  return Decimal(signature.get());
}
