#include "download/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "download/CacheSweep.h"
#include "download/FetchMachine.h"
#include "download/PartialFile.h"
#include "env/Utils.h"
#include "package/Package.h"
#include "package/Unpack.h"
#include "platform/Application.h"
#include "platform/Exception.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "platform/ZipReader.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// From this size on, a fetched file is hashed on a thread of its own, and a
// file reports its progress while it arrives or is checked.
constexpr int64_t kFollowingDigestSize = 4 * 1024 * 1024;
constexpr int64_t kProgressSize = 4 * 1024 * 1024;
// From this size on, the body of an interrupted fetch is kept, with its
// record, for a later run; a smaller one costs more to record than to fetch
// again (a retry within the run still resumes it).
constexpr int64_t kKeptPartialSize = 1024 * 1024;
// Between two progress events of one file.
constexpr auto kProgressInterval = 200ms;

// The first directory on the way from `dir` to `name` that is a symbolic
// link (an archive unpacked earlier may have made one), or empty: a file is
// never written, nor deleted, through one.
std::string LinkInPath(const std::string& dir, const std::string& name) {
  std::string path = AppendPathSeparator(dir);
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    path += name.substr(start, slash + 1 - start);
    struct stat st;
    if (::lstat(TrimPathSeparators(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return TrimPathSeparators(path);
  }
  return "";
}

// A digest reads one byte past the declared size, enough to see a longer
// file, and never more.
int64_t ReadLimit(int64_t size) { return size < INT64_MAX ? size + 1 : size; }

// The digest of a body as it arrives. A small fresh body is hashed from the
// sink; a large one, or one that continues bytes already on disk, on a
// thread of its own that reads the partial file back, so that the bytes in
// place are hashed while the rest arrives and nothing is read twice.
class TBodyDigest {
public:
  explicit TBodyDigest(int64_t size) : large_(size >= kFollowingDigestSize) {}
  // From byte 0 of the file open at `fd`, which holds `present` bytes.
  void Restart(int fd, int64_t present) {
    follower_.reset();
    sha_.Reset();
    if (large_ || present > 0) {
      follower_ = std::make_unique<TFollowingSha1>(fd);
      if (present > 0) follower_->Written(static_cast<size_t>(present));
    }
  }
  void Add(const char* data, size_t size) {
    if (follower_)
      follower_->Written(size);
    else
      sha_.Update(data, size);
  }
  std::string FinalHex() { return follower_ ? follower_->FinalHex() : sha_.FinalHex(); }

private:
  bool large_;
  TSha1 sha_;
  std::unique_ptr<TFollowingSha1> follower_;
};

// Whether another try may get the file: the connection broke or stalled, or
// the server said to come back later.
bool IsTransient(const std::exception& e) {
  if (dynamic_cast<const EHTTPInterrupted*>(&e)) return true;
  if (const auto* status = dynamic_cast<const EHTTPStatus*>(&e)) {
    switch (status->Status) {
      case 408: case 429: case 500: case 502: case 503: case 504: return true;
      default: return false;
    }
  }
  return false;
}

std::string Span(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(span.count()));
  return text;
}

}  // namespace

// Progress within one large file: increments of what is in place so far,
// always short of the file's size until the file is done, so that the sum
// of one file's events is exactly its size and the total is reached once.
class TDownloader::TFileProgress {
public:
  TFileProgress(TDownloader& owner, int64_t size) : owner_(owner), size_(size), enabled_(size >= kProgressSize) {}
  void Reached(TState state, int64_t bytes) {
    if (!enabled_) return;
    const int64_t credit = std::min(bytes, size_ - 1);
    if (credit <= reported_) return;
    const auto now = TClock::now();
    if (reported_ > 0 && now - last_ < kProgressInterval) return;
    owner_.ReportProgress(state, credit - reported_);
    reported_ = credit;
    last_ = now;
  }
  void Done(TState state) { owner_.ReportProgress(state, size_ - reported_); }

private:
  TDownloader& owner_;
  int64_t size_;
  bool enabled_;
  int64_t reported_ = 0;
  TClock::time_point last_;
};

bool ApplyChmod(const std::string& Path, const std::string& Chmod) {
  if (Chmod != "+x") return true;
  // A link at the path (a package entry may be one) is never followed: its
  // target may lie outside the destination. Only a regular file is changed.
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, (st.st_mode & 07777) | 0111) == 0;
  ::close(fd);
  return done;
}

std::string FileUrl(const std::string& Base, const std::string& Name) {
  // "#" and "?" in a name would end its path.
  return UnixPath(Base + "/") + PercentEncoded(UnixPath(Name), "#?");
}

