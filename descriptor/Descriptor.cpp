#include "descriptor/Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PublicKey.h"
#include "app/Logger.h"
#include "descriptor/SignedText.h"
#include "descriptor/uBigNum.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/Exception.h"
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

std::string ReadLocalFile(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw EInOutError("Unable to read file \"" + path + "\": " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (static_cast<int64_t>(text.size()) > limit) {
      ::close(fd);
      throw Exception("The descriptor is larger than " + std::to_string(limit) + " bytes.");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

bool VerifySignatureWith(const std::string& HexDigest, const std::string& Signature, const std::string& Modulus,
                         const std::string& Exponent) {
  TBigNum e, n, s, h;
  e.FromDecimal(Exponent);
  n.FromDecimal(Modulus);
  s.FromDecimal(Signature);
  s.PowMod(e, n);
  h.FromHex(HexDigest);
  return s.Compare(h) == 0;
}

bool VerifySignature(const std::string& HexDigest, const std::string& Signature) {
  return VerifySignatureWith(HexDigest, Signature, kPublicModulus, kPublicExponent);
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
    Optimistic = Attributes.GetValue("optimistic") == "true";
    Nonce = Attributes.GetValue("nonce");
  } else if (name == "file") {
    const int64_t size = StrToInt64(Attributes.GetValue("size"));
    TotalSize += size;
    Files.push_back(std::make_unique<TFileEntry>(UnixPath(Attributes.GetValue("name")), size,
                                                 Attributes.GetValue("sha1"), Attributes.GetValue("chmod"),
                                                 Attributes.GetValue("unpackJreIf")));
  } else if (name == "launch") {
    LaunchPath = UnixPath(Attributes.GetValue("path"));
  } else if (name == "arg") {
    Args.push_back(ReplaceAllText(Attributes.GetValue("value"), "${baseDir}", Destination));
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
}

std::string TDescriptor::ReadDocument(const std::string& RequestNonce) {
  switch (GetUrlType(Location)) {
    case utFile:
      return ReadLocalFile(Location, kMaxDocumentSize);
    case utUrl: {
      THttpClient client;
      client.AddHeader("Vorn-Launcher", GetVersion());
      client.AddHeader("Vorn-Platform", GetPlatform());
      client.AddHeader("Vorn-Nonce", RequestNonce);
      client.SetConnectTimeout(ConnectTimeout);
      client.SetStallTimeout(StallTimeout);
      client.SetMaxBodySize(kMaxDocumentSize);
      client.SetCancelCheck([this] { return Thread->IsTerminated(); });
      return client.Get(TranslateUrl(Location));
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

  if (!VerifySignature(Digest.FinalHex(), Signature)) return fail("The Vorn digital signature does not match.");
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
