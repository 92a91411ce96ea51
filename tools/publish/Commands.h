#pragma once
// The commands of vorn-publish. Each takes the arguments after its name and
// returns the exit status; bad usage raises EUsage (Args.h), other failures
// raise the error that stopped them.
#include <string>
#include <vector>

struct TCommand {
  const char* Name;
  const char* Usage;  // the command's help text
  int (*Run)(const std::vector<std::string>& args);
};

const std::vector<TCommand>& Commands();
// The summary printed for "vorn-publish --help".
std::string OverallUsage();
