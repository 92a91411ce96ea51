#pragma once
// The run manager: decides whether the first argument is a usable launch
// source and hands it to a new main form.
#include <string>

#include "platform/Component.h"

class TMainForm;

class TManager : public TComponent {
public:
  explicit TManager(TComponent* owner);

  void Run();
  void Launch(const std::string& Source);
  void CheckLoaded();

  bool Loaded = false;
  // The form a source was handed to; the headless build, which never
  // releases it, still lets its workers unwind before the process ends.
  TMainForm* Form = nullptr;

private:
  // The headless build answers no argument or a help switch with this.
  void PrintUsage();
};

// The process-wide run manager.
extern TManager* MainManager;

// The web address that ends the usage text.
extern const char* const kProductWebAddress;
