#pragma once
// The launch descriptor: its document, its loader with the fetch protocol,
// and the signature check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/UniversalThread.h"
#include "platform/Component.h"
#include "platform/Sha1.h"
#include "platform/XmlReader.h"

// One listed file of the descriptor.
class TFileEntry {
public:
  TFileEntry(std::string Name, int64_t Size, std::string Sha1, std::string Chmod, std::string UnpackJreIf)
      : Name(std::move(Name)), Size(Size), Sha1(std::move(Sha1)), Chmod(std::move(Chmod)),
        UnpackJreIf(std::move(UnpackJreIf)) {}

  std::string Name;
  int64_t Size;
  std::string Sha1;
  std::string Chmod;
  std::string UnpackJreIf;
  bool Picked = false;
};

enum TDescriptorLoadedState { dlsLoaded, dlsFailed };

// True when Signature, raised to the built-in public exponent modulo the
// built-in modulus, equals the digest given in hexadecimal.
// A signature text longer than the modulus's digits plus a margin for
// leading zeros fails at once; `Stopped`, when given, is asked while the
// text is parsed, and true ends the check with false.
bool VerifySignature(const std::string& HexDigest, const std::string& Signature,
                     const std::function<bool()>& Stopped = {});
// The same check against any key, for tests and the publisher's tool.
bool VerifySignatureWith(const std::string& HexDigest, const std::string& Signature, const std::string& Modulus,
                         const std::string& Exponent, const std::function<bool()>& Stopped = {});

class TDescriptor : public TComponent {
public:
  using TLoadedEvent = std::function<void(TComponent* Sender, TDescriptorLoadedState State)>;

  explicit TDescriptor(TComponent* Owner);
  ~TDescriptor() override;

  void Start();
  // Asks the worker to end and waits for it until Deadline; true when it
  // has ended. Shut-down uses it so that no stuck worker holds the process.
  bool EndWithin(std::chrono::steady_clock::time_point Deadline);
  int FileCount() const { return static_cast<int>(Files.size()); }
  TFileEntry* FileAt(int Index) const { return Files[static_cast<size_t>(Index)].get(); }

  // The reader's start-element handler: one document element into the fields.
  void OnStartElemnt(TStartTagReader* Sender, const std::string& NamespaceURI, const std::string& LocalName,
                     const std::string& QName, const TXmlAttributes& Attributes);
  // Main thread only: raises OnLoaded with the state whose ordinal is Data.
  void FireLoadedEventSynchronized(int64_t Data);

  std::string Location;
  TLoadedEvent OnLoaded;

  std::string Signature, Version, App, Platform, Base, Origin, Destination;
  bool Optimistic = false;
  std::string Nonce;
  std::vector<std::unique_ptr<TFileEntry>> Files;
  int64_t TotalSize = 0;
  std::string LaunchPath;
  std::vector<std::string> Args;

  // Limits of a fetch. A server that does not connect, or sends nothing for
  // the stall time, fails the load rather than hanging it.
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds StallTimeout{60000};
  // However steadily the answer arrives, it must be complete within this.
  std::chrono::milliseconds FetchDeadline{120000};
  // Bounds the document and, together, the expanded `arg` values.
  static constexpr int64_t kMaxDocumentSize = 16 * 1024 * 1024;
  // How many local descriptors may point on to an origin in one run.
  static constexpr int kMaxOrigins = 8;

private:
  void Execute();
  // One loading run; false when it followed Origin and must run again.
  bool LoadOnce(int originsFollowed);
  std::string ReadDocument(const std::string& Nonce);
  void Queue(TDescriptorLoadedState State);
  void ClearDocumentFields();

  TSha1 Digest;
  int64_t argsSize_ = 0;
  std::unique_ptr<TUniversalThread> Thread;
};
