#pragma once
// The application launcher: writes the launch script, starts the Java
// runtime as a child, relays its output for a short watch and reports how
// the start went.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/UniversalThread.h"
#include "platform/ChildProcess.h"
#include "platform/Component.h"

class TDescriptor;

enum TLauncherState { lsDone, lsFailed };

// The script's text for a runtime path and arguments: three lines, the last
// quoting every word so that bash hands over exactly these bytes.
std::string LaunchScriptText(const std::string& Runtime, const std::vector<std::string>& Args);
// One word for bash: unchanged when nothing in it is special, in double
// quotes when only blanks or control bytes are, else in single quotes.
std::string QuoteForBash(const std::string& Word);
// The first file named "java" (ASCII case ignored) below Dir, searching each
// directory's files before its subdirectories, in name order; empty if none.
std::string FindJavaExecutable(const std::string& Dir);

class TLauncher : public TComponent {
public:
  using TChangedEvent = std::function<void(TComponent* Sender, TLauncherState State)>;

  TLauncher(TComponent* Owner, TDescriptor* Descriptor);
  ~TLauncher() override;

  void Start(bool Optimistic);
  void Stop(bool Kill);
  // Asks the worker to end and waits for it until Deadline; true when it
  // has ended. Shut-down uses it so that no stuck worker holds the process.
  // A child already running is left as it is.
  bool EndWithin(std::chrono::steady_clock::time_point Deadline);
  void FireChangedEventSynchronized(int64_t Data);

  TChangedEvent OnChanged;
  // The headless build watches until the child ends, whatever Optimistic says.
  bool Headless = false;
  // The launcher's own command-line arguments after the launch source.
  std::vector<std::string> ExtraArgs;
  // The program that marks the script executable; tests put a failing one
  // in its place.
  std::string ChmodExecutable = "/bin/chmod";
  // The watch's limit for a non-optimistic windowed run.
  std::chrono::milliseconds WatchPeriod{1000};

private:
  void Execute();
  void Post(TLauncherState State);
  void Wake();

  TDescriptor* Descriptor;
  std::atomic<bool> Optimistic{false};
  std::atomic<bool> Kill{false};
  std::unique_ptr<TChildProcess> Process;
  int wakeFd_ = -1;
  std::unique_ptr<TUniversalThread> Thread;
};
