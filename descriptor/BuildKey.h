#pragma once
// Which kind of public key this build verifies descriptors against.

// True when the build was made without the publisher's key and trusts the
// development key pair made in the build tree, whose private half anybody
// with that tree can use. Such a build is for tests and demos only.
bool BuiltWithDevelopmentKey();
