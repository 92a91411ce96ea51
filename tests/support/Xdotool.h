#pragma once
// Windows on an X display, driven and measured with xdotool as a user's
// desktop tools would.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/RunProgram.h"

// Runs the xdotool found on PATH with `args`, waiting at most `timeout`.
TProgramResult Xdo(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The window's width and height; {0, 0} when xdotool cannot tell.
std::pair<int, int> WindowSize(const std::string& window);
