// vorn-publish: the publisher's tool for keys and signed descriptors.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/publish/Publisher.h"

namespace {

const char* const kUsage =
    "usage: vorn-publish COMMAND ...\n"
    "\n"
    "  keygen DIR                          write a new 4096-bit RSA key pair (exponent 65537)\n"
    "                                      as DIR/private.pem and DIR/public.pem\n"
    "  sign --key PRIVATE.pem IN.xml [OUT.xml]\n"
    "                                      sign a launch descriptor; writes OUT.xml, or IN.xml\n"
    "                                      in place when OUT.xml is not given\n"
    "\n"
    "Build the launcher with -DVORN_PUBLIC_KEY=DIR/public.pem so that it accepts\n"
    "what this key signs.\n";

int Usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  return status;
}

int Keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage(2);
  GenerateKeyPair(args[0]);
  std::printf("wrote %s/private.pem (keep it secret) and %s/public.pem\n", args[0].c_str(), args[0].c_str());
  return 0;
}

int Sign(const std::vector<std::string>& args) {
  std::string key;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size())
      key = args[++i];
    else if (args[i].rfind("--", 0) == 0)
      return Usage(2);
    else
      files.push_back(args[i]);
  }
  if (key.empty() || files.empty() || files.size() > 2) return Usage(2);
  const std::string out = files.size() == 2 ? files[1] : files[0];
  WriteFileAtomically(out, SignDocument(ReadWholeFile(files[0]), key));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(2);
  const std::string command = args[0];
  args.erase(args.begin());
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return Usage(0);
  try {
    if (command == "--help" || command == "-h" || command == "help") return Usage(0);
    if (command == "keygen") return Keygen(args);
    if (command == "sign") return Sign(args);
    std::fprintf(stderr, "vorn-publish: unknown command \"%s\"\n", command.c_str());
    return Usage(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn-publish: %s\n", e.what());
    return 1;
  }
}