TDownloader::TDownloader(TComponent* Owner, TDescriptor* Descriptor, TPackage* PackageLoader, int Index)
    : TComponent(Owner),
      Index(Index),
      LoadedDescriptor(Descriptor),
      PackageLoader(PackageLoader),
      Thread(std::make_unique<TUniversalThread>([this] { Execute(); })) {}

TDownloader::~TDownloader() {
  // The run asks the thread object whether to stop: it must stay set until
  // the run is over.
  Thread->Terminate();
  Thread->WaitFor();
}

void TDownloader::Start() { Thread->Start(); }

void TDownloader::Stop() { Thread->Terminate(); }

void TDownloader::PickFileSynchronized() {
  AssertMainThread();
  CurrentFile = nullptr;
  // Picks go in list order, so every entry before this downloader's last
  // pick is taken: the search starts there, which keeps thousands of picks
  // from scanning the list from its head each time. The entries before it
  // are looked at last, in case one was handed back.
  const int count = LoadedDescriptor->FileCount();
  for (int n = 0; n < count; ++n) {
    const int i = (NextPick + n) % count;
    TFileEntry* entry = LoadedDescriptor->FileAt(i);
    if (!entry->Picked) {
      entry->Picked = true;
      CurrentFile = entry;
      NextPick = i + 1;
      return;
    }
  }
}

void TDownloader::FireProgressEventSynchronized(int64_t Data) {
  std::unique_ptr<TReportProgressData> data(reinterpret_cast<TReportProgressData*>(Data));
  AssertMainThread();
  if (OnProgress) OnProgress(this, data->State, data->Amount);
}

void TDownloader::ReportProgress(TState State, int64_t Amount) {
  auto* data = new TReportProgressData(State, Amount);
  Application->QueueAsyncCall([this](int64_t d) { FireProgressEventSynchronized(d); },
                              reinterpret_cast<int64_t>(data),
                              [](int64_t d) { delete reinterpret_cast<TReportProgressData*>(d); });
}

bool TDownloader::Pause(std::chrono::milliseconds pause) {
  const auto end = TClock::now() + pause;
  while (TClock::now() < end) {
    if (Thread->IsTerminated()) return false;
    std::this_thread::sleep_for(std::min<TClock::duration>(50ms, end - TClock::now()));
  }
  return !Thread->IsTerminated();
}

void TDownloader::SweepDestination() {
  Sweep->Run(
      [this] {
        // Only when leftovers were found: the names they must not take.
        std::set<std::string> keep;
        TThread::Synchronize([&] {
          for (int i = 0; i < LoadedDescriptor->FileCount(); ++i) AddKeptNames(keep, LoadedDescriptor->FileAt(i)->Name);
        });
        return keep;
      },
      [this] { return Thread->IsTerminated(); });
}

bool TDownloader::Fetch(const std::string& Target, THttpClient& Http, std::unique_ptr<TZipReader>& Zip,
                        TFileProgress& Progress, const std::string& Prefix) {
  TFileEntry& file = *CurrentFile;
  auto stopped = [this] { return Thread->IsTerminated(); };
  if (GetUrlType(PackageLoader->Location) != utPackage) return FetchFromWeb(Target, Http, Progress, Prefix);
  if (!Zip) Zip = std::make_unique<TZipReader>(PackageLoader->Location);
  TZipReader::TExtractOptions options;
  options.MaxSize = file.Size;
  options.Cancel = stopped;
  // The content is digested as it is written; it is read back only when
  // what stands at the target is not simply the one file written.
  TSha1 written;
  options.Content = [&written](const char* data, size_t size) { written.Update(data, size); };
  const int extracted = Zip->Extract({ReplaceSeparators(file.Name, "/")}, LoadedDescriptor->Destination, options);
  if (stopped()) return false;
  struct stat placed;
  if (::lstat(Target.c_str(), &placed) != 0) throw Exception("Unable to fetch.");
  if (!ApplyChmod(Target, file.Chmod)) throw Exception("Cannot apply chmod " + file.Chmod + ".");
  std::optional<std::string> digest;
  if (extracted == 1 && S_ISREG(placed.st_mode) && placed.st_size == file.Size) {
    digest = written.FinalHex();
  } else {
    TFileDigestOptions digestOptions;
    digestOptions.Limit = ReadLimit(file.Size);
    digestOptions.Stop = stopped;
    digest = RegularFileSha1Hex(Target, digestOptions);
  }
  if (stopped()) return false;
  if (!digest || !Sha1Matches(*digest, file.Sha1)) {
    // The reader has already put it in place; a wrong file must not stay
    // under the target's name.
    ::unlink(Target.c_str());
    throw Exception("New fetched file hash does not match.");
  }
  return true;
}

