/*
 * Runs the xdotool found once on PATH, with a time-out, and reads a window's width and height out
 * of the geometry report that xdotool prints.
 */
#include "tests/support/Xdotool.h"

#include <cstdio>

TProgramResult Xdo(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  static const std::string xdotool = FindOnPath("xdotool");
  args.insert(args.begin(), xdotool);
  TProgramOptions options;
  options.timeout = timeout;
  return RunProgram(args, options);
}

std::pair<int, int> WindowSize(const std::string& window) {
  auto r = Xdo({"getwindowgeometry", window});
  int width = 0, height = 0;
  const size_t at = r.output.find("Geometry: ");
  // Width and height stay 0 when the marker is missing or sscanf cannot match the numbers after
  // it.
  if (at != std::string::npos) std::sscanf(r.output.c_str() + at, "Geometry: %dx%d", &width, &height);
  return {width, height};
}
