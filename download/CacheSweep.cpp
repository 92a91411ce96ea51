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

bool ProcessIsAlive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes `leaf` from `dirFd` when it is a regular file that nobody holds
// locked; the lock is held across the removal, and only counts on the file
// that is at the name.
bool RemoveUnlocked(int dirFd, const std::string& leaf) {
  const int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat open {}, named {};
  bool removed = false;
  if (::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dirFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
      named.st_ino == open.st_ino)
    removed = ::unlinkat(dirFd, leaf.c_str(), 0) == 0;
  ::close(fd);
  return removed;
}

class TSweep {
public:
  TSweep(const std::function<std::set<std::string>()>& keep, const std::function<bool()>& stop)
      : keepNames_(keep), stop_(stop) {}

  void Directory(int dirFd, const std::string& relative, int depth) {
    if (depth > kMaxDepth || ++directories_ > kMaxDirectories || (stop_ && stop_())) {
      ::close(dirFd);
      return;
    }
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
      // Earlier builds also fetched into "NAME.part-XXXXXX"; a user's own
      // file can bear that form, so such names are left alone.
      if (type != DT_REG || leaf[0] != '.') continue;
      if (IsPartialRecordLeaf(leaf)) {
        records.push_back(leaf);
      } else if (IsPartialLeaf(leaf) || IsDeadUnpackTemporary(leaf)) {
        if (!Kept(relative + leaf)) removed_ += RemoveUnlocked(dirFd, leaf);
      }
    }
    // A record goes once its partial is gone: a live run makes the partial
    // before the record and removes the record first.
    for (const std::string& record : records) {
      const std::string partial = record.substr(0, record.size() - 4) + ".part";
      struct stat st;
      if (::fstatat(dirFd, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || Kept(relative + record)) continue;
      removed_ += ::unlinkat(dirFd, record.c_str(), 0) == 0;
    }
    for (const std::string& leaf : subdirectories) {
      const int child = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) Directory(child, relative + leaf + "/", depth + 1);
    }
    ::closedir(dir);
  }

  int Removed() const { return removed_; }

private:
  static bool IsDeadUnpackTemporary(const std::string& leaf) {
    const pid_t owner = UnpackTemporaryOwner(leaf);
    return owner > 0 && !ProcessIsAlive(owner);
  }

  // The list is asked for once, and only when there is something to remove.
  bool Kept(const std::string& relative) {
    if (!keepLoaded_) {
      if (keepNames_) keep_ = keepNames_();
      keepLoaded_ = true;
    }
    return keep_.count(relative) != 0;
  }

  const std::function<std::set<std::string>()>& keepNames_;
  const std::function<bool()>& stop_;
  std::set<std::string> keep_;
  bool keepLoaded_ = false;
  int directories_ = 0;
  int removed_ = 0;
};

// A name as the descriptor writes it, as the walk spells it: no empty or
// "." segments.
std::string WalkSpelling(const std::string& name) {
  std::string spelled;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string segment = name.substr(start, slash - start);
    if (!segment.empty() && segment != ".") spelled += (spelled.empty() ? "" : "/") + segment;
    start = slash + 1;
  }
  return spelled;
}

}  // namespace

void AddKeptNames(std::set<std::string>& keep, const std::string& listedName) {
  const std::string name = WalkSpelling(listedName);
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  keep.insert(name);
  // Its record goes with the partial file, or once that is gone: no
  // downloader then has to look for a record left alone.
  keep.insert(dir + PartialLeafFor(name.substr(dir.size())));
}

int SweepTemporaries(const std::string& destination, const std::function<std::set<std::string>()>& keep,
                     const std::function<bool()>& stop) {
  const int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  TSweep sweep(keep, stop);
  sweep.Directory(fd, "", 0);
  return sweep.Removed();
}

void TCacheSweep::Run(const std::function<std::set<std::string>()>& keep, const std::function<bool()>& stop) {
  std::call_once(once_, [&] { removed_ = SweepTemporaries(destination_, keep, stop); });
}
