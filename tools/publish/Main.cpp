// vorn-publish: the publisher's tool for keys, descriptors, packages and a
// descriptor server. This file only picks the command.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/Args.h"
#include "tools/publish/Commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument picks the command. With none, the name is empty, matches no command,
  // and ends with the overall usage on stderr and status 2.
  const std::string name = args.empty() ? "" : args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(OverallUsage().c_str(), stdout);
    return 0;
  }
  for (const TCommand& command : Commands()) {
    if (name != command.Name) continue;
    // The command name is removed, so Run sees only the command's own arguments.
    args.erase(args.begin());
    try {
      // Exit statuses: 0 after help, 2 for a usage error with the command's usage appended, and 1
      // for any other exception.
      return command.Run(args);
    } catch (const EHelpRequested&) {
      std::fputs(command.Usage, stdout);
      return 0;
    } catch (const EUsage& e) {
      std::fprintf(stderr, "vorn-publish %s: %s\n\n%s", command.Name, e.what(), command.Usage);
      return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vorn-publish %s: %s\n", command.Name, e.what());
      return 1;
    }
  }
  if (!name.empty()) std::fprintf(stderr, "vorn-publish: unknown command \"%s\"\n\n", name.c_str());
  std::fputs(OverallUsage().c_str(), stderr);
  return 2;
}
