/*
 * Checks program output for an exact line, ignoring a CR before LF, and polls a file by rereading
 * it until a substring appears.
 */
#include "tests/support/LogText.h"

#include <sstream>
#include <thread>

#include "tests/support/Files.h"

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  std::string each;
  while (std::getline(lines, each)) {
    if (!each.empty() && each.back() == '\r') each.pop_back();
    if (each == line) return true;
  }
  return false;
}

bool WaitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The whole file is reread on each pass; a file that cannot be read counts as empty, so the wait
  // simply goes on.
  while (ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
