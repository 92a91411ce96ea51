#pragma once
// The package loader: opens a local package archive and hands its
// descriptor to the descriptor loader.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/UniversalThread.h"
#include "platform/Component.h"

class TDescriptor;

enum TPackageLoadedState { plsLoaded, plsFailed };

// Where a package keeps its launch descriptor.
inline constexpr const char* kPackageDescriptorEntry = "META-INF/vorn-launch-descriptor.xml";

class TPackage : public TComponent {
public:
  using TLoadedEvent = std::function<void(TComponent* Sender, TPackageLoadedState State)>;

  TPackage(TComponent* Owner, TDescriptor* Descriptor);
  ~TPackage() override;

  void Start();
  // Asks the worker to end and waits for it until Deadline; true when it
  // has ended. Shut-down uses it so that no stuck worker holds the process.
  bool EndWithin(std::chrono::steady_clock::time_point Deadline);
  void FireLoadedEventSynchronized(int64_t Data);

  std::string Location;
  TLoadedEvent OnLoaded;

private:
  void Execute();

  TDescriptor* Descriptor;
  std::unique_ptr<TUniversalThread> Thread;
};
