/*
 * Packs a signed descriptor and the files it lists into a ZIP archive with libzip. WritePackage
 * checks the descriptor (signed, no nonce), reads the list through ListedFiles, and digests every
 * file against it before TPackageArchive creates anything. The archive is built in a temporary
 * file beside the output and renamed into place only on Commit. Files are not read when they are
 * added: libzip pulls them through TFileSource during zip_close, which re-hashes each one and
 * turns any change into a failure whose message TPackageArchive reports in place of libzip's own.
 */
#include "tools/publish/PackageWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Sha1.h"
#include "platform/XmlReader.h"
#include "platform/ZipReader.h"
#include "tools/publish/DescriptorWriter.h"

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool EndsWithPackageSuffix(const std::string& name) {
  static const std::string suffix = ".vorn-package";
  if (name.size() < suffix.size()) return false;
  // Only the name is lower-cased, so "App.VORN-PACKAGE" is accepted as well.
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// One listed file as a libzip source that reads the file while the archive
// is written and fails when the content is not the listed one, so that a file
// changed after the check cannot slip into the package.
struct TFileSource {
  TFileSource(std::string path, TListedFile listed, time_t mtime, std::string* failure)
      : Path(std::move(path)), Listed(std::move(listed)), ModificationTime(mtime), Failure(failure) {
    zip_error_init(&Error);
  }
  ~TFileSource() {
    if (Fd >= 0) ::close(Fd);
    zip_error_fini(&Error);
  }

  std::string Path;
  TListedFile Listed;
  time_t ModificationTime = 0;
  // Points at the archive's failure_ string, so a message set during zip_close reaches the
  // exception that Commit throws.
  std::string* Failure = nullptr;

  int Fd = -1;
  TSha1 Digest;
  int64_t Done = 0;
  bool Finished = false;
  zip_error_t Error;

  zip_int64_t Fail(int zipError, int systemError, std::string message = {}) {
    zip_error_set(&Error, zipError, systemError);
    // Only the first message is kept, so the root cause is not overwritten by later failures.
    if (!message.empty() && Failure->empty()) *Failure = std::move(message);
    return -1;
  }

  zip_int64_t Read(void* data, zip_uint64_t length) {
    if (Finished) return 0;
    const ssize_t n = ReadSome(Fd, data, length);
    if (n < 0) return Fail(ZIP_ER_READ, errno, "Cannot read " + Quoted(Path) + ": " + std::strerror(errno));
    Done += n;
    Digest.Update(data, static_cast<size_t>(n));
    if (n == 0) {
      Finished = true;
      // At end of file the bytes streamed must match the listed size and digest exactly; otherwise
      // libzip gets -1 and the archive is never committed.
      if (Done != Listed.Size || Digest.FinalHex() != Listed.Sha1)
        return Fail(ZIP_ER_READ, 0, Quoted(Path) + " changed while the package was written.");
    } else if (Done > Listed.Size) {
      return Fail(ZIP_ER_READ, 0, Quoted(Path) + " changed while the package was written.");
    }
    return n;
  }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<TFileSource*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Non-blocking, as in DigestFile, so a FIFO swapped in cannot hang the write.
        self->Fd = ::open(self->Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (self->Fd < 0)
          return self->Fail(ZIP_ER_OPEN, errno, "Cannot read " + Quoted(self->Path) + ": " + std::strerror(errno));
        // Counters reset on every open, so a source libzip opens again is hashed from the start.
        self->Digest.Reset();
        self->Done = 0;
        self->Finished = false;
        return 0;
      case ZIP_SOURCE_READ:
        return self->Read(data, length);
      case ZIP_SOURCE_CLOSE:
        if (self->Fd >= 0) ::close(self->Fd);
        self->Fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->Error);
        if (!st) return -1;
        zip_stat_init(st);
        // Reports the listed size rather than a fresh stat, so libzip's expectations match what
        // Read will check.
        st->size = static_cast<zip_uint64_t>(self->Listed.Size);
        st->mtime = self->ModificationTime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->Error, data, length);
      case ZIP_SOURCE_FREE:
        // libzip owns the context once zip_source_function succeeds and frees it through this
        // command.
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->Error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The archive being built in its temporary file; discarded and removed
// unless Commit succeeds.
class TPackageArchive {
public:
  // mkstemp replaces the X's with a unique suffix and creates the file with mode 0600; zip_open
  // then reopens it with ZIP_TRUNCATE.
  explicit TPackageArchive(const std::string& output) : output_(output), temp_(output + ".tmp-XXXXXX") {
    const int fd = ::mkstemp(temp_.data());
    if (fd < 0) throw EInOutError("Cannot write " + Quoted(output) + ": " + std::strerror(errno));
    ::close(fd);
    int error = 0;
    zip_ = zip_open(temp_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      const std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      ::unlink(temp_.c_str());
      throw EInOutError("Cannot write " + Quoted(output) + ": " + text);
    }
  }
  ~TPackageArchive() {
    // zip_discard drops the unwritten archive without reading any source; unless committed, the
    // temporary file is then removed.
    if (zip_) zip_discard(zip_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  TPackageArchive(const TPackageArchive&) = delete;
  TPackageArchive& operator=(const TPackageArchive&) = delete;

  void AddBuffer(const std::string& name, const std::string& content, unsigned mode, time_t mtime) {
    // With freep 0 libzip does not free `content`; WritePackage's descriptor string stays alive
    // until Commit.
    zip_source_t* source = zip_source_buffer(zip_, content.data(), content.size(), 0);
    if (!source) Fail();
    Add(name, source, mode, mtime);
  }

  void AddFile(const std::string& path, const TListedFile& listed, unsigned mode, time_t mtime) {
    auto* context = new TFileSource(path, listed, mtime, &failure_);
    zip_source_t* source = zip_source_function(zip_, &TFileSource::Callback, context);
    if (!source) {
      // Only here does the caller delete the context; once the source exists, freeing is libzip's
      // job.
      delete context;
      Fail();
    }
    Add(listed.Name, source, mode, mtime);
  }

  void Commit() {
    // The sources are read here, so a changed file fails at this point with the message
    // TFileSource recorded. zip_ stays set on failure, so the destructor discards it.
    if (zip_close(zip_) != 0) Fail();
    zip_ = nullptr;
    // umask can only be read by setting it, so it is set to 0 and at once restored.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    // Widens mkstemp's 0600 to what a normal file would get: umask 022 gives 0644. fsync comes
    // before rename, so the renamed file has its content on disk.
    bool ok = fd >= 0 && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // rename replaces the output in one step, so a reader sees either the old package or the
    // complete new one.
    if (!ok || ::rename(temp_.c_str(), output_.c_str()) != 0)
      throw EInOutError("Cannot write " + Quoted(output_) + ": " + std::strerror(errno));
    committed_ = true;
  }

private:
  void Add(const std::string& name, zip_source_t* source, unsigned mode, time_t mtime) {
    const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Freeing the function source here runs ZIP_SOURCE_FREE, which deletes the TFileSource.
      zip_source_free(source);
      Fail();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | mode) << 16) != 0 ||
        zip_file_set_mtime(zip_, i, mtime, 0) != 0)
      Fail();
  }

  [[noreturn]] void Fail() {
    // Prefers a recorded source message, which names the file, over libzip's generic error text.
    throw EInOutError(failure_.empty() ? "Cannot write " + Quoted(output_) + ": " + zip_strerror(zip_) : failure_);
  }

  std::string output_, temp_;
  zip_t* zip_ = nullptr;
  bool committed_ = false;
  std::string failure_;
};

}  // namespace

