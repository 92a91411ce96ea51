/*
 * Wraps read and write in loops that retry on EINTR and builds the capped readers and the atomic
 * writer on them. ReadFileCapped opens and checks the file, then ReadAllCapped reads at most cap +
 * 1 bytes. WriteAll and WriteFileAtomically share TryWriteAll and ThrowWriteError, so a full
 * device gives the same Disk Full text in both.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Exception.h"

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

[[noreturn]] void ThrowWriteError(const std::string& what, int error) {
  // A full device gets a fixed text without the path.
  if (error == ENOSPC) throw EInOutError("Disk Full");
  throw EInOutError(what + ": " + std::strerror(error) + ".");
}

// 0, or the errno of the write that failed.
int TryWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: do not spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

ssize_t ReadSome(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

std::optional<std::string> ReadAllCapped(int fd, size_t cap, const std::string& pathForMessages) {
  std::string text;
  struct stat st;
  // The size only sets the reservation; the loop still reads until end of file, so a file that
  // grows meanwhile is still caught by the cap.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(std::min(static_cast<size_t>(st.st_size), cap) + 1);
  char buffer[65536];
  while (text.size() <= cap) {
    const size_t left = cap - text.size();
    // Near the cap it asks for one byte past what remains, which tells more than cap from exactly
    // cap. Example: cap 10 with 10 bytes read gives left 0 and a request for 1; a result of 0
    // returns the text, a result of 1 makes the size 11 and the loop ends with nullopt.
    const ssize_t n = ReadSome(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n < 0) {
      const int error = errno;
      throw EInOutError("Unable to read file" + (pathForMessages.empty() ? "" : " " + Quoted(pathForMessages)) +
                        ": " + std::strerror(error) + ".");
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> ReadFileCapped(const std::string& path, size_t cap) {
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Unable to open file " + Quoted(path) + ": " + std::strerror(errno) + ".");
  // Closes the descriptor on every exit, including a throw from fstat or from ReadAllCapped.
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // A directory, device or FIFO at the path is refused here, after the non-blocking open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EFOpenError("Unable to open file " + Quoted(path) + ": not a regular file.");
  return ReadAllCapped(fd, cap, path);
}

void WriteAll(int fd, std::string_view data, const std::string& pathForMessages) {
  if (const int error = TryWriteAll(fd, data))
    ThrowWriteError("Unable to write" + (pathForMessages.empty() ? "" : " " + Quoted(pathForMessages)), error);
}

void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         const TAtomicWriteOptions& options) {
  const std::string what = options.FailureText.empty() ? "Unable to write " + Quoted(path) : options.FailureText;
  // "LEAF.tmp-XXXXXX", the leaf cut short where the whole would pass the
  // longest name a directory holds: a long but valid name still gets its
  // temporary.
  static const std::string kSuffix = ".tmp-XXXXXX";
  const size_t slash = path.rfind('/');
  const size_t leafStart = slash == std::string::npos ? 0 : slash + 1;
  // With NAME_MAX 255 and the 11-character suffix, the leaf keeps at most 244 characters, so even
  // a 255-character leaf gets a temporary of legal length.
  std::string temp = path.substr(0, leafStart) +
                     path.substr(leafStart, std::min(path.size() - leafStart, NAME_MAX - kSuffix.size())) + kSuffix;
  // O_EXCL: nothing that already stands at the temporary name is opened.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) ThrowWriteError(what, errno);

  // Each later step runs only if every step before it succeeded, and the first errno is the one
  // kept.
  int error = TryWriteAll(fd, content);
  if (!error && ::fchmod(fd, mode) != 0) error = errno;
  if (!error && options.Sync && ::fsync(fd) != 0) error = errno;
  // close always runs, so the descriptor never leaks; its error counts only when nothing failed
  // before.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // Any failure, the rename included, removes the temporary and leaves whatever stood at path
  // untouched.
  if (error) {
    ::unlink(temp.c_str());
    ThrowWriteError(what, error);
  }
}
