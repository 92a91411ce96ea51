#pragma once
// The publisher's private key, read once and kept in memory, making
// descriptor signatures with OpenSSL's own private-key operation (CRT,
// blinding, constant-time exponentiation): safe to run for digests that
// clients can steer through the nonce.
#include <memory>
#include <string>

struct evp_pkey_st;

class TSigningKey {
public:
  // Reads a PEM private key. Refuses anything but a 4096-bit RSA key, and a
  // key whose signatures the launcher's own check does not accept.
  explicit TSigningKey(const std::string& pemPath);
  ~TSigningKey();
  TSigningKey(const TSigningKey&) = delete;
  TSigningKey& operator=(const TSigningKey&) = delete;

  // The decimal signature of `hexDigest` (up to 40 hex digits): the digest
  // read as one unsigned big-endian number, raised to the private exponent
  // modulo n, as the launcher verifies it. Safe to call from many threads.
  std::string Sign(const std::string& hexDigest) const;

  const std::string& Path() const { return path_; }
  // The public modulus and exponent in decimal, as the launcher holds them.
  const std::string& Modulus() const { return modulus_; }
  const std::string& Exponent() const { return exponent_; }

private:
  std::string path_, modulus_, exponent_;
  std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> key_;
};
