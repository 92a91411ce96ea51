#include "descriptor/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "PublicKey.h"
#include "app/Logger.h"
#include "descriptor/SignedText.h"
#include "descriptor/uBigNum.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/HttpClient.h"
#include "platform/Random.h"

namespace {

// A whole, signed 64-bit decimal number, or a conversion error.
int64_t StrToInt64(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  bool valid = i < text.size();
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; valid && i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || value > (limit - static_cast<uint64_t>(c - '0')) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!valid) throw EConvertError("\"" + text + "\" is an invalid integer");
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

// A file's size: a whole number that is not negative.
int64_t FileSizeOf(const std::string& text) {
  const int64_t size = StrToInt64(text);
  if (size < 0) throw EConvertError("\"" + text + "\" is an invalid file size");
  return size;
}

// The run was asked to stop while the document was being read.
class EDescriptorAborted : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDescriptorAborted"; }
};

// Within a valid signature only leading zeros can add digits beyond those of
// the modulus; a longer text cannot be worth the arithmetic.
constexpr size_t kSignatureDigitMargin = 1024;
// Digits parsed between two looks at the stop check.
constexpr size_t kSignatureChunk = 256;

// FromDecimal in pieces, asking `stopped` between them. Each character adds
// its value at its own position, so the pieces add up to the same number.
bool ParseDecimal(TBigNum& value, const std::string& text, const std::function<bool()>& stopped) {
  value.SetZero();
  for (size_t at = 0; at < text.size(); at += kSignatureChunk) {
    if (stopped && stopped()) return false;
    const std::string piece = text.substr(at, kSignatureChunk);
    TBigNum part;
    part.FromDecimal(piece);
    for (size_t i = 0; i < piece.size(); ++i) value.MulSmall(10);
    value.Add(part);
  }
  return true;
}

// How long `value` becomes once every "${baseDir}" in it is replaced.
int64_t ExpandedSize(const std::string& value, const std::string& replacement) {
  static const std::string kVariable = "${baseDir}";
  int64_t count = 0;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = 0; at + kVariable.size() <= value.size(); ++at) {
    size_t i = 0;
    while (i < kVariable.size() && lower(value[at + i]) == lower(kVariable[i])) ++i;
    if (i == kVariable.size()) {
      ++count;
      at += kVariable.size() - 1;
    }
  }
  return static_cast<int64_t>(value.size()) +
         count * (static_cast<int64_t>(replacement.size()) - static_cast<int64_t>(kVariable.size()));
}

std::string ReadLocalFile(const std::string& path, int64_t limit) {
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw EFOpenError("Unable to open file \"" + path + "\": not a regular file");
  std::optional<std::string> text = ReadAllCapped(fd, static_cast<size_t>(limit), path);
  if (!text) throw Exception("The descriptor is larger than " + std::to_string(limit) + " bytes.");
  return std::move(*text);
}

}  // namespace

bool VerifySignatureWith(const std::string& HexDigest, const std::string& Signature, const std::string& Modulus,
                         const std::string& Exponent, const std::function<bool()>& Stopped) {
  // Checked before any arithmetic: the text comes from the server unverified.
  if (Signature.size() > Modulus.size() + kSignatureDigitMargin) return false;
  TBigNum e, n, s, h;
  e.FromDecimal(Exponent);
  n.FromDecimal(Modulus);
  if (!ParseDecimal(s, Signature, Stopped)) return false;
  if (Stopped && Stopped()) return false;
  s.PowMod(e, n);
  h.FromHex(HexDigest);
  return s.Compare(h) == 0;
}

bool VerifySignature(const std::string& HexDigest, const std::string& Signature,
                     const std::function<bool()>& Stopped) {
  return VerifySignatureWith(HexDigest, Signature, kPublicModulus, kPublicExponent, Stopped);
}

TDescriptor::TDescriptor(TComponent* Owner)
    : TComponent(Owner), Thread(std::make_unique<TUniversalThread>([this] { Execute(); })) {}

