#pragma once
// The body of a fetch in progress, kept beside its target under a short
// hidden name derived from the target's, with a record of what it is the
// beginning of. A later run (or another try in this one) that finds both for
// the same URL, size and digest asks only for the rest.
//
// Who may touch a partial file, and what keeps everyone else out:
// - The destination's lock file keeps a second launch of the same
//   application out of the whole destination while this one runs.
// - An exclusive advisory lock on the partial file itself, held by the one
//   downloader that works on it, from the moment it is made or taken up
//   until it is renamed into place or removed. It keeps out what the lock
//   file cannot: a run of another application whose destination encloses
//   this one (its sweep walks through our folder), and a launcher whose
//   lock file a user deleted. Nothing here unlinks a partial file or its
//   record without holding that lock, and a lock only counts once the
//   locked file is checked to be the one at the name.
// - What may be taken up at all: only a regular file with one link, owned
//   by this user. Anything else at the name (a link, a hard link to a file
//   elsewhere, a FIFO, another user's file) is removed as a name, never
//   opened for writing, and the body starts from zero; so no write of ours
//   reaches a file outside the destination.
// - The sweep of a run's start (CacheSweep.h) leaves the partial files of
//   listed files alone, since this run's downloaders resume them.
#include <cstdint>
#include <optional>
#include <string>

struct stat;

struct TPartialRecord {
  std::string Url;
  int64_t Size = -1;
  std::string Sha1;
  std::string Validator;  // the server's ETag, else its Last-Modified; may be empty

  // Same file: URL, size and digest (the validator is the server's business).
  bool SameFile(const TPartialRecord& other) const {
    return Url == other.Url && Size == other.Size && Sha1 == other.Sha1;
  }
};

// Leaf names of the partial file and its record for a target's leaf name.
// They are short whatever the target's, so any legal name has them.
std::string PartialLeafFor(const std::string& targetLeaf);
std::string PartialRecordLeafFor(const std::string& targetLeaf);
// Whether a leaf name is one of those (of any target).
bool IsPartialLeaf(const std::string& leaf);
bool IsPartialRecordLeaf(const std::string& leaf);
// The full paths beside `target`.
std::string PartialPathFor(const std::string& target);
std::string PartialRecordPathFor(const std::string& target);

// The text of a record, and the record in a text; nothing when the text is
// malformed.
std::string FormatPartialRecord(const TPartialRecord& record);
std::optional<TPartialRecord> ParsePartialRecord(const std::string& text);
// Reads a record; nothing when it is absent, too long, malformed, or not a
// regular file of this user's with one link.
std::optional<TPartialRecord> ReadPartialRecord(const std::string& path);
// Replaces the record at `path`; raises EInOutError.
void WritePartialRecord(const std::string& path, const TPartialRecord& record);

// Removes the partial file and record of `target` unless a live run holds
// the partial: a file in place needs neither. A link or other non-regular
// file at either name goes as a name; a regular partial only under its lock.
void RemoveUnusedPartial(const std::string& target);

// The partial file of one target while one downloader works on it. It holds
// an exclusive advisory lock on the file for its whole life, so a cleanup in
// another run never takes it. On destruction the file stays, with its record,
// when it holds bytes that a later run can resume; otherwise both go.
class TPartialFile {
public:
  explicit TPartialFile(std::string target);
  ~TPartialFile();
  TPartialFile(const TPartialFile&) = delete;
  TPartialFile& operator=(const TPartialFile&) = delete;

  // Takes up a partial file left by an earlier attempt when its record names
  // the same file and it is no longer than the file; anything else found
  // there is removed. Returns the bytes present (0 when nothing is taken up)
  // and, through `validator`, the recorded validator. A record never
  // outlives its partial file: it is removed first and written second.
  int64_t TakeUp(const TPartialRecord& expected, std::string& validator);
  // Starts the body from byte 0: the partial is made (or emptied) and, when
  // it is to be kept for a later run, the record written before any byte of
  // the body. A partial without a record goes with this object.
  void Restart(const TPartialRecord& record, bool keepable = true);
  void Write(const char* data, size_t size);
  // Bytes in the partial file.
  int64_t Size() const { return size_; }
  // Open for reading and writing; -1 before TakeUp found a file or Restart.
  int Fd() const { return fd_; }
  // Nothing of it is worth keeping: the file and its record go now.
  void Discard();
  // Renames the complete file to the target and removes the record.
  void PlaceAt(const std::string& target);
  const std::string& Path() const { return path_; }

private:
  // Takes the file at the name, locked and checked, or makes it afresh
  // when nothing fit is there (anything unfit is removed first). True when
  // a file that was there was taken.
  bool Open();
  // Locks the open `fd` (raising when another run holds it) and fills `st`;
  // false when the file is no longer the one at the name.
  bool LockAtName(int fd, struct stat& st) const;
  // Removes what stands at the name, and the record, as names: for what is
  // not a regular file, which no run of ours writes or locks.
  void RemoveName();
  void Close();
  [[noreturn]] void Fail(int error, const std::string& path) const;

  std::string path_;
  std::string recordPath_;
  int fd_ = -1;      // for reading and writing
  int lockFd_ = -1;  // holds the lock; fd_ itself when the file was made here
  int64_t size_ = 0;
  bool recorded_ = false;
};
