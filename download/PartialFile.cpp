#include "download/PartialFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"

namespace {

const char kPrefix[] = ".vorn-dl-";
constexpr size_t kHashDigits = 16;
constexpr size_t kMaxRecordSize = 16 * 1024;

// The process's file mode mask, read while the process is still single-
// threaded (the launcher never changes it): reading it means setting it.
const mode_t kUmask = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

// 64-bit FNV-1a of the leaf name, in hexadecimal: cheap, and a collision
// costs nothing but a resume, since the record names its file in full.
std::string LeafHash(const std::string& leaf) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : leaf) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text(kHashDigits, '0');
  for (size_t i = kHashDigits; i-- > 0; hash >>= 4) text[i] = kHex[hash & 15];
  return text;
}

// A file that may be taken up: regular, one link, this user's.
bool IsOwnPlainFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool HasForm(const std::string& leaf, const std::string& suffix) {
  const size_t prefix = sizeof kPrefix - 1;
  if (leaf.size() != prefix + kHashDigits + suffix.size()) return false;
  if (leaf.compare(0, prefix, kPrefix) != 0 || leaf.compare(prefix + kHashDigits, suffix.size(), suffix) != 0)
    return false;
  for (size_t i = prefix; i < prefix + kHashDigits; ++i)
    if (!((leaf[i] >= '0' && leaf[i] <= '9') || (leaf[i] >= 'a' && leaf[i] <= 'f'))) return false;
  return true;
}

std::pair<std::string, std::string> SplitLeaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::string PartialLeafFor(const std::string& targetLeaf) { return kPrefix + LeafHash(targetLeaf) + ".part"; }

std::string PartialRecordLeafFor(const std::string& targetLeaf) { return kPrefix + LeafHash(targetLeaf) + ".rec"; }

bool IsPartialLeaf(const std::string& leaf) { return HasForm(leaf, ".part"); }

bool IsPartialRecordLeaf(const std::string& leaf) { return HasForm(leaf, ".rec"); }

std::string PartialPathFor(const std::string& target) {
  const auto [dir, leaf] = SplitLeaf(target);
  return dir + PartialLeafFor(leaf);
}

std::string PartialRecordPathFor(const std::string& target) {
  const auto [dir, leaf] = SplitLeaf(target);
  return dir + PartialRecordLeafFor(leaf);
}

std::string FormatPartialRecord(const TPartialRecord& record) {
  return "vorn-partial 1\nurl " + record.Url + "\nsize " + std::to_string(record.Size) + "\nsha1 " + record.Sha1 +
         "\nvalidator " + record.Validator + "\n";
}

std::optional<TPartialRecord> ParsePartialRecord(const std::string& text) {
  // "vorn-partial 1", then one "key value" line each, in this order.
  static const char* const kKeys[] = {"url ", "size ", "sha1 ", "validator "};
  std::string values[4];
  size_t start = 0;
  auto nextLine = [&](std::string& line) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    line = text.substr(start, end - start);
    start = end + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line) || line != "vorn-partial 1") return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!nextLine(line) || line.rfind(kKeys[i], 0) != 0) return std::nullopt;
    values[i] = line.substr(std::strlen(kKeys[i]));
    if (values[i].find('\r') != std::string::npos) return std::nullopt;
  }
  if (start != text.size()) return std::nullopt;
  if (values[1].empty() || values[1].size() > 18 || values[1].find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  TPartialRecord record;
  record.Url = values[0];
  record.Size = std::stoll(values[1]);
  record.Sha1 = values[2];
  record.Validator = values[3];
  return record;
}

std::optional<TPartialRecord> ReadPartialRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st;
  try {
    if (::fstat(fd, &st) == 0 && IsOwnPlainFile(st)) text = ReadAllCapped(fd, kMaxRecordSize, path);
  } catch (const EInOutError&) {
    // Unreadable is as good as absent: the body starts from zero.
  }
  ::close(fd);
  if (!text) return std::nullopt;
  return ParsePartialRecord(*text);
}

void WritePartialRecord(const std::string& path, const TPartialRecord& record) {
  for (const std::string* value : {&record.Url, &record.Sha1, &record.Validator})
    if (value->find_first_of("\r\n") != std::string::npos)
      throw EInOutError("Unable to write \"" + path + "\": a line break in a recorded value.");
  const std::string text = FormatPartialRecord(record);
  // Made afresh, never through whatever may stand at the name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOSPC) throw EInOutError("Disk Full");
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(errno));
  }
  try {
    WriteAll(fd, text, path);
  } catch (const EInOutError&) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    if (error == ENOSPC) throw EInOutError("Disk Full");
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(error));
  }
}