TDescriptor::~TDescriptor() {
  // The run writes the fields below; it must be over before they go. (The
  // pointer stays set meanwhile: the run still asks it whether to stop.)
  Thread->Terminate();
  Thread->WaitFor();
}

void TDescriptor::Start() { Thread->Start(); }

bool TDescriptor::EndWithin(std::chrono::steady_clock::time_point Deadline) {
  Thread->Terminate();
  return Thread->WaitUntil(Deadline);
}

void TDescriptor::FireLoadedEventSynchronized(int64_t Data) {
  AssertMainThread();
  if (OnLoaded) OnLoaded(this, static_cast<TDescriptorLoadedState>(Data));
}

void TDescriptor::Queue(TDescriptorLoadedState State) {
  Application->QueueAsyncCall([this](int64_t d) { FireLoadedEventSynchronized(d); }, State);
}

void TDescriptor::OnStartElemnt(TStartTagReader*, const std::string&, const std::string& LocalName,
                                const std::string&, const TXmlAttributes& Attributes) {
  const std::string& name = LocalName;
  // A large document must not keep a cancelled run reading.
  if (Thread->IsTerminated()) throw EDescriptorAborted("Reading the descriptor was stopped.");
  if (name == "vorn-launch-descriptor") {
    Version = Attributes.GetValue("version");
    App = Attributes.GetValue("app");
    Platform = Attributes.GetValue("platform");
    Base = Attributes.GetValue("base");
    Origin = Attributes.GetValue("origin");
    Destination = Attributes.GetValue("destination");
    Destination = ReplaceAllText(Destination, "${cacheDir}", TrimPathSeparators(GetCacheDir()));
    Destination = ReplaceAllText(Destination, "${appDir}", TrimPathSeparators(GetAppDir()));
    if (Destination.empty()) Destination = GetCacheDir();
    Destination = UnixPath(Destination);
    // The runtime is started by this path from another working directory:
    // a relative destination is taken from where the launcher runs.
    if (!Destination.empty() && Destination[0] != '/') Destination = AbsolutePath(Destination);
    Optimistic = Attributes.GetValue("optimistic") == "true";
    Nonce = Attributes.GetValue("nonce");
  } else if (name == "file") {
    const int64_t size = FileSizeOf(Attributes.GetValue("size"));
    int64_t total = 0;
    if (__builtin_add_overflow(TotalSize, size, &total))
      throw EConvertError("The file sizes add up to more than " + std::to_string(INT64_MAX) + " bytes");
    TotalSize = total;
    Files.push_back(std::make_unique<TFileEntry>(UnixPath(Attributes.GetValue("name")), size,
                                                 Attributes.GetValue("sha1"), Attributes.GetValue("chmod"),
                                                 Attributes.GetValue("unpackJreIf")));
  } else if (name == "launch") {
    LaunchPath = UnixPath(Attributes.GetValue("path"));
  } else if (name == "arg") {
    const std::string value = Attributes.GetValue("value");
    // Measured before it is made: a few bytes of "${baseDir}" can stand for
    // a long destination each.
    const int64_t size = ExpandedSize(value, Destination);
    if (size > kMaxDocumentSize - argsSize_)
      throw Exception("The arguments expand to more than " + std::to_string(kMaxDocumentSize) + " bytes");
    argsSize_ += size;
    Args.push_back(ReplaceAllText(value, "${baseDir}", Destination));
  }
  if (name == "signature")
    Signature = Attributes.GetValue("value");
  else
    DigestStartTag(Digest, name, Attributes);
}

void TDescriptor::ClearDocumentFields() {
  Version.clear();
  App.clear();
  Base.clear();
  Origin.clear();
  Destination.clear();
  Platform.clear();
  Signature.clear();
  TotalSize = 0;
  Files.clear();
  Args.clear();
  argsSize_ = 0;
}

