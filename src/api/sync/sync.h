// The new interface's file engine: one sync: session for many requests
// (stat, list, pull, push) and the transfers of many files with requests
// written ahead. The record layouts (wire/sync.h, shared with the legacy
// push) and the reply readers (wire/sync_replies.h, shared with the fuzz
// targets) are in the wire layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "wire/status.h"
#include "wire/sync.h"
#include "wire/sync_replies.h"

namespace ddms {
namespace api {

// ---- progress ----

struct Progress {
  uint64_t bytesDone = 0, bytesTotal = 0;
  uint32_t filesDone = 0, filesTotal = 0;
  std::string current;  // the device path being moved
};
// Returns false to cancel.
using ProgressFn = std::function<bool(const Progress&)>;

// ---- what one file moves from and to ----

// Takes a pulled file's bytes. begin() comes with the first reply record
// (so a refused file creates nothing), end() after DONE; abandon() after a
// failure or a cancel, and must undo what begin() made.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status begin() { return Status::success(); }
  virtual Status write(const char* data, size_t n) = 0;
  virtual Status end() { return Status::success(); }
  virtual void abandon() {}
};

// Gives a pushed file's bytes. *got 0 is the end. expected() is the size
// the transfer must have (-1: whatever the source gives up to its end).
class Source {
 public:
  virtual ~Source() = default;
  virtual Status open() { return Status::success(); }
  virtual Status read(char* buffer, size_t capacity, size_t* got) = 0;
  virtual int64_t expected() const { return -1; }
  virtual void close() {}
};

// ---- the session ----

struct DirEntry {
  std::string name;
  SyncStat stat;
};

// The bounds on what a device may make a session hold, unless the caller
// sets others: entries of one listing, bytes of one pull to memory. Far
// above any real folder or file that belongs in memory, so that only a
// device that does not stop meets them.
// The C header states them too (DDMS_SYNC_MAX_*_DEFAULT).
constexpr uint64_t kListEntriesDefault = 1000000;
constexpr uint64_t kMemoryPullDefault = uint64_t(1) << 30;

struct TransferOptions {
  uint32_t mode = 0;       // push: the device file's mode (permission bits); 0: the local file's, else 0644
  int64_t mtime = -1;      // push: the device file's time; -1: the local file's, else now
  bool preserve = false;   // pull: give local files the device's mode and time (adb pull -a)
  bool syncOnly = false;   // push: leave out files the device has with the same time (adb push --sync)
  uint64_t maxMemory = kMemoryPullDefault;  // pull to memory: the most bytes taken (more is DDMS_E_LIMIT)
  ProgressFn progress;
  // A folder pull's bounds, so that it ends whatever the device lists: the
  // symlinked folders it follows (without inodes a link loop looks like an
  // endless tree) and the entries it takes from its listings.
  uint32_t maxLinkedFolders = 1024;
  uint64_t maxEntries = kListEntriesDefault;
  // push: the largest DATA piece (1..kSyncDataMax), and the wait for the
  // device's answer to DONE (0: the session's time-out), which a device may
  // take long to give for a large file.
  size_t maxPiece = kSyncDataMax;
  int doneReplyMs = 0;
  int32_t compression = 0;  // DDMS_COMPRESSION_*: 0 the best both sides have (sync_compressed.h)
};

// One file of a many-file transfer.
struct FileResult {
  size_t source = 0;   // index of the argument it came from
  std::string local, remote;
  Status status;       // success, or what failed with the file's name
  uint64_t bytes = 0;
  bool skipped = false;  // left out: unchanged (--sync) or not a regular file
};

struct SourceSummary {
  std::string path;  // as given
  bool directory = false;
  uint32_t transferred = 0, skipped = 0, failed = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

struct TransferReport {
  std::vector<FileResult> files;
  std::vector<SourceSummary> sources;
  uint32_t transferred = 0, skipped = 0, failed = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

class SyncSession {
 public:
  // Opens sync: on the device. The device's features (from the client's
  // cache) choose v1 or v2 requests. The session keeps its own copy of the
  // server address and time-outs, so it outlives the client.
  // With askFeatures false the session asks nothing first and speaks v1
  // (enough for pushOne).
  static Status open(Client& client, const Selector& device, std::unique_ptr<SyncSession>* out,
                     bool askFeatures = true);
  ~SyncSession();

  bool statV2() const { return statV2_; }
  bool lsV2() const { return lsV2_; }
  // The compression algorithms (wire::Codec flags) that the device offers
  // with sendrecv_v2 and this build has.
  uint32_t codecs() const { return codecs_; }

  // STA2 (follow) or LST2; STAT (an lstat with 32-bit sizes) without stat_v2.
  // Success whenever the device answered: stat->error says whether the path
  // exists (0) or why not.
  Status stat(std::string_view path, bool follow, SyncStat* out);
  // The folder's entries without "." and "..". A folder the device cannot
  // open (it lists nothing, not even ".") is DDMS_E_REFUSED saying why; one
  // with more than maxEntries() entries is DDMS_E_LIMIT (the session is
  // dropped, as the device is still sending).
  Status list(std::string_view path, std::vector<DirEntry>* out);
  // The most entries list() takes (0: back to kListEntriesDefault).
  void setMaxEntries(uint64_t n) { maxEntries_ = n ? n : kListEntriesDefault; }
  uint64_t maxEntries() const { return maxEntries_; }
  // One file from the device into `sink`, or from `source` to the device.
  Status pullOne(std::string_view remote, Sink& sink, const TransferOptions& options);
  Status pushOne(Source& source, std::string_view remote, uint32_t mode, int64_t mtime,
                 const TransferOptions& options);

  // adb's pull and push: files and folders, placed as adb places them, with
  // requests written ahead. Fails only when nothing could start (a bad
  // target, say); the report says what happened to every file.
  Status pull(const std::vector<std::string>& remotes, const std::string& local, const TransferOptions& options,
              TransferReport* report);
  Status push(const std::vector<std::string>& locals, const std::string& remote, const TransferOptions& options,
              TransferReport* report);

  // From any thread: every wait ends with DDMS_E_CANCELLED, now and later.
  void cancel();
  // Sends QUIT and closes. The destructor does it too.
  void quit();

  // For the engine's parts (sync_transfer.cpp).
  struct Impl;

 private:
  SyncSession();
  Status ensureOpen();
  void drop();

  Client target_;
  Selector device_;
  bool statV2_ = false, lsV2_ = false;
  uint32_t codecs_ = 0;
  uint64_t maxEntries_ = kListEntriesDefault;
  std::unique_ptr<Impl> impl_;
  std::mutex connMu_;
  std::atomic<bool> cancelled_{false};
  friend struct SyncIo;
};

}  // namespace api
}  // namespace ddms
