#pragma once
// Two sources of random numbers: the process's seeded generator for values
// that only need to differ (names of temporary directories), and the
// operating system's source for values that must not be guessed (nonces).
#include <cstdint>

// Seeds the process's generator.
void Randomize(uint64_t seed);
// A value from 0 up to, not including, `range`, from the process's generator.
uint64_t Random(uint64_t range);
// A value from 0 up to, not including, `range`, from the operating system's
// random source. Raises when the source cannot be read.
uint64_t SecureRandom(uint64_t range);
