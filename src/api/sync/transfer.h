// Inside the transfers of many files (sync_transfer.cpp): the jobs and the
// run they belong to, shared by the two halves, the plan of the tree
// (transfer_plan.cpp: the walks of folders on either side, where each file
// lands) and the requests written ahead (transfer_pipeline.cpp: a window of
// requests in flight, replies read in order).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "api/sync/sync.h"
#include "api/sync/sync_io.h"
#include "platform/platform.h"
#include "wire/compression.h"

namespace ddms {
namespace api {
namespace transfer {

namespace pf = ddms::platform;

using Clock = std::chrono::steady_clock;

// Requests in flight: enough to hide the round trip through the server,
// few enough that their replies never fill a socket buffer.
constexpr size_t kWindow = 64;
constexpr int kMaxLinkDepth = 16;  // symlinked folders followed on one path
constexpr size_t kNone = static_cast<size_t>(-1);

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kDir = 0040000, kReg = 0100000, kLnk = 0120000;
inline bool isDir(uint32_t mode) { return (mode & kTypeMask) == kDir; }
inline bool isReg(uint32_t mode) { return (mode & kTypeMask) == kReg; }
inline bool isLink(uint32_t mode) { return (mode & kTypeMask) == kLnk; }

// "0755".
std::string octal(uint32_t mode);

// A file of the transfer, with the result it fills.
struct Job {
  size_t result;
  std::string remote, local;
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
  bool link = false;  // push: a symlink sent as one
  int retries = 0;
  size_t folder = kNone;  // pull: the local folder it goes in (else `local` is the caller's path)
  std::string name = {};  // pull: its name there
};

// A local folder of a pull: a path the caller named (parent kNone), or one
// name inside another. Made and opened one name at a time, so that no link
// below the caller's path is followed.
struct LocalDir {
  size_t parent;
  std::string name;  // the path, for a folder the caller named
  std::string shown;
};

struct Run {
  SyncSession& s;
  const TransferOptions& options;
  TransferReport& report;
  Meter meter;
  std::vector<Clock::time_point> started, finished;
  std::vector<bool> directories;
  std::set<size_t> uncounted;  // results of arguments that never got to a transfer
  std::vector<LocalDir> localDirs;  // pull
  uint32_t linkedFolders = 0;       // pull: symlinked folders followed
  bool tooManyLinks = false;
  uint64_t entries = 0;             // pull: entries taken from listings
  wire::Codec codec = wire::Codec::None;  // the compression of every file (sync_compressed.h)
  Run(SyncSession& session, const TransferOptions& o, TransferReport& r)
      : s(session), options(o), report(r), meter(o.progress) {}

  size_t addResult(size_t source, std::string local, std::string remote) {
    FileResult f;
    f.source = source;
    f.local = std::move(local);
    f.remote = std::move(remote);
    report.files.push_back(std::move(f));
    return report.files.size() - 1;
  }
  void fail(size_t result, Status st) { report.files[result].status = std::move(st); }
  void skip(size_t result, const std::string& why) {
    report.files[result].skipped = true;
    report.files[result].status = Status::fail(DDMS_OK, why);
  }
  void mark(size_t source, bool end) {
    auto& v = end ? finished : started;
    if (v.size() <= source) v.resize(source + 1);
    if (end || v[source] == Clock::time_point()) v[source] = Clock::now();
  }
};

struct PullDir {
  std::string remote, local;
  size_t source;
  int linkDepth;
  size_t folder;  // its LocalDir; for a link: the LocalDir holding it
  std::string name;  // for a link: its name there
};

struct PushDir {
  std::string local, remote;
  size_t source;
};

// ---- the plan (transfer_plan.cpp) ----

// What a device path is: *exists and *dir, following a symlink (on a v1
// device by the "path/" probe: lstat of it fails unless a folder is there).
Status remoteKind(SyncSession& s, const std::string& path, SyncStat* st, bool* dir);
size_t addLocalDir(Run& run, size_t parent, const std::string& name);
// Opens a pull's local folder, making it (and those above it) first when
// `create`. nullptr with the platform's reason.
pf::Folder* openLocalDir(const Run& run, size_t k, bool create);
// A path too long for a request fails by itself, before any traffic.
bool requestable(Run& run, size_t source, const std::string& local, const std::string& remote);
Status walkRemote(Run& run, std::deque<PullDir> dirs, std::vector<Job>* jobs, std::vector<PullDir>* made);
void makeLocalDirs(Run& run, const std::vector<PullDir>& made, std::vector<Job>* jobs);
Status walkLocal(Run& run, const PushDir& top, std::vector<Job>* jobs, std::vector<std::string>* empty);
Status makeRemoteDirs(SyncSession& s, const std::vector<std::string>& dirs);

// ---- the requests written ahead (transfer_pipeline.cpp) ----

Status runPulls(Run& run, std::vector<Job>& jobs);
Status runPushes(Run& run, std::vector<Job>& jobs);
Status leaveOutUnchanged(Run& run, std::vector<Job>& jobs, const std::vector<bool>& inFolder);

}  // namespace transfer
}  // namespace api
}  // namespace ddms
