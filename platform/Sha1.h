#pragma once
// SHA-1, the one digest of the program, behind a small facade over libcrypto.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TSha1 {
public:
  TSha1();
  ~TSha1();
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  // Back to the initial state.
  void Reset();
  void Update(const void* data, size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest as 40 lower-case hexadecimal digits; the context must be
  // Reset before it is used again.
  std::string FinalHex();

private:
  struct TContext;
  std::unique_ptr<TContext> context_;
};

// SHA-1 of a file that is being written, taken on a thread of its own that
// reads back what the writer has announced: hashing a large download then
// overlaps its transfer instead of following it.
class TFollowingSha1 {
public:
  // `fd` is open for reading from offset 0 (the writer's own descriptor will do).
  explicit TFollowingSha1(int fd);
  // Stops the thread; the digest is lost unless FinalHex was called.
  ~TFollowingSha1();
  TFollowingSha1(const TFollowingSha1&) = delete;
  TFollowingSha1& operator=(const TFollowingSha1&) = delete;

  // The writer has written `bytes` more.
  void Written(size_t bytes);
  // Waits until everything announced has been hashed; raises when the file
  // could not be read back.
  std::string FinalHex();

private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// SHA-1 of a file's whole content as 40 lower-case hexadecimal digits; a file
// that cannot be opened, or that is no regular file, yields the digest of
// empty content. A read error raises EInOutError.
std::string FileSha1Hex(const std::string& path);

struct TFileDigestOptions {
  // Reads no more than this many bytes (-1: no limit); a caller that knows
  // the size to expect passes it plus one, so that a longer file shows.
  int64_t Limit = -1;
  // Asked between blocks; true ends the read early (the digest is then of a
  // prefix, and the caller is expected to look at its own stop).
  std::function<bool()> Stop;
  // Told the number of bytes hashed so far, after each block.
  std::function<void(int64_t hashed)> Progress;
  // The caller has just found a regular file at the path: the look before
  // the open is skipped (the open file is still checked).
  bool KnownRegular = false;
};

// SHA-1 of the regular file at `path` (a symbolic link is followed), or
// nothing when there is none: a FIFO, device, socket or directory is never
// opened for a blocking read. A read error raises EInOutError.
std::optional<std::string> RegularFileSha1Hex(const std::string& path, const TFileDigestOptions& options = {});

// Exactly 40 lower-case hexadecimal digits.
bool IsSha1Hex(const std::string& text);
// Whether a computed digest matches the expected one; an expected value that
// is no well-formed digest never matches.
bool Sha1Matches(const std::string& actual, const std::string& expected);
