#pragma once
// What a widget set does for the main form. The form's logic never depends
// on which peer it has; the headless peer draws nothing.
#include <memory>

class TFormPeer {
public:
  virtual ~TFormPeer() = default;
};

std::unique_ptr<TFormPeer> CreateNullFormPeer();
