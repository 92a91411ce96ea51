#pragma once
// SHA-1, the one digest of the program, behind a small facade over libcrypto.
#include <cstddef>
#include <memory>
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
// that cannot be opened yields the digest of empty content.
std::string FileSha1Hex(const std::string& path);
