#pragma once
// Cleans the destination of temporaries that earlier runs of the launcher
// left behind (a crash, a kill, a power loss), before the downloads begin.
#include <functional>
#include <set>
#include <string>

// Removes, below `destination`, the launcher's own temporaries that no live
// run holds: partial files and records of downloads (except those whose leaf
// names are in `keep`, which the downloaders resume), temporaries of an
// unpacking whose process is gone, and the temporaries of a fetch that
// earlier versions named "NAME.part-XXXXXX". A file being written holds an
// advisory lock and is left alone. Nothing else is touched; symbolic links
// are not followed. `stop` is asked between directories. Returns how many
// files were removed.
int SweepTemporaries(const std::string& destination, const std::set<std::string>& keep,
                     const std::function<bool()>& stop);
