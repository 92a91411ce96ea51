#include "package/Unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "env/Utils.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/ZipReader.h"

namespace {

constexpr size_t kCrcBlock = 51200;

// Entries that are never unpacked: the JAR layout's manifest and signature
// directory, and the packer's own classes (no separator at the end: anything
// that begins with these characters).
bool IsPassedOver(const TZipEntry& entry) {
  const std::string& name = entry.Name;
  return entry.IsDirectory || EndsWithText(name, "/") || StartsWithText("META-INF/", name) ||
         StartsWithText("com/vorn/utils/jarpack", name);
}

// Whether the entry's file is already at Target: something is there, its size
// (links followed) is the entry's, and then its CRC-32 is the entry's.
bool IsInPlace(const std::string& target, const TZipEntry& entry) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return false;
  if (entry.IsSymlink) {
    // A link entry's content is the link's target text, not the file it
    // points at; comparing the followed file would find it changed on every
    // run.
    if (!S_ISLNK(st.st_mode)) return false;
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<uint64_t>(n) != entry.Size || static_cast<size_t>(n) == text.size()) return false;
    return crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(n)) == entry.Crc32;
  }
  if (::stat(target.c_str(), &st) != 0) return false;
  // Only a regular file can hold the content; reading a FIFO or a device
  // could block for ever.
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != entry.Size) return false;
  return FileCrc32(target) == entry.Crc32;
}

}  // namespace

bool UnpackArchive(const std::string& ArchiveFile, const std::string& OutputDir) {
  TZipReader reader(ArchiveFile);
  const std::string base = AppendPathSeparator(OutputDir);
  std::vector<std::string> extractionList;
  for (const TZipEntry& entry : reader.Entries()) {
    if (IsPassedOver(entry)) continue;
    // Nothing is ever written outside OutputDir.
    if (!IsSafeZipEntryName(entry.Name)) continue;
    if (IsInPlace(base + entry.Name, entry)) continue;
    extractionList.push_back(entry.Name);
  }
  if (extractionList.empty()) return false;
  // A runtime made on Windows marks no file executable, yet its launcher
  // must start.
  TZipReader::TExtractOptions options;
  options.DosEntriesExecutable = true;
  reader.Extract(extractionList, OutputDir, options);
  return true;
}

uint32_t FileCrc32(const std::string& FileName) {
  // Non-blocking, so that a FIFO or device found at the path cannot hang the
  // caller; regular files read the same either way.
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw EFOpenError("Unable to open file \"" + FileName + "\": " + std::generic_category().message(errno) + ".");
  // A device such as /dev/zero never ends, a FIFO may never answer: only a
  // regular file is read (a directory fails at its first read).
  struct stat st;
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    throw EFOpenError("Unable to open file \"" + FileName + "\": not a regular file.");
  }
  std::unique_ptr<Bytef[]> buffer(new Bytef[kCrcBlock]);
  uLong crc = 0;
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer.get(), kCrcBlock);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw EInOutError("Unable to read file \"" + FileName + "\": " + std::generic_category().message(error) + ".");
    }
    if (n == 0) break;
    crc = crc32(crc, buffer.get(), static_cast<uInt>(n));
  }
  ::close(fd);
  return static_cast<uint32_t>(crc);
}
