/*
 * Tests TBigNum, a signed multi-limb integer kept as 32-bit limbs (lowest first) plus a sign flag,
 * against hand-worked cases and against OpenSSL's BN functions. Helpers build numbers from hex
 * text or raw limbs and hand them to OpenSSL as little-endian bytes. Every comparison first checks
 * the shape rules that WellFormed spells out, then the value. The fixed cases cover parsing of
 * stray characters, the sign rules of division and exponentiation, zero divisors, shifts past the
 * length and a number used as its own operand. The random fixture draws from a fixed seed, so a
 * failing case repeats exactly.
 */
#include "descriptor/uBigNum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

// OpenSSL's BN_* serves as an independent oracle; numbers cross over as raw
// little-endian bytes, so the comparison does not rest on our own parsers.

namespace {

struct BnFree {
  void operator()(BIGNUM* B) const { BN_free(B); }
};
struct CtxFree {
  void operator()(BN_CTX* C) const { BN_CTX_free(C); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

BnPtr NewBn() { return BnPtr(BN_new()); }

// Each limb becomes four bytes, lowest first, so limbs {5, 7} give 05 00 00 00 07 00 00 00, which
// BN_lebin2bn reads as 7·2^32 + 5; the sign is set afterwards.
BnPtr ToBn(const TBigNum& X) {
  std::vector<unsigned char> bytes(4 * static_cast<size_t>(X.Count));
  for (int32_t i = 0; i < X.Count; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(X.Limbs[i] >> (8 * b));
  BnPtr r(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  BN_set_negative(r.get(), X.Negative ? 1 : 0);
  return r;
}

// BN_bn2hex returns memory owned by OpenSSL, so it is copied into the string and then released
// with OPENSSL_free.
std::string HexOf(const BIGNUM* B) {
  char* text = BN_bn2hex(B);
  std::string s(text);
  OPENSSL_free(text);
  return s;
}

std::string HexOf(const TBigNum& X) { return HexOf(ToBn(X).get()); }

// Hexadecimal text with an optional leading "-".
TBigNum Num(const std::string& Text) {
  // FromHex skips the minus sign like any non-hex character, so the sign is applied afterwards
  // with Negate.
  TBigNum x;
  x.FromHex(Text);
  if (!Text.empty() && Text[0] == '-') x.Negate();
  return x;
}

// Limbs are given lowest first; Normalize is then expected to restore the no-zero-top-limb rule.
TBigNum FromLimbs(const std::vector<uint32_t>& Limbs) {
  TBigNum x;
  x.SetLength(static_cast<int32_t>(Limbs.size()));
  for (size_t i = 0; i < Limbs.size(); ++i) x.Limbs[i] = Limbs[i];
  x.Normalize();
  return x;
}

::testing::AssertionResult WellFormed(const TBigNum& X) {
  // Capacity must be the multiple of eight strictly above Count: Count 7 needs 8, Count 8 needs
  // 16, Count 0 needs 8.
  if (X.Count < 0 || X.Capacity != (X.Count / 8 + 1) * 8)
    return ::testing::AssertionFailure() << "Count " << X.Count << " with Capacity " << X.Capacity;
  if (X.Count > 0 && X.Limbs[X.Count - 1] == 0)
    return ::testing::AssertionFailure() << "top limb zero at Count " << X.Count;
  if (X.Count == 0 && X.Negative) return ::testing::AssertionFailure() << "negative zero";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Same(const TBigNum& Actual, const BIGNUM* Expected) {
  if (auto formed = WellFormed(Actual); !formed) return formed;
  if (BN_cmp(ToBn(Actual).get(), Expected) != 0)
    return ::testing::AssertionFailure() << "got " << HexOf(Actual) << ", want " << HexOf(Expected);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Same(const TBigNum& Actual, const std::string& ExpectedHex) {
  return Same(Actual, ToBn(Num(ExpectedHex)).get());
}

TEST(BigNumTest, SetLengthKeepsCapacityTheNextMultipleOfEight) {
  const struct {
    int32_t Length, Count, Capacity;
  } cases[] = {{8, 8, 16}, {7, 7, 8}, {0, 0, 8}, {-3, 0, 8}, {16, 16, 24}, {15, 15, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    TBigNum x;
    x.SetLength(c.Length);
    EXPECT_EQ(c.Count, x.Count);
    EXPECT_EQ(c.Capacity, x.Capacity);
  }
}

TEST(BigNumTest, SetLengthZeroesLimbsComingBackIntoUse) {
  // Shrinking within one capacity leaves the old limbs in memory; growing
  // again must not bring them back.
  for (const int32_t keep : {1, 9}) {
    SCOPED_TRACE(keep);
    // Twelve all-ones limbs give Capacity 16; keeping 9 stays inside it, keeping 1 passes through
    // Capacity 8, and either way limbs from keep up to 11 must read zero.
    TBigNum x = FromLimbs(std::vector<uint32_t>(12, 0xFFFFFFFF));
    x.SetLength(keep);
    x.SetLength(12);
    for (int32_t i = keep; i < 12; ++i) EXPECT_EQ(0u, x.Limbs[i]) << "limb " << i;
    EXPECT_EQ(16, x.Capacity);
  }
}

// Each character adds its code minus '0' as a digit: "1:" gives 1·10 + 10 = 20 = 0x14, and "1/"
// gives 10 + 0xFFFFFFFF = 0x100000009, since -1 is added as an unsigned limb.
TEST(BigNumTest, AcceptDecimalTextWithNonDigitsShiftingTheValue) {
  const struct {
    const char* Text;
    const char* Hex;
  } cases[] = {
      {"0042", "2A"},
      {"", "0"},
      {"1:", "14"},  // ':' counts as digit 10
      {"/", "FFFFFFFF"},  // '/' is digit -1, wrapped to 32 bits
      {"1/", "100000009"},
      {"4294967296", "100000000"},
      {"18446744073709551615", "FFFFFFFFFFFFFFFF"},
      {"340282366920938463463374607431768211456", "100000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TBigNum x = Num("-123456789ABCDEF0123");  // replaced, sign included
    x.FromDecimal(c.Text);
    EXPECT_TRUE(Same(x, c.Hex));
  }
}

// Non-hex characters are dropped one by one, so "0x1f" reads as 01F; forty f's are 160 bits, which
// is five limbs, while leading zeros collapse to one limb.
TEST(BigNumTest, AcceptHexDigitsOfEitherCaseSkippingOthers) {
  const struct {
    const char* Text;
    const char* Hex;
    int32_t Count;
  } cases[] = {
      {"FF", "FF", 1},
      {"ff", "FF", 1},
      {"F-F", "FF", 1},
      {"", "0", 0},
      {"0x1f", "1F", 1},
      {"aBcDeF01", "ABCDEF01", 1},
      {"100000000", "100000000", 2},
      {"000000000000000000000000000000000000000001", "1", 1},
      {"ffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffffffffffff", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TBigNum x = Num("-123456789ABCDEF0123");
    x.FromHex(c.Text);
    EXPECT_TRUE(Same(x, c.Hex));
    EXPECT_EQ(c.Count, x.Count);
  }
}

// Lengths 7 and 15 make the carry limb cross a Capacity boundary (Count 8 needs 16, Count 16 needs
// 24); length 8 gives Count 9, which still fits 16.
TEST(BigNumTest, AddSmallCarriesThroughAllOnesIntoANewTopLimb) {
  for (const int32_t n : {1, 7, 8, 15}) {
    SCOPED_TRACE(n);
    TBigNum x = FromLimbs(std::vector<uint32_t>(n, 0xFFFFFFFF));
    x.AddSmall(1);
    ASSERT_TRUE(WellFormed(x));
    ASSERT_EQ(n + 1, x.Count);
    EXPECT_EQ(1u, x.Limbs[n]);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(0u, x.Limbs[i]) << "limb " << i;
  }
}

// Adding to a negative number shrinks its magnitude and flips the sign once the addend is larger:
// -5 + 7 = 2, and -0x100000000 + 1 borrows through the low limb to -0xFFFFFFFF.
TEST(BigNumTest, AddSmallToNegativeNumbers) {
  const struct {
    const char *Start, *Hex;
    uint32_t Add;
  } cases[] = {
      {"-5", "-2", 3},
      {"-5", "0", 5},
      {"-5", "2", 7},
      {"-100000000", "-FFFFFFFF", 1},
      {"-100000000", "-1", 0xFFFFFFFF},
      {"-FFFFFFFF", "0", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Start) + " + " + std::to_string(c.Add));
    TBigNum x = Num(c.Start);
    x.AddSmall(c.Add);
    EXPECT_TRUE(Same(x, c.Hex));
  }
}

// Worked case: (2^32 + 1)(2^32 − 1) = 2^64 − 1, so 2^64 / 0x100000001 is 0xFFFFFFFF, remainder 1.
// For signs, -7 / 2 gives -3 remainder -1, and 7 / -2 gives -3 remainder 1.
TEST(BigNumTest, DivModTruncatesWithRemainderTakingTheDividendsSign) {
  const struct {
    const char *Dividend, *Divisor, *Quotient, *Remainder;
  } cases[] = {
      {"10000000000000000", "100000001", "FFFFFFFF", "1"},
      {"10000000000000000", "7", "2492492492492492", "2"},
      {"7", "2", "3", "1"},
      {"-7", "2", "-3", "-1"},
      {"7", "-2", "-3", "1"},
      {"-7", "-2", "3", "-1"},
      {"-10000000000000000", "100000001", "-FFFFFFFF", "-1"},
      {"-10000000000000000", "-7", "2492492492492492", "-2"},
      // Dividend below a multi-limb divisor, equal to it, or zero.
      {"-5", "10000000000", "0", "-5"},
      {"10000000000", "-10000000000", "-1", "0"},
      {"0", "-3", "0", "0"},
      {"-6", "3", "-2", "0"},
      // The divisor's top limb is all ones with a nonzero limb below it, so
      // the estimate divides by zero and falls back to the top limb.
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFF00000001", "100000000FFFFFFFF", "FFFFFFFE00000000"},
      {"1000000000000000000000005", "FFFFFFFF00000001", "100000001", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Dividend) + " / " + c.Divisor);
    TBigNum quotient = Num(c.Dividend);
    // The remainder starts nonzero, so a DivMod that fails to overwrite it is caught, and the
    // divisor is checked afterwards to be unchanged.
    TBigNum remainder = Num("ABCDEF0123456789ABCDEF");
    const TBigNum divisor = Num(c.Divisor);
    quotient.DivMod(divisor, &remainder);
    EXPECT_TRUE(Same(quotient, c.Quotient));
    EXPECT_TRUE(Same(remainder, c.Remainder));
    EXPECT_TRUE(Same(divisor, c.Divisor));
    TBigNum modulo = Num(c.Dividend);
    modulo.Mod(divisor);
    EXPECT_TRUE(Same(modulo, c.Remainder));
  }
}

TEST(BigNumTest, ZeroDivisorLeavesDivModOperandsAndGivesModZero) {
  TBigNum x = Num("-123456789ABCDEF0123");
  TBigNum remainder = Num("456");
  x.DivMod(TBigNum(), &remainder);
  EXPECT_TRUE(Same(x, "-123456789ABCDEF0123"));
  EXPECT_TRUE(Same(remainder, "456"));
  x.Mod(TBigNum());
  EXPECT_TRUE(Same(x, "0"));
}

// Negative values order by reversed magnitude: -5 is below -3 although 5 is above 3.
TEST(BigNumTest, CompareOrdersBySignThenMagnitude) {
  const struct {
    const char *A, *B;
    int Expected;
  } cases[] = {
      {"-5", "3", -1},         {"3", "-5", 1},   {"-5", "-3", -1}, {"-3", "-5", 1},
      {"100000000", "5", 1},   {"5", "100000000", -1},
      {"0", "0", 0},           {"-100000000", "-100000000", 0},
      {"100000001", "200000000", -1},  // same length, decided below the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
    EXPECT_EQ(c.Expected, Num(c.A).Compare(Num(c.B)));
  }
}

TEST(BigNumTest, CloneIsEqualAndIndependent) {
  TBigNum x = Num("-FEDCBA9876543210FEDCBA9876543210");
  // The copy must own its limbs: the pointers differ, and changing the copy leaves the original
  // alone.
  std::unique_ptr<TBigNum> copy = x.Clone();
  EXPECT_EQ(0, x.Compare(*copy));
  EXPECT_NE(x.Limbs.get(), copy->Limbs.get());
  copy->AddSmall(1);
  EXPECT_TRUE(Same(x, "-FEDCBA9876543210FEDCBA9876543210"));
}

// Only this value's limbs from index K upward count: for {5, 7} at K = 1 only 7 remains, so 7 ties
// and 8 is larger; at K = 2 nothing remains, so 7 is larger; at K = 0 the whole 7·2^32 + 5 beats
// 5.
TEST(BigNumTest, CompareMagnitudeAtLimbOffsetIgnoresTheLimbsBelow) {
  const TBigNum x = FromLimbs({5, 7});
  const struct {
    uint32_t Other;
    int32_t K;
    int Expected;
  } cases[] = {{7, 1, 0}, {8, 1, -1}, {6, 1, 1}, {7, 2, -1}, {5, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Other) + " at " + std::to_string(c.K));
    EXPECT_EQ(c.Expected, x.CompareMagnitude(TBigNum(c.Other), c.K));
  }
}

// Exponent 0 gives 1 even for modulus 1 or 0, while a nonzero exponent gives 0 there. The case
// -0x3E2 is -994 = -2·497, so its result is zero and carries no sign.
TEST(BigNumTest, PowModSquaresAndMultipliesOverEveryExponentBit) {
  const struct {
    const char *Base, *Exponent, *Modulus, *Expected;
  } cases[] = {
      {"4", "0", "1F1", "1"},
      {"4", "0", "1", "1"},
      {"4", "0", "0", "1"},
      {"4", "D", "1F1", "1BD"},   // 4^13 mod 497 = 445
      {"1F5", "D", "1F1", "1BD"}, // a base above the modulus
      {"4", "D", "-1F1", "1BD"},  // the modulus' sign does not count
      {"-4", "D", "1F1", "-1BD"}, // an odd power keeps the base's sign
      {"-4", "2", "1F1", "10"},
      {"4", "D", "0", "0"},
      {"4", "D", "1", "0"},
      {"0", "D", "1F1", "0"},
      {"-3E2", "D", "1F1", "0"},  // a zero result loses the base's sign
      {"4", "100000000", "1F1", "107"},   // 263, a two-limb exponent
      {"4", "100000001", "1F1", "3A"},    // 58
      {"7", "10000000000000003", "F4243", "A13FB"},  // 660475
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Base) + " ^ " + c.Exponent + " mod " + c.Modulus);
    TBigNum x = Num(c.Base);
    x.PowMod(Num(c.Exponent), Num(c.Modulus));
    EXPECT_TRUE(Same(x, c.Expected));
  }
}

// The value has 65 bits, and 0xFFFFFFFF is the largest count a uint32_t holds; the sign goes as
// well, since zero is never negative.
TEST(BigNumTest, ShiftRightPastTheBitLengthGivesZero) {
  for (const uint32_t bits : {65u, 96u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bits);
    TBigNum x = Num("-1FFFFFFFFFFFFFFFF");
    x.ShiftRight(bits);
    EXPECT_TRUE(Same(x, "0"));
  }
}

// Each call passes the number itself as its operand, so the inputs must be read before the result
// is written: (2^96 − 1)² = 2^192 − 2^97 + 1, then doubling, and 4^4 mod 497 = 256 = 0x100.
TEST(BigNumTest, AcceptsItselfAsOperand) {
  TBigNum x = Num("FFFFFFFFFFFFFFFFFFFFFFFF");
  x.Mul(x);
  EXPECT_TRUE(Same(x, "FFFFFFFFFFFFFFFFFFFFFFFE000000000000000000000001"));
  x.Add(x);
  EXPECT_TRUE(Same(x, "1FFFFFFFFFFFFFFFFFFFFFFFC000000000000000000000002"));
  TBigNum y = Num("4");
  y.PowMod(y, Num("1F1"));
  EXPECT_TRUE(Same(y, "100"));
  TBigNum remainder;
  x.DivMod(x, &remainder);
  EXPECT_TRUE(Same(x, "1"));
  EXPECT_TRUE(Same(remainder, "0"));
  TBigNum z = Num("-123456789ABCDEF");
  z.DivMod(Num("10000000"), &z);  // the remainder wins over the quotient
  EXPECT_TRUE(Same(z, "-9ABCDEF"));
}

// Random operands against OpenSSL. Besides uniform limbs they take limbs
// from {0, 1, 0x80000000, all ones}, which drive the long division's
// estimate and correction into their corners.
class BigNumRandomTest : public ::testing::Test {
protected:
  // A nonzero number of exactly Bits bits, with a random sign when Signed.
  TBigNum Random(int Bits, bool Signed = false) {
    // Bits round up to whole limbs: 33 bits need 2 limbs.
    const int32_t n = (Bits + 31) / 32;
    // One number in three is drawn from the special limbs, four limbs in five on average, the rest
    // staying uniform.
    const bool special = Pick(3) == 0;
    std::vector<uint32_t> limbs(n);
    for (auto& limb : limbs) {
      static const uint32_t kSpecial[] = {0, 1, 0x80000000, 0xFFFFFFFF};
      limb = special && Pick(5) != 0 ? kSpecial[Pick(4)] : static_cast<uint32_t>(rng_());
    }
    const int top = (Bits - 1) % 32;
    // Masking to Bits bits and then setting the highest one gives exactly Bits bits and never
    // zero: Bits 33 gives top 0, so the top limb is 1.
    limbs[n - 1] &= top == 31 ? 0xFFFFFFFF : (2u << top) - 1;
    limbs[n - 1] |= 1u << top;
    TBigNum x = FromLimbs(limbs);
    if (Signed && Pick(2) == 0) x.Negate();
    return x;
  }
  int RandomBits(int Max) { return 1 + Pick(Max); }
  int Pick(int Below) { return static_cast<int>(rng_() % static_cast<uint64_t>(Below)); }

  // A fixed seed makes every case, and the text of its SCOPED_TRACE, the same on each run.
  std::mt19937_64 rng_{20240611};
  // One OpenSSL scratch context, reused by every BN call in a test.
  CtxPtr ctx_{BN_CTX_new()};
};

TEST_F(BigNumRandomTest, MulMatchesOpenSsl) {
  for (int i = 0; i < 300; ++i) {
    // Every eighth case squares a value in place, passing it as its own operand.
    const bool squaring = i % 8 == 0;
    TBigNum a = Random(RandomBits(4096), true);
    const TBigNum b = squaring ? a : Random(RandomBits(4096), true);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + HexOf(a) + " * " + HexOf(b));
    BnPtr expected = NewBn();
    ASSERT_TRUE(BN_mul(expected.get(), ToBn(a).get(), ToBn(b).get(), ctx_.get()));
    if (squaring)
      a.Mul(a);
    else
      a.Mul(b);
    ASSERT_TRUE(Same(a, expected.get()));
  }
}

TEST_F(BigNumRandomTest, DivModMatchesOpenSsl) {
  for (int i = 0; i < 400; ++i) {
    const int dividendBits = RandomBits(4096);
    TBigNum dividend = Random(dividendBits, true);
    TBigNum divisor;
    // Three draws in seven pick a special divisor; the other four use one no wider than the
    // dividend.
    switch (Pick(7)) {
      case 0: divisor = Random(RandomBits(32), true); break;                // one limb
      case 1: divisor = Random(RandomBits(dividendBits + 64), true); break;  // maybe larger
      // Quotient ±1 and remainder zero.
      case 2: divisor = dividend; if (Pick(2) == 0) divisor.Negate(); break;
      case 3:
        // An exact multiple (or one off it): the last remainder is zero or
        // tiny, and a short estimate leaves exactly the divisor behind.
        divisor = Random(RandomBits(2048), true);
        // The dividend becomes divisor × random + 0, 1 or 2.
        dividend.Assign(divisor);
        dividend.Mul(Random(RandomBits(2048), true));
        dividend.AddSmall(static_cast<uint32_t>(Pick(3)));
        break;
      default: divisor = Random(RandomBits(dividendBits), true); break;
    }
    SCOPED_TRACE("case " + std::to_string(i) + ": " + HexOf(dividend) + " / " + HexOf(divisor));
    BnPtr quotient = NewBn(), remainder = NewBn();
    ASSERT_TRUE(BN_div(quotient.get(), remainder.get(), ToBn(dividend).get(), ToBn(divisor).get(),
                       ctx_.get()));
    // DivMod replaces its own value with the quotient, so it works on a copy and the dividend
    // stays available for Mod.
    TBigNum q = dividend, r;
    q.DivMod(divisor, &r);
    ASSERT_TRUE(Same(q, quotient.get()));
    ASSERT_TRUE(Same(r, remainder.get()));
    dividend.Mod(divisor);
    ASSERT_TRUE(Same(dividend, remainder.get()));
  }
}

TEST_F(BigNumRandomTest, PowModMatchesOpenSsl) {
  // Full-size moduli only with short exponents, which is how the signature
  // check uses them; long exponents with smaller moduli.
  for (int i = 0; i < 200; ++i) {
    // Every sixth case uses a 4096-bit modulus, and every twelfth one of these uses exponent
    // 65537.
    const bool full = i % 6 == 0;
    const int modulusBits = full ? 4096 : i % 6 == 1 ? RandomBits(32) : RandomBits(1024);
    const TBigNum modulus = Random(modulusBits);
    const TBigNum exponent = full && i % 12 == 0 ? TBigNum(65537) : Random(RandomBits(full ? 64 : 256));
    // Half the bases may be up to twice the modulus' width, so a base above the modulus gets
    // reduced.
    TBigNum base = Random(RandomBits(Pick(2) == 0 ? modulusBits : 2 * modulusBits));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + HexOf(base) + " ^ " + HexOf(exponent) +
                 " mod " + HexOf(modulus));
    BnPtr expected = NewBn();
    ASSERT_TRUE(BN_mod_exp(expected.get(), ToBn(base).get(), ToBn(exponent).get(),
                           ToBn(modulus).get(), ctx_.get()));
    base.PowMod(exponent, modulus);
    ASSERT_TRUE(Same(base, expected.get()));
  }
}

TEST_F(BigNumRandomTest, AddSubtractAndShiftMatchOpenSsl) {
  for (int i = 0; i < 300; ++i) {
    TBigNum a = Random(RandomBits(4096), true);
    const TBigNum b = Random(RandomBits(4096), true);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + HexOf(a) + ", " + HexOf(b));
    BnPtr expected = NewBn();

    ASSERT_TRUE(BN_add(expected.get(), ToBn(a).get(), ToBn(b).get()));
    TBigNum sum = a;
    sum.Add(b);
    ASSERT_TRUE(Same(sum, expected.get()));

    // (|b|·2^(32k) + |a|) - |b|·2^(32k) is |a|, with the minuend's sign; the
    // carries of the addition come back as borrows.
    const int32_t k = Pick(4);
    TBigNum minuend = b;
    minuend.ShiftLeft(32 * k);
    minuend.AddMagnitude(a);
    // The sign is taken before the subtraction, because SubMagnitude works on magnitudes and the
    // result must keep it.
    const bool negative = minuend.Negative;
    // Subtracting |b| at limb offset k removes what ShiftLeft put there, leaving |a|.
    minuend.SubMagnitude(b, k);
    expected = ToBn(a);
    BN_set_negative(expected.get(), negative ? 1 : 0);
    ASSERT_TRUE(Same(minuend, expected.get()));

    // Shifts of up to 299 bits cross several limb boundaries and can clear short values
    // completely.
    const int bits = Pick(300);
    TBigNum left = a, right = a;
    left.ShiftLeft(bits);
    right.ShiftRight(bits);
    ASSERT_TRUE(BN_lshift(expected.get(), ToBn(a).get(), bits));
    ASSERT_TRUE(Same(left, expected.get()));
    // OpenSSL shifts a negative number's magnitude too.
    ASSERT_TRUE(BN_rshift(expected.get(), ToBn(a).get(), bits));
    ASSERT_TRUE(Same(right, expected.get()));
    // BitLength must match BN_num_bits: the position of the highest set bit plus one.
    EXPECT_EQ(BN_num_bits(ToBn(a).get()), a.BitLength());
  }
}

TEST_F(BigNumRandomTest, AcceptWhatOpenSslPrints) {
  for (int i = 0; i < 100; ++i) {
    const TBigNum x = Random(RandomBits(4096));
    BnPtr expected = ToBn(x);
    char* decimal = BN_bn2dec(expected.get());
    // Zero to two leading zeros are put before OpenSSL's decimal text and must not change the
    // value.
    std::string text = std::string(Pick(3), '0') + decimal;
    OPENSSL_free(decimal);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + text);
    TBigNum parsed;
    parsed.FromDecimal(text);
    ASSERT_TRUE(Same(parsed, expected.get()));
    std::string hex = HexOf(expected.get());
    // Even cases lower the hex text, so FromHex sees both letter cases.
    if (i % 2 == 0)
      for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parsed.FromHex(hex);
    ASSERT_TRUE(Same(parsed, expected.get()));
  }
}

}  // namespace
