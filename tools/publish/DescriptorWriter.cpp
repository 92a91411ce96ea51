/*
 * Builds a launch descriptor in two stages. ScanFolder walks a folder with TScanner, collecting
 * regular files by relative name while dropping excluded names and the descriptor being written.
 * It then sorts them and hashes each one through DigestFile. MakeDescriptor checks the publisher's
 * settings against that list and emits the XML, with XmlAttribute vetting and quoting every value.
 * MatchesGlob serves both the exclude filter and the executable marking, and each refusal is an
 * exception, so no partial document is returned.
 */
#include "tools/publish/DescriptorWriter.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Exception.h"
#include "platform/Sha1.h"

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + Quoted(path) + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it when the scope ends, including when an exception leaves it.
// Copying is deleted so that only one owner ever closes it; a negative value means nothing to
// close.
class TFd {
public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

private:
  int fd_;
};

// Both fields must agree, so a rewrite within the same second but at another nanosecond still
// counts as a change.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Well-formed UTF-8 without overlong forms or surrogates.
bool IsUtf8(const std::string& text) {
  // Decodes each sequence into its code point. Example: C3 A9 gives length 2 and lead bits 0xC3 &
  // 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and is accepted.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    // The lead byte alone fixes the sequence length; a continuation byte or 0xF8 and above gives 0
    // and is rejected.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > n) return false;
    unsigned code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point each length may carry. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string WithoutDotSlash(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  return name;
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns)
    if (MatchesGlob(p, name)) return true;
  return false;
}

// Known stays false when stat fails, so a skip file that does not exist yet never matches any
// scanned file.
struct TIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool Known = false;
};

// stat follows links, so this is the identity of the target, which is what a scanned regular file
// is compared against.
TIdentity IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// Collects (relative name, path) pairs under a folder, leaving out excluded names and the skip
// file. Files are compared by device and inode rather than by path, so any spelling of the skip
// file's path works.
class TScanner {
public:
  TScanner(const std::vector<std::string>& excludes, const std::string& skipFile) : excludes_(excludes) {
    if (skipFile.empty()) return;
    const fs::path skip(skipFile);
    skip_ = IdentityOf(skipFile);
    // A bare file name has no parent, so its folder is the current one.
    skipDir_ = IdentityOf(skip.has_parent_path() ? skip.parent_path().string() : ".");
    // Temporaries of the skip file share this prefix: for "out/app.xml" it is "app.xml.tmp-".
    tempPrefix_ = skip.filename().string() + ".tmp-";
  }

  // Recurses depth first; `prefix` is the relative name of `dir` with a trailing "/", empty at the
  // top.
  void Walk(const std::string& dir, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator it(dir, error), end;
    if (error) throw EInOutError("Cannot read the folder " + Quoted(dir) + ": " + error.message());
    struct stat dirStat;
    // If the folder cannot be stat'ed, the temporary-file check is skipped for its files; the
    // exact skip-file match still applies.
    const bool dirKnown = ::stat(dir.c_str(), &dirStat) == 0;
    for (; it != end; it.increment(error)) {
      if (error) break;
      const std::string leaf = it->path().filename().string();
      const std::string path = it->path().string();
      const std::string name = prefix + leaf;
      // Excludes are tested before lstat, so an excluded directory is neither read nor descended
      // into, and an excluded link or device is not an error.
      if (MatchesAny(excludes_, name)) continue;
      struct stat st;
      // lstat, not stat, so a symbolic link is seen as a link and is never followed into another
      // place.
      if (::lstat(path.c_str(), &st) != 0) throw EInOutError(SystemError("Cannot read", path));
      if (S_ISDIR(st.st_mode)) {
        Walk(path, name + "/");
      } else if (S_ISREG(st.st_mode)) {
        if (IsSkipped(st, leaf, dirKnown ? &dirStat : nullptr)) continue;
        found.emplace_back(name, path);
      } else if (S_ISLNK(st.st_mode)) {
        throw Exception(Quoted(path) +
                        " is a symbolic link; the descriptor lists regular files only "
                        "(copy the file in, or leave it out with --exclude).");
      } else {
        throw Exception(Quoted(path) + " is not a regular file; leave it out with --exclude.");
      }
    }
    if (error) throw EInOutError("Cannot read the folder " + Quoted(dir) + ": " + error.message());
  }

