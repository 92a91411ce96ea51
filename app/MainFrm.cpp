#include "app/MainFrm.h"

#include "app/Logger.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/CommandLine.h"

TMainForm::TMainForm(TComponent* owner) : TComponent(owner) {
  MainLogger->Add("Vorn Launcher v" + GetVersion() + " for " + GetPlatform() + ", running from " +
                  ExecutablePath());
}

TMainForm::~TMainForm() = default;

void TMainForm::Load(const std::string& Source) {
  MainLogger->Add("FATAL: Loading " + Source + " is not implemented yet.");
  Application->Terminate(1);
}

void TMainForm::Show() {}
