#pragma once
// Reading what a program printed or logged, and waiting for it to show up.
#include <chrono>
#include <string>

// True when `text` has a line that equals `line`; a trailing CR is not part
// of a line.
bool HasLine(const std::string& text, const std::string& line);
// True once the file at `path` holds `text`, looked at every 50 ms for at
// most `limit`.
bool WaitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds limit);
