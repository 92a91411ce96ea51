// The manual pages render cleanly and keep in step with the programs' own
// help: every command and option that vorn-publish's --help texts name is in
// its page, and the page names no other. Both lists are read from the texts,
// so a new command or option needs only its page updated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/RunProgram.h"

namespace fs = std::filesystem;

namespace {

const std::string kPages = VORN_BINARY_DIR "/doc/man";
const std::string kPublish = VORN_BINARY_DIR "/tools/publish/vorn-publish";

using TNames = std::set<std::string>;

std::string Listed(const TNames& names) {
  std::string text;
  for (const auto& n : names) text += " " + n;
  return text;
}

// Options as a reader sees them: "-o", "--unpack-jre", standing after a
// blank, a bracket, a parenthesis, a comma or a bar (so "4096-bit" or
// "vorn-publish" are not options).
TNames OptionsIn(const std::string& text) {
  static const std::regex option(R"((?:^|[\s\[(,|])(--?[A-Za-z][A-Za-z0-9-]*))");
  TNames found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

// Roff source as text: "\-" is a dash, font changes and quotes go.
std::string PlainRoff(std::string line) {
  static const std::regex escapes(R"(\\f[BIRP]|\\f\(..|\\&|")");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  return std::regex_replace(line, escapes, "");
}

TEST(ManPageTest, EveryPageRendersWithoutWarnings) {
  if (!fs::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  TNames pages;
  for (const auto& e : fs::directory_iterator(kPages))
    if (e.path().extension() == ".1") pages.insert(e.path().filename());
  for (const char* page : {"VornLauncher.1", "VornLauncherNoGui.1", "vorn-publish.1"})
    EXPECT_TRUE(pages.count(page)) << page << " missing from" << Listed(pages);

  TProgramOptions o;
  o.env["MANWIDTH"] = "80";
  o.env["LC_ALL"] = "C.UTF-8";
  o.env["MANROFFSEQ"] = std::nullopt;
  for (const auto& page : pages) {
    auto r = RunProgram({"/usr/bin/man", "--warnings", "-l", kPages + "/" + page}, o);
    EXPECT_EQ(r.exitStatus, 0) << page << ": " << r.errors;
    EXPECT_EQ(r.errors, "") << page;
    EXPECT_NE(r.output.find("NAME"), std::string::npos) << page << ": " << r.output;
  }
}

TEST(ManPageTest, PublishPageDocumentsEveryCommandAndOptionOfItsHelp) {
  // The help: "  COMMAND ..." lines of the overall usage, then each
  // command's own usage.
  auto overall = RunProgram({kPublish, "--help"});
  ASSERT_EQ(overall.exitStatus, 0) << overall.errors;
  std::map<std::string, TNames> help;
  static const std::regex commandLine(R"(^  ([a-z][a-z0-9-]*)(\s|$))");
  std::istringstream lines(overall.output);
  for (std::string line, command; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, commandLine)) continue;
    auto usage = RunProgram({kPublish, m[1], "--help"});
    EXPECT_EQ(usage.exitStatus, 0) << m[1] << ": " << usage.errors;
    help[m[1]] = OptionsIn(usage.output);
  }
  ASSERT_GE(help.size(), 5u) << overall.output;

  // The page: one ".SS" subsection per command below ".SH COMMANDS", named
  // by its first word.
  std::ifstream in(kPages + "/vorn-publish.1");
  ASSERT_TRUE(in) << "no vorn-publish.1 in " << kPages;
  std::map<std::string, std::string> sections;
  std::string current;
  bool inCommands = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inCommands = line.find("COMMANDS") != std::string::npos;
      current.clear();
      continue;
    }
    if (!inCommands) continue;
    line = PlainRoff(line);
    if (line.rfind(".SS", 0) == 0) {
      std::istringstream words(line.substr(3));
      words >> current;
      sections[current] += line.substr(3 + current.size()) + "\n";
      continue;
    }
    if (!current.empty()) sections[current] += line + "\n";
  }

  TNames helpCommands, pageCommands;
  for (const auto& [command, options] : help) helpCommands.insert(command);
  for (const auto& [command, text] : sections) pageCommands.insert(command);
  EXPECT_EQ(pageCommands, helpCommands) << "page:" << Listed(pageCommands) << "\nhelp:" << Listed(helpCommands);
  for (const auto& [command, options] : help) {
    if (!sections.count(command)) continue;
    const TNames documented = OptionsIn(sections[command]);
    EXPECT_EQ(documented, options) << command << "\n page:" << Listed(documented) << "\n help:" << Listed(options);
  }
}

}  // namespace
