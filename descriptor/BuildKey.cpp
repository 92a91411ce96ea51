/*
 * Answers BuiltWithDevelopmentKey from the kDevelopmentKey constant in PublicKey.h.
 */
#include "descriptor/BuildKey.h"

#include "PublicKey.h"

bool BuiltWithDevelopmentKey() { return kDevelopmentKey; }
