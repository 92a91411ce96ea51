#pragma once
// Writing a package archive: a signed descriptor and the files it lists, in
// the layout the launcher opens.
#include <cstdint>
#include <string>
#include <vector>

// Where the launcher looks for the descriptor inside a package.
inline constexpr const char* kPackageDescriptorEntry = "META-INF/vorn-launch-descriptor.xml";

struct TListedFile {
  std::string Name;  // "\" already read as "/", as the launcher does
  int64_t Size = 0;
  std::string Sha1;
  bool Executable = false;
};

// The `file` elements of a descriptor, in document order. Refuses names that
// could not be stored in a package (absolute, "..", repeated) and sizes that
// are not whole numbers.
std::vector<TListedFile> ListedFiles(const std::string& descriptor);

// Writes `output` (a name ending in ".vorn-package"): `descriptor` as the
// first entry, then every listed file read from `folder`, deflated, with its
// Unix mode ("+x" files executable). The descriptor must be signed and carry
// no nonce. Every file must still have its listed size and digest, checked
// before anything is written and again while it is stored; the archive is
// built in a temporary file renamed over `output` only when complete.
void WritePackage(const std::string& descriptor, const std::string& folder, const std::string& output);
