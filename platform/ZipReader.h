#pragma once
// The ZIP reader of the program: lists an archive's central directory and
// extracts chosen entries into a directory. Everything below this facade is
// libzip, which appears nowhere else in the program.
//
// Extraction never writes outside the output directory: names that are
// absolute or climb with ".." are refused, and a symbolic link standing in
// the path of an entry is never followed, whether it was on disk before or
// came from the same archive. Each file is written to a temporary file in its
// own directory and renamed into place only once complete and checked, so a
// running program that has the old file open or mapped keeps its old copy and
// a failure leaves nothing under the entry's name.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Exception.h"

// The archive cannot be opened or read, an entry is damaged or unsupported,
// or an entry may not be extracted where its name points.
class EZipError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EZipError"; }
};

// The cancel check asked to stop an extraction.
class EZipAborted : public EZipError {
public:
  using EZipError::EZipError;
  const char* ClassName() const noexcept override { return "EZipAborted"; }
};

// Host systems of the "version made by" field that the reader interprets.
constexpr uint8_t kZipHostDos = 0;
constexpr uint8_t kZipHostUnix = 3;

struct TZipEntry {
  std::string Name;  // as stored, "/" separated; UTF-8 (CP437 names converted)
  bool IsDirectory = false;
  uint64_t Size = 0;  // uncompressed, ZIP64-aware
  uint32_t Crc32 = 0;
  time_t ModificationTime = 0;  // the DOS date and time, read as local time
  uint32_t ExternalAttributes = 0;
  uint32_t UnixMode = 0;  // upper 16 bits of the external attributes
  uint8_t Host = 0;
  bool IsSymlink = false;
  uint16_t CompressionMethod = 0;
  bool Encrypted = false;
  int Index = 0;  // position in the central directory
};

struct TZipExtractOptions {
  // When not negative, an entry with more content than this fails.
  int64_t MaxSize = -1;
  // Polled before every chunk; true stops at once with EZipAborted.
  std::function<bool()> Cancel;
  // Entries without a Unix mode get execute permission (rwxr-xr-x, or
  // r-xr-xr-x when read-only) instead of rw-r--r--.
  bool DosEntriesExecutable = false;
  // Told every chunk of a regular file's content as it is written, so that
  // a caller can digest what it asked for without reading it back.
  std::function<void(const char* data, size_t size)> Content = nullptr;
};

class TZipReader {
public:
  // Opens the archive and reads its central directory. EZipError when the
  // file is missing, unreadable, not a ZIP archive, spread over several disks
  // or has a corrupt central directory.
  explicit TZipReader(const std::string& archiveFile);
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  const std::string& ArchiveFile() const { return archiveFile_; }
  // In central-directory order.
  const std::vector<TZipEntry>& Entries() const { return entries_; }

  using TExtractOptions = TZipExtractOptions;

  // Extracts the entries whose stored names are exactly among `names`, in
  // archive order, below outputDir (created when missing), and returns how
  // many were extracted. A name that matches no entry extracts nothing and is
  // no error. Stops at the first failing entry; entries extracted before it
  // stay. Archive faults raise EZipError, file-system faults EInOutError
  // (with the message "Disk Full" when the device is full).
  int Extract(const std::vector<std::string>& names, const std::string& outputDir,
              const TExtractOptions& options = {});

private:
  struct TArchive;
  std::string archiveFile_;
  std::unique_ptr<TArchive> archive_;
  std::vector<TZipEntry> entries_;
  // Where each name stands in entries_: a downloader asks for one entry at a
  // time out of thousands.
  std::unordered_multimap<std::string, size_t> byName_;
};

// Whether an entry name may be extracted at all: not empty, not absolute, and
// without a ".." segment ("/" and "\" both count as separators).
bool IsSafeZipEntryName(const std::string& name);
