// Build tool: turns the publisher's RSA public key (PEM) into the decimal
// constants that the launcher verifies descriptors against. With
// "--development" the key is marked as one made for tests.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string Decimal(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return "";
  char* text = BN_bn2dec(value);
  std::string result = text ? text : "";
  OPENSSL_free(text);
  BN_free(value);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool development = argc == 4 && std::string(argv[3]) == "--development";
  if (argc != 3 && !development) {
    std::fprintf(stderr, "usage: %s PUBLIC.pem OUT.h [--development]\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "r");
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the public key %s\n", argv[0], argv[1]);
    return 1;
  }
  EVP_PKEY* key = PEM_read_PUBKEY(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    std::fprintf(stderr, "%s: %s is not an RSA public key in PEM form\n", argv[0], argv[1]);
    EVP_PKEY_free(key);
    return 1;
  }
  const std::string modulus = Decimal(key, OSSL_PKEY_PARAM_RSA_N);
  const std::string exponent = Decimal(key, OSSL_PKEY_PARAM_RSA_E);
  EVP_PKEY_free(key);
  if (modulus.empty() || exponent.empty()) {
    std::fprintf(stderr, "%s: cannot read the modulus and exponent of %s\n", argv[0], argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << "#pragma once\n"
      << "// Generated from " << argv[1] << " by the build; do not edit.\n"
      << "inline constexpr const char* kPublicModulus = \"" << modulus << "\";\n"
      << "inline constexpr const char* kPublicExponent = \"" << exponent << "\";\n"
      << "inline constexpr bool kDevelopmentKey = " << (development ? "true" : "false") << ";\n";
  return out ? 0 : 1;
}