std::vector<TListedFile> ListedFiles(const std::string& descriptor) {
  std::vector<TListedFile> files;
  // Seeded with the descriptor's own entry, so a listed file of that name is refused as a clash.
  std::set<std::string> names{kPackageDescriptorEntry};
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& tag, const std::string&,
                              const TXmlAttributes& a) {
    if (tag != "file") return;
    TListedFile f;
    f.Name = a.GetValue("name");
    // Mirrors the launcher's reading of "\" as "/", so a package entry has the name the launcher
    // will look for.
    std::replace(f.Name.begin(), f.Name.end(), '\\', '/');
    if (!IsSafeZipEntryName(f.Name) || f.Name.back() == '/')
      throw Exception("The listed file name " + Quoted(f.Name) + " cannot be stored in a package.");
    if (!names.insert(f.Name).second)
      throw Exception(Quoted(f.Name) + " is listed twice or clashes with the descriptor entry.");
    const std::string size = a.GetValue("size");
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), f.Size);
    // The whole string must parse as a non-negative int64: "12a", "" and "-1" are refused.
    if (size.empty() || error != std::errc() || end != size.data() + size.size() || f.Size < 0)
      throw Exception("The listed file " + Quoted(f.Name) + " has no valid size: " + Quoted(size) + ".");
    f.Sha1 = a.GetValue("sha1");
    // Only the exact value "+x" marks a file executable.
    f.Executable = a.GetValue("chmod") == "+x";
    files.push_back(std::move(f));
  };
  reader.Parse(descriptor);
  return files;
}