  std::vector<std::pair<std::string, std::string>> found;  // name, path

private:
  // A file is skipped when it is the skip file itself, or when it sits in the skip file's folder
  // and its name starts with the temporary prefix.
  bool IsSkipped(const struct stat& st, const std::string& leaf, const struct stat* dir) const {
    if (skip_.Known && st.st_dev == skip_.Dev && st.st_ino == skip_.Ino) return true;
    return dir && skipDir_.Known && dir->st_dev == skipDir_.Dev && dir->st_ino == skipDir_.Ino &&
           leaf.rfind(tempPrefix_, 0) == 0;
  }

  const std::vector<std::string>& excludes_;
  TIdentity skip_, skipDir_;
  std::string tempPrefix_;
};

}  // namespace

// Hashes through an owned descriptor so that a throw anywhere closes it. The fstat before and
// after bracket the reads to catch a concurrent change.
TFileDigest DigestFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in place of the file cannot hang us.
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) throw EFOpenError(SystemError("Cannot read", path));
  struct stat before, after;
  if (::fstat(fd.Get(), &before) != 0) throw EInOutError(SystemError("Cannot read", path));
  // Checked on the opened descriptor, so a path replaced between any earlier check and this open
  // is still caught.
  if (!S_ISREG(before.st_mode)) throw Exception(Quoted(path) + " is not a regular file.");
  TSha1 sha1;
  std::vector<char> buffer(1 << 16);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(SystemError("Cannot read", path));
    if (n == 0) break;
    sha1.Update(buffer.data(), static_cast<size_t>(n));
    total += n;
  }
  if (::fstat(fd.Get(), &after) != 0) throw EInOutError(SystemError("Cannot read", path));
  // Example: fstat says 100 bytes, the file grows and 150 are read, so total differs from st_size
  // and the digest is refused; a same-size rewrite is caught by the modification time.
  if (total != before.st_size || after.st_size != before.st_size || !SameTime(after.st_mtim, before.st_mtim))
    throw Exception(Quoted(path) + " changed while it was read; run again once it is complete.");
  return {total, sha1.FinalHex()};
}

