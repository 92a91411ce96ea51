#pragma once
// Launch sources and URL forms, local directories and path conventions, and
// the launcher's own platform name and version.
#include <cstdint>
#include <string>
#include <string_view>

enum TUrlType { utFile, utUrl, utPackage };

// Whether Text begins with Prefix, ignoring the case of ASCII letters.
bool StartsWithText(const std::string& Prefix, const std::string& Text);
// Whether Text ends with Suffix, ignoring the case of ASCII letters.
bool EndsWithText(const std::string& Text, const std::string& Suffix);
// The kind of a launch source; looks at the string only.
TUrlType GetUrlType(const std::string& Source);
// The fetchable form of a web launch location, with ${platform} and
// ${version} filled in.
std::string TranslateUrl(const std::string& Source);

// Every occurrence of Pattern, found without regard to ASCII letter case,
// replaced by Replacement.
std::string ReplaceAllText(const std::string& Text, const std::string& Pattern, const std::string& Replacement);

std::string AppendPathSeparator(const std::string& Path);
std::string TrimPathSeparators(const std::string& Path);
std::string DirectoryOf(const std::string& Path);
std::string ReplaceSeparators(const std::string& Path, const std::string& Separator);
std::string UnixPath(const std::string& Path);
// Text with space, control and non-ASCII bytes, and the bytes in `Also`,
// written as %XX; every other byte, "%" included, stays as it is, so that
// text someone has encoded already keeps its meaning.
std::string PercentEncoded(const std::string& Text, std::string_view Also);
// Path made absolute against the working directory; an absolute Path, or one
// the working directory cannot be found for, comes back unchanged.
std::string AbsolutePath(const std::string& Path);
// The user's home directory: HOME, or the user database's entry when HOME is
// unset or empty.
std::string HomeDirectory();

// Returns once Dir exists as a directory; raises "Unable to create
// directory: "Dir"." after five failed attempts.
void EnsureDirectory(const std::string& Dir);

// Start-up values. InitUtils computes them from the environment once, before
// any other thread exists; the platform query it starts is waited for by the
// first GetPlatform, so that start-up goes on while it runs.
void InitUtils();
std::string GetCacheDir();
std::string GetAppDir();
// The process's own temporary directory, made on the first call.
std::string GetUniqueTempDir();
std::string GetVersion();
std::string GetPlatform();

// The pieces behind GetVersion and GetPlatform, for their own use and tests.
std::string FormatVersion(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);
std::string DetectPlatform(const std::string& unameExecutable);

// -1, 0 or 1 as version A is earlier than, the same as or later than B.
int CompareVersions(const std::string& A, const std::string& B);
// Size in bytes of the file at Path, or -1 when there is none.
int64_t GetFileSize(const std::string& Path);
