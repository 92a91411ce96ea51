#pragma once
// The main form: the only window, and the conductor of one launch.
#include <string>

#include "platform/Component.h"

class TMainForm : public TComponent {
public:
  explicit TMainForm(TComponent* owner);
  ~TMainForm() override;

  void Load(const std::string& Source);
  void Show();
};
