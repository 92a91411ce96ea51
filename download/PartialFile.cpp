#include "download/PartialFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Exception.h"

namespace {

const char kPrefix[] = ".vorn-dl-";
constexpr size_t kHashDigits = 16;
constexpr size_t kMaxRecordSize = 16 * 1024;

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

std::optional<TPartialRecord> ReadPartialRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxRecordSize)) {
    text.resize(kMaxRecordSize + 1);
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == text.size()) break;
    }
    text.resize(got > kMaxRecordSize ? 0 : got);
  }
  ::close(fd);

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
  }
  if (start != text.size()) return std::nullopt;
  TPartialRecord record;
  record.Url = values[0];
  record.Sha1 = values[2];
  record.Validator = values[3];
  if (values[1].empty() || values[1].size() > 18 || values[1].find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  record.Size = std::stoll(values[1]);
  return record;
}

void WritePartialRecord(const std::string& path, const TPartialRecord& record) {
  for (const std::string* value : {&record.Url, &record.Sha1, &record.Validator})
    if (value->find_first_of("\r\n") != std::string::npos)
      throw EInOutError("Unable to write \"" + path + "\": a line break in a recorded value.");
  const std::string text = "vorn-partial 1\nurl " + record.Url + "\nsize " + std::to_string(record.Size) + "\nsha1 " +
                           record.Sha1 + "\nvalidator " + record.Validator + "\n";
  // Made afresh, never through whatever may stand at the name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOSPC) throw EInOutError("Disk Full");
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(errno));
  }
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    ::unlink(path.c_str());
    if (error == ENOSPC) throw EInOutError("Disk Full");
    throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(error));
  }
}

void RemoveUnusedPartial(const std::string& target) {
  // A record never outlives its partial: records go first, everywhere.
  const std::string partial = PartialPathFor(target);
  struct stat st;
  if (::lstat(partial.c_str(), &st) != 0) return;
  const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  ::unlink(PartialRecordPathFor(target).c_str());
  ::unlink(partial.c_str());
  if (fd >= 0) ::close(fd);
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TPartialFile::Fail(int error, const std::string& path) const {
  // The one wording the downloader turns into advice for the user.
  if (error == ENOSPC) throw EInOutError("Disk Full");
  throw EInOutError("Unable to write \"" + path + "\": " + std::strerror(error));
}

bool TPartialFile::Open(bool create) {
  // A few rounds: another run may remove the file between our open and our
  // lock; the lock only counts on the file that is at the name.
  for (int round = 0; round < 4; ++round) {
    // When a body starts there is mostly nothing yet: made and locked in
    // three calls.
    int fd = create ? ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
          throw EInOutError("The partial file \"" + path_ + "\" is being written by another run.");
        Fail(error, path_);
      }
      fd_ = fd;
      size_ = 0;
      return true;
    }
    if (create && errno != EEXIST) Fail(errno, path_);
    fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && !create) return false;
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENXIO && errno != EISDIR) Fail(errno, path_);
      // A link or something else that is no file of ours stands at the
      // name: it goes, and the file is made afresh.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail(errno, path_);
      if (!create) return false;
      continue;
    }
    struct stat open {}, named {};
    if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) {
      ::close(fd);
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) Fail(errno, path_);
      if (!create) return false;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK)
        throw EInOutError("The partial file \"" + path_ + "\" is being written by another run.");
      Fail(error, path_);
    }
    if (::lstat(path_.c_str(), &named) != 0 || named.st_ino != open.st_ino || named.st_dev != open.st_dev) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    size_ = open.st_size;
    return false;
  }
  throw EInOutError("Unable to take the partial file \"" + path_ + "\": it keeps changing.");
}

int64_t TPartialFile::TakeUp(const TPartialRecord& expected, std::string& validator) {
  validator.clear();
  Open(false);
  if (fd_ < 0) return 0;  // nothing there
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
  if (fd_ < 0) Open(true);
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
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      // On a full disk the bytes kept would only hold the space the user
      // needs to go on.
      if (error == ENOSPC) Discard();
      Fail(error, path_);
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += n;
  }
}

void TPartialFile::Discard() {
  ::unlink(recordPath_.c_str());
  if (fd_ >= 0) {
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
