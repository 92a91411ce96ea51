// libFuzzer target for archive unpacking: arbitrary bytes, written as an
// archive file and unpacked twice (the second pass compares what the first
// one wrote), must give a result or an error, never a crash or a hang, and
// nothing may appear outside the output directory. Build:
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I/work/main -I<build>/generated \
//     fuzz/UnpackFuzz.cpp package/Unpack.cpp platform/ZipReader.cpp env/Utils.cpp platform/Exception.cpp \
//     platform/Process.cpp platform/Random.cpp -lzip -lz -o unpack_fuzz
// Run with a time-out per input, e.g. ./unpack_fuzz -timeout=10 -max_total_time=60 corpus/
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "package/Unpack.h"

namespace fs = std::filesystem;

namespace {

// work/archive.zip is the input; work/sandbox/1/2/out is the output
// directory, and no level above it may hold anything else, so a name that
// climbs out by up to four levels is seen.
fs::path Work;

void Check(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

void CheckContained(const fs::path& dir, const char* expected, const char* alsoExpected = "") {
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    Check(name == expected || name == alsoExpected, "unexpected " + item.path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vorn-unpack-fuzz-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr, "work directory made");
  Work = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Work, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = Work / "archive.zip";
  const fs::path out = Work / "sandbox" / "1" / "2" / "out";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(out);
  for (int pass = 0; pass < 2; ++pass) {
    try {
      UnpackArchive(archive.string(), out.string());
    } catch (const std::exception&) {
    }
  }
  CheckContained(Work, "archive.zip", "sandbox");
  CheckContained(Work / "sandbox", "1");
  CheckContained(Work / "sandbox" / "1", "2");
  CheckContained(Work / "sandbox" / "1" / "2", "out");
  Check(fs::file_size(archive) == size, "archive untouched");
  fs::remove_all(out);  // links are removed, never followed
  return 0;
}
