// Prints the unique temporary directory of a process started like the
// launcher (generator seeded from the clock in seconds).
#include <cstdio>
#include <ctime>

#include "env/Utils.h"
#include "platform/Random.h"

int main() {
  InitUtils();
  Randomize(static_cast<uint64_t>(std::time(nullptr)));
  std::printf("%s\n", GetUniqueTempDir().c_str());
  return 0;
}