bool TDownloader::FetchFromWeb(const std::string& Target, THttpClient& Http, TFileProgress& Progress,
                               const std::string& Prefix) {
  TFileEntry& file = *CurrentFile;
  auto stopped = [this] { return Thread->IsTerminated(); };
  TPartialRecord wanted;
  wanted.Url = FileUrl(LoadedDescriptor->Base, file.Name);
  wanted.Size = file.Size;
  wanted.Sha1 = file.Sha1;

  // The body goes to a partial file beside the target, which is renamed
  // into place only once its digest is right: an application still running
  // from the old file never sees a half-written one.
  TPartialFile part(Target);
  std::string validator;
  TBodyDigest digest(file.Size);
  const int64_t kept = part.TakeUp(wanted, validator);
  if (kept > 0) {
    MainLogger->Add(Prefix + " Resuming with " + std::to_string(kept) + " bytes kept from an earlier run.");
    digest.Restart(part.Fd(), kept);
    Progress.Reached(stDownloading, kept);
  }
  Http.SetMaxBodySize(file.Size);

  TFetchMachine machine(kept > 0, RetryPause, MaxRetryPause);
  TFetchStep step;
  // The error that ends the fetch when the machine gives up.
  std::exception_ptr failure;
  for (;;) {
    switch (machine.Phase()) {
      case fpRequest: {
        const int64_t present = part.Size();
        // A partial file that is already whole needs no request.
        if (present > 0 && present >= file.Size) {
          step = machine.On(foBodyEnded);
          break;
        }
        THttpRange range{present, validator};
        try {
          Http.Get(
              wanted.Url, present > 0 ? &range : nullptr,
              [&](const THttpResponseHead& head) {
                if (head.Status == 206) {
                  if (head.RangeLast != file.Size - 1 || (head.RangeTotal >= 0 && head.RangeTotal != file.Size))
                    throw EHTTPWrongRange(
                        "Unexpected range in a partial answer: bytes " + std::to_string(head.RangeFirst) + "-" +
                        std::to_string(head.RangeLast) + "/" +
                        (head.RangeTotal < 0 ? std::string("*") : std::to_string(head.RangeTotal)) +
                        " for a file of " + std::to_string(file.Size) + " bytes");
                  machine.On(foRangeAnswer);
                  return;
                }
                // The whole body, from byte 0: what was kept goes.
                machine.On(foWholeAnswer);
                TPartialRecord record = wanted;
                record.Validator = validator = ResumeValidator(head.ETag, head.LastModified);
                part.Restart(record, file.Size >= kKeptPartialSize);
                digest.Restart(part.Fd(), 0);
              },
              [&](const char* data, size_t size) {
                part.Write(data, size);
                digest.Add(data, size);
                Progress.Reached(stDownloading, part.Size());
              });
          step = machine.On(foBodyEnded);
        } catch (const EHTTPAborted&) {
          throw;
        } catch (const EHTTPWrongRange& e) {
          if (stopped()) return false;
          failure = std::current_exception();
          step = machine.On(foWrongRange);
          if (step.FromZero) MainLogger->Add(Prefix + " WARNING: " + e.what() + ". Fetching it again from zero.");
        } catch (const EHTTPClient& e) {
          if (stopped()) return false;
          failure = std::current_exception();
          const auto* status = dynamic_cast<const EHTTPStatus*>(&e);
          step = machine.On(IsTransient(e) ? foInterrupted : foRefused, status ? status->RetryAfterSeconds : -1);
          if (step.Next == fpPause)
            MainLogger->Add(Prefix + " RETRY " + std::to_string(machine.Retries()) + "/" +
                            std::to_string(TFetchMachine::MaxRetries) + " in " + Span(step.Pause) + ": " + e.what() +
                            "; " + std::to_string(part.Size()) + " bytes kept.");
        }
        break;
      }
      case fpPause:
        if (!Pause(step.Pause)) return false;
        step = machine.On(foPauseOver);
        break;
      case fpVerify: {
        const bool matches = Sha1Matches(digest.FinalHex(), file.Sha1);
        if (stopped()) return false;
        failure = std::make_exception_ptr(Exception("New fetched file hash does not match."));
        step = machine.On(matches ? foDigestMatches : foDigestDiffers);
        if (step.FromZero)
          MainLogger->Add(Prefix + " WARNING: Resumed file hash does not match. Fetching it again from zero.");
        break;
      }
      case fpDone:
        if (!ApplyChmod(part.Path(), file.Chmod)) throw Exception("Cannot apply chmod " + file.Chmod + ".");
        if (stopped()) return false;
        part.PlaceAt(Target);
        return true;
      case fpFailed:
        std::rethrow_exception(failure);
    }
    if (step.DiscardBody) {
      part.Discard();
      validator.clear();
    }
  }
}

