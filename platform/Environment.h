#pragma once
// The launcher's own environment against the one the programs it starts
// inherit.
#include <vector>

// Pins the local time zone for this process when TZ is not set, to the zone
// file that libc would read anyway. Without TZ, libc looks at that file again
// for every local-time conversion, and the ZIP library converts the time of
// every archive entry on every open. Call once at start-up, before any thread
// starts; programs started later still get TZ as it was.
void PinLocalTimeZone();

// The environment for a program the launcher starts: the process's own,
// without the time zone that PinLocalTimeZone added. The pointers stay valid
// until the environment changes.
std::vector<char*> ChildEnvironment();
