#pragma once
// The package loader: opens a local package archive and hands its
// descriptor to the descriptor loader.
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
  void FireLoadedEventSynchronized(int64_t Data);

  std::string Location;
  TLoadedEvent OnLoaded;

private:
  void Execute();

  TDescriptor* Descriptor;
  std::unique_ptr<TUniversalThread> Thread;
};
