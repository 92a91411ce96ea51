#pragma once
// Running other programs directly, without a shell.
#include <string>
#include <vector>

// Runs `executable` with `args`, waits for its end and collects its standard
// output (standard error is collected apart and dropped). True when the
// program could be started and ended with status 0.
bool RunCommand(const std::string& executable, const std::vector<std::string>& args, std::string& output);
