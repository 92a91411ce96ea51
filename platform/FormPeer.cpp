/*
 * Supplies the headless peer: every call is accepted and ignored, so a form runs its logic without
 * a display.
 */
#include "platform/FormPeer.h"

namespace {
class TNullFormPeer : public TFormPeer {
public:
  void Create(const TFormEvents&) override {}
  void Render(const TFormView&) override {}
  void AppendMemoLine(const std::string&) override {}
  void Show() override {}
  void Hide() override {}
};
}  // namespace

std::unique_ptr<TFormPeer> CreateNullFormPeer() { return std::make_unique<TNullFormPeer>(); }