void TDownloader::Execute() {
  std::string prefix;
  try {
    // Inside the guard: a client that cannot be made fails this downloader
    // visibly instead of ending its thread without a word.
    THttpClient http;
    http.SetConnectTimeout(ConnectTimeout);
    http.SetStallTimeout(StallTimeout);
    http.SetMinimumRate(MinimumRate, RateWindow);
    // A stop aborts a transfer in progress at once.
    http.SetCancelCheck([this] { return Thread->IsTerminated(); });
    std::unique_ptr<TZipReader> zip;
    // One sweep per run, done before any downloader takes a file.
    if (Sweep) SweepDestination();
    // The directory this downloader made sure of last: most files share
    // theirs with the one before.
    std::string ensured;
    for (;;) {
      if (Thread->IsTerminated()) return;
      TThread::Synchronize([this] { PickFileSynchronized(); });
      if (!CurrentFile) return;
      TFileEntry& file = *CurrentFile;
      char number[16];
      std::snprintf(number, sizeof number, "#%.2d ", Index);
      prefix = number + file.Name;
      const std::string basePrefix = prefix;
      // Nothing is written, or deleted, outside the destination.
      if (!IsSafeZipEntryName(file.Name))
        throw Exception("File \"" + file.Name + "\" points outside the destination directory.");
      if (const std::string link = LinkInPath(LoadedDescriptor->Destination, file.Name); !link.empty())
        throw Exception("File \"" + file.Name + "\" lies behind the symbolic link \"" + link + "\".");
      const std::string target = AppendPathSeparator(LoadedDescriptor->Destination) + file.Name;
      TFileProgress progress(*this, file.Size);

      struct stat present;
      if (::lstat(target.c_str(), &present) == 0) {
        // Only a regular file is read; anything else is not in place and
        // goes, except a directory, which is not ours to remove.
        if (S_ISDIR(present.st_mode))
          throw Exception("\"" + target + "\" is a directory where the file belongs.");
        std::optional<std::string> digest;
        // A link is followed; a plain file needs no second look.
        struct stat followed = present;
        if ((S_ISREG(present.st_mode) || ::stat(target.c_str(), &followed) == 0) && S_ISREG(followed.st_mode) &&
            followed.st_size == file.Size) {
          TFileDigestOptions options;
          options.KnownRegular = true;
          options.Limit = ReadLimit(file.Size);
          options.Stop = [this] { return Thread->IsTerminated(); };
          options.Progress = [&progress](int64_t hashed) { progress.Reached(stVerifying, hashed); };
          digest = RegularFileSha1Hex(target, options);
        }
        if (Thread->IsTerminated()) return;
        bool kept = false;
        if (digest && Sha1Matches(*digest, file.Sha1)) {
          if (file.UnpackJreIf == GetPlatform()) UnpackArchive(target, LoadedDescriptor->Destination);
          if (ApplyChmod(target, file.Chmod)) {
            RemoveUnusedPartial(target);
            progress.Done(stVerifying);
            MainLogger->Add(prefix + " Hash Matched. Skip.");
            kept = true;
          }
        }
        if (kept) continue;
        if (LoadedDescriptor->Optimistic) {
          ::unlink(target.c_str());
          throw Exception("ERROR: Hash does not match. Killing the process. Please run Launcher again.");
        }
        prefix += " WARNING: Hash does not match. Re-downloading.";
        ::unlink(target.c_str());
      }
      if (std::string dir = DirectoryOf(target); dir != ensured) {
        EnsureDirectory(dir);
        ensured = std::move(dir);
      }
      try {
        if (!Fetch(target, http, zip, progress, basePrefix)) return;
      } catch (const EHTTPAborted&) {
        if (Thread->IsTerminated()) return;
        throw;
      } catch (const EZipAborted&) {
        if (Thread->IsTerminated()) return;
        throw;
      }
      if (file.UnpackJreIf == GetPlatform()) UnpackArchive(target, LoadedDescriptor->Destination);
      MainLogger->Add(prefix);
      progress.Done(stDownloading);
    }
  } catch (const std::exception& e) {
    if (Thread->IsTerminated() && (dynamic_cast<const EHTTPAborted*>(&e) || dynamic_cast<const EZipAborted*>(&e)))
      return;
    std::string reason = e.what();
    if (reason == "Disk Full")
      reason = "Disk Full. There is a known problem with Linux, try to restart the browser or the entire OS.";
    MainLogger->Add(prefix + "\r\n ^ FAILED: " + reason);
    ReportProgress(stFailed, 0);
  }
}
