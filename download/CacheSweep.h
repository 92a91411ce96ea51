#pragma once
// Cleans the destination of temporaries that earlier runs of the launcher
// left behind (a crash, a kill, a power loss), before the downloads begin.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

// Removes, below `destination`, the launcher's own temporaries that no live
// run holds, by their exact names: partial files and records of downloads
// (".vorn-dl-" and 16 hexadecimal digits, ".part" or ".rec"), and the
// temporaries of an unpacking whose process is gone (".vorn-unpack-PID-N.part").
// Only regular files go, a partial file only under its lock (a file being
// written holds one), a record only once its partial file is gone; links are
// never followed. Names in `keep` (paths relative to `destination`, asked
// for only once such leftovers were found) stay: the listed files, and the
// partial files that this run's downloaders resume. `stop` is asked between
// directories. Returns how many files were removed.
int SweepTemporaries(const std::string& destination, const std::function<std::set<std::string>()>& keep,
                     const std::function<bool()>& stop);

// The names `keep` must hold for a listed file (its relative name as the
// descriptor writes it): the file and its partial file.
void AddKeptNames(std::set<std::string>& keep, const std::string& listedName);

// The one sweep of a run, shared by its downloaders: the first to call Run
// sweeps, and every other call returns only once that sweep has ended, so
// that no downloader looks at a file while the sweep may still remove one.
class TCacheSweep {
public:
  explicit TCacheSweep(std::string destination) : destination_(std::move(destination)) {}
  void Run(const std::function<std::set<std::string>()>& keep, const std::function<bool()>& stop);
  int Removed() const { return removed_; }

private:
  std::string destination_;
  std::once_flag once_;
  std::atomic<int> removed_{0};
};
