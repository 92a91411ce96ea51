#include "app/Main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/Logger.h"
#include "app/MainFrm.h"
#include "app/Manager.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/CommandLine.h"
#include "platform/Environment.h"
#include "platform/HttpClient.h"
#include "platform/Random.h"

int VornMain(int argc, char** argv, std::unique_ptr<TWidgetSet> widgetSet) {
  // A closed standard output (a pipe into "head -1") must not end the
  // launch, nor the application it starts, which inherits this.
  std::signal(SIGPIPE, SIG_IGN);
  PinLocalTimeZone();
  SetCommandLine(argc, argv);
  Application = new TApplication(std::move(widgetSet));

  // Start-up initialisation: the event log first, the run manager last.
  MainLogger = new TLog();
  InitUtils();
  // While the platform query runs.
  PrepareHttpLibrary();
  MainManager = new TManager(nullptr);

  Randomize(static_cast<uint64_t>(std::time(nullptr)));
  Application->Title = "Vorn Launcher";
  Application->Initialize();
  try {
    MainManager->Run();
    Application->Run();
  } catch (const std::exception& e) {
    MainLogger->Add(std::string("FATAL: ") + e.what());
    Application->ExitCode = 1;
  }

  if (Application->WidgetSet().Headless() && MainManager->Loaded) {
    // The headless form has no owner and is never released. Its workers are
    // stopped and given a bounded time to unwind (a stopped download removes
    // its temporary file); then the process ends rather than pull the log
    // away from under one that is still stuck.
    if (MainManager->Form) MainManager->Form->EndWorkers();
    std::fflush(stdout);
    std::_Exit(Application->ExitCode);
  }

  // The run manager goes first; the event log outlives the main form, whose
  // release still writes to it.
  delete MainManager;
  MainManager = nullptr;
  const int exitCode = Application->ExitCode;
  delete Application;
  delete MainLogger;
  MainLogger = nullptr;
  return exitCode;
}
