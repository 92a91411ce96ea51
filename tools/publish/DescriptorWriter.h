#pragma once
// Making a launch descriptor from a folder: the listed files with their sizes
// and digests, and the settings the publisher chooses.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TScannedFile {
  std::string Name;  // relative to the folder, "/" separated
  int64_t Size = 0;
  std::string Sha1;  // 40 lower-case hex digits
};

struct TFileDigest {
  int64_t Size = 0;
  std::string Sha1;
};

// Size and SHA-1 of one regular file. A file whose size or modification time
// moves while it is read is an error: its digest would describe neither the
// old nor the new content.
TFileDigest DigestFile(const std::string& path);

// Whether `name` (relative, "/" separated) matches a glob. A pattern without
// "/" is matched against the last component at any depth ("*.log"); one with
// "/" against the whole name, "*" not crossing a "/" ("bin/*").
bool MatchesGlob(const std::string& pattern, const std::string& name);

// Every regular file below `folder`, sorted by name. Files and directories
// matching one of `excludes` are left out, and so is `skipFile` (the
// descriptor being written, with its temporary files) when it lies inside.
// Symbolic links and special files are errors: the launcher only ever gets
// regular files, and a link would be listed with content from elsewhere.
std::vector<TScannedFile> ScanFolder(const std::string& folder, const std::vector<std::string>& excludes,
                                     const std::string& skipFile);

struct TDescriptorSettings {
  std::string App, Base, Origin, Destination, Platform, Version;
  bool Optimistic = false;
  std::string LaunchPath;
  std::vector<std::string> Args;
  std::vector<std::string> Executables;                              // globs of files to mark "+x"
  std::vector<std::pair<std::string, std::string>> RuntimeArchives;  // name, platform
};

// ` name="value"`, or with single quotes when the value holds '"'. The
// launcher passes values on exactly as written, without resolving entity
// references, so a value that would need one ('&', '<', both quotes) or a
// control character cannot be written and is an error naming `what`.
std::string XmlAttribute(const std::string& name, const std::string& value, const std::string& what);

// The descriptor document listing `files` in their order. Every
// --executable glob and runtime archive must name a listed file.
std::string MakeDescriptor(const TDescriptorSettings& settings, const std::vector<TScannedFile>& files);
