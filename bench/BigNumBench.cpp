// One signature check's exponentiation: a 4096-bit base to the power 65537
// modulo a 4096-bit modulus, ours next to OpenSSL's BN_mod_exp on the same
// operands.
#include "descriptor/uBigNum.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The generator has a fixed seed, so every run measures the same operands.
struct TOperands {
  std::string Base, Modulus;  // hexadecimal
  TOperands() {
    std::mt19937_64 rng(4096);
    auto hex = [&](bool odd) {
      static const char kDigits[] = "0123456789ABCDEF";
      std::string s(1024, '0');
      for (char& c : s) c = kDigits[rng() % 16];
      // 1024 hexadecimal digits at 4 bits each make 4096 bits, and a leading F sets the top bit.
      s[0] = 'F';  // exactly 4096 bits
      // The last digit F makes the modulus odd, as an RSA modulus is.
      if (odd) s.back() = 'F';
      return s;
    };
    Modulus = hex(true);
    Base = hex(false);
    // A leading 7 (binary 0111) clears the top bit, so the base is at most 4095 bits and always
    // below the modulus.
    Base[0] = '7';  // below the modulus, like a real signature
  }
};

// The function-local static is built once, on first use, and shared by both benchmarks and the
// agreement check.
const TOperands& Operands() {
  static const TOperands operands;
  return operands;
}

struct TOpenSsl {
  BIGNUM *Base = nullptr, *Exponent = nullptr, *Modulus = nullptr, *Result = nullptr;
  BN_CTX* Ctx = BN_CTX_new();
  TOpenSsl() {
    BN_hex2bn(&Base, Operands().Base.c_str());
    BN_hex2bn(&Modulus, Operands().Modulus.c_str());
    BN_dec2bn(&Exponent, "65537");
    Result = BN_new();
  }
  ~TOpenSsl() {
    BN_free(Base);
    BN_free(Exponent);
    BN_free(Modulus);
    BN_free(Result);
    BN_CTX_free(Ctx);
  }
};

struct TVorn {
  TBigNum Base, Exponent, Modulus, Result;
  TVorn() {
    Base.FromHex(Operands().Base);
    Modulus.FromHex(Operands().Modulus);
    Exponent.SetSmall(65537);
  }
};

void BM_PowModVorn(benchmark::State& State) {
  TVorn v;
  for (auto _ : State) {
    // PowMod works in place on Result, so the base is copied in again each iteration; that copy is
    // inside the timed loop.
    v.Result.Assign(v.Base);
    v.Result.PowMod(v.Exponent, v.Modulus);
    // Marking the limbs as used keeps the compiler from dropping the exponentiation as dead work.
    benchmark::DoNotOptimize(v.Result.Limbs.get());
  }
}
BENCHMARK(BM_PowModVorn)->Unit(benchmark::kMicrosecond);

void BM_PowModOpenSsl(benchmark::State& State) {
  TOpenSsl o;
  for (auto _ : State) {
    BN_mod_exp(o.Result, o.Base, o.Exponent, o.Modulus, o.Ctx);
    benchmark::DoNotOptimize(o.Result);
  }
}
BENCHMARK(BM_PowModOpenSsl)->Unit(benchmark::kMicrosecond);

// Both sides must compute the same number, or the timing means nothing.
bool SameResult() {
  TVorn v;
  TOpenSsl o;
  v.Result.Assign(v.Base);
  v.Result.PowMod(v.Exponent, v.Modulus);
  BN_mod_exp(o.Result, o.Base, o.Exponent, o.Modulus, o.Ctx);
  // The limbs are turned into bytes, four per limb and lowest byte first, to match BN_lebin2bn's
  // little-endian input; a limb 0x0A0B0C0D becomes 0D 0C 0B 0A.
  std::vector<unsigned char> bytes(4 * static_cast<size_t>(v.Result.Count));
  for (int32_t i = 0; i < v.Result.Count; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(v.Result.Limbs[i] >> (8 * b));
  BIGNUM* ours = BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  const bool same = BN_cmp(ours, o.Result) == 0;
  BN_free(ours);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // The check runs before the benchmark library starts, so disagreeing results end the program
  // with failure before any timing.
  if (!SameResult()) {
    std::fprintf(stderr, "PowMod and BN_mod_exp disagree\n");
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  // A flag the benchmark library does not recognise also ends the run with failure.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
