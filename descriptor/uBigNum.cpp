#include "descriptor/uBigNum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

// The limb loops below work on raw arrays so that PowMod can run its
// multiply-and-reduce steps in buffers allocated once, instead of building a
// new number for every product and every remainder.

namespace {

// Largest Count whose capacity still fits in 32 bits.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max() - 8;

int32_t CapacityFor(int32_t N) { return (N / 8 + 1) * 8; }

int32_t CheckedCount(int64_t N) {
  if (N > kMaxCount) throw std::bad_alloc();
  return static_cast<int32_t>(N);
}

// Length of the first N limbs of A without the zero limbs on top.
int32_t Significant(const uint32_t* A, int32_t N) {
  while (N > 0 && A[N - 1] == 0) --N;
  return N;
}

// -1, 0 or 1 for two normalized magnitudes.
int CompareLimbs(const uint32_t* A, int32_t NA, const uint32_t* B, int32_t NB) {
  if (NA != NB) return NA > NB ? 1 : -1;
  for (int32_t i = NA - 1; i >= 0; --i)
    if (A[i] != B[i]) return A[i] > B[i] ? 1 : -1;
  return 0;
}

// R[0..N) := A[0..N) * V, returning the carry out of the top limb. R may be A.
uint32_t MulSmallLimbs(uint32_t* R, const uint32_t* A, int32_t N, uint32_t V) {
  uint64_t carry = 0;
  for (int32_t i = 0; i < N; ++i) {
    const uint64_t t = uint64_t{A[i]} * V + carry;
    R[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return static_cast<uint32_t>(carry);
}

// A[0..N) -= B[0..N), returning the borrow out of the top limb. B may be A.
uint32_t SubLimbs(uint32_t* A, const uint32_t* B, int32_t N) {
  uint32_t borrow = 0;
  for (int32_t i = 0; i < N; ++i) {
    const uint64_t d = uint64_t{A[i]} - B[i] - borrow;
    A[i] = static_cast<uint32_t>(d);
    borrow = static_cast<uint32_t>(d >> 63);
  }
  return borrow;
}

// Schoolbook product: R[0..NA+NB) := A * B, row by row, each row adding
// A times one limb of B at that limb's offset. NA, NB >= 1; R overlaps
// neither input (A and B may be the same array).
void MulLimbs(uint32_t* __restrict__ R, const uint32_t* A, int32_t NA, const uint32_t* B,
              int32_t NB) {
  R[NA] = MulSmallLimbs(R, A, NA, B[0]);
  for (int32_t j = 1; j < NB; ++j) {
    const uint64_t bj = B[j];
    uint32_t* row = R + j;
    uint64_t carry = 0;
    for (int32_t i = 0; i < NA; ++i) {
      const uint64_t t = A[i] * bj + row[i] + carry;
      row[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    row[NA] = static_cast<uint32_t>(carry);
  }
}

// A[0..N) := A div D in place, returning A mod D. D > 0.
uint32_t DivSmallLimbs(uint32_t* A, int32_t N, uint32_t D) {
  uint64_t r = 0;
  for (int32_t i = N - 1; i >= 0; --i) {
    const uint64_t cur = (r << 32) | A[i];
    A[i] = static_cast<uint32_t>(cur / D);
    r = cur % D;
  }
  return static_cast<uint32_t>(r);
}

// R[0..N) := A[0..N) << S with 0 <= S < 32, returning the bits shifted out
// of the top. R may be A.
uint32_t ShiftLeftLimbs(uint32_t* R, const uint32_t* A, int32_t N, unsigned S) {
  if (S == 0) {
    if (R != A) std::copy_n(A, N, R);
    return 0;
  }
  const uint32_t spill = A[N - 1] >> (32 - S);
  for (int32_t i = N - 1; i >= 1; --i) R[i] = (A[i] << S) | (A[i - 1] >> (32 - S));
  R[0] = A[0] << S;
  return spill;
}

// R[0..N) := A[0..N) >> S with 0 <= S < 32, the limb above A counting as 0.
// R may be A.
void ShiftRightLimbs(uint32_t* R, const uint32_t* A, int32_t N, unsigned S) {
  if (S == 0) {
    if (R != A) std::copy_n(A, N, R);
    return;
  }
  for (int32_t i = 0; i + 1 < N; ++i) R[i] = (A[i] >> S) | (A[i + 1] << (32 - S));
  R[N - 1] = A[N - 1] >> S;
}

// Long division by one divisor of at least two limbs. It keeps the divisor
// shifted so that its top bit is set, and its scratch buffers, so that
// repeated reductions by one modulus allocate nothing.
class TLongDivisor {
public:
  TLongDivisor(const uint32_t* V, int32_t N)
      // The shift that sets the top bit: (32 - BitLength mod 32) mod 32.
      : n_(N), shift_(static_cast<unsigned>(std::countl_zero(V[N - 1]))), v_(N), prod_(N + 1) {
    ShiftLeftLimbs(v_.data(), V, N, shift_);
    // The estimate divides by the top limb, rounded up when any lower limb
    // counts; it then never exceeds the true quotient limb. All ones plus
    // one wraps to 0, which makes the estimate the dividend's top limb.
    t_ = v_[N - 1];
    if (std::any_of(v_.begin(), v_.end() - 1, [](uint32_t L) { return L != 0; })) ++t_;
  }

  // U (NU limbs, normalized, |U| > |V|) divided by V: writes NU - N + 1
  // quotient limbs to Q unless it is null, and the remainder to R[0..N).
  void Divide(const uint32_t* U, int32_t NU, uint32_t* Q, uint32_t* R) {
    const int32_t n = n_;
    work_.resize(static_cast<size_t>(NU) + 1);
    uint32_t* w = work_.data();
    w[NU] = ShiftLeftLimbs(w, U, NU, shift_);
    const uint32_t* v = v_.data();
    uint32_t* p = prod_.data();
    for (int32_t j = NU - n; j >= 0; --j) {
      // The dividend is below V·2^(32(j+1)), so everything that is left of
      // it lies in the n + 1 limbs from j up.
      uint32_t* window = w + j;
      const uint64_t top = window[n];
      uint64_t q = t_ == 0 ? top : ((top << 32) | window[n - 1]) / t_;
      p[n] = MulSmallLimbs(p, v, n, static_cast<uint32_t>(q));
      SubLimbs(window, p, n + 1);
      // The estimate falls short by a few units at most.
      while (CompareWindow(window, v, n) >= 0) {
        ++q;
        window[n] -= SubLimbs(window, v, n);
      }
      if (Q) Q[j] = static_cast<uint32_t>(q);
    }
    // What is left is below V and fits in n limbs.
    ShiftRightLimbs(R, w, n, shift_);
  }

private:
  // Compares the n + 1 limbs of W with the n limbs of V.
  static int CompareWindow(const uint32_t* W, const uint32_t* V, int32_t N) {
    if (W[N] != 0) return 1;
    for (int32_t i = N - 1; i >= 0; --i)
      if (W[i] != V[i]) return W[i] > V[i] ? 1 : -1;
    return 0;
  }

  int32_t n_;
  unsigned shift_;
  uint32_t t_;
  std::vector<uint32_t> v_;
  std::vector<uint32_t> prod_;  // V times the current quotient limb
  std::vector<uint32_t> work_;  // the shifted dividend
};

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

TBigNum::TBigNum() : Limbs(std::make_unique<uint32_t[]>(8)), Capacity(8) {}

TBigNum::TBigNum(const TBigNum& Other)
    : Negative(Other.Negative),
      Limbs(std::make_unique_for_overwrite<uint32_t[]>(CapacityFor(Other.Count))),
      Capacity(CapacityFor(Other.Count)),
      Count(Other.Count) {
  std::copy_n(Other.Limbs.get(), Other.Count, Limbs.get());
}

TBigNum::TBigNum(uint32_t V) : TBigNum() {
  if (V != 0) {
    Limbs[0] = V;
    Count = 1;
  }
}

TBigNum::TBigNum(TUninitialized Length)
    : Limbs(std::make_unique_for_overwrite<uint32_t[]>(CapacityFor(Length.N))),
      Capacity(CapacityFor(Length.N)),
      Count(Length.N) {}

TBigNum& TBigNum::operator=(const TBigNum& Other) {
  Assign(Other);
  return *this;
}

std::unique_ptr<TBigNum> TBigNum::Clone() const { return std::make_unique<TBigNum>(*this); }

uint32_t TBigNum::GetLimb(int32_t I) const { return I >= 0 && I < Count ? Limbs[I] : 0; }

void TBigNum::Resize(int32_t N, bool Preserve) {
  CheckedCount(N);
  const int32_t capacity = CapacityFor(N);
  if (capacity != Capacity) {
    auto fresh = std::make_unique_for_overwrite<uint32_t[]>(capacity);
    if (Preserve) std::copy_n(Limbs.get(), std::min(Count, N), fresh.get());
    Limbs = std::move(fresh);
    Capacity = capacity;
  }
  Count = N;
}

void TBigNum::SetLength(int32_t N) {
  if (N < 0) N = 0;
  const int32_t old = Count;
  Resize(N, true);
  if (N > old) std::fill(Limbs.get() + old, Limbs.get() + N, 0u);
}

void TBigNum::Trim(int32_t N) {
  const int32_t n = Significant(Limbs.get(), N);
  Resize(n, true);
  if (n == 0) Negative = false;
}

void TBigNum::Normalize() { Trim(Count); }

void TBigNum::Assign(const TBigNum& Other) {
  if (this == &Other) return;
  Resize(Other.Count, false);
  std::copy_n(Other.Limbs.get(), Other.Count, Limbs.get());
  Negative = Other.Negative;
}

void TBigNum::SetZero() {
  Resize(0, false);
  Negative = false;
}

void TBigNum::SetSmall(uint32_t V) {
  Resize(V != 0 ? 1 : 0, false);
  if (V != 0) Limbs[0] = V;
  Negative = false;
}

void TBigNum::Swap(TBigNum& Other) noexcept {
  std::swap(Negative, Other.Negative);
  std::swap(Limbs, Other.Limbs);
  std::swap(Capacity, Other.Capacity);
  std::swap(Count, Other.Count);
}

void TBigNum::Negate() {
  if (Count != 0) Negative = !Negative;
}

int TBigNum::CompareMagnitude(const TBigNum& Other, int32_t K) const {
  K = std::max(K, 0);
  const int64_t shifted = int64_t{Other.Count} + K;
  if (Count > shifted) return 1;
  if (Count < shifted) return -1;
  for (int32_t i = Count - 1; i >= K; --i)
    if (Limbs[i] != Other.Limbs[i - K]) return Limbs[i] > Other.Limbs[i - K] ? 1 : -1;
  return 0;
}

int TBigNum::Compare(const TBigNum& Other) const {
  if (Negative != Other.Negative) return Negative ? -1 : 1;
  const int c = CompareMagnitude(Other, 0);
  return Negative ? -c : c;
}

void TBigNum::AddMagnitude(const TBigNum& Other) {
  if (IsZero()) {
    Assign(Other);
    return;
  }
  if (Other.IsZero()) return;
  const int32_t on = Other.Count;
  if (on > Count) SetLength(on);
  uint32_t* a = Limbs.get();
  const uint32_t* b = Other.Limbs.get();  // read after SetLength: Other may be self
  uint64_t carry = 0;
  int32_t i = 0;
  for (; i < on; ++i) {
    const uint64_t s = uint64_t{a[i]} + b[i] + carry;
    a[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  for (; carry != 0 && i < Count; ++i)
    if (++a[i] != 0) carry = 0;
  // Grow only for a carry out of the top; the sum's top limb is nonzero.
  if (carry != 0) {
    SetLength(CheckedCount(int64_t{Count} + 1));
    Limbs[Count - 1] = 1;
  }
}

void TBigNum::SubMagnitude(const TBigNum& Other, int32_t K) {
  K = std::max(K, 0);
  if (IsZero()) {
    Assign(Other);
    if (K > 0 && !IsZero()) {
      const int32_t n = Count;
      SetLength(CheckedCount(int64_t{n} + K));
      std::memmove(Limbs.get() + K, Limbs.get(), sizeof(uint32_t) * n);
      std::fill(Limbs.get(), Limbs.get() + K, 0u);
    }
    Negate();
    return;
  }
  if (Other.IsZero()) return;
  const int32_t on = Other.Count;
  const int64_t reach = int64_t{on} + K;
  if (reach > Count) SetLength(CheckedCount(reach));
  uint32_t* a = Limbs.get();
  const uint32_t* b = Other.Limbs.get();
  uint32_t borrow = SubLimbs(a + K, b, on);
  for (int32_t i = K + on; borrow != 0 && i < Count; ++i) borrow = a[i]-- == 0;
  Normalize();
}

void TBigNum::Add(const TBigNum& Other) {
  if (Negative == Other.Negative) {
    AddMagnitude(Other);
    return;
  }
  const int c = CompareMagnitude(Other, 0);
  if (c == 0) {
    SetZero();
  } else if (c > 0) {
    SubMagnitude(Other, 0);
  } else {
    // |self| < |Other|: self := |Other| - |self| in place, with Other's sign.
    // Other is not self here, their signs differ.
    const int32_t n = Other.Count;
    SetLength(n);
    uint32_t* a = Limbs.get();
    const uint32_t* b = Other.Limbs.get();
    uint32_t borrow = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t d = uint64_t{b[i]} - a[i] - borrow;
      a[i] = static_cast<uint32_t>(d);
      borrow = static_cast<uint32_t>(d >> 63);
    }
    Negative = Other.Negative;
    Normalize();
  }
}

void TBigNum::AddSmall(uint32_t V) {
  // The same as Add of a one-limb number, without building one.
  if (V == 0) return;
  if (!Negative) {
    uint64_t carry = V;
    for (int32_t i = 0; carry != 0 && i < Count; ++i) {
      const uint64_t s = uint64_t{Limbs[i]} + carry;
      Limbs[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    if (carry != 0) {
      SetLength(CheckedCount(int64_t{Count} + 1));
      Limbs[Count - 1] = static_cast<uint32_t>(carry);
    }
    return;
  }
  if (Count == 1 && Limbs[0] <= V) {
    SetSmall(V - Limbs[0]);
    return;
  }
  // |self| > V: the borrow stops below the top limb.
  uint32_t sub = V;
  for (int32_t i = 0; sub != 0; ++i) {
    const uint32_t a = Limbs[i];
    Limbs[i] = a - sub;
    sub = a < sub ? 1 : 0;
  }
  Normalize();
}

void TBigNum::MulSmall(uint32_t V) {
  // Computed in place; Count grows only when there is a carry out of the top.
  const uint32_t carry = MulSmallLimbs(Limbs.get(), Limbs.get(), Count, V);
  if (carry != 0) {
    SetLength(CheckedCount(int64_t{Count} + 1));
    Limbs[Count - 1] = carry;
  } else {
    Normalize();
  }
}

void TBigNum::Mul(const TBigNum& Other) {
  const int32_t na = Count;
  const int32_t nb = Other.Count;
  if (na == 0 || nb == 0) {
    SetZero();
    return;
  }
  const int32_t n = CheckedCount(int64_t{na} + nb);
  TBigNum product(TUninitialized{n});
  MulLimbs(product.Limbs.get(), Limbs.get(), na, Other.Limbs.get(), nb);
  product.Negative = Negative != Other.Negative;
  product.Normalize();
  Swap(product);
}

void TBigNum::DivSmall(uint32_t D, TBigNum* Remainder) {
  if (D == 0) return;
  const uint32_t r = DivSmallLimbs(Limbs.get(), Count, D);
  Normalize();
  if (Remainder) Remainder->SetSmall(r);
}

void TBigNum::DivMod(const TBigNum& Divisor, TBigNum* Remainder) {
  if (Divisor.IsZero()) return;
  const bool quotientNegative = Negative != Divisor.Negative;
  const bool remainderNegative = Negative;
  if (IsZero()) {
    if (Remainder) Remainder->SetZero();
    return;
  }
  if (Divisor.Count == 1) {
    DivSmall(Divisor.Limbs[0], Remainder);
    Negative = quotientNegative;
    Normalize();
    if (Remainder) {
      Remainder->Negative = remainderNegative;
      Remainder->Normalize();
    }
    return;
  }
  const int c = CompareMagnitude(Divisor, 0);
  if (c < 0) {
    // Quotient 0; the dividend is the remainder (already in place when
    // Remainder is self).
    if (Remainder == this) return;
    if (Remainder) Remainder->Assign(*this);
    SetZero();
    return;
  }
  if (c == 0) {
    SetSmall(1);
    Negative = quotientNegative;
    if (Remainder) Remainder->SetZero();
    return;
  }
  const int32_t n = Divisor.Count;
  const int32_t quotientCount = Count - n + 1;
  TLongDivisor divisor(Divisor.Limbs.get(), n);
  TBigNum quotient(TUninitialized{quotientCount});
  TBigNum remainder(TUninitialized{n});
  divisor.Divide(Limbs.get(), Count, quotient.Limbs.get(), remainder.Limbs.get());
  quotient.Negative = quotientNegative;
  quotient.Normalize();
  remainder.Negative = remainderNegative;
  remainder.Normalize();
  Swap(quotient);
  if (Remainder) Remainder->Swap(remainder);
}

void TBigNum::Mod(const TBigNum& Divisor) {
  if (Divisor.IsZero()) {
    SetZero();
    return;
  }
  DivMod(Divisor, this);
}

void TBigNum::PowMod(const TBigNum& Exponent, const TBigNum& Modulus) {
  if (Exponent.IsZero()) {
    SetSmall(1);
    return;
  }
  // The first step reduces modulo zero, which gives zero, and zero stays.
  if (Modulus.IsZero()) {
    SetZero();
    return;
  }
  // Self, Exponent and Modulus may be one object: nothing is written to self
  // before the end. A reduced result has at most mn limbs; the starting 1
  // has one.
  const int32_t mn = Modulus.Count;
  const uint32_t* m = Modulus.Limbs.get();
  const uint32_t* base = Limbs.get();
  const int32_t bn = Count;
  const bool baseNegative = Negative;
  std::vector<uint32_t> result(mn);
  std::vector<uint32_t> product(static_cast<size_t>(mn) + std::max(mn, bn));
  std::optional<TLongDivisor> divisor;
  if (mn >= 2) divisor.emplace(m, mn);
  result[0] = 1;
  int32_t rn = 1;
  bool resultNegative = false;

  // result := product mod Modulus, the remainder taking the product's sign.
  auto reduce = [&](int32_t pn, bool productNegative) {
    pn = Significant(product.data(), pn);
    if (pn == 0) {
      rn = 0;
    } else if (mn == 1) {
      result[0] = DivSmallLimbs(product.data(), pn, m[0]);
      rn = result[0] != 0 ? 1 : 0;
    } else {
      const int c = CompareLimbs(product.data(), pn, m, mn);
      if (c < 0) {
        std::copy_n(product.data(), pn, result.data());
        rn = pn;
      } else if (c == 0) {
        rn = 0;
      } else {
        divisor->Divide(product.data(), pn, nullptr, result.data());
        rn = Significant(result.data(), mn);
      }
    }
    resultNegative = rn != 0 && productNegative;
  };

  for (int32_t i = Exponent.Count - 1; i >= 0; --i) {
    const uint32_t bits = Exponent.Limbs[i];
    for (int bit = 31; bit >= 0; --bit) {
      int32_t pn = 0;
      if (rn != 0) {
        MulLimbs(product.data(), result.data(), rn, result.data(), rn);
        pn = 2 * rn;
      }
      reduce(pn, false);
      if ((bits >> bit) & 1) {
        pn = 0;
        if (rn != 0 && bn != 0) {
          MulLimbs(product.data(), result.data(), rn, base, bn);
          pn = rn + bn;
        }
        reduce(pn, resultNegative != baseNegative);
      }
    }
  }
  Resize(rn, false);
  std::copy_n(result.data(), rn, Limbs.get());
  Negative = resultNegative;
}

void TBigNum::ShiftLeft(uint32_t Bits) {
  if (IsZero()) return;
  const int32_t w = static_cast<int32_t>(Bits / 32);
  const unsigned r = Bits % 32;
  const int32_t n = Count;
  // Count grows by w, plus one limb only when bits spill out of the top.
  const uint32_t spill = r != 0 ? Limbs[n - 1] >> (32 - r) : 0;
  Resize(CheckedCount(int64_t{n} + w + (spill != 0 ? 1 : 0)), true);
  uint32_t* a = Limbs.get();
  if (spill != 0) a[n + w] = spill;
  if (r == 0) {
    std::memmove(a + w, a, sizeof(uint32_t) * n);
  } else {
    for (int32_t i = n - 1; i >= 1; --i) a[i + w] = (a[i] << r) | (a[i - 1] >> (32 - r));
    a[w] = a[0] << r;
  }
  std::fill(a, a + w, 0u);
}

void TBigNum::ShiftRight(uint32_t Bits) {
  const uint32_t w = Bits / 32;
  if (w >= static_cast<uint32_t>(Count)) {
    SetZero();
    return;
  }
  const int32_t n = Count - static_cast<int32_t>(w);
  uint32_t* a = Limbs.get();
  if (w != 0) std::memmove(a, a + w, sizeof(uint32_t) * n);
  ShiftRightLimbs(a, a, n, Bits % 32);
  Trim(n);
}

int64_t TBigNum::BitLength() const {
  if (Count == 0) return 0;
  return int64_t{32} * Count - std::countl_zero(Limbs[Count - 1]);
}

void TBigNum::FromDecimal(std::string_view Text) {
  SetZero();
  for (const char c : Text) {
    MulSmall(10);
    AddSmall(static_cast<uint32_t>(static_cast<unsigned char>(c)) - 48u);
  }
}

void TBigNum::FromHex(std::string_view Text) {
  // Enough limbs for any text of this length: 8 digits a limb.
  const int32_t n = CheckedCount(static_cast<int64_t>(((Text.size() + 1) / 2 + 3) / 4));
  Resize(n, false);
  std::fill(Limbs.get(), Limbs.get() + n, 0u);
  Negative = false;
  size_t position = 0;
  for (auto it = Text.rbegin(); it != Text.rend(); ++it) {
    const int digit = HexDigitValue(*it);
    if (digit < 0) continue;
    Limbs[position / 8] |= static_cast<uint32_t>(digit) << (4 * (position % 8));
    ++position;
  }
  Normalize();
}
