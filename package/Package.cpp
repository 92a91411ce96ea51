/*
 * Extracts the package's descriptor entry into the unique temporary directory on a worker thread,
 * points the descriptor at the extracted file and posts plsLoaded or plsFailed to the main thread.
 * Location must be set before Start. Terminating the thread both cancels the extraction through
 * its cancel callback and suppresses the failure report.
 */
#include "package/Package.h"

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/ZipReader.h"

TPackage::TPackage(TComponent* Owner, TDescriptor* Descriptor)
    : TComponent(Owner), Descriptor(Descriptor), Thread(std::make_unique<TUniversalThread>([this] { Execute(); })) {}

TPackage::~TPackage() {
  Thread->Terminate();
  Thread->WaitFor();
}

void TPackage::Start() { Thread->Start(); }

bool TPackage::EndWithin(std::chrono::steady_clock::time_point Deadline) {
  Thread->Terminate();
  return Thread->WaitUntil(Deadline);
}

void TPackage::FireLoadedEventSynchronized(int64_t Data) {
  AssertMainThread();
  if (OnLoaded) OnLoaded(this, static_cast<TPackageLoadedState>(Data));
}

void TPackage::Execute() {
  auto post = [this](TPackageLoadedState state) {
    Application->QueueAsyncCall([this](int64_t d) { FireLoadedEventSynchronized(d); }, state);
  };
  MainLogger->Add("Launching package: " + TranslateUrl(Location));
  try {
    TZipReader reader(Location);
    TZipReader::TExtractOptions options;
    options.Cancel = [this] { return Thread->IsTerminated(); };
    reader.Extract({kPackageDescriptorEntry}, GetUniqueTempDir(), options);
  } catch (const std::exception& e) {
    // A failure after termination posts nothing, so shutting down yields no error entry or event.
    if (Thread->IsTerminated()) return;
    MainLogger->Add("FATAL: Invalid package: " + TranslateUrl(Location) + " - " + ExceptionClassName(e) + " - " +
                    e.what());
    post(plsFailed);
    return;
  }
  // Set only after a successful extraction; trimming the separators before adding "/" gives
  // exactly one between the directory and the entry.
  Descriptor->Location = TrimPathSeparators(GetUniqueTempDir()) + "/" + kPackageDescriptorEntry;
  post(plsLoaded);
}
