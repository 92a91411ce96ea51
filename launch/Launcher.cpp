/*
 * Writes a launch script into the descriptor's destination, then starts the runtime directly as a
 * child on a worker thread, relays its output to the main log and posts the outcome to the main
 * thread through the application's async queue. Start records Optimistic and starts the worker.
 * Stop and EndWithin request termination and write the eventfd, so a wait on the child returns at
 * once. The worker reads Descriptor, ExtraArgs, Headless and WatchPeriod, while Kill may be set
 * from another thread as it runs.
 */
#include "launch/Launcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/CommandLine.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

// Bytes bash takes literally in an unquoted word; every byte from 0x80 up counts as plain, so
// UTF-8 text passes unquoted.
bool IsPlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::string_view("_-./:=@+%,").find(static_cast<char>(c)) != std::string_view::npos;
}

// Removes leading and trailing blanks and control characters.
std::string Trimmed(const std::string& s) {
  // Every byte up to 0x20 counts as a blank, so a trailing tab or CR LF from chmod's output is
  // cut; an all-blank string gives an empty one.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// Only ASCII letters change; UTF-8 bytes pass as they are, which is what "ASCII case ignored" in
// FindJavaExecutable rests on.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The child's output as one log entry: every line followed by a line feed,
// a line ending at LF, CR or CR LF.
std::string OutputEntry(const std::string& text) {
  std::string entry;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    entry.append(text, start, end - start).append("\n");
    // A CR directly followed by LF is one break. Example: "a\r\nb\rc" gives "a\nb\nc\n". A final
    // LF adds no empty line because start then equals the size.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return entry;
}

}  // namespace

std::string QuoteForBash(const std::string& Word) {
  // An empty word is not plain but stays blanksOnly, so it becomes "" and survives as an argument.
  // Example: "a b" becomes "a b" in double quotes, "$x" goes into single quotes, and it's becomes
  // 'it'\''s'.
  bool plain = !Word.empty(), blanksOnly = true;
  for (unsigned char c : Word) {
    if (IsPlainByte(c)) continue;
    plain = false;
    if (c > 0x20) blanksOnly = false;
  }
  if (plain) return Word;
  if (blanksOnly) return "\"" + Word + "\"";
  std::string quoted = "'";
  for (char c : Word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string LaunchScriptText(const std::string& Runtime, const std::vector<std::string>& Args) {
  std::string args;
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i) args += ' ';
    args += QuoteForBash(Args[i]);
  }
  // The runtime keeps the double quotes it always had unless they would let
  // bash expand something in it.
  std::string runtime = QuoteForBash(Runtime);
  // Single quotes come back only when the path holds a byte bash would expand; otherwise double
  // quotes around the raw path keep it literal. The closing "$@" passes the script's own arguments
  // after the fixed ones.
  if (runtime.empty() || runtime.front() != '\'') runtime = "\"" + Runtime + "\"";
  return "#!/bin/bash\n\n" + runtime + " " + args + " \"$@\"\n";
}

std::string FindJavaExecutable(const std::string& Dir) {
  std::error_code error;
  std::vector<fs::path> files, dirs;
  // Any error, including a failing status call, ends the scan at that level. symlink_status makes
  // a link to a directory count as a file, so links are never descended and cannot loop.
  for (fs::directory_iterator it(Dir, error), end; !error && it != end; it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (fs::is_directory(status))
      dirs.push_back(it->path());
    else
      files.push_back(it->path());
  }
  // Sorting makes the result independent of listing order; files at a level are checked before any
  // subdirectory, so a shallower java wins.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files)
    if (LowerAscii(f.filename().string()) == "java") return f.string();
  for (const auto& d : dirs) {
    std::string found = FindJavaExecutable(d.string());
    if (!found.empty()) return found;
  }
  return "";
}

// The eventfd is non-blocking so Wake never blocks; if it cannot be made, wakeFd_ is -1 and Wake
// does nothing. The thread is built here but only started by Start. Headless stays false without
// an Application.
TLauncher::TLauncher(TComponent* Owner, TDescriptor* Descriptor)
    : TComponent(Owner),
      Descriptor(Descriptor),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      Thread(std::make_unique<TUniversalThread>([this] { Execute(); })) {
  Headless = Application && Application->WidgetSet().Headless();
  for (int i = 2; i <= ParamCount(); ++i) ExtraArgs.push_back(ParamStr(i));
}

