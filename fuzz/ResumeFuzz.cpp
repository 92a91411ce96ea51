// The parsers of what a resumed fetch reads from outside: a partial file's
// record (left on disk, where anyone with the user's rights may write it),
// and a server's "Content-Range" and validators. The input is split at
// 0xff bytes into a record text, a Content-Range value, an ETag and a
// Last-Modified value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/FetchMachine.h"
#include "download/PartialFile.h"
#include "platform/HttpClient.h"

namespace {

// The next part of `data` up to a 0xff byte (or the end).
std::string NextPart(const uint8_t*& data, size_t& size) {
  size_t n = 0;
  while (n < size && data[n] != 0xff) ++n;
  std::string part(reinterpret_cast<const char*>(data), n);
  const size_t skip = n < size ? n + 1 : n;
  data += skip;
  size -= skip;
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string recordText = NextPart(data, size);
  const std::string contentRange = NextPart(data, size);
  const std::string etag = NextPart(data, size);
  const std::string lastModified = NextPart(data, size);

  // A record written out and read back is the same record: what a later
  // run compares is exactly what this one recorded.
  if (const auto record = ParsePartialRecord(recordText)) {
    if (record->Size < 0) std::abort();
    const auto again = ParsePartialRecord(FormatPartialRecord(*record));
    if (!again || again->Url != record->Url || again->Size != record->Size || again->Sha1 != record->Sha1 ||
        again->Validator != record->Validator)
      std::abort();
  }

  int64_t first = -2, last = -2, total = -2;
  if (ParseContentRange(contentRange, first, last, total)) {
    if (first < 0 || last < first || (total != -1 && total <= last)) std::abort();
  }

  const std::string validator = ResumeValidator(etag, lastModified);
  if (validator.size() > 1024 || (validator != etag && validator != lastModified)) std::abort();
  return 0;
}
