#include "platform/FormPeer.h"

namespace {
class TNullFormPeer : public TFormPeer {};
}  // namespace

std::unique_ptr<TFormPeer> CreateNullFormPeer() { return std::make_unique<TNullFormPeer>(); }
