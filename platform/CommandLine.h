#pragma once
// The process's command line and its own executable, as start-up found them.
#include <string>
#include <vector>

void SetCommandLine(int argc, char** argv);
// Number of arguments after the program name.
int ParamCount();
// Argument i; 0 is the program name. Empty beyond the last.
std::string ParamStr(int i);
// The absolute path of the running executable.
std::string ExecutablePath();
