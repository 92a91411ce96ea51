#include "platform/ZipReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/FileIo.h"

namespace {

constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kDosSymlink = 0x40;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;

constexpr size_t kChunk = 64 * 1024;
// A link target longer than this cannot be created anyway.
constexpr uint64_t kMaxLinkTarget = PATH_MAX - 1;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// A failed file-system call. A full device gets the runtime's own wording,
// which the downloader recognises and explains.
[[noreturn]] void ThrowFileError(const std::string& what, int error) {
  if (error == ENOSPC) throw EInOutError("Disk Full");
  throw EInOutError(what + ": " + ErrnoText(error) + ".");
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The path components of an entry name, without empty and "." segments.
std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Permission bits of an extracted file. A Unix-made entry keeps its own bits
// (a zero mode, as some tools write, counts as none given); otherwise the DOS
// read-only attribute chooses between 0444 and 0644, or, for archives whose
// programs must run (a runtime made on Windows has no other way to say so),
// between 0555 and 0755. Set-id and sticky bits
// are dropped, and so is write permission for group and others: the files
// land in the user's own cache, where nobody else should change the programs
// that are about to run. The owner can always read, since the next run reads
// every file back to compare its CRC-32.
mode_t FileMode(const TZipEntry& entry, bool dosExecutable) {
  mode_t bits;
  if (entry.Host == kZipHostUnix && (entry.UnixMode & 0777) != 0)
    bits = entry.UnixMode & 0777;
  else if (dosExecutable)
    bits = (entry.ExternalAttributes & kDosReadOnly) ? 0555 : 0755;
  else
    bits = (entry.ExternalAttributes & kDosReadOnly) ? 0444 : 0644;
  return (bits & ~mode_t{022}) | 0400;
}

class TFd {
public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int Get() const { return fd_; }
  void Release() { fd_ = -1; }
  // Closes now, reporting the error a delayed write may surface only here.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

private:
  int fd_;
};

// Removes a temporary file unless it was renamed into place.
class TTempName {
public:
  TTempName(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  ~TTempName() {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TTempName(const TTempName&) = delete;
  TTempName& operator=(const TTempName&) = delete;
  const std::string& Name() const { return name_; }
  void Release() { name_.clear(); }

private:
  int dirFd_;
  std::string name_;
};

// Temporary names stay short whatever the entry's name, so that a long
// but valid name never fails for its temporary sibling.
std::string NextTempName() {
  static std::atomic<uint64_t> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, ".vorn-unpack-%x-%llx.part", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(counter++));
  return name;
}

class TZipFile {
public:
  explicit TZipFile(zip_file_t* file) : file_(file) {}
  ~TZipFile() {
    if (file_) zip_fclose(file_);
  }
  TZipFile(const TZipFile&) = delete;
  TZipFile& operator=(const TZipFile&) = delete;
  zip_file_t* Get() const { return file_; }

private:
  zip_file_t* file_;
};

}  // namespace

bool IsSafeZipEntryName(const std::string& name) {
  if (name.empty() || IsSeparator(name[0])) return false;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

struct TZipReader::TArchive {
  zip_t* zip = nullptr;
  ~TArchive() {
    if (zip) zip_discard(zip);
  }
};

TZipReader::TZipReader(const std::string& archiveFile) : archiveFile_(archiveFile), archive_(new TArchive) {
  // Opened without blocking and checked before anything reads it: a FIFO or
  // a device at the path (or a link to one) would hang or never end.
  TFd fd(::open(archiveFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0)
    throw EZipError("Cannot open archive " + Quoted(archiveFile) + ": " + ZipErrorText(ZIP_ER_OPEN) + ": " +
                    ErrnoText(errno) + ".");
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EZipError("Cannot open archive " + Quoted(archiveFile) + ": not a regular file.");
  // An empty file would pass for an empty archive; it is no ZIP file at all.
  if (st.st_size == 0)
    throw EZipError("Cannot open archive " + Quoted(archiveFile) + ": " + ZipErrorText(ZIP_ER_NOZIP) + ".");
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  int error = 0;
  archive_->zip = zip_fdopen(fd.Get(), 0, &error);
  if (!archive_->zip)
    throw EZipError("Cannot open archive " + Quoted(archiveFile) + ": " + ZipErrorText(error) + ".");
  fd.Release();  // the archive owns it now
  zip_t* zip = archive_->zip;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || count > INT_MAX)
    throw EZipError("Cannot read archive " + Quoted(archiveFile) + ": invalid number of entries.");
  entries_.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &host, &attributes) != 0)
      throw EZipError("Cannot read entry " + std::to_string(i) + " of archive " + Quoted(archiveFile) + ": " +
                      zip_strerror(zip) + ".");
    const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed)
      throw EZipError("Cannot read entry " + std::to_string(i) + " of archive " + Quoted(archiveFile) +
                      ": incomplete central directory record.");
    TZipEntry entry;
    entry.Name = stat.name;
    entry.Size = stat.size;
    entry.Crc32 = stat.crc;
    entry.ModificationTime = (stat.valid & ZIP_STAT_MTIME) ? stat.mtime : 0;
    entry.CompressionMethod = stat.comp_method;
    entry.Encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
    entry.ExternalAttributes = attributes;
    entry.UnixMode = attributes >> 16;
    entry.Host = host;
    entry.Index = static_cast<int>(i);
    if (host == kZipHostDos) {
      entry.IsDirectory = (attributes & kDosDirectory) != 0;
      entry.IsSymlink = !entry.IsDirectory && (attributes & kDosSymlink) != 0;
    } else if (host == kZipHostUnix) {
      entry.IsDirectory = (entry.UnixMode & kUnixTypeMask) == kUnixDirectory;
      entry.IsSymlink = (entry.UnixMode & kUnixTypeMask) == kUnixSymlink;
    }
    byName_.emplace(entry.Name, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

TZipReader::~TZipReader() = default;

namespace {

struct TExtraction {
  zip_t* zip;
  const std::string& archiveFile;
  const std::string& outputDir;  // for messages
  const TZipReader::TExtractOptions& options;

  std::string PathOf(const std::string& relative) const { return outputDir + "/" + relative; }

  // Opens the directory `component` below `parentFd`, making it when it is
  // missing. A symbolic link there is never followed: the entry fails.
  TFd OpenDirectory(int parentFd, const std::string& component, const std::string& relative,
                    const std::string& entryName) const {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::openat(parentFd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return TFd(fd);
      const int error = errno;
      if (error == ENOENT) {
        // Another thread may make it at the same moment; then open it again.
        if (::mkdirat(parentFd, component.c_str(), 0755) != 0 && errno != EEXIST)
          ThrowFileError("Unable to create directory " + Quoted(PathOf(relative)), errno);
        continue;
      }
      struct stat st;
      if (::fstatat(parentFd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          throw EZipError("Entry " + Quoted(entryName) + " lies below the symbolic link " +
                          Quoted(PathOf(relative)) + "; refusing to follow it.");
        if (!S_ISDIR(st.st_mode))
          throw EZipError("Entry " + Quoted(entryName) + " needs a directory at " + Quoted(PathOf(relative)) +
                          ", where a file stands.");
      }
      ThrowFileError("Unable to open directory " + Quoted(PathOf(relative)), error);
    }
    throw EInOutError("Unable to open directory " + Quoted(PathOf(relative)) + ".");
  }

  // Inflates an entry through `sink`, checking its size limits, its stated
  // size and its CRC-32 on the way.
  template <typename Sink>
  void ReadContent(const TZipEntry& entry, Sink&& sink) const {
    const std::string& name = entry.Name;
    if (entry.Encrypted) throw EZipError("Entry " + Quoted(name) + " is encrypted, which is not supported.");
    if (entry.CompressionMethod != ZIP_CM_STORE && entry.CompressionMethod != ZIP_CM_DEFLATE)
      throw EZipError("Entry " + Quoted(name) + " uses compression method " +
                      std::to_string(entry.CompressionMethod) + ", which is not supported.");
    const auto tooLarge = [&] {
      return EZipError("Entry " + Quoted(name) + " is larger than the allowed " + std::to_string(options.MaxSize) +
                       " bytes.");
    };
    if (options.MaxSize >= 0 && entry.Size > static_cast<uint64_t>(options.MaxSize)) throw tooLarge();
    TZipFile file(zip_fopen_index(zip, static_cast<zip_uint64_t>(entry.Index), 0));
    if (!file.Get())
      throw EZipError("Cannot read entry " + Quoted(name) + " of archive " + Quoted(archiveFile) + ": " +
                      zip_strerror(zip) + ".");
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      if (options.Cancel && options.Cancel()) throw EZipAborted("Extraction of " + Quoted(name) + " cancelled.");
      const zip_int64_t n = zip_fread(file.Get(), buffer.get(), kChunk);
      if (n < 0) {
        if (zip_error_code_zip(zip_file_get_error(file.Get())) == ZIP_ER_CRC)
          throw EZipError("CRC-32 mismatch in entry " + Quoted(name) + " of archive " + Quoted(archiveFile) + ".");
        throw EZipError("Cannot read entry " + Quoted(name) + " of archive " + Quoted(archiveFile) + ": " +
                        zip_file_strerror(file.Get()) + ".");
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      // Content beyond what the entry states is cut off at once, so that a
      // damaged or hostile entry cannot fill the disk.
      if (options.MaxSize >= 0 && total > static_cast<uint64_t>(options.MaxSize)) throw tooLarge();
      if (total > entry.Size)
        throw EZipError("Entry " + Quoted(name) + " holds more than its stated " + std::to_string(entry.Size) +
                        " bytes.");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.get()), static_cast<uInt>(n));
      sink(buffer.get(), static_cast<size_t>(n));
    }
    if (total != entry.Size)
      throw EZipError("Entry " + Quoted(name) + " holds " + std::to_string(total) + " bytes instead of its stated " +
                      std::to_string(entry.Size) + ".");
    if (crc != entry.Crc32)
      throw EZipError("CRC-32 mismatch in entry " + Quoted(name) + " of archive " + Quoted(archiveFile) + ".");
  }

  // Renames the finished temporary file over the entry's name. An existing
  // file or link there is replaced, never written through.
  void PutInPlace(int dirFd, TTempName& temp, const std::string& component, const std::string& relative,
                  const std::string& entryName) const {
    if (::renameat(dirFd, temp.Name().c_str(), dirFd, component.c_str()) != 0) {
      const int error = errno;
      struct stat st;
      if ((error == EISDIR || error == ENOTEMPTY || error == EEXIST) &&
          ::fstatat(dirFd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw EZipError("Entry " + Quoted(entryName) + " cannot be written: a directory stands at " +
                        Quoted(PathOf(relative)) + ".");
      ThrowFileError("Unable to write " + Quoted(PathOf(relative)), error);
    }
    temp.Release();
  }

  void WriteFile(int dirFd, const std::string& component, const std::string& relative,
                 const TZipEntry& entry) const {
    std::string tempName;
    TFd fd;
    for (int attempt = 0; attempt < 100 && fd.Get() < 0; ++attempt) {
      tempName = NextTempName();
      fd = TFd(::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.Get() < 0 && errno != EEXIST) ThrowFileError("Unable to create a file in " + Quoted(PathOf(relative)), errno);
    }
    if (fd.Get() < 0) throw EInOutError("Unable to create a temporary file for " + Quoted(PathOf(relative)) + ".");
    TTempName temp(dirFd, tempName);
    const std::string target = PathOf(relative);
    ReadContent(entry, [&](const char* data, size_t size) {
      if (options.Content) options.Content(data, size);
      WriteAll(fd.Get(), std::string_view(data, size), target);
    });
    if (::fchmod(fd.Get(), FileMode(entry, options.DosEntriesExecutable)) != 0) ThrowFileError("Unable to set the mode of " + Quoted(target), errno);
    const timespec times[2] = {{0, UTIME_NOW}, {entry.ModificationTime, 0}};
    if (::futimens(fd.Get(), times) != 0) ThrowFileError("Unable to set the time of " + Quoted(target), errno);
    // No fsync: a file cut short by a crash fails its CRC-32 on the next run
    // and is extracted again.
    if (fd.Close() != 0) ThrowFileError("Unable to write " + Quoted(target), errno);
    PutInPlace(dirFd, temp, component, relative, entry.Name);
  }

  void WriteSymlink(int dirFd, const std::string& component, const std::string& relative,
                    const TZipEntry& entry) const {
    if (entry.Size > kMaxLinkTarget)
      throw EZipError("Entry " + Quoted(entry.Name) + " has a link target of " + std::to_string(entry.Size) +
                      " bytes, too long for a symbolic link.");
    std::string linkTarget;
    ReadContent(entry, [&](const char* data, size_t size) { linkTarget.append(data, size); });
    if (linkTarget.empty() || linkTarget.find('\0') != std::string::npos)
      throw EZipError("Entry " + Quoted(entry.Name) + " has an invalid link target.");
    std::string tempName;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
      tempName = NextTempName();
      made = ::symlinkat(linkTarget.c_str(), dirFd, tempName.c_str()) == 0;
      if (!made && errno != EEXIST) ThrowFileError("Unable to create a link in " + Quoted(PathOf(relative)), errno);
    }
    if (!made) throw EInOutError("Unable to create a temporary link for " + Quoted(PathOf(relative)) + ".");
    TTempName temp(dirFd, tempName);
    const timespec times[2] = {{0, UTIME_NOW}, {entry.ModificationTime, 0}};
    ::utimensat(dirFd, tempName.c_str(), times, AT_SYMLINK_NOFOLLOW);  // cosmetic; a failure does not matter
    PutInPlace(dirFd, temp, component, relative, entry.Name);
  }

  void ExtractEntry(int rootFd, const TZipEntry& entry) const {
    if (!IsSafeZipEntryName(entry.Name))
      throw EZipError("Entry " + Quoted(entry.Name) + " points outside the output directory; refusing to extract it.");
    const std::vector<std::string> parts = SplitName(entry.Name);
    const bool isDirectory = entry.IsDirectory || entry.Name.back() == '/';
    if (parts.empty()) {
      if (isDirectory) return;  // the output directory itself
      throw EZipError("Entry " + Quoted(entry.Name) + " names no file.");
    }
    // Each directory on the way is opened relative to the one before, so a
    // link swapped in behind a check cannot redirect the write either.
    const size_t directories = isDirectory ? parts.size() : parts.size() - 1;
    TFd dir;
    int dirFd = rootFd;
    std::string relative;
    for (size_t i = 0; i < directories; ++i) {
      relative += (i ? "/" : "") + parts[i];
      dir = OpenDirectory(dirFd, parts[i], relative, entry.Name);
      dirFd = dir.Get();
    }
    if (isDirectory) return;
    relative += (relative.empty() ? "" : "/") + parts.back();
    if (entry.IsSymlink)
      WriteSymlink(dirFd, parts.back(), relative, entry);
    else
      WriteFile(dirFd, parts.back(), relative, entry);
  }
};

}  // namespace

int TZipReader::Extract(const std::vector<std::string>& names, const std::string& outputDir,
                        const TExtractOptions& options) {
  std::vector<size_t> chosen;
  for (const std::string& name : names) {
    auto [first, last] = byName_.equal_range(name);
    for (auto it = first; it != last; ++it) chosen.push_back(it->second);
  }
  // In archive order, each entry once.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  const std::string root = outputDir.empty() ? "." : outputDir;
  std::string shownRoot = root;
  while (shownRoot.size() > 1 && IsSeparator(shownRoot.back())) shownRoot.pop_back();
  TFd rootFd;
  bool any = false;
  int extracted = 0;
  TExtraction extraction{archive_->zip, archiveFile_, shownRoot, options};
  for (size_t index : chosen) {
    const TZipEntry& entry = entries_[index];
    if (!any) {
      any = true;
      // The output directory itself is the caller's: a link there is followed.
      std::error_code ignored;
      std::filesystem::create_directories(root, ignored);
      rootFd = TFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (rootFd.Get() < 0) ThrowFileError("Unable to open the output directory " + Quoted(root), errno);
    }
    extraction.ExtractEntry(rootFd.Get(), entry);
    ++extracted;
  }
  return extracted;
}
