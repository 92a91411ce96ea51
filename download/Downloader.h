#pragma once
// One of the ten downloaders: takes the next file entry nobody has taken,
// keeps it when the file in place has the right digest, and otherwise
// fetches it from the web or takes it out of the package.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/UniversalThread.h"
#include "platform/Component.h"

class TCacheSweep;
class TDescriptor;
class TFileEntry;
class TPackage;
class THttpClient;
class TZipReader;

enum TState { stVerifying, stDownloading, stDone, stFailed };

// Carries one progress event from a downloader to the main thread.
class TReportProgressData {
public:
  TReportProgressData(TState State, int64_t Amount) : State(State), Amount(Amount) {}
  TState State;
  int64_t Amount;
};

// Adds execute permission for everybody when Chmod is exactly "+x"; any
// other value succeeds without touching the file. A symbolic link is not
// followed (it fails), so that no file outside the destination changes.
bool ApplyChmod(const std::string& Path, const std::string& Chmod);

// The URL of a listed file: the base URL, one "/", the name, with every
// backslash turned into "/". Bytes that cannot stand raw in a URL path
// (controls, space, '#', '?' and non-ASCII bytes) are percent-encoded;
// everything else, '%' included, stays as written.
std::string FileUrl(const std::string& Base, const std::string& Name);

class TDownloader : public TComponent {
public:
  using TProgressEvent = std::function<void(TComponent* Sender, TState State, int64_t Amount)>;

  TDownloader(TComponent* Owner, TDescriptor* Descriptor, TPackage* PackageLoader, int Index);
  ~TDownloader() override;

  void Start();
  void Stop();
  // Asks the worker to end and waits for it until Deadline; true when it
  // has ended. Shut-down uses it so that no stuck worker holds the process.
  bool EndWithin(std::chrono::steady_clock::time_point Deadline) {
    Thread->Terminate();
    return Thread->WaitUntil(Deadline);
  }
  // Main thread, through the synchronous call: takes the next free entry.
  void PickFileSynchronized();
  void FireProgressEventSynchronized(int64_t Data);

  int Index;
  TProgressEvent OnProgress;
  // Set by the owner, the same for every downloader of a run: the sweep of
  // the destination that must end before any of them takes a file.
  std::shared_ptr<TCacheSweep> Sweep;
  TFileEntry* CurrentFile = nullptr;

  // Limits of a fetch: a server that does not connect, or sends nothing for
  // the stall time, fails this downloader rather than hanging the launch.
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds StallTimeout{60000};
  // A server that drips the body slower than this on average over the
  // window gives up its connection, as a stall does.
  int64_t MinimumRate = 1024;
  std::chrono::milliseconds RateWindow{60000};
  // A broken connection, a stall or an answer that says "later" is tried
  // again up to three times per file, resuming where the body stopped: after
  // RetryPause, then twice and four times that, or after the server's
  // Retry-After up to MaxRetryPause (download/FetchMachine.h).
  std::chrono::milliseconds RetryPause{1000};
  std::chrono::milliseconds MaxRetryPause{30000};

private:
  class TFileProgress;
  void Execute();
  void ReportProgress(TState State, int64_t Amount);
  // Removes what earlier runs left of their temporaries, or waits for the
  // downloader that does, before the first pick.
  void SweepDestination();
  // Brings the current entry to Target; false when the run was stopped.
  bool Fetch(const std::string& Target, THttpClient& Http, std::unique_ptr<TZipReader>& Zip,
             TFileProgress& Progress, const std::string& Prefix);
  bool FetchFromWeb(const std::string& Target, THttpClient& Http, TFileProgress& Progress,
                    const std::string& Prefix);
  // Waits `pause`, looking at the stop; false when stopped.
  bool Pause(std::chrono::milliseconds pause);

  TDescriptor* LoadedDescriptor;
  TPackage* PackageLoader;
  std::unique_ptr<TUniversalThread> Thread;
  // Where the next pick starts looking (main thread only).
  int NextPick = 0;
};
