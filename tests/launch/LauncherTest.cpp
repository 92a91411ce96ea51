// The application launcher, with small bash scripts standing in for the
// Java runtime: the runtime path, the launch script, the arguments, the
// watch and its outcome, and what happens to the child afterwards.
#include "launch/Launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "descriptor/Descriptor.h"
#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "tests/support/AppFixture.h"
#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kError = "ERROR: Launching the process: ";

// Waits, bounded, until `path` exists and its text ends with a line feed.
bool WaitForLine(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits, bounded, until something exists at `path`.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The words of a text in which every word is followed by a NUL byte.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last NUL";
  return words;
}

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Writes the launcher's arguments, each followed by a NUL, to "received" in
// the working directory.
const char* kPrintArgs = "printf '%s\\0' \"$@\" > received";

class LauncherTest : public AppFixture {
protected:
  void SetUp() override {
    AppFixture::SetUp();
    // As the program does first thing; its children inherit it.
    oldPipe_ = std::signal(SIGPIPE, SIG_IGN);
    descriptor = std::make_unique<TDescriptor>(nullptr);
    descriptor->Destination = dir.Path();
    descriptor->App = "app";
  }
  void TearDown() override {
    launcher.reset();
    for (pid_t pid : children) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Children that ended on their own after their launcher let them go.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    descriptor.reset();
    std::signal(SIGPIPE, oldPipe_);
    AppFixture::TearDown();
  }