TLauncher::~TLauncher() {
  // Terminate and Wake come before WaitFor so the worker's wait returns at once. The descriptor is
  // closed only after the worker has ended, so it never waits on a closed one.
  Thread->Terminate();
  Wake();
  Thread->WaitFor();
  Process.reset();  // a running child keeps running
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TLauncher::Start(bool AOptimistic) {
  Optimistic = AOptimistic;
  Thread->Start();
}

void TLauncher::Stop(bool AKill) {
  Kill = AKill;
  Thread->Terminate();
  Wake();
}

bool TLauncher::EndWithin(std::chrono::steady_clock::time_point Deadline) {
  Thread->Terminate();
  Wake();
  return Thread->WaitUntil(Deadline);
}

// Adding one to the eventfd counter makes it readable, which ends the worker's WaitForEvent.
void TLauncher::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Data is the TLauncherState that Post queued, carried as int64_t through the async call.
void TLauncher::FireChangedEventSynchronized(int64_t Data) {
  AssertMainThread();
  if (OnChanged) OnChanged(this, static_cast<TLauncherState>(Data));
}

void TLauncher::Post(TLauncherState State) {
  Application->QueueAsyncCall([this](int64_t d) { FireChangedEventSynchronized(d); }, State);
}

void TLauncher::Execute() {
  using Clock = std::chrono::steady_clock;
  // The normal path posts lsDone, and every std::exception, including a kill or a failed start, is
  // logged and posts lsFailed.
  try {
    // The runtime and the script. A failure here is reported like a failed
    // start: the form is waiting for an answer.
    std::string runtime = Descriptor->Destination + Descriptor->LaunchPath;
    // The "${javaExe}" placeholder asks for a search below the destination; if none is found, the
    // placeholder text itself stays as the runtime.
    if (Descriptor->LaunchPath == "${javaExe}") {
      runtime = FindJavaExecutable(Descriptor->Destination);
      if (runtime.empty()) runtime = "${javaExe}";
    }
    // The script's name comes from the document: it stays a name in the
    // destination.
    const std::string& app = Descriptor->App;
    if (app.find('/') != std::string::npos || app.find("..") != std::string::npos)
      throw Exception("The application name \"" + app + "\" may not hold \"/\" or \"..\".");
    const std::string script = AppendPathSeparator(Descriptor->Destination) + app + ".sh";
    // Through a temporary renamed into place: a link, FIFO or device standing
    // at the name is replaced, never opened, and a half-written script is
    // never found under it.
    WriteFileAtomically(script, LaunchScriptText(runtime, Descriptor->Args), 0644,
                        {.FailureText = "Unable to write the launch script \"" + script + "\""});
    // The application is started directly, not through the script: chmod
    // runs while it starts, and its line is still logged first.
    TCommandRun chmod(ChmodExecutable, {"+x", script});

    std::vector<std::string> parameters = Descriptor->Args;
    parameters.insert(parameters.end(), ExtraArgs.begin(), ExtraArgs.end());
    std::string entry = "$ " + runtime + "\n";
    for (const auto& p : parameters) entry += p + "\n";

    Process = std::make_unique<TChildProcess>();
    Process->Executable = runtime;
    Process->Parameters = parameters;
    Process->CurrentDirectory = Descriptor->Destination;
    // A start failure is held until chmod has finished and both log entries are written, so the
    // log always shows the chmod line, then the command, then the error.
    std::exception_ptr startError;
    try {
      Process->Execute();
    } catch (...) {
      startError = std::current_exception();
    }
    std::string chmodOutput;
    const bool chmodOk = chmod.Finish(chmodOutput);
    MainLogger->Add(Trimmed("$ /bin/chmod +x " + script + (chmodOk ? "" : " - FAILED") + "\n" + chmodOutput));
    MainLogger->Add(entry);
    if (startError) std::rethrow_exception(startError);

    const auto t1 = Clock::now() + WatchPeriod;
    // Only a windowed, non-optimistic run stops watching at t1; others watch until the child ends,
    // Kill is set or the thread is terminated.
    const bool limited = !Headless && !Optimistic;
    for (;;) {
      if (limited && Clock::now() >= t1) break;
      if (Kill || Thread->IsTerminated()) break;
      const std::string output = Process->ReadAvailable();
      if (!output.empty()) MainLogger->Add(OutputEntry(output));
      if (!Process->Running()) {
        const std::string rest = Process->ReadAvailable();
        if (!rest.empty()) MainLogger->Add(OutputEntry(rest));
        break;
      }
      std::optional<std::chrono::milliseconds> wait;
      // duration_cast truncates, so 1 ms is added: with 0.4 ms left the wait is 1 ms, not a zero
      // time-out that would spin before t1.
      if (limited)
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - Clock::now()) + std::chrono::milliseconds(1);
      Process->WaitForEvent(wakeFd_, wait);
    }

    // Only a kill request terminates the child; a plain Stop or the end of the watch leaves it
    // running.
    if (Process->Running() && Kill) {
      Process->Terminate();
      throw Exception("The process is terminated forecefuly. Hash mismatch detected?");
    }
    // A positive exit code fails the run only when seen after t1; a child that ended before t1 is
    // reported done whatever its code.
    if (Clock::now() > t1 && !Process->Running() && Process->ExitCode() > 0)
      throw Exception("The process is self terminated with code: " + std::to_string(Process->ExitCode()) +
                      ", status: " + std::to_string(Process->ExitStatus()));
    Process.reset();
    Post(lsDone);
  } catch (const std::exception& e) {
    MainLogger->Add(std::string("ERROR: Launching the process: ") + e.what());
    Post(lsFailed);
  }
}
