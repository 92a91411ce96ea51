#pragma once
// The descriptor file as the server hands it out: read once, and read again
// only when the file on disk has changed (another inode, size, modification
// or change time), so a publisher's rewrite is served from the next request
// on while an unchanged file costs one stat per request.
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

class TDescriptorSource {
public:
  // The text, or why it cannot be served (unreadable, no root element); the
  // publisher may still be writing it.
  struct TLoaded {
    std::string Text;
    std::string Error;  // empty when Text can be served
  };

  explicit TDescriptorSource(std::string path) : path_(std::move(path)) {}

  // The current text; reads the file when it has changed since the last
  // call. Safe to call from many threads.
  std::shared_ptr<const TLoaded> Current();
  // Forgets the stamp so that the next call reads the file again.
  void Invalidate();

private:
  struct TStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    timespec Modified{}, Changed{};
    bool operator==(const TStamp& o) const;
  };
  std::shared_ptr<const TLoaded> Load(TStamp& stamp) const;

  const std::string path_;
  std::mutex mutex_;
  TStamp stamp_;
  std::shared_ptr<const TLoaded> loaded_;
};
