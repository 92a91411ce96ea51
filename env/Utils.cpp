/*
 * Keeps the launcher's start-up values in file-level state and supplies the text, path and version
 * helpers used around them. InitUtils must run first. It fills CacheDir, AppDir and Version and
 * starts a `uname -m` query. The first GetPlatform, under PlatformMutex, collects that query's
 * result into Platform and drops it, so later calls only read the cached name. GetUniqueTempDir
 * makes a random directory on its first call and remembers it. The text helpers fold only ASCII
 * letters, so every other byte compares as it is.
 */
#include "env/Utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VersionRecord.h"
#include "platform/Exception.h"
#include "platform/Process.h"
#include "platform/Random.h"

namespace {

std::string CacheDir;
std::string AppDir;
std::string Version;
// GetPlatform returns this while no query is pending, as before InitUtils has run.
std::string Platform = "linux32";
// The platform query runs while start-up goes on; the first GetPlatform waits
// for it.
std::unique_ptr<TCommandRun> PlatformQuery;
std::mutex PlatformMutex;

// Any "64" in the output, as in "x86_64" or "aarch64", gives linux64. A failed run, or output such
// as "i686", gives linux32.
std::string PlatformNameFrom(bool ran, const std::string& output) {
  return ran && output.find("64") != std::string::npos ? "linux64" : "linux32";
}
// Empty until GetUniqueTempDir succeeds. After that it holds the directory with a trailing
// separator, and every later call returns it.
std::string UniqueTempDir;

// How many names GetUniqueTempDir tries before it gives up.
constexpr int kTempDirAttempts = 100;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the first occurrence of `pattern`, found without regard to ASCII
// letter case, by `replacement`.
std::string ReplaceFirstText(const std::string& s, const std::string& pattern, const std::string& replacement) {
  // Positions found in the lowered copies hold for the original, because LowerAscii keeps every
  // byte in its place. So ReplaceFirstText("a${Platform}b", "${platform}", "linux64") gives
  // "alinux64b".
  auto pos = LowerAscii(s).find(LowerAscii(pattern));
  if (pos == std::string::npos) return s;
  return s.substr(0, pos) + replacement + s.substr(pos + pattern.size());
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Prefix comes first here, while EndsWithText takes Text first. An empty Prefix matches any text.
bool StartsWithText(const std::string& Prefix, const std::string& Text) {
  if (Prefix.size() > Text.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (Lower(Prefix[i]) != Lower(Text[i])) return false;
  return true;
}

bool EndsWithText(const std::string& Text, const std::string& Suffix) {
  if (Suffix.size() > Text.size()) return false;
  const size_t offset = Text.size() - Suffix.size();
  for (size_t i = 0; i < Suffix.size(); ++i)
    if (Lower(Suffix[i]) != Lower(Text[offset + i])) return false;
  return true;
}

TUrlType GetUrlType(const std::string& Source) {
  if (EndsWithText(Source, ".vorn-package")) return utPackage;
  for (const char* scheme : {"http://", "https://", "vorn-launcher://", "vorn-launcher-s://"})
    if (StartsWithText(scheme, Source)) return utUrl;
  return utFile;
}

std::string TranslateUrl(const std::string& Source) {
  std::string url = ReplaceFirstText(Source, "vorn-launcher://", "http://");
  url = ReplaceFirstText(url, "vorn-launcher-s://", "https://");
  url = ReplaceFirstText(url, "${platform}", GetPlatform());
  return ReplaceFirstText(url, "${version}", GetVersion());
}

std::string ReplaceAllText(const std::string& Text, const std::string& Pattern, const std::string& Replacement) {
  if (Pattern.empty()) return Text;
  const std::string lower = LowerAscii(Text), pattern = LowerAscii(Pattern);
  std::string out;
  size_t start = 0;
  // The search resumes after each match, so matches never overlap: ReplaceAllText("aaa", "aa",
  // "b") gives "ba".
  for (size_t pos; (pos = lower.find(pattern, start)) != std::string::npos; start = pos + Pattern.size())
    out.append(Text, start, pos - start).append(Replacement);
  return out.append(Text, start, std::string::npos);
}

std::string AppendPathSeparator(const std::string& Path) {
  if (Path.empty() || IsSeparator(Path.back())) return Path;
  return Path + "/";
}

// Keeps at least the first character, so "//" becomes "/" and "a//" becomes "a". An empty path
// stays empty.
std::string TrimPathSeparators(const std::string& Path) {
  size_t end = Path.size();
  while (end > 1 && IsSeparator(Path[end - 1])) --end;
  return Path.substr(0, end);
}

std::string DirectoryOf(const std::string& Path) {
  auto pos = Path.find_last_of("/\\");
  // The trailing separator is kept, so "a/b.txt" gives "a/". A name with no separator gives "".
  return pos == std::string::npos ? std::string() : Path.substr(0, pos + 1);
}

std::string ReplaceSeparators(const std::string& Path, const std::string& Separator) {
  std::string out;
  out.reserve(Path.size());
  for (char c : Path) {
    if (IsSeparator(c))
      out += Separator;
    else
      out += c;
  }
  return out;
}

std::string PercentEncoded(const std::string& Text, std::string_view Also) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (const char c : Text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each such byte becomes '%' and the two uppercase hex digits of its value: a space gives
    // "%20" and byte 0xC3 gives "%C3".
    if (byte <= 0x20 || byte >= 0x7F || Also.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnixPath(const std::string& Path) { return ReplaceSeparators(Path, "/"); }

std::string AbsolutePath(const std::string& Path) {
  // Only a leading '/' counts as absolute. "a/b" under "/home/u" gives "/home/u/a/b", and any "."
  // or ".." stays as written.
  if (!Path.empty() && Path[0] == '/') return Path;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return Path;
  return AppendPathSeparator(cwd.string()) + Path;
}

std::string HomeDirectory() {
  const std::string home = EnvValue("HOME");
  if (!home.empty()) return home;
  // Without HOME, files would land below whatever directory the browser
  // started the launcher in.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, and then 16384 bytes are used. Each ERANGE
  // doubles the buffer, for at most eight tries. Any other failure, or no entry for this user,
  // gives "".
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir) return found->pw_dir;
    break;
  }
  return "";
}

void EnsureDirectory(const std::string& Dir) {
  int attempts = 0;
  // Each round that ends without a directory counts, including a create_directories call that
  // reports no error. An empty Dir never exists, so it raises after five rounds.
  while (!IsDirectory(Dir)) {
    if (++attempts > 5) throw Exception("Unable to create directory: \"" + Dir + "\".");
    std::error_code error;
    if (Dir.empty()) {
      error = std::make_error_code(std::errc::invalid_argument);
    } else {
      std::filesystem::create_directories(Dir, error);
    }
    // Another thread may be making the same directory; give it a moment.
    if (error) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void InitUtils() {
  const std::string home = HomeDirectory();
  CacheDir = AppendPathSeparator(home) + ".cache/vorn-launcher/";
  AppDir = AppendPathSeparator(home) + ".vorn/";
  const auto& v = kVersionRecord.FileVersion;
  Version = FormatVersion(v[0], v[1], v[2], v[3]);
  Platform = "linux32";
  PlatformQuery = std::make_unique<TCommandRun>("/bin/uname", std::vector<std::string>{"-m"});
}

std::string GetCacheDir() { return CacheDir; }
std::string GetAppDir() { return AppDir; }
std::string GetVersion() { return Version; }
std::string GetPlatform() {
  // The mutex makes concurrent first callers wait on a single Finish. Once the query is reset,
  // each later call returns the cached name.
  std::lock_guard lock(PlatformMutex);
  if (PlatformQuery) {
    std::string output;
    const bool ran = PlatformQuery->Finish(output);
    Platform = PlatformNameFrom(ran, output);
    PlatformQuery.reset();
  }
  return Platform;
}

std::string FormatVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
         std::to_string(build);
}

// Runs the command at once with the same mapping as GetPlatform, and leaves the cached Platform
// alone.
std::string DetectPlatform(const std::string& unameExecutable) {
  std::string output;
  const bool ran = RunCommand(unameExecutable, {"-m"}, output);
  return PlatformNameFrom(ran, output);
}

std::string GetUniqueTempDir() {
  if (!UniqueTempDir.empty()) return UniqueTempDir;
  std::string temp;
  // TEMP, TMP and TMPDIR are tried in that order, and the first that is set and non-empty wins.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    temp = EnvValue(name);
    if (!temp.empty()) break;
  }
  if (temp.empty()) temp = "/tmp/";
  temp = AppendPathSeparator(temp);
  const std::string base = temp + "VornLauncher";
  // The result of this mkdir is not checked. If it fails, every candidate mkdir below fails, and
  // the call raises after the attempts run out.
  if (!IsDirectory(base)) ::mkdir(base.c_str(), 0777);
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    char digits[17];
    // The name is 16 uppercase hex digits of a random value. A name that already exists, or whose
    // mkdir fails, is skipped for a fresh one.
    std::snprintf(digits, sizeof digits, "%016llX",
                  static_cast<unsigned long long>(Random(uint64_t{0x7FFFFFFFFFFFFFFF})));
    const std::string candidate = base + "/" + digits;
    if (IsDirectory(candidate)) continue;
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      UniqueTempDir = AppendPathSeparator(candidate);
      return UniqueTempDir;
    }
  }
  throw Exception("Unable to create a temporary directory in \"" + base + "\" after " +
                  std::to_string(kTempDirAttempts) + " attempts.");
}

int CompareVersions(const std::string& A, const std::string& B) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    // Components are compared pairwise up to the shorter count, so extra ones are ignored and
    // "1.2" equals "1.2.5". "1.10" is later than "1.9" because 10 > 9.
    if (s.empty()) return parts;  // no components: compares equal to anything
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  // A component that is not a 32-bit decimal integer stands for the largest one.
  auto number = [](const std::string& s) -> int32_t {
    if (s.empty()) return INT32_MAX;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
      negative = s[0] == '-';
      i = 1;
    }
    if (i == s.size()) return INT32_MAX;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return INT32_MAX;
      value = value * 10 + (s[i] - '0');
      // The bound stops at INT32_MAX + 1 so that "-2147483648" still parses, and it ends long
      // digit runs before int64 can overflow.
      if (value > int64_t{INT32_MAX} + 1) return INT32_MAX;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return INT32_MAX;
    return static_cast<int32_t>(value);
  };
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  const auto a = split(A), b = split(B);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = number(a[i]), y = number(b[i]);
    int result = 0;
    // An exact "2147483647" also takes this path. In "1.a" against "1.10", "A" is compared with
    // "10" as text, and '1' sorts before 'A', so the result is 1.
    if (x == INT32_MAX || y == INT32_MAX) {
      const std::string s = upper(a[i]), t = upper(b[i]);
      const int c = s.compare(t);  // bytes compared unsigned, shorter prefix first
      result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      result = x < y ? -1 : (x > y ? 1 : 0);
    }
    if (result != 0) return result;
  }
  return 0;
}

int64_t GetFileSize(const std::string& Path) {
  struct stat st;
  // A dangling link is still an entry of the directory: report the link itself.
  if (::stat(Path.c_str(), &st) != 0 && ::lstat(Path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