void RemoveUnusedPartial(const std::string& target) {
  const std::string partial = PartialPathFor(target);
  const std::string record = PartialRecordPathFor(target);
  struct stat st;
  if (::lstat(partial.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (!S_ISREG(st.st_mode)) {
    // A link or a special file: no run of ours writes one, and only the
    // name goes.
    ::unlink(partial.c_str());
    return;
  }
  const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat open {}, named {};
  // Held by a live run, or swapped since it was looked at: not ours to take.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &open) == 0 && ::lstat(partial.c_str(), &named) == 0 &&
      SameFile(open, named)) {
    // A record never outlives its partial: records go first, everywhere.
    ::unlink(record.c_str());
    ::unlink(partial.c_str());
  }
  ::close(fd);
}

TPartialFile::TPartialFile(std::string target)
    : path_(PartialPathFor(target)), recordPath_(PartialRecordPathFor(target)) {}

TPartialFile::~TPartialFile() {
  if (fd_ >= 0 && size_ > 0 && recorded_) {
    Close();  // kept for a later run
    return;
  }
  if (fd_ >= 0) {
    if (recorded_) ::unlink(recordPath_.c_str());
    ::unlink(path_.c_str());
    Close();
  }
}

void TPartialFile::Close() {
  if (lockFd_ >= 0 && lockFd_ != fd_) ::close(lockFd_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = lockFd_ = -1;
}

void TPartialFile::Fail(int error, const std::string& path) const {
  // The one wording the downloader turns into advice for the user.
  if (error == ENOSPC) throw EInOutError("Disk Full");
  throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(error));
}

bool TPartialFile::Open() {
  // A few rounds: another run may remove or replace the file between our
  // open and our lock; the lock only counts on the file that is at the name.
  for (int round = 0; round < 4; ++round) {
    // Mostly there is nothing yet, and the body will need the file: it
    // is made and locked in a few calls rather than looked for first.
    const int made = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made >= 0) {
      struct stat st;
      if (!LockAtName(made, st) || !IsOwnPlainFile(st)) {
        // Replaced, or linked to, in the moment between: made again.
        ::close(made);
        continue;
      }
      // The mode the record promises, whatever the umask (made with it
      // already unless the mask takes bits of it away).
      if ((kUmask & 0644) != 0 && ::fchmod(made, 0644) != 0) {
        const int error = errno;
        ::close(made);
        Fail(error, path_);
      }
      fd_ = lockFd_ = made;
      size_ = 0;
      return false;
    }
    if (errno != EEXIST) Fail(errno, path_);
    // Something is there: looked at, and locked, before anything opens it
    // for writing.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat named;
      // A symbolic link (ELOOP), a socket (ENXIO), or another user's file
      // that we may not even read: none is a file of any run of ours, and
      // only the name goes.
      const bool foreign = error == EACCES && ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                           named.st_uid != ::geteuid();
      if (error != ENOENT && error != ELOOP && error != ENXIO && !foreign) Fail(error, path_);
      if (error != ENOENT) RemoveName();
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      Fail(error, path_);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (S_ISDIR(st.st_mode))
        throw EInOutError("\"" + path_ + "\" is a directory where the partial file belongs.");
      // A FIFO, a device: no run of ours made it; the name goes.
      RemoveName();
      continue;
    }
    if (!LockAtName(fd, st)) {
      ::close(fd);
      continue;
    }
    if (!IsOwnPlainFile(st)) {
      // A hard link to a file elsewhere, or another user's file: the name
      // goes, under the lock, and what it named stays as it was.
      ::unlink(recordPath_.c_str());
      const bool gone = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
      const int error = errno;
      ::close(fd);
      if (!gone) Fail(error, path_);
      continue;
    }
    const int rw = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat written;
    if (rw < 0 || ::fstat(rw, &written) != 0 || !SameFile(written, st)) {
      if (rw >= 0) ::close(rw);
      ::close(fd);
      continue;
    }
    lockFd_ = fd;
    fd_ = rw;
    size_ = st.st_size;
    return true;
  }
  throw EInOutError("Unable to take the partial file \"" + path_ + "\": it keeps changing.");
}

void TPartialFile::RemoveName() {
  // Whatever its record says, it says of something that is no body of ours.
  ::unlink(recordPath_.c_str());
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail(errno, path_);
}

bool TPartialFile::LockAtName(int fd, struct stat& st) const {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw EInOutError("The partial file \"" + path_ + "\" is being written by another run.");
    Fail(error, path_);
  }
  struct stat named;
  return ::fstat(fd, &st) == 0 && ::lstat(path_.c_str(), &named) == 0 && SameFile(st, named);
}

int64_t TPartialFile::TakeUp(const TPartialRecord& expected, std::string& validator) {
  validator.clear();
  // Mostly nothing is there, and the body will need the file: it is made
  // at once rather than looked for first.
  if (!Open()) return 0;  // made afresh: nothing to take up
  const auto record = ReadPartialRecord(recordPath_);
  if (!record || !record->SameFile(expected) || size_ > expected.Size || size_ == 0) {
    Discard();
    return 0;
  }
  recorded_ = true;
  validator = record->Validator;
  if (::lseek(fd_, size_, SEEK_SET) < 0) Fail(errno, path_);
  return size_;
}

void TPartialFile::Restart(const TPartialRecord& record, bool keepable) {
  if (fd_ < 0) Open();
  // An empty file is at its start already: writes only ever move the
  // offset along with the size.
  if (size_ != 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)) Fail(errno, path_);
  size_ = 0;
  if (!keepable) {
    if (recorded_) ::unlink(recordPath_.c_str());
    recorded_ = false;
    return;
  }
  recorded_ = false;
  WritePartialRecord(recordPath_, record);
  recorded_ = true;
}

void TPartialFile::Write(const char* data, size_t size) {
  try {
    WriteAll(fd_, std::string_view(data, size), path_);
  } catch (const EInOutError& e) {
    // On a full disk the bytes kept would only hold the space the user
    // needs to go on. Otherwise a later run takes up what reached the file.
    if (std::string(e.what()) == "Disk Full") Discard();
    throw;
  }
  size_ += static_cast<int64_t>(size);
}

void TPartialFile::Discard() {
  // Only under the partial's lock: without it, the pair may be another run's.
  if (fd_ >= 0) {
    ::unlink(recordPath_.c_str());
    ::unlink(path_.c_str());
    Close();
  }
  size_ = 0;
  recorded_ = false;
}

void TPartialFile::PlaceAt(const std::string& target) {
  if (fd_ < 0) throw EInOutError("Unable to place \"" + target + "\": no partial file.");
  if (recorded_) ::unlink(recordPath_.c_str());
  if (::rename(path_.c_str(), target.c_str()) != 0) Fail(errno, target);
  Close();
  size_ = 0;
  recorded_ = false;
}
