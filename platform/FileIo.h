#pragma once
// Reading and writing whole files through descriptors: the loops around
// read() and write() that interruptions and short counts call for, reads
// with a size cap, and files replaced through a temporary so that nothing
// half-written is ever found under the final name.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// read(2), tried again when a signal interrupts it. -1 with errno on failure.
ssize_t ReadSome(int fd, void* buffer, size_t size);

// The rest of `fd` when it holds at most `cap` bytes; std::nullopt when it
// holds more, found after reading cap + 1 bytes and no further. A failed read
// raises EInOutError naming `pathForMessages`.
std::optional<std::string> ReadAllCapped(int fd, size_t cap, const std::string& pathForMessages = {});

// ReadAllCapped on the regular file at `path`; a link there is not followed.
// Raises EFOpenError when there is no regular file to read.
std::optional<std::string> ReadFileCapped(const std::string& path, size_t cap);

// Writes all of `data`, going on after interruptions and short writes. A
// full device raises EInOutError("Disk Full"), the wording the downloader
// explains to the user; other failures name `pathForMessages`.
void WriteAll(int fd, std::string_view data, const std::string& pathForMessages = {});

struct TAtomicWriteOptions {
  // fsync before the rename, for files whose loss after a crash costs more
  // than a download or a run again (keys, published files).
  bool Sync = false;
  // The start of the error text, before ": reason."; by default
  // Unable to write "PATH".
  std::string FailureText;
};

// Writes `content` to a new temporary beside `path` ("LEAF.tmp-XXXXXX"),
// gives it exactly `mode` and renames it over `path`: whatever stands at
// `path` (a link, a FIFO) is replaced, never opened, and a failure leaves
// neither a half-written file nor the temporary. A full device raises
// EInOutError("Disk Full"), anything else EInOutError with FailureText.
void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         const TAtomicWriteOptions& options = {});
