#include "download/CacheSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "download/PartialFile.h"

namespace {

// Bounds of the walk: a destination deeper or larger than this is not an
// application's cache, and the rest of it is simply not swept.
constexpr int kMaxDepth = 64;
constexpr int kMaxDirectories = 100000;

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".vorn-unpack-PID-N.part" (hexadecimal): the process that made it, or 0.
pid_t UnpackTemporaryOwner(const std::string& leaf) {
  static const std::string prefix = ".vorn-unpack-", suffix = ".part";
  if (leaf.size() <= prefix.size() + suffix.size() || leaf.compare(0, prefix.size(), prefix) != 0 ||
      leaf.compare(leaf.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  const std::string middle = leaf.substr(prefix.size(), leaf.size() - prefix.size() - suffix.size());
  const size_t dash = middle.find('-');
  if (dash == std::string::npos || dash > 8 || !IsHex(middle.substr(0, dash)) || !IsHex(middle.substr(dash + 1)))
    return 0;
  return static_cast<pid_t>(std::strtoul(middle.substr(0, dash).c_str(), nullptr, 16));
}

// "NAME.part-XXXXXX", as mkstemp completes it.
bool IsOldFetchTemporary(const std::string& leaf) {
  static const std::string mark = ".part-";
  if (leaf.size() < mark.size() + 7) return false;
  const size_t at = leaf.size() - 6 - mark.size();
  if (leaf.compare(at, mark.size(), mark) != 0) return false;
  for (size_t i = leaf.size() - 6; i < leaf.size(); ++i)
    if (!IsAlnum(leaf[i])) return false;
  return true;
}

bool ProcessIsAlive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes `leaf` from `dirFd` when it is a regular file that nobody holds
// locked; the lock is held across the removal.
bool RemoveUnlocked(int dirFd, const std::string& leaf) {
  const int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool removed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    removed = ::unlinkat(dirFd, leaf.c_str(), 0) == 0;
  ::close(fd);
  return removed;
}

class TSweep {
public:
  TSweep(const std::set<std::string>& keep, const std::function<bool()>& stop) : keep_(keep), stop_(stop) {}

  void Directory(int dirFd, int depth) {
    if (depth > kMaxDepth || ++directories_ > kMaxDirectories) return;
    if (stop_ && stop_()) return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
      ::close(dirFd);
      return;
    }
    std::vector<std::string> subdirectories;
    std::vector<std::string> records;
    while (dirent* entry = ::readdir(dir)) {
      const std::string leaf = entry->d_name;
      if (leaf == "." || leaf == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        subdirectories.push_back(leaf);
        continue;
      }
      if (type != DT_REG || keep_.count(leaf)) continue;
      if (IsPartialLeaf(leaf) || IsOldFetchTemporary(leaf)) {
        removed_ += RemoveUnlocked(dirFd, leaf);
      } else if (IsPartialRecordLeaf(leaf)) {
        records.push_back(leaf);
      } else if (const pid_t owner = UnpackTemporaryOwner(leaf); owner > 0 && !ProcessIsAlive(owner)) {
        removed_ += RemoveUnlocked(dirFd, leaf);
      }
    }
    // A record goes once its partial is gone, unless a live run holds that.
    for (const std::string& record : records) {
      const std::string partial = record.substr(0, record.size() - 4) + ".part";
      struct stat st;
      if (::fstatat(dirFd, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      removed_ += ::unlinkat(dirFd, record.c_str(), 0) == 0;
    }
    for (const std::string& leaf : subdirectories) {
      const int child = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) Directory(child, depth + 1);
    }
    ::closedir(dir);
  }

  int Removed() const { return removed_; }

private:
  const std::set<std::string>& keep_;
  const std::function<bool()>& stop_;
  int directories_ = 0;
  int removed_ = 0;
};

}  // namespace

int SweepTemporaries(const std::string& destination, const std::set<std::string>& keep,
                     const std::function<bool()>& stop) {
  const int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  TSweep sweep(keep, stop);
  sweep.Directory(fd, 0);
  return sweep.Removed();
}