bool MatchesGlob(const std::string& pattern, const std::string& name) {
  const std::string p = WithoutDotSlash(pattern);
  // A pattern without "/" is tested against the last component only: "*.log" matches "a/b/x.log".
  if (p.find('/') == std::string::npos) {
    const size_t slash = name.rfind('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    return ::fnmatch(p.c_str(), leaf.c_str(), 0) == 0;
  }
  return ::fnmatch(p.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

std::vector<TScannedFile> ScanFolder(const std::string& folder, const std::vector<std::string>& excludes,
                                     const std::string& skipFile) {
  struct stat st;
  // stat follows links, so the top folder itself may be a symbolic link to a directory.
  if (::stat(folder.c_str(), &st) != 0) throw EFOpenError(SystemError("Cannot open the folder", folder));
  if (!S_ISDIR(st.st_mode)) throw Exception(Quoted(folder) + " is not a folder.");
  TScanner scanner(excludes, skipFile);
  scanner.Walk(folder, "");
  // Pairs sort by name first, with byte-wise string order, so the list and the descriptor come out
  // in a stable order.
  std::sort(scanner.found.begin(), scanner.found.end());
  std::vector<TScannedFile> files;
  for (const auto& [name, path] : scanner.found) {
    // Files are hashed only after the whole walk and in sorted order; the first failing file
    // aborts the scan.
    const TFileDigest digest = DigestFile(path);
    files.push_back({name, digest.Size, digest.Sha1});
  }
  return files;
}

std::string XmlAttribute(const std::string& name, const std::string& value, const std::string& what) {
  // Every call of refuse throws, so each check below ends the function when it fails.
  auto refuse = [&](const std::string& why) {
    throw Exception(what + " " + Quoted(value) + " " + why +
                    ": the launcher takes descriptor values exactly as written, without resolving entity "
                    "references, so it cannot be written.");
  };
  if (value.find('&') != std::string::npos) refuse("contains '&'");
  if (value.find('<') != std::string::npos) refuse("contains '<'");
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) refuse("contains a control character");
  if (!IsUtf8(value)) refuse("is not UTF-8 text");
  const bool hasDouble = value.find('"') != std::string::npos;
  if (hasDouble && value.find('\'') != std::string::npos) refuse("contains both kinds of quote");
  // Example: `say "hi"` has only double quotes and becomes ` name='say "hi"'`. '>' needs no
  // escaping inside a quoted value and passes.
  const char quote = hasDouble ? '\'' : '"';
  return " " + name + "=" + quote + value + quote;
}

// Validates the settings against `files` before writing anything: the version, that each
// executable glob matches, and that each runtime archive names exactly one listed file once.
std::string MakeDescriptor(const TDescriptorSettings& settings, const std::vector<TScannedFile>& files) {
  const std::string& version = settings.Version;
  // An empty version is allowed and simply omitted. Otherwise "1.1.17" passes, while ".1", "1.",
  // "1..2" and "1a" are refused.
  if (!version.empty() && (version.find_first_not_of("0123456789.") != std::string::npos || version.front() == '.' ||
                           version.back() == '.' || version.find("..") != std::string::npos))
    throw Exception("The launcher version " + Quoted(version) + " is not a dotted number such as 1.1.17.");

  // Which files are executable and which are runtime archives.
  std::vector<bool> executable(files.size(), false);
  for (const auto& glob : settings.Executables) {
    bool matched = false;
    for (size_t i = 0; i < files.size(); ++i)
      if (MatchesGlob(glob, files[i].Name)) executable[i] = matched = true;
    if (!matched) throw Exception("--executable " + Quoted(glob) + " matches no listed file.");
  }
  std::vector<std::string> runtimePlatform(files.size());
  for (const auto& [archive, platform] : settings.RuntimeArchives) {
    // Archive names are compared exactly after stripping "./" and are not globs.
    const std::string name = WithoutDotSlash(archive);
    auto it = std::find_if(files.begin(), files.end(), [&](const TScannedFile& f) { return f.Name == name; });
    if (it == files.end()) throw Exception("The runtime archive " + Quoted(archive) + " is not a listed file.");
    if (platform.empty()) throw Exception("The runtime archive " + Quoted(archive) + " needs a platform name.");
    // Indexes the slot by the matched file's position, so a second entry for the same file, even
    // written differently such as "./x", is caught.
    std::string& slot = runtimePlatform[static_cast<size_t>(it - files.begin())];
    if (!slot.empty()) throw Exception("The runtime archive " + Quoted(archive) + " is named twice.");
    slot = platform;
  }

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vorn-launch-descriptor";
  // Attributes appear in this fixed order; empty ones are left out.
  const std::pair<const char*, const std::string*> root[] = {
      {"app", &settings.App},           {"base", &settings.Base},
      {"origin", &settings.Origin},     {"destination", &settings.Destination},
      {"platform", &settings.Platform}, {"version", &settings.Version},
  };
  for (const auto& [name, value] : root)
    if (!value->empty()) doc += XmlAttribute(name, *value, std::string("The ") + name);
  if (settings.Optimistic) doc += " optimistic=\"true\"";
  doc += ">\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const TScannedFile& f = files[i];
    // The launcher reads "\" in a name as "/", so such a file would be looked
    // for under another name.
    if (f.Name.find('\\') != std::string::npos)
      throw Exception("The file name " + Quoted(f.Name) + " contains '\\', which the launcher reads as '/'.");
    // The launcher requests a name's '%' as written (escapes in a name are
    // the publisher's); a web server would decode it into another name.
    // Other bytes a URL cannot carry raw are escaped by the launcher.
    if (f.Name.find('%') != std::string::npos)
      throw Exception("The file name " + Quoted(f.Name) +
                      " contains '%', which a web server reads as the start of an escape.");
    // The launcher keeps partial downloads and unpacks beside their targets
    // under these hidden names and sweeps stale ones away as its own.
    for (const char* temporary : {".vorn-dl-", ".vorn-unpack-"})
      if (f.Name.rfind(temporary, 0) == 0 || f.Name.find(std::string("/") + temporary) != std::string::npos)
        throw Exception("The file name " + Quoted(f.Name) + " looks like a temporary of the launcher's (" +
                        Quoted(temporary) + " prefix); rename it or leave it out with --exclude.");
    // Size and digest come from the scan and are written as they are, since they hold only digits
    // and hex.
    doc += "  <file" + XmlAttribute("name", f.Name, "The file name") + " size=\"" + std::to_string(f.Size) +
           "\" sha1=\"" + f.Sha1 + "\"";
    if (executable[i]) doc += " chmod=\"+x\"";
    // The platform is attached to the archive's own file element and is vetted like any other
    // value.
    if (!runtimePlatform[i].empty())
      doc += XmlAttribute("unpackJreIf", runtimePlatform[i], "The runtime archive's platform");
    doc += "/>\n";
  }
  if (!settings.LaunchPath.empty())
    doc += "  <launch" + XmlAttribute("path", settings.LaunchPath, "The launch path") + "/>\n";
  // Each argument becomes its own element, in the order given.
  for (const auto& arg : settings.Args) doc += "  <arg" + XmlAttribute("value", arg, "The argument") + "/>\n";
  return doc + "</vorn-launch-descriptor>\n";
}
