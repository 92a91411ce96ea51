#pragma once
// Arbitrary-precision signed integer (sign and magnitude) for the descriptor
// signature check: parsing, comparison, the four basic operations, shifts and
// modular exponentiation. There is no conversion back to text.
#include <cstdint>
#include <memory>
#include <string_view>

class TBigNum {
public:
  // The fields are readable by everyone; only the operations below write
  // them, and they keep these invariants after every call:
  // - Capacity is the smallest multiple of 8 greater than Count, so there is
  //   always one allocated limb above the value;
  // - the top limb in use is nonzero (Count is 0 for zero) and zero is never
  //   negative;
  // - limbs that come into use by growing Count are zero.
  bool Negative = false;
  std::unique_ptr<uint32_t[]> Limbs;  // magnitude, least significant first
  int32_t Capacity = 0;               // limbs allocated
  int32_t Count = 0;                  // limbs in use

  // Zero, with room for 8 limbs.
  TBigNum();
  // A copy of Other (sign and magnitude).
  TBigNum(const TBigNum& Other);
  // The value V.
  explicit TBigNum(uint32_t V);
  // Same as Assign. There are no move operations: a moved-from number would
  // break the invariants; Swap exchanges two numbers without copying.
  TBigNum& operator=(const TBigNum& Other);
  ~TBigNum() = default;

  static TBigNum CreateCopy(const TBigNum& Other) { return TBigNum(Other); }
  static TBigNum CreateSmall(uint32_t V) { return TBigNum(V); }
  std::unique_ptr<TBigNum> Clone() const;

  bool IsZero() const { return Count == 0; }
  // Limb I, or 0 at and beyond Count (and for a negative I).
  uint32_t GetLimb(int32_t I) const;
  // Sets Count to N (a negative N counts as 0), adjusting Capacity; limbs
  // that come into use are zero. Does not normalize.
  void SetLength(int32_t N);
  // Drops zero limbs from the top; zero loses its sign.
  void Normalize();
  void Assign(const TBigNum& Other);
  void SetZero();
  void SetSmall(uint32_t V);
  // Exchanges all four fields; no limb is copied.
  void Swap(TBigNum& Other) noexcept;
  // Flips the sign of a nonzero value.
  void Negate();

  // -1, 0 or 1 as |self| div 2^(32K) is less than, equal to or greater than
  // |Other|: limbs of self below K are not looked at. A negative K counts
  // as 0.
  int CompareMagnitude(const TBigNum& Other, int32_t K = 0) const;
  // Signed comparison: -1, 0 or 1.
  int Compare(const TBigNum& Other) const;

  // |self| := |self| + |Other|. A zero self takes a copy of Other, sign
  // included.
  void AddMagnitude(const TBigNum& Other);
  // |self| := |self| - |Other|·2^(32K); callers ensure the result is not
  // negative. A zero self becomes -(Other·2^(32K)).
  void SubMagnitude(const TBigNum& Other, int32_t K = 0);
  // Signed sum.
  void Add(const TBigNum& Other);
  void AddSmall(uint32_t V);
  // Multiplies the magnitude by V; the sign stays (zero loses it).
  void MulSmall(uint32_t V);
  // Signed product; Other may be self (squaring).
  void Mul(const TBigNum& Other);
  // Divides the magnitude by D, keeping the sign; the remainder (not
  // negative) goes to *Remainder when given. A zero D changes nothing.
  void DivSmall(uint32_t D, TBigNum* Remainder = nullptr);
  // Self becomes the quotient truncated toward zero (sign: dividend's xor
  // divisor's); the remainder, with the dividend's sign, goes to *Remainder
  // when given. A zero divisor changes neither. Divisor is not changed
  // unless it is also Remainder; when Remainder is self, self ends as the
  // remainder.
  void DivMod(const TBigNum& Divisor, TBigNum* Remainder = nullptr);
  // Self becomes the remainder of DivMod; zero for a zero divisor.
  void Mod(const TBigNum& Divisor);
  // Self becomes self^Exponent mod Modulus, squaring and multiplying over
  // every bit of the exponent's magnitude from the top; each step is reduced
  // as by Mod, so a zero modulus gives 0 and the result carries the sign of
  // the last product. An exponent of zero gives 1 whatever the modulus.
  void PowMod(const TBigNum& Exponent, const TBigNum& Modulus);

  // Shift the magnitude by Bits; the sign stays (zero loses it).
  void ShiftLeft(uint32_t Bits);
  void ShiftRight(uint32_t Bits);
  // Number of significant bits; 0 for zero.
  int64_t BitLength() const;

  // Parsing never fails. FromDecimal multiplies by 10 and adds the code of
  // each byte minus 48 (wrapped to 32 bits), so non-digits shift the value
  // instead of being rejected. FromHex takes the hexadecimal digits of Text
  // (either case) and skips every other byte. The empty text gives zero.
  void FromDecimal(std::string_view Text);
  void FromHex(std::string_view Text);

private:
  struct TUninitialized { int32_t N; };
  // N limbs in use whose values the caller writes next.
  explicit TBigNum(TUninitialized Length);
  // Makes room for N limbs (N >= 0) with the invariant capacity; keeps the
  // first min(Count, N) limbs only when Preserve is set. Sets Count to N but
  // does not zero new limbs.
  void Resize(int32_t N, bool Preserve);
  // Count := the length of the first N limbs without top zero limbs, then
  // the capacity follows; zero loses its sign.
  void Trim(int32_t N);
};
