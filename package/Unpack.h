#pragma once
// Incremental unpacking of an archive (in practice a Java runtime) into a
// directory, and the CRC-32 of a file on disk.
#include <cstdint>
#include <string>

// Extracts into OutputDir every entry of the ZIP archive ArchiveFile whose
// file below OutputDir is missing or differs in size or CRC-32. Directory
// entries, "META-INF/..." and the packer's own "com/vorn/utils/jarpack..."
// entries are passed over, as are names that would leave OutputDir. True
// when something was extracted. Every failure is raised (EZipError for the
// archive and its entries, EFOpenError/EInOutError for files on disk).
bool UnpackArchive(const std::string& ArchiveFile, const std::string& OutputDir);

// CRC-32 (as in ZIP and zlib) of the file's whole content; 0 for an empty
// file. Raises EFOpenError when the file cannot be opened and EInOutError
// when it cannot be read.
uint32_t FileCrc32(const std::string& FileName);
