#include "download/Downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "env/Utils.h"
#include "package/Package.h"
#include "package/Unpack.h"
#include "platform/Application.h"
#include "platform/Exception.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "platform/ZipReader.h"

namespace {

// The body of a fetch goes to a temporary file beside the target, which is
// renamed into place only once its digest is right: an application still
// running from the old file never sees a half-written one.
class TPartFile {
public:
  explicit TPartFile(const std::string& target) : path_(target + ".part-XXXXXX") {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
    // mkostemp makes the file 0600; a fetched file gets the usual 0644, as a
    // file taken from a package does, so that "+x" makes it 0755.
    if (::fchmod(fd_, 0644) != 0) {
      const int error = errno;
      ::close(fd_);
      ::unlink(path_.c_str());
      Fail(error);
    }
  }
  ~TPartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  void Write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(errno);
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void Finish() {
    if (::close(fd_) != 0) {
      fd_ = -1;
      Fail(errno);
    }
    fd_ = -1;
  }
  void PlaceAt(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) Fail(errno);
    placed_ = true;
  }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

private:
  [[noreturn]] void Fail(int error) {
    // The one wording the downloader turns into advice for the user.
    if (error == ENOSPC) throw EInOutError("Disk Full");
    throw EInOutError("Unable to write \"" + path_ + "\": " + std::strerror(error));
  }
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// From this size on, a fetched file is hashed on a thread of its own.
constexpr int64_t kFollowingDigestSize = 4 * 1024 * 1024;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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

}  // namespace

bool ApplyChmod(const std::string& Path, const std::string& Chmod) {
  if (Chmod != "+x") return true;
  // A link at the path (a package entry may be one) is never followed: its
  // target may lie outside the destination. Only a regular file is changed.
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, (st.st_mode & 07777) | 0111) == 0;
  ::close(fd);
  return done;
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
  for (int i = 0; i < LoadedDescriptor->FileCount(); ++i) {
    TFileEntry* entry = LoadedDescriptor->FileAt(i);
    if (!entry->Picked) {
      entry->Picked = true;
      CurrentFile = entry;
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

bool TDownloader::Fetch(const std::string& Target, THttpClient& Http, std::unique_ptr<TZipReader>& Zip) {
  TFileEntry& file = *CurrentFile;
  auto stopped = [this] { return Thread->IsTerminated(); };
  if (GetUrlType(PackageLoader->Location) == utPackage) {
    if (!Zip) Zip = std::make_unique<TZipReader>(PackageLoader->Location);
    TZipReader::TExtractOptions options;
    options.MaxSize = file.Size;
    options.Cancel = stopped;
    Zip->Extract({ReplaceSeparators(file.Name, "/")}, LoadedDescriptor->Destination, options);
    if (stopped()) return false;
    if (!Exists(Target)) throw Exception("Unable to fetch.");
    if (!ApplyChmod(Target, file.Chmod)) throw Exception("Cannot apply chmod " + file.Chmod + ".");
    const std::string digest = FileSha1Hex(Target);
    if (stopped()) return false;
    if (digest != file.Sha1) {
      // The reader has already put it in place; a wrong file must not stay
      // under the target's name.
      ::unlink(Target.c_str());
      throw Exception("New fetched file hash does not match.");
    }
    return true;
  }

  TPartFile part(Target);
  // The digest is taken while the body arrives, so no second pass follows
  // the transfer; for a large file on a thread of its own that reads back
  // what was written, so that hashing and receiving overlap.
  TSha1 sha;
  std::unique_ptr<TFollowingSha1> follower;
  if (file.Size >= kFollowingDigestSize) follower = std::make_unique<TFollowingSha1>(part.Fd());
  Http.SetMaxBodySize(file.Size);
  Http.Get(UnixPath(LoadedDescriptor->Base + "/" + file.Name), [&](const char* data, size_t size) {
    part.Write(data, size);
    if (follower)
      follower->Written(size);
    else
      sha.Update(data, size);
  });
  const std::string digest = follower ? follower->FinalHex() : sha.FinalHex();
  part.Finish();
  if (stopped()) return false;
  if (!ApplyChmod(part.Path(), file.Chmod)) throw Exception("Cannot apply chmod " + file.Chmod + ".");
  if (stopped()) return false;
  if (digest != file.Sha1) throw Exception("New fetched file hash does not match.");
  part.PlaceAt(Target);
  return true;
}

void TDownloader::Execute() {
  std::string prefix;
  try {
    // Inside the guard: a client that cannot be made fails this downloader
    // visibly instead of ending its thread without a word.
    THttpClient http;
    http.SetConnectTimeout(ConnectTimeout);
    http.SetStallTimeout(StallTimeout);
    // A stop aborts a transfer in progress at once.
    http.SetCancelCheck([this] { return Thread->IsTerminated(); });
    std::unique_ptr<TZipReader> zip;
    for (;;) {
      if (Thread->IsTerminated()) return;
      TThread::Synchronize([this] { PickFileSynchronized(); });
      if (!CurrentFile) return;
      TFileEntry& file = *CurrentFile;
      char number[16];
      std::snprintf(number, sizeof number, "#%.2d ", Index);
      prefix = number + file.Name;
      // Nothing is written, or deleted, outside the destination.
      if (!IsSafeZipEntryName(file.Name))
        throw Exception("File \"" + file.Name + "\" points outside the destination directory.");
      if (const std::string link = LinkInPath(LoadedDescriptor->Destination, file.Name); !link.empty())
        throw Exception("File \"" + file.Name + "\" lies behind the symbolic link \"" + link + "\".");
      const std::string target = AppendPathSeparator(LoadedDescriptor->Destination) + file.Name;

      if (Exists(target)) {
        const std::string digest = FileSha1Hex(target);
        if (Thread->IsTerminated()) return;
        bool kept = false;
        if (digest == file.Sha1) {
          if (file.UnpackJreIf == GetPlatform()) UnpackArchive(target, LoadedDescriptor->Destination);
          if (ApplyChmod(target, file.Chmod)) {
            ReportProgress(stVerifying, file.Size);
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
      EnsureDirectory(DirectoryOf(target));
      try {
        if (!Fetch(target, http, zip)) return;
      } catch (const EHTTPAborted&) {
        if (Thread->IsTerminated()) return;
        throw;
      } catch (const EZipAborted&) {
        if (Thread->IsTerminated()) return;
        throw;
      }
      if (file.UnpackJreIf == GetPlatform()) UnpackArchive(target, LoadedDescriptor->Destination);
      MainLogger->Add(prefix);
      ReportProgress(stDownloading, file.Size);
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
