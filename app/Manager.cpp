/*
 * Run checks the first command-line argument. If it is usable, Launch builds a main form for it
 * and loads it; if not, Run logs it as invalid. CheckLoaded then ends the application when no form
 * took a source. In the headless build, no argument or a help switch prints the usage text and
 * terminates with 1 before any of this. Launch gives the headless form no owner; otherwise it
 * needs a display, makes the form the application's main form and shows it.
 */
#include "app/Manager.h"

#include <unistd.h>

#include <cstdio>

#include "app/Logger.h"
#include "app/MainFrm.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/CommandLine.h"
#include "platform/Exception.h"

TManager* MainManager = nullptr;
const char* const kProductWebAddress = "https://vorn-launcher.example.org";

TManager::TManager(TComponent* owner) : TComponent(owner) {}

void TManager::Run() {
  const bool headless = Application->WidgetSet().Headless();
  if (headless) {
    const std::string first = ParamStr(1);
    // The return skips CheckLoaded, so a usage request adds no "Nothing to Load" line.
    if (ParamCount() == 0 || first == "-h" || first == "--help" || first == "/?") {
      PrintUsage();
      Application->Terminate(1);
      return;
    }
  }
  if (ParamCount() >= 1) {
    const std::string S = ParamStr(1);
    // A web location is accepted without touching the file system.
    if (GetUrlType(S) == utUrl || ::access(S.c_str(), F_OK) == 0)
      Launch(S);
    else
      MainLogger->Add("Invalid URL, or File location: " + S);
  }
  CheckLoaded();
}

void TManager::Launch(const std::string& Source) {
  if (Application->WidgetSet().Headless()) {
    // Nobody owns the form in this build; it lives until the process ends.
    auto* form = new TMainForm(nullptr);
    Form = form;
    form->Load(Source);
    Loaded = true;
    return;
  }
  // The exception leaves Run before a form exists, so Loaded stays false.
  if (!Application->DisplayAvailable())
    throw Exception("Unable to open the window: " + Application->DisplayError());
  auto* form = new TMainForm(Application);
  Form = form;
  Application->SetMainForm(form);
  form->Load(Source);
  form->Show();
  Loaded = true;
}

void TManager::CheckLoaded() {
  if (Loaded) return;
  MainLogger->Add("ERROR: Nothing to Load.");
  // This is also reached after an invalid source was logged, so that run ends as well.
  Application->Terminate();
}

void TManager::PrintUsage() {
  std::string name = ExecutablePath();
  // With no slash, npos + 1 wraps to 0 and the whole path is kept; "/usr/bin/vorn" gives "vorn".
  name = name.substr(name.find_last_of('/') + 1);
  std::string text;
  text += "\n";
  text += "usage: " + name + " <package> [arguments...]\n";
  text += "\n";
  text += " package is a filepath to *.vorn-package archive or a URL for the Vorn web launch location\n";
  text += "\n";
  text += std::string("Vorn Launcher facilitates seamless application download and launch. See ") +
          kProductWebAddress + ".\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
