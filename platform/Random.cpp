/*
 * Keeps one process-wide generator under a mutex for Randomize and Random, and draws SecureRandom
 * from getrandom; both draws return 0 for a zero range.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/Exception.h"

namespace {
std::mutex generatorLock;
std::mt19937_64& Generator() {
  static std::mt19937_64 generator;
  return generator;
}
}  // namespace

void Randomize(uint64_t seed) {
  std::lock_guard lock(generatorLock);
  Generator().seed(seed);
}

uint64_t Random(uint64_t range) {
  if (range == 0) return 0;
  std::lock_guard lock(generatorLock);
  return std::uniform_int_distribution<uint64_t>(0, range - 1)(Generator());
}

uint64_t SecureRandom(uint64_t range) {
  if (range == 0) return 0;
  // Rejection sampling keeps the draw uniform over [0, range).
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  for (;;) {
    uint64_t value = 0;
    ssize_t got = getrandom(&value, sizeof value, 0);
    // An interrupted read is retried; a short read or any other error raises.
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof value))
      throw Exception(std::string("Unable to read the system's random source: ") + std::strerror(errno));
    if (value < limit) return value % range;
  }
}
