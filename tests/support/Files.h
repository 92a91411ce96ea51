#pragma once
// Whole files as text: what a test writes for the code under test and reads
// back from it.
#include <string>

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with `content`, making its parent directories first.
void WriteFile(const std::string& path, const std::string& content);
