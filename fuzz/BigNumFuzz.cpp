// libFuzzer target for TBigNum, checked against OpenSSL's BN_*.
//
// Input: one mode byte, then up to three parts separated by '|': base,
// exponent and modulus, each parsed as decimal or hexadecimal text as the
// mode byte says (any bytes are allowed, as in a signature attribute). Parts
// are cut short so that every input runs in milliseconds.
//
// Build (from any directory):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=undefined -I/work/main \
//     /work/main/fuzz/BigNumFuzz.cpp /work/main/descriptor/uBigNum.cpp \
//     -lcrypto -o bignum_fuzz
#include "descriptor/uBigNum.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxOperandText = 400;  // about 1300 to 1600 bits
constexpr size_t kMaxExponentText = 24;  // at most 96 bits: three limbs

void Fail(const char* What, const BIGNUM* Got, const BIGNUM* Want) {
  char* got = Got ? BN_bn2hex(Got) : nullptr;
  char* want = Want ? BN_bn2hex(Want) : nullptr;
  std::fprintf(stderr, "%s: got %s, want %s\n", What, got ? got : "?", want ? want : "?");
  OPENSSL_free(got);
  OPENSSL_free(want);
  std::abort();
}

bool WellFormed(const TBigNum& X) {
  return X.Count >= 0 && X.Capacity == (X.Count / 8 + 1) * 8 &&
         (X.Count == 0 ? !X.Negative : X.Limbs[X.Count - 1] != 0);
}

struct TBn {
  BIGNUM* B = BN_new();
  TBn() = default;
  explicit TBn(const TBigNum& X) {
    std::vector<unsigned char> bytes(4 * static_cast<size_t>(X.Count));
    for (int32_t i = 0; i < X.Count; ++i)
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(X.Limbs[i] >> (8 * b));
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), B);
    BN_set_negative(B, X.Negative ? 1 : 0);
  }
  TBn(const TBn&) = delete;
  TBn& operator=(const TBn&) = delete;
  ~TBn() { BN_free(B); }
};

void Expect(const char* What, const TBigNum& Got, const BIGNUM* Want) {
  TBn got(Got);
  if (!WellFormed(Got)) Fail(What, got.B, Want);  // invariants broken
  if (BN_cmp(got.B, Want) != 0) Fail(What, got.B, Want);
}

// The value FromDecimal gives: times 10 plus the byte's code minus 48,
// wrapped to 32 bits, for every byte.
void DecimalOracle(std::string_view Text, BIGNUM* Out) {
  BN_zero(Out);
  for (const unsigned char c : Text) {
    BN_mul_word(Out, 10);
    BN_add_word(Out, static_cast<uint32_t>(c) - 48u);
  }
}

// The value FromHex gives: the hexadecimal digits, everything else skipped.
void HexOracle(std::string_view Text, BIGNUM* Out) {
  std::string digits;
  for (const char c : Text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
  BN_zero(Out);
  if (!digits.empty()) BN_hex2bn(&Out, digits.c_str());
}

void Parse(std::string_view Text, bool Hex, TBigNum& Ours, TBn& Theirs) {
  if (Hex) {
    Ours.FromHex(Text);
    HexOracle(Text, Theirs.B);
  } else {
    Ours.FromDecimal(Text);
    DecimalOracle(Text, Theirs.B);
  }
  Expect(Hex ? "FromHex" : "FromDecimal", Ours, Theirs.B);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t mode = Data[0];
  std::string_view rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
  std::string_view parts[3];
  for (auto& part : parts) {
    const size_t bar = rest.find('|');
    part = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  parts[0] = parts[0].substr(0, kMaxOperandText);
  parts[1] = parts[1].substr(0, kMaxExponentText);
  parts[2] = parts[2].substr(0, kMaxOperandText);

  BN_CTX* ctx = BN_CTX_new();
  TBigNum base, exponent, modulus;
  TBn bnBase, bnExponent, bnModulus;
  Parse(parts[0], mode & 1, base, bnBase);
  Parse(parts[1], mode & 2, exponent, bnExponent);
  Parse(parts[2], mode & 4, modulus, bnModulus);
  if (mode & 8) {
    base.Negate();
    BN_set_negative(bnBase.B, !BN_is_zero(bnBase.B) && !BN_is_negative(bnBase.B));
  }
  if (mode & 16) {
    modulus.Negate();
    BN_set_negative(bnModulus.B, !BN_is_zero(bnModulus.B) && !BN_is_negative(bnModulus.B));
  }

  TBn want, wantRemainder;
  {
    TBigNum product = base;
    product.Mul(modulus);
    BN_mul(want.B, bnBase.B, bnModulus.B, ctx);
    Expect("Mul", product, want.B);
  }
  {
    TBigNum quotient = base, remainder(12345);
    quotient.DivMod(modulus, &remainder);
    if (modulus.IsZero()) {
      Expect("DivMod by zero, quotient", quotient, bnBase.B);
      BN_set_word(want.B, 12345);
      Expect("DivMod by zero, remainder", remainder, want.B);
    } else {
      BN_div(want.B, wantRemainder.B, bnBase.B, bnModulus.B, ctx);
      Expect("DivMod quotient", quotient, want.B);
      Expect("DivMod remainder", remainder, wantRemainder.B);
    }
    TBigNum modulo = base;
    modulo.Mod(modulus);
    if (modulus.IsZero()) BN_zero(wantRemainder.B);
    Expect("Mod", modulo, wantRemainder.B);
  }
  {
    // |base|^e mod |modulus|, negative when the base is negative, the
    // exponent odd and the result nonzero; 1 for a zero exponent, else 0
    // for a zero modulus.
    TBigNum power = base;
    power.PowMod(exponent, modulus);
    if (exponent.IsZero()) {
      BN_one(want.B);
    } else if (modulus.IsZero()) {
      BN_zero(want.B);
    } else {
      BN_set_negative(bnBase.B, 0);
      BN_set_negative(bnModulus.B, 0);
      BN_mod_exp(want.B, bnBase.B, bnExponent.B, bnModulus.B, ctx);
      if (base.Negative && BN_is_odd(bnExponent.B) && !BN_is_zero(want.B)) BN_set_negative(want.B, 1);
    }
    Expect("PowMod", power, want.B);
  }
  BN_CTX_free(ctx);
  return 0;
}