  // An executable bash script at `name` below the destination.
  std::string StandIn(const std::string& name, const std::string& body) {
    const fs::path path = fs::path(descriptor->Destination) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string Dest(const std::string& name) const { return (fs::path(descriptor->Destination) / name).string(); }
  std::string Script() const { return Dest(descriptor->App + ".sh"); }

  TLauncher& Make(bool headless = false) {
    launcher = std::make_unique<TLauncher>(nullptr, descriptor.get());
    launcher->Headless = headless;
    launcher->OnChanged = [this](TComponent* sender, TLauncherState state) {
      EXPECT_EQ(sender, launcher.get());
      states.push_back(state);
    };
    return *launcher;
  }
  void Launch(bool optimistic, bool headless = false) { Make(headless).Start(optimistic); }

  // The one reported state, or -1 when none came in time.
  int Outcome() {
    if (!PumpUntil([this] { return !states.empty(); }, 20s)) return -1;
    PumpFor(50ms);
    EXPECT_EQ(states.size(), 1u) << "one event per run";
    return states.front();
  }
  // The pid that a stand-in wrote to "pid" in the destination; the child is
  // killed at the end of the test.
  pid_t ChildPid() {
    const std::string file = Dest("pid");
    if (!WaitForLine(file)) return -1;
    const pid_t pid = std::stoi(ReadFile(file));
    fs::remove(file);
    children.push_back(pid);
    return pid;
  }
  std::string Entry(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
  void Reset() {
    launcher.reset();
    states.clear();
    lines.clear();
  }

  TempDir dir;
  std::unique_ptr<TDescriptor> descriptor;
  std::unique_ptr<TLauncher> launcher;
  std::vector<TLauncherState> states;
  std::vector<pid_t> children;

private:
  void (*oldPipe_)(int) = SIG_DFL;
};

TEST_F(LauncherTest, RuntimePathIsDestinationFollowedByLaunchPath) {
  const std::string base = dir.Path();
  struct Row {
    const char* launchPath;
    std::string runtime;
    TLauncherState state;
  } rows[] = {
      {"/jre/bin/java", base + "/app/jre/bin/java", lsDone},
      {"jre/bin/java", base + "/appjre/bin/java", lsFailed},  // no separator is inserted
      {"", base + "/app", lsFailed},                          // no launch element: the directory itself
      {"${JAVAEXE}", base + "/app${JAVAEXE}", lsFailed},      // the placeholder's case matters
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("LaunchPath '") + row.launchPath + "'");
    descriptor->Destination = base + "/app";
    StandIn("jre/bin/java", "exit 0");
    descriptor->LaunchPath = row.launchPath;
    Launch(false);
    EXPECT_EQ(Outcome(), row.state) << AllLines();
    EXPECT_TRUE(Logged("$ " + row.runtime + "\n")) << AllLines();
    if (row.state == lsFailed) {
      // The runner's message, naming what it tried to start.
      const std::string error = Entry(kError);
      EXPECT_NE(error.find(row.runtime), std::string::npos) << AllLines();
    } else {
      EXPECT_EQ(Entry("ERROR"), "");
    }
    Reset();
  }
}

TEST_F(LauncherTest, JavaExeStartsTheFirstJavaTheSearchFinds) {
  const std::string base = dir.Path();
  struct Row {
    std::vector<std::string> files;
    std::string first;
  } rows[] = {
      {{"z/JAVA", "a/b/java"}, "a/b/java"},                   // depth first, in name order
      {{"a/java", "java"}, "java"},                           // a directory's files before its subdirectories
      {{"java/Java"}, "java/Java"},                           // a directory named java is no match
      {{"bin/javac", "bin/java.sh", "jre/bin/java"}, "jre/bin/java"},  // the whole name only
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("first: " + row.first);
    descriptor->Destination = base + "/" + std::to_string(n++);
    for (const auto& f : row.files) StandIn(f, "echo started " + f);
    descriptor->LaunchPath = "${javaExe}";
    Launch(false);
    EXPECT_EQ(Outcome(), lsDone) << AllLines();
    EXPECT_TRUE(Logged("$ " + Dest(row.first) + "\n")) << AllLines();
    EXPECT_TRUE(Logged("started " + row.first + "\n")) << AllLines();
    Reset();
  }
}

TEST_F(LauncherTest, JavaExeWithNoJavaFailsWithTheRunnersMessage) {
  StandIn("jre/bin/javaw", "exit 0");
  descriptor->LaunchPath = "${javaExe}";
  Launch(true);
  EXPECT_EQ(Outcome(), lsFailed) << AllLines();
  EXPECT_TRUE(Logged("$ ${javaExe}\n")) << AllLines();
  EXPECT_NE(Entry(kError).find("${javaExe}"), std::string::npos) << AllLines();
}

TEST_F(LauncherTest, AnUnwritableScriptFailsTheLaunchBeforeAnythingRuns) {
  descriptor->Destination = dir / "missing";
  descriptor->LaunchPath = "/java";
  Launch(false);
  EXPECT_EQ(Outcome(), lsFailed) << AllLines();
  EXPECT_NE(Entry(kError), "") << AllLines();
  EXPECT_EQ(Entry("$ "), "") << "nothing run: " << AllLines();
}

TEST_F(LauncherTest, OddFilesAtTheScriptsNameAreReplacedNeverOpened) {
  const std::string outside = dir / "outside.txt";
  struct Row {
    const char* name;
    std::function<void(const std::string& script)> plant;
    TLauncherState state;
    std::string error;  // part of the error line; empty when none
  };
  const std::vector<Row> rows = {
      {"FIFO", [](const std::string& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }, lsDone, ""},
      {"link to a file outside", [&](const std::string& s) { fs::create_symlink(outside, s); }, lsDone, ""},
      {"link to /dev/zero", [](const std::string& s) { fs::create_symlink("/dev/zero", s); }, lsDone, ""},
      {"directory", [](const std::string& s) { fs::create_directories(s + "/sub"); }, lsFailed,
       "Unable to write the launch script \""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(outside) << "keep";
    descriptor->Destination = dir / ("d" + std::to_string(n++));
    StandIn("java", "exit 0");
    descriptor->LaunchPath = "/java";
    row.plant(Script());
    Launch(false);
    EXPECT_EQ(Outcome(), row.state) << AllLines();
    EXPECT_EQ(ReadFile(outside), "keep");
    if (row.state == lsDone) {
      EXPECT_FALSE(fs::is_symlink(Script()));
      EXPECT_TRUE(fs::is_regular_file(Script()));
    } else {
      EXPECT_NE(Entry(kError).find(row.error + Script() + "\""), std::string::npos) << AllLines();
    }
    // Nothing but the stand-in and the script (or what stood there) is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(descriptor->Destination), fs::directory_iterator{}), 2);
    Reset();
  }
}

TEST_F(LauncherTest, RefusesAnApplicationNameThatLeavesTheDestination) {
  for (const char* app : {"../app", "bin/app", ".."}) {
    SCOPED_TRACE(app);
    descriptor->App = app;
    StandIn("java", "exit 0");
    descriptor->LaunchPath = "/java";
    Launch(false);
    EXPECT_EQ(Outcome(), lsFailed) << AllLines();
    EXPECT_EQ(Entry(kError), std::string(kError) + "The application name \"" + app +
                                 "\" may not hold \"/\" or \"..\".");
    EXPECT_FALSE(fs::exists(dir / "app.sh"));
    EXPECT_FALSE(fs::exists(fs::path(dir.Path()).parent_path() / "app.sh"));
    Reset();
  }
}

TEST_F(LauncherTest, WritesTheLaunchScript) {
  const std::string r = "\"" + dir.Path() + "/jre/bin/java\"";
  struct Row {
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {{}, r + "  \"$@\""},
      {{"my app.jar"}, r + " \"my app.jar\" \"$@\""},
      {{""}, r + " \"\" \"$@\""},
      {{"", ""}, r + " \"\" \"\" \"$@\""},
      {{"-Xmx1g", "-Dk=v", "-jar", "lib/app-1.0.jar"}, r + " -Xmx1g -Dk=v -jar lib/app-1.0.jar \"$@\""},
      {{"tab\there"}, r + " \"tab\there\" \"$@\""},
      {{"say \"hi\""}, r + " 'say \"hi\"' \"$@\""},
      {{"it's"}, r + " 'it'\\''s' \"$@\""},
      {{"$HOME"}, r + " '$HOME' \"$@\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("line: " + row.line);
    descriptor->LaunchPath = "/jre/bin/java";  // missing: the start fails after the script is written
    descriptor->Args = row.args;
    Launch(false);
    EXPECT_EQ(Outcome(), lsFailed);
    EXPECT_EQ(ReadFile(Script()), "#!/bin/bash\n\n" + row.line + "\n");
    EXPECT_TRUE(Logged("$ /bin/chmod +x " + Script())) << AllLines();
    struct stat st {};
    ASSERT_EQ(::stat(Script().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    Reset();
  }
}

TEST_F(LauncherTest, ScriptAndChildGetExactlyTheDescriptorsBytes) {
  const std::vector<std::string> args = {
      "plain-1.0.jar", "-Dk=v", "x=1", "--", "-", "", "two  blanks", " ", "tab\there", "new\nline", "cr\r",
      "\x01", "\x01\x7f", "bell\a", "say \"hi\"", "\"", "'", "it's", "a'b\"c$d`e\\f", "$(touch pwned)",
      "`touch pwned`", "back\\slash", "\\", "$HOME", "${HOME}", "$", "*", "?", "[a]", "~", "~/x", "{a,b}",
      "a;b|c&d>e<f", "#hash", "!bang", "%s", "größe", "\xff\xfe"};
  // Runtime directories that need no quoting, blanks kept in double quotes,
  // and bytes that bash would expand inside double quotes.
  int n = 0;
  for (const std::string& runtimeDir : std::vector<std::string>{"jre/bin", "my jre/bin", "it's $HOME `x` \"q\" \\ !/bin"}) {
    SCOPED_TRACE("runtime in '" + runtimeDir + "'");
    descriptor->Destination = dir / std::to_string(n++);
    descriptor->LaunchPath = "/" + runtimeDir + "/java";
    descriptor->Args = args;
    StandIn(runtimeDir + "/java", kPrintArgs);
    // Started by the launcher: the arguments as they are, nothing expanded.
    Launch(false);
    EXPECT_EQ(Outcome(), lsDone) << AllLines();
    EXPECT_EQ(SplitNul(ReadFile(Dest("received"))), args);
    Reset();
    fs::remove(Dest("received"));
    // Started by hand through the script, with arguments of its own.
    TProgramOptions options;
    options.workingDirectory = descriptor->Destination;
    const auto result = RunProgram({Script(), "extra arg", "$x"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    auto expected = args;
    expected.insert(expected.end(), {"extra arg", "$x"});
    EXPECT_EQ(SplitNul(ReadFile(Dest("received"))), expected) << ReadFile(Script());
    EXPECT_FALSE(fs::exists(Dest("pwned")) || fs::exists(dir / "pwned"));
  }
}

TEST_F(LauncherTest, PassesTheLaunchersOwnArgumentsAfterTheDescriptors) {
  const char* argv[] = {"VornLauncher", "vorn-launcher://host/app", "-Dx=1", "a b"};
  SetCommandLine(4, const_cast<char**>(argv));
  Make();
  SetCommandLine(0, nullptr);
  descriptor->LaunchPath = "/jre/bin/java";
  descriptor->Args = {"-jar", "app.jar"};
  StandIn("jre/bin/java", kPrintArgs);
  launcher->Start(false);
  EXPECT_EQ(Outcome(), lsDone) << AllLines();
  EXPECT_EQ(SplitNul(ReadFile(Dest("received"))), (std::vector<std::string>{"-jar", "app.jar", "-Dx=1", "a b"}));
  EXPECT_TRUE(Logged("$ " + Dest("jre/bin/java") + "\n-jar\napp.jar\n-Dx=1\na b\n")) << AllLines();
  EXPECT_EQ(ReadFile(Script()).find("-Dx=1"), std::string::npos) << ReadFile(Script());
}

TEST_F(LauncherTest, RelaysTheOutputOfTheFirstSecondOnly) {
  descriptor->LaunchPath = "/java";
  StandIn("java",
          "/usr/bin/printf 'one\\ntwo\\r\\nthree\\rfour' >&2\n"  // one write, to the merged stream
          "sleep 2\n"
          "echo late\n"
          "touch late-written");
  Launch(false);
  // Pumping all along, so that a late line would be taken in too.
  EXPECT_TRUE(PumpUntil([&] { return fs::exists(Dest("late-written")); }, 20s));
  PumpFor(100ms);
  EXPECT_EQ(states, std::vector<TLauncherState>{lsDone});
  EXPECT_TRUE(Logged("one\ntwo\nthree\nfour\n")) << AllLines();
  EXPECT_EQ(AllLines().find("late"), std::string::npos) << AllLines();
}

TEST_F(LauncherTest, JudgesTheChildsOwnEnd) {
  const std::string selfTerminated = kError + "The process is self terminated with code: ";
  struct Row {
    const char* what;
    bool optimistic, headless;
    const char* body;
    TLauncherState state;
    std::string error;
  } rows[] = {
      {"windowed, exit 1 after half a second", false, false, "sleep 0.5; exit 1", lsDone, ""},
      {"optimistic, exit 1 at once", true, false, "exit 1", lsDone, ""},
      {"optimistic, exit 1 after 1.5 s", true, false, "sleep 1.5; exit 1", lsFailed, selfTerminated + "1, status: 256"},
      {"optimistic, exit 3 after 1.5 s", true, false, "sleep 1.5; exit 3", lsFailed, selfTerminated + "3, status: 768"},
      {"headless, exit 1 after 1.5 s", false, true, "sleep 1.5; exit 1", lsFailed, selfTerminated + "1, status: 256"},
      {"windowed, still running at the limit", false, false, "sleep 1.5; exit 1", lsDone, ""},
      {"optimistic, exit 0 after 1.5 s", true, false, "sleep 1.5; exit 0", lsDone, ""},
      {"optimistic, killed after 1.5 s", true, false, "sleep 1.5; kill -KILL $$", lsDone, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    descriptor->LaunchPath = "/java";
    StandIn("java", row.body);
    Launch(row.optimistic, row.headless);
    EXPECT_EQ(Outcome(), row.state) << AllLines();
    EXPECT_EQ(Entry("ERROR"), row.error) << AllLines();
    Reset();
  }
}

TEST_F(LauncherTest, StopEndsTheWatchAndKillsOnlyWhenAsked) {
  struct Row {
    bool kill;
    TLauncherState state;
    std::string error;
    bool alive;
  } rows[] = {
      {true, lsFailed, kError + "The process is terminated forecefuly. Hash mismatch detected?", false},
      {false, lsDone, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kill ? "Stop(true)" : "Stop(false)");
    descriptor->LaunchPath = "/java";
    StandIn("java", "echo $$ > pid\nexec sleep 30");
    Launch(true);
    const pid_t pid = ChildPid();
    ASSERT_GT(pid, 0);
    launcher->Stop(row.kill);
    EXPECT_EQ(Outcome(), row.state) << AllLines();
    EXPECT_EQ(Entry("ERROR"), row.error) << AllLines();
    // A killed child has also been waited for: nothing is left of it.
    if (row.alive) {
      EXPECT_TRUE(Alive(pid));
    } else {
      EXPECT_EQ(::kill(pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
    Reset();
  }
}

// An optimistic run whose files are all known at once: the form says Stop
// before the worker has even begun. The application must still start.
TEST_F(LauncherTest, StopRightAfterStartStillStartsTheApplication) {
  descriptor->LaunchPath = "/java";
  StandIn("java", "echo $$ > pid\nexec sleep 30");
  Launch(true);
  launcher->Stop(false);
  EXPECT_EQ(Outcome(), lsDone) << AllLines();
  const pid_t pid = ChildPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));
}

TEST_F(LauncherTest, ReleasingTheLauncherLeavesTheChildRunning) {
  descriptor->LaunchPath = "/java";
  StandIn("java", "echo $$ > pid\nexec sleep 30");
  Launch(true);
  const pid_t pid = ChildPid();
  ASSERT_GT(pid, 0);
  launcher.reset();  // wakes the watch rather than waiting for the child
  EXPECT_TRUE(Alive(pid));
}

TEST_F(LauncherTest, AChmodFailureIsLoggedAndTheLaunchGoesOn) {
  // The script is always written afresh, so no file on disk makes a real
  // chmod fail, even for root: a chmod that fails stands in for it.
  const std::string chmod = StandIn("failing-chmod", "echo \"chmod: not permitted\"; exit 1");
  descriptor->LaunchPath = "/java";
  StandIn("java", "echo started");
  Make(false).ChmodExecutable = chmod;
  launcher->Start(false);
  EXPECT_EQ(Outcome(), lsDone) << AllLines();
  EXPECT_TRUE(Logged("$ /bin/chmod +x " + Script() + " - FAILED\nchmod: not permitted")) << AllLines();
  EXPECT_TRUE(Logged("started\n")) << AllLines();
}

TEST_F(LauncherTest, WatchingUsesNoProcessorTime) {
  struct Row {
    const char* what;
    bool optimistic, headless;
    const char* body;
  } rows[] = {
      {"headless", false, true, "echo $$ > pid\nexec sleep 2"},
      {"optimistic", true, false, "echo $$ > pid\nexec sleep 2"},
      {"windowed", false, false, "echo $$ > pid\nexec sleep 2"},
      {"child closed its output", true, false, "echo $$ > pid\nexec >&- 2>&-\nexec sleep 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    descriptor->LaunchPath = "/java";
    StandIn("java", row.body);
    const double before = ProcessCpuSeconds();
    Launch(row.optimistic, row.headless);
    ASSERT_GT(ChildPid(), 0);
    EXPECT_EQ(Outcome(), lsDone) << AllLines();
    // A resource bound, not a speed: a busy watch would burn a second or two.
    EXPECT_LT(ProcessCpuSeconds() - before, 0.1);
    Reset();
  }
}

TEST_F(LauncherTest, AChildOutlivesTheLauncherAndWritesOn) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "after Stop(false)" : "after the watch limit");
    descriptor->LaunchPath = "/java";
    fs::remove(Dest("go"));
    fs::remove(Dest("written"));
    StandIn("java",
            "echo $$ > pid\n"
            "for ((i = 0; i < 400; i++)); do [ -e go ] && break; sleep 0.05; done\n"
            "for ((i = 0; i < 50; i++)); do echo out $i; echo err $i >&2; sleep 0.002; done\n"
            "touch written");
    Launch(stop);
    ASSERT_GT(ChildPid(), 0);
    if (stop) launcher->Stop(false);
    EXPECT_EQ(Outcome(), lsDone) << AllLines();
    std::ofstream(Dest("go")).close();
    EXPECT_TRUE(WaitForFile(Dest("written"))) << "the child did not get past writing to its closed output";
    Reset();
  }
}

TEST_F(LauncherTest, FiringFromAWorkerThreadRaises) {
  Make();
  std::string message;
  {
    TUniversalThread worker([&] {
      try {
        launcher->FireChangedEventSynchronized(lsDone);
      } catch (const std::exception& e) {
        message = e.what();
      }
    });
    worker.Start();
  }
  EXPECT_EQ(message, "Not the Main Thread: TUniversalThread");
  EXPECT_TRUE(states.empty());
  launcher->FireChangedEventSynchronized(lsFailed);
  EXPECT_EQ(states, std::vector<TLauncherState>{lsFailed});
}

}  // namespace
