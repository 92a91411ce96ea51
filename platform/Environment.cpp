#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {
// The same file libc reads when TZ is not set; the leading colon names a file.
const char kPinnedZone[] = ":/etc/localtime";
bool pinned = false;

bool IsPinnedEntry(const char* entry) {
  return std::strncmp(entry, "TZ=", 3) == 0 && std::strcmp(entry + 3, kPinnedZone) == 0;
}
}  // namespace

void PinLocalTimeZone() {
  if (pinned || std::getenv("TZ") != nullptr) return;
  pinned = ::setenv("TZ", kPinnedZone, 0) == 0;
}

std::vector<char*> ChildEnvironment() {
  std::vector<char*> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!pinned || !IsPinnedEntry(*entry)) entries.push_back(*entry);
  entries.push_back(nullptr);
  return entries;
}
