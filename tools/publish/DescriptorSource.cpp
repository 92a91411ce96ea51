#include "tools/publish/DescriptorSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/FileIo.h"
#include "tools/publish/Server.h"

namespace {

// Larger than any descriptor; a runaway file must not fill the memory.
constexpr off_t kMaxDescriptorBytes = 64 << 20;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool TDescriptorSource::TStamp::operator==(const TStamp& o) const {
  return Device == o.Device && Inode == o.Inode && Size == o.Size && SameTime(Modified, o.Modified) &&
         SameTime(Changed, o.Changed);
}

std::shared_ptr<const TDescriptorSource::TLoaded> TDescriptorSource::Current() {
  struct stat st;
  TStamp now;
  if (::stat(path_.c_str(), &st) == 0) now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_ && now == stamp_) return loaded_;
  // The stamp kept is the one of the file actually read, so a file replaced
  // while it is read is read again next time.
  loaded_ = Load(stamp_);
  // An unopenable file is tried again only once it changes.
  if (stamp_ == TStamp()) stamp_ = now;
  if (!loaded_->Error.empty()) std::fprintf(stderr, "cannot serve the descriptor: %s\n", loaded_->Error.c_str());
  return loaded_;
}

void TDescriptorSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_.reset();
}

std::shared_ptr<const TDescriptorSource::TLoaded> TDescriptorSource::Load(TStamp& stamp) const {
  auto loaded = std::make_shared<TLoaded>();
  stamp = TStamp();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    loaded->Error = "Cannot read \"" + path_ + "\": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return loaded;
  }
  stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxDescriptorBytes) {
    ::close(fd);
    loaded->Error = "\"" + path_ + "\" is not a regular file of at most 64 MiB.";
    return loaded;
  }
  std::optional<std::string> text;
  try {
    text = ReadAllCapped(fd, static_cast<size_t>(kMaxDescriptorBytes), path_);
    if (!text) loaded->Error = "\"" + path_ + "\" is larger than 64 MiB.";
  } catch (const std::exception& e) {
    loaded->Error = e.what();
  }
  ::close(fd);
  if (!loaded->Error.empty()) return loaded;
  try {
    WithNonce(*text, "");  // the one check that every later signing repeats
    loaded->Text = std::move(*text);
  } catch (const std::exception& e) {
    loaded->Error = e.what();
  }
  return loaded;
}
