#pragma once
#include <memory>

#include "platform/WidgetSet.h"

// The program: start-up, the run manager, the event loop and shut-down, on
// the given widget set. Returns the process's exit status.
int VornMain(int argc, char** argv, std::unique_ptr<TWidgetSet> widgetSet);