std::string TDescriptor::ReadDocument(const std::string& RequestNonce) {
  switch (GetUrlType(Location)) {
    case utFile:
      return ReadLocalFile(Location, kMaxDocumentSize);
    case utUrl: {
      const auto deadline = std::chrono::steady_clock::now() + FetchDeadline;
      const auto late = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
      THttpClient client;
      client.AddHeader("Vorn-Launcher", GetVersion());
      client.AddHeader("Vorn-Platform", GetPlatform());
      client.AddHeader("Vorn-Nonce", RequestNonce);
      client.SetConnectTimeout(ConnectTimeout);
      client.SetStallTimeout(StallTimeout);
      client.SetMaxBodySize(kMaxDocumentSize);
      // A server that drips its answer must not hold the run past the
      // deadline, however steadily it sends.
      client.SetCancelCheck([this, late] { return Thread->IsTerminated() || late(); });
      try {
        return client.Get(TranslateUrl(Location));
      } catch (const EHTTPAborted&) {
        if (Thread->IsTerminated() || !late()) throw;
        throw EHTTPClient("The descriptor did not arrive within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FetchDeadline).count()) +
                          " seconds.");
      }
    }
    case utPackage:
      break;
  }
  throw Exception("Unexpected URL Type: utPackage");
}

void TDescriptor::Execute() {
  for (int followed = 0; !LoadOnce(followed); ++followed) {
  }
}

bool TDescriptor::LoadOnce(int originsFollowed) {
  auto fail = [this](const std::string& line) {
    MainLogger->Add(line);
    Queue(dlsFailed);
    return true;
  };
  MainLogger->Add("Loading Descriptor: " + Location);
  std::string requestNonce;
  std::string document;
  try {
    Digest.Reset();
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%016llX",
                  static_cast<unsigned long long>(SecureRandom(uint64_t{0x7FFFFFFFFFFFFFFF})));
    requestNonce = nonce;
    document = ReadDocument(requestNonce);
  } catch (const std::exception& e) {
    if (Thread->IsTerminated()) return true;
    if (dynamic_cast<const EHTTPNoResponse*>(&e))
      return fail("FATAL: The Server is not responding: " + TranslateUrl(Location));
    return fail("FATAL: " + ExceptionClassName(e) + " - " + e.what());
  }
  if (Thread->IsTerminated()) return true;
  try {
    TStartTagReader reader;
    reader.OnStartElement = [this](TStartTagReader* sender, const std::string& uri, const std::string& local,
                                   const std::string& qname, const TXmlAttributes& attributes) {
      OnStartElemnt(sender, uri, local, qname, attributes);
    };
    reader.Parse(document);
  } catch (const std::exception& e) {
    if (Thread->IsTerminated()) return true;
    // A document that cannot be read is a failed load, like a failed fetch.
    return fail("FATAL: " + ExceptionClassName(e) + " - " + e.what());
  }

  if (!Version.empty() && CompareVersions(GetVersion(), Version) == -1)
    return fail("FATAL: Please update Vorn Launcher with a new version. Required v" + Version + " or later.");

  if (!Origin.empty() && GetUrlType(Location) == utFile) {
    if (originsFollowed >= kMaxOrigins)
      return fail("FATAL: Too many local descriptors point on to an origin; stopped at: " + Location);
    Location = Origin;
    ClearDocumentFields();
    return false;
  }

  const bool verified = VerifySignature(Digest.FinalHex(), Signature, [this] { return Thread->IsTerminated(); });
  if (Thread->IsTerminated()) return true;
  if (!verified) return fail("The Vorn digital signature does not match.");
  MainLogger->Add("Descriptor is loaded and the signature is verified.");

  if (!Nonce.empty() && Nonce != requestNonce)
    return fail("The Nonce does not much: " + Nonce + " != " + requestNonce);

  MainLogger->Add("Destination: " + Destination);

  if (Optimistic) {
    for (const auto& entry : Files) {
      if (GetFileSize(AppendPathSeparator(Destination) + entry->Name) != entry->Size) {
        Optimistic = false;
        break;
      }
    }
    if (Optimistic) MainLogger->Add("All files found and sizes verified. Run optimistically.");
  }
  Queue(dlsLoaded);
  return true;
}