void WritePackage(const std::string& descriptor, const std::string& folder, const std::string& output) {
  if (!EndsWithPackageSuffix(output))
    throw Exception("The package name " + Quoted(output) +
                    " must end in \".vorn-package\"; the launcher opens no other.");
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0)
    throw EFOpenError("Cannot open the folder " + Quoted(folder) + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw Exception(Quoted(folder) + " is not a folder.");

  bool signedDocument = false;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& tag, const std::string&,
                              const TXmlAttributes& a) {
    // The last signature element decides, and one with an empty value counts as unsigned.
    if (tag == "signature") signedDocument = !a.GetValue("value").empty();
    // The launcher compares a nonce with the one it made for its request;
    // a local package never has one to match.
    if (tag == "vorn-launch-descriptor" && !a.GetValue("nonce").empty())
      throw Exception("The descriptor carries a nonce, which no launcher would accept from a package.");
  };
  reader.Parse(descriptor);
  if (!signedDocument) throw Exception("The descriptor is not signed; sign it first (vorn-publish sign, or --key).");
  const std::vector<TListedFile> files = ListedFiles(descriptor);

  // Every file as listed, before anything is written.
  std::vector<std::pair<std::string, struct stat>> sources;
  // Every file is checked before the archive exists, so a mismatch leaves no temporary file
  // behind.
  for (const auto& f : files) {
    const std::string path = folder + "/" + f.Name;
    const TFileDigest digest = DigestFile(path);
    if (digest.Size != f.Size || digest.Sha1 != f.Sha1)
      throw Exception(Quoted(path) + " is not the file the descriptor lists (size " + std::to_string(digest.Size) +
                      ", sha1 " + digest.Sha1 + "; listed " + std::to_string(f.Size) + ", " + f.Sha1 +
                      "); make the descriptor again.");
    // stat supplies the permission bits and the modification time stored for the entry.
    struct stat fileStat;
    if (::stat(path.c_str(), &fileStat) != 0)
      throw EInOutError("Cannot read " + Quoted(path) + ": " + std::strerror(errno));
    sources.emplace_back(path, fileStat);
  }

  TPackageArchive archive(output);
  // The descriptor entry is added first, with mode 0644 and the current time.
  archive.AddBuffer(kPackageDescriptorEntry, descriptor, 0644, std::time(nullptr));
  for (size_t i = 0; i < files.size(); ++i) {
    unsigned mode = sources[i].second.st_mode & 0777;
    // Executable files gain all three execute bits: 0640 becomes 0751.
    if (files[i].Executable) mode |= 0111;
    archive.AddFile(sources[i].first, files[i], mode, sources[i].second.st_mtime);
  }
  archive.Commit();
}
