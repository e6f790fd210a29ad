// Many files each way, as adb's pull and push: where each file lands, the
// walk of folders, and the transfers with requests written ahead (a window
// of requests in flight, replies read in order). A FAIL ends a device's
// session; the requests in flight after it are sent again on a new one.
#include <chrono>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "api/sync.h"
#include "api/sync_compressed.h"
#include "api/sync_io.h"
#include "api/sync_local.h"
#include "files/package.h"
#include "platform/platform.h"
#include "wire/names.h"

namespace ddms {
namespace api {

namespace pf = ddms::platform;

namespace {

using Clock = std::chrono::steady_clock;

// Requests in flight: enough to hide the round trip through the server,
// few enough that their replies never fill a socket buffer.
constexpr size_t kWindow = 64;
constexpr int kMaxLinkDepth = 16;  // symlinked folders followed on one path
constexpr size_t kNone = static_cast<size_t>(-1);

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kDir = 0040000, kReg = 0100000, kLnk = 0120000;
bool isDir(uint32_t mode) { return (mode & kTypeMask) == kDir; }
bool isReg(uint32_t mode) { return (mode & kTypeMask) == kReg; }
bool isLink(uint32_t mode) { return (mode & kTypeMask) == kLnk; }

std::string octal(uint32_t mode) {
  char b[16];
  std::snprintf(b, sizeof b, "0%o", static_cast<unsigned>(mode));
  return b;
}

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

void summarize(Run& run, const std::vector<std::string>& sources, Clock::time_point t0) {
  TransferReport& r = run.report;
  r.sources.assign(sources.size(), SourceSummary());
  for (size_t i = 0; i < sources.size(); ++i) {
    r.sources[i].path = sources[i];
    r.sources[i].directory = i < run.directories.size() && run.directories[i];
  }
  for (size_t i = 0; i < r.files.size(); ++i) {
    const FileResult& f = r.files[i];
    if (run.uncounted.count(i)) continue;
    SourceSummary& s = r.sources[f.source];
    if (f.skipped) {
      ++s.skipped;
    } else {
      ++(f.status.ok() ? s.transferred : s.failed);
      s.bytes += f.bytes;
    }
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    SourceSummary& s = r.sources[i];
    if (i < run.started.size() && i < run.finished.size() && run.started[i] != Clock::time_point())
      s.seconds = std::chrono::duration<double>(run.finished[i] - run.started[i]).count();
    r.transferred += s.transferred;
    r.skipped += s.skipped;
    r.failed += s.failed;
    r.bytes += s.bytes;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
}

// What a device path is: *exists and *dir, following a symlink (on a v1
// device by the "path/" probe: lstat of it fails unless a folder is there).
Status remoteKind(SyncSession& s, const std::string& path, SyncStat* st, bool* dir) {
  Status r = s.stat(path, true, st);
  if (!r.ok()) return r;
  *dir = st->error == 0 && isDir(st->mode);
  if (!s.statV2() && st->error == 0 && isLink(st->mode)) {
    SyncStat probe;
    r = s.stat(path + "/", false, &probe);
    if (!r.ok()) return r;
    *dir = probe.error == 0 && probe.mode != 0;
  }
  return Status::success();
}

// ---- pull ----

struct PullDir {
  std::string remote, local;
  size_t source;
  int linkDepth;
  size_t folder;  // its LocalDir; for a link: the LocalDir holding it
  std::string name;  // for a link: its name there
};

size_t addLocalDir(Run& run, size_t parent, const std::string& name) {
  const std::string shown = parent == kNone ? name : joinLocalPath(run.localDirs[parent].shown, name);
  run.localDirs.push_back(LocalDir{parent, name, shown});
  return run.localDirs.size() - 1;
}

// Opens a pull's local folder, making it (and those above it) first when
// `create`. nullptr with the platform's reason.
pf::Folder* openLocalDir(const Run& run, size_t k, bool create) {
  const LocalDir& d = run.localDirs[k];
  if (d.parent == kNone) {
    if (create && !pf::makeDirectory(d.name)) return nullptr;
    return pf::openFolder(d.name);
  }
  pf::Folder* up = openLocalDir(run, d.parent, create);
  if (!up) return nullptr;
  pf::Folder* f = pf::openSubfolder(up, d.name, create);
  pf::closeFolder(up);  // leaves lastSystemError() as it was
  return f;
}

struct Listed {
  std::string name;
  SyncStat stat;
};

// A path too long for a request fails by itself, before any traffic.
bool requestable(Run& run, size_t source, const std::string& local, const std::string& remote) {
  Status st = checkDevicePath(remote);
  if (st.ok()) return true;
  run.fail(run.addResult(source, local, remote), st.context(remote));
  return false;
}

// What one folder's entries become: jobs, folders and links to look at,
// results for what is left out. A name that is not one local component
// (a separator, "..", a Windows device name) is a failed entry: joined to
// the local folder, it would name a place outside it.
void takeEntries(Run& run, const PullDir& d, const std::vector<Listed>& entries, std::deque<PullDir>* dirs,
                 std::vector<PullDir>* links, std::vector<Job>* jobs) {
  for (const Listed& e : entries) {
    if (!wire::isSafeLocalName(e.name, pf::windowsFileNames())) {
      const std::string shown = wire::escapedName(e.name);
      run.fail(run.addResult(d.source, joinLocalPath(d.local, shown), joinDevicePath(d.remote, shown)),
               Status::fail(DDMS_E_REFUSED, "cannot pull '" + joinDevicePath(d.remote, shown) +
                                                "': unsafe name from the device"));
      continue;
    }
    const std::string remote = joinDevicePath(d.remote, e.name), local = joinLocalPath(d.local, e.name);
    const uint32_t mode = e.stat.mode;
    if (!requestable(run, d.source, local, remote)) {
      continue;
    } else if (e.stat.error != 0) {
      run.fail(run.addResult(d.source, local, remote),
               Status::fail(DDMS_E_REFUSED, "cannot stat " + remote + ": " + deviceErrnoText(e.stat.error)));
    } else if (isDir(mode)) {
      dirs->push_back(PullDir{remote, local, d.source, d.linkDepth, addLocalDir(run, d.folder, e.name), ""});
    } else if (isLink(mode)) {
      links->push_back(PullDir{remote, local, d.source, d.linkDepth, d.folder, e.name});
    } else if (isReg(mode)) {
      Job j{run.addResult(d.source, local, remote), remote, local, e.stat.size, mode, e.stat.mtime};
      j.folder = d.folder;
      j.name = e.name;
      jobs->push_back(std::move(j));
    } else {
      run.skip(run.addResult(d.source, local, remote),
               "skipping special file '" + remote + "' (mode = " + octal(mode) + ")");
    }
  }
}

// A symlink is pulled as what it points to: a file's bytes, or a folder's
// content. A folder seen before on the way (by its device and inode, on a
// device that gives them) is left out as a loop. Without inodes a loop
// looks like an endless tree, so the symlinked folders followed are
// bounded: kMaxLinkDepth on one path, options.maxLinkedFolders in the
// pull; past either the link is a failed entry.
Status takeLink(Run& run, const PullDir& l, std::deque<PullDir>* dirs, std::vector<Job>* jobs) {
  SyncStat t;
  bool dir = false;
  Status st = remoteKind(run.s, l.remote, &t, &dir);
  if (!st.ok()) return st;
  const bool deep = l.linkDepth >= kMaxLinkDepth, many = run.linkedFolders >= run.options.maxLinkedFolders;
  if (dir && (deep || many)) {
    if (run.tooManyLinks) return Status::success();  // said once for the pull
    run.tooManyLinks = many;
    const std::string bound = many ? std::to_string(run.options.maxLinkedFolders) + " are followed in one pull"
                                   : std::to_string(kMaxLinkDepth) + " are followed on one path";
    run.fail(run.addResult(l.source, l.local, l.remote),
             Status::fail(DDMS_E_REFUSED, "cannot pull " + l.remote +
                                              ": too many symlinked folders (possibly a loop); at most " + bound));
  } else if (dir) {
    ++run.linkedFolders;
    dirs->push_back(PullDir{l.remote, l.local, l.source, l.linkDepth + 1, addLocalDir(run, l.folder, l.name), ""});
  } else if (t.error != 0) {
    run.fail(run.addResult(l.source, l.local, l.remote),
             Status::fail(DDMS_E_REFUSED, "cannot stat " + l.remote + ": " + deviceErrnoText(t.error)));
  } else if (isReg(t.mode) || isLink(t.mode)) {
    Job j{run.addResult(l.source, l.local, l.remote), l.remote, l.local, t.size, t.mode, t.mtime};
    j.folder = l.folder;
    j.name = l.name;
    jobs->push_back(std::move(j));
  } else {
    run.skip(run.addResult(l.source, l.local, l.remote),
             "skipping special file '" + l.remote + "' (mode = " + octal(t.mode) + ")");
  }
  return Status::success();
}

// Lists the folders, breadth first, with LIST/LIS2 requests written ahead,
// and fills jobs and the local folders to make (in *made, parents first).
// At most options.maxEntries entries are taken in the pull.
Status walkRemote(Run& run, std::deque<PullDir> dirs, std::vector<Job>* jobs, std::vector<PullDir>* made) {
  SyncSession& s = run.s;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  while (!dirs.empty()) {
    Status st = SyncIo::ensureOpen(s);
    if (!st.ok()) return st;
    SyncSession::Impl& io = SyncIo::io(s);
    const size_t batch = std::min(dirs.size(), kWindow);
    for (size_t i = 0; i < batch && st.ok(); ++i) st = io.queue(syncRequest(s.lsV2() ? "LIS2" : "LIST", dirs[i].remote));
    if (st.ok()) st = io.flush();
    if (!st.ok()) return st;
    std::vector<PullDir> links, unreadable;
    for (size_t i = 0; i < batch; ++i) {
      PullDir d = dirs.front();
      dirs.pop_front();
      std::vector<Listed> entries;
      bool opened = false, loop = false;
      st = readListReply(io, s.lsV2(), [&](std::string&& name, const SyncStat& e) {
        if (name == "." && e.v2 && !seen.insert({e.dev, e.ino}).second) loop = true;
        if (name == "." || name == "..") {
          opened = true;
          return Status::success();
        }
        if (++run.entries > run.options.maxEntries)
          return Status::fail(DDMS_E_LIMIT, "the device listed more than " + std::to_string(run.options.maxEntries) +
                                                   " entries in one pull");
        entries.push_back(Listed{std::move(name), e});
        return Status::success();
      });
      if (!st.ok()) {
        SyncIo::drop(s);
        return st.context("listing " + d.remote);
      }
      if (loop && d.linkDepth > 0) {
        run.skip(run.addResult(d.source, d.local, d.remote), "skipping " + d.remote + ": a symlink loop");
        continue;
      }
      made->push_back(d);
      if (!opened && entries.empty()) unreadable.push_back(d);
      takeEntries(run, d, entries, &dirs, &links, jobs);
    }
    // Nothing, not even ".": the device could not open the folder. Its
    // stat says why; nothing below it is silently left out.
    for (const PullDir& d : unreadable) {
      std::vector<DirEntry> none;
      Status why = s.list(d.remote, &none);
      if (!why.ok() && why.code != DDMS_E_REFUSED) return why;
      if (!why.ok()) run.fail(run.addResult(d.source, d.local, d.remote), why);
    }
    for (const PullDir& l : links) {
      st = takeLink(run, l, &dirs, jobs);
      if (!st.ok()) return st;
    }
  }
  return Status::success();
}

// Makes the local folders of a pull, parents first. A folder that cannot be
// made (a link in its place, say) is a failed entry, and so is each file
// meant for it or below it (the folders below it get no line of their own).
void makeLocalDirs(Run& run, const std::vector<PullDir>& made, std::vector<Job>* jobs) {
  std::vector<bool> broken(run.localDirs.size(), false);
  for (const PullDir& d : made) {
    const size_t up = run.localDirs[d.folder].parent;
    if (up != kNone && broken[up]) {
      broken[d.folder] = true;
      continue;
    }
    pf::Folder* f = openLocalDir(run, d.folder, true);
    if (f) {
      pf::closeFolder(f);
      continue;
    }
    broken[d.folder] = true;
    run.fail(run.addResult(d.source, d.local, d.remote), localFailure("cannot create the folder", d.local));
  }
  std::vector<Job> keep;
  for (Job& j : *jobs) {
    if (j.folder != kNone && broken[j.folder])
      run.fail(j.result, Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + j.local + ": its folder could not be made"));
    else
      keep.push_back(std::move(j));
  }
  *jobs = std::move(keep);
}

// The pull's local folder that the files in a row go in, kept open while
// they come.
class FolderCache {
 public:
  explicit FolderCache(const Run& run) : run_(run) {}
  ~FolderCache() { pf::closeFolder(folder_); }
  pf::Folder* get(size_t k) {
    if (k != at_) {
      pf::closeFolder(folder_);
      folder_ = openLocalDir(run_, k, false);
      at_ = folder_ ? k : kNone;
    }
    return folder_;
  }

 private:
  const Run& run_;
  size_t at_ = kNone;
  pf::Folder* folder_ = nullptr;
};

// RECV requests written ahead, replies read in order into the local files.
Status runPulls(Run& run, std::vector<Job>& jobs) {
  SyncSession& s = run.s;
  FolderCache folders(run);
  size_t next = 0, done = 0;
  while (done < jobs.size()) {
    Status st = SyncIo::ensureOpen(s);
    if (!st.ok()) {
      for (size_t i = done; i < jobs.size(); ++i) run.fail(jobs[i].result, st);
      return st.code == DDMS_E_CANCELLED ? st : Status::success();
    }
    SyncSession::Impl& io = SyncIo::io(s);
    if (next < done) next = done;
    // The window is topped up when half of it is read, so the requests
    // leave in batches. (Every path was checked when its job was made.)
    if (next - done <= kWindow / 2)
      for (; next < jobs.size() && next - done < kWindow && st.ok(); ++next)
        st = io.queue(pullRequest(jobs[next].remote, run.codec));
    if (st.ok()) st = io.flush();
    Job& j = jobs[done];
    FileResult& result = run.report.files[j.result];
    run.mark(result.source, false);
    std::optional<LocalFileSink> sink;
    if (j.folder == kNone) {
      sink.emplace(j.local, run.options.preserve, j.mode, j.mtime);
    } else if (pf::Folder* folder = folders.get(j.folder)) {
      sink.emplace(folder, j.name, j.local, run.options.preserve, j.mode, j.mtime);
    } else if (st.ok()) {
      st = localFailure("cannot create", j.local);
    }
    bool begun = false;
    uint64_t bytes = 0;
    if (st.ok() && !run.meter.start(j.remote)) st = cancelledStatus();
    if (st.ok())
      st = readPullReply(io, run.codec, [&](const char* p, size_t n) {
        Status w = begun ? Status::success() : sink->begin();
        begun = true;
        if (w.ok()) w = sink->write(p, n);
        bytes += n;
        if (w.ok() && !run.meter.tick(n)) w = cancelledStatus();
        return w;
      });
    if (st.ok() && !begun) st = sink->begin();
    if (st.ok()) st = sink->end();
    if (st.ok()) {
      result.bytes = bytes;
      run.mark(result.source, true);
      ++done;
      if (!run.meter.fileDone()) {
        SyncIo::drop(s);
        for (size_t i = done; i < jobs.size(); ++i) run.fail(jobs[i].result, cancelledStatus());
        return cancelledStatus();
      }
      continue;
    }
    if (sink) sink->abandon();
    SyncIo::drop(s);
    next = done + 1;  // the device ended the session: the rest is asked again
    if (st.code == DDMS_E_CANCELLED) {
      for (size_t i = done; i < jobs.size(); ++i) run.fail(jobs[i].result, cancelledStatus());
      return st;
    }
    // A connection lost before the reply is tried once more on a new session.
    if ((st.code == DDMS_E_CONNECTION_LOST || st.code == DDMS_E_TIMEOUT) && !begun && j.retries++ == 0) {
      next = done;
      continue;
    }
    run.fail(j.result, st.context("pulling " + j.remote));
    run.mark(result.source, true);
    ++done;
  }
  return Status::success();
}

// ---- push ----

struct PushDir {
  std::string local, remote;
  size_t source;
};

// Walks a local folder: files and symlinks become jobs, other files are
// left out with a result, folders with nothing to push below them are
// returned in *empty (the device makes folders only for the files it gets).
Status walkLocal(Run& run, const PushDir& top, std::vector<Job>* jobs, std::vector<std::string>* empty) {
  std::vector<PushDir> stack{top};
  while (!stack.empty()) {
    PushDir d = stack.back();
    stack.pop_back();
    std::vector<std::string> names;
    if (!pf::listDirectory(d.local, &names)) {
      run.fail(run.addResult(d.source, d.local, d.remote), localFailure("cannot read the folder", d.local));
      continue;
    }
    const size_t before = jobs->size();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string local = joinLocalPath(d.local, name), remote = joinDevicePath(d.remote, name);
      pf::LocalInfo info;
      if (!pf::localInfo(local, false, &info)) {
        run.fail(run.addResult(d.source, local, remote), localFailure("cannot stat", local));
        continue;
      }
      switch (info.type) {
        case pf::LocalType::Directory:
          stack.push_back(PushDir{local, remote, d.source});
          break;
        case pf::LocalType::Regular:
        case pf::LocalType::Symlink: {
          Job j{run.addResult(d.source, local, remote), remote, local, info.size, info.mode, info.mtime};
          j.link = info.type == pf::LocalType::Symlink;
          jobs->push_back(std::move(j));
          break;
        }
        case pf::LocalType::Missing:
          break;  // gone since the listing
        case pf::LocalType::Other:
          run.skip(run.addResult(d.source, local, remote), "skipping special file '" + local + "'");
          break;
      }
    }
    if (jobs->size() == before && names.empty()) empty->push_back(d.remote);
  }
  return Status::success();
}

// Folders that would stay missing: made with mkdir -p through the shell.
Status makeRemoteDirs(SyncSession& s, const std::vector<std::string>& dirs) {
  size_t i = 0;
  while (i < dirs.size()) {
    std::string cmd = "shell:mkdir -p";
    for (; i < dirs.size() && cmd.size() < 30000; ++i) {
      std::vector<char> word(dirs[i].size() * 4 + 3);
      if (quoteShellWord(dirs[i].c_str(), word.data(), static_cast<int>(word.size())) < 0)
        return Status::fail(DDMS_E_INVALID_ARG, "cannot quote " + dirs[i]);
      cmd += ' ';
      cmd += word.data();
    }
    Conn conn;
    Status st = SyncIo::target(s).deviceService(SyncIo::device(s), cmd, &conn);
    if (!st.ok()) return st.context("making the empty folders");
    char buf[4096];
    size_t got = 0;
    do {
      st = conn.readSome(buf, sizeof buf, SyncIo::target(s).replyTimeoutMs, &got);
    } while (st.ok() && got > 0);
  }
  return Status::success();
}

// The mode a SEND carries for a job.
uint32_t sendMode(const Job& j, const TransferOptions& o) {
  if (j.link) return kLnk | 0777;
  return kReg | ((o.mode ? o.mode : j.mode) & 07777);
}

// A symlink's SEND carries its target, NUL-terminated, as the device makes
// the link from a C string.
class LinkSource : public Source {
 public:
  explicit LinkSource(const std::string& path) : path_(path) {}
  Status open() override {
    if (!pf::readSymlink(path_, &target_)) return localFailure("cannot read the symlink", path_);
    target_.push_back('\0');
    at_ = 0;
    return Status::success();
  }
  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = std::min(capacity, target_.size() - at_);
    std::memcpy(buffer, target_.data() + at_, *got);
    at_ += *got;
    return Status::success();
  }
  int64_t expected() const override { return static_cast<int64_t>(target_.size()); }

 private:
  std::string path_, target_;
  size_t at_ = 0;
};

// The OKAY or FAIL of the oldest file in flight. Returns false when the
// session ended (a FAIL, a lost connection): the files after it are sent
// again.
bool readPushReply(Run& run, std::vector<Job>& jobs, std::deque<size_t>& inFlight, std::vector<Status>& local,
                   Status* fatal) {
  SyncSession::Impl& io = SyncIo::io(run.s);
  const size_t k = inFlight.front();
  Job& j = jobs[k];
  FileResult& result = run.report.files[j.result];
  Status st = readSendReply(io);
  if (st.ok() && local[k].ok()) {
    inFlight.pop_front();
    run.mark(result.source, true);
    if (!run.meter.fileDone()) *fatal = cancelledStatus();
    return true;
  }
  if (!local[k].ok()) {
    run.fail(j.result, local[k]);  // our own abort's FAIL
  } else if (st.code == DDMS_E_CONNECTION_LOST && j.retries++ == 0) {
    return false;  // sent again, from this file on
  } else {
    run.fail(j.result, st.context("pushing " + result.local + " to " + j.remote));
  }
  run.mark(result.source, true);
  inFlight.pop_front();
  if (local[k].code == DDMS_E_CANCELLED || st.code == DDMS_E_CANCELLED) *fatal = cancelledStatus();
  return false;
}

// What sending one file came to.
enum class Sent { Queued, LeftOut, Broken };

// Queues one file's SEND, DATA and DONE. A file that cannot be read fails
// here, before any traffic.
Sent sendOne(Run& run, Job& j, Status* local, Status* broken) {
  SyncSession::Impl& io = SyncIo::io(run.s);
  FileResult& result = run.report.files[j.result];
  LocalFileSource file(j.local);
  LinkSource link(j.local);
  Source& src = j.link ? static_cast<Source&>(link) : file;
  Status st = checkDevicePath(j.remote, 12);
  if (st.ok()) st = src.open();
  if (!st.ok()) {
    run.fail(j.result, st);
    return Sent::LeftOut;
  }
  run.mark(result.source, false);
  if (!run.meter.start(j.remote)) {
    src.close();
    *broken = cancelledStatus();
    return Sent::Broken;
  }
  const int64_t mtime = run.options.mtime >= 0 ? run.options.mtime : j.mtime;
  bool aborted = false;
  result.bytes = 0;
  // Symlinks go as SEND: their target is a few bytes.
  st = sendFile(io, src, j.remote, sendMode(j, run.options), static_cast<uint32_t>(mtime),
                j.link ? wire::Codec::None : run.codec, run.meter, &result.bytes, &aborted);
  src.close();
  if (!st.ok() && !aborted) {
    *broken = st;
    return Sent::Broken;
  }
  *local = st;  // a failure here is owed a FAIL by the device
  return Sent::Queued;
}

// SEND requests written ahead, up to kWindow files in flight; the OKAYs
// read in order as they come.
Status runPushes(Run& run, std::vector<Job>& jobs) {
  SyncSession& s = run.s;
  std::vector<Status> local(jobs.size());
  std::deque<size_t> inFlight;
  size_t next = 0;
  Status fatal;
  // The session ended: what was in flight is sent again on a new one.
  auto restart = [&]() {
    SyncIo::drop(s);
    if (!inFlight.empty()) next = inFlight.front();
    inFlight.clear();
  };
  while (fatal.ok() && (next < jobs.size() || !inFlight.empty())) {
    Status st = SyncIo::ensureOpen(s);
    if (!st.ok()) {
      fatal = st;
      break;
    }
    SyncSession::Impl& io = SyncIo::io(s);
    if (next < jobs.size() && inFlight.size() < kWindow) {
      Status broken;
      local[next] = Status();
      switch (sendOne(run, jobs[next], &local[next], &broken)) {
        case Sent::LeftOut:
          ++next;
          continue;
        case Sent::Broken:
          if (broken.code == DDMS_E_CANCELLED) {
            fatal = broken;
            break;
          }
          if (inFlight.empty()) {
            // This file broke it: once more on a new session, then failed.
            if (jobs[next].retries++ > 0) {
              run.fail(jobs[next].result, broken.context("pushing " + jobs[next].local));
              ++next;
            }
          } else {
            // Most likely an earlier file's FAIL ended the session: its reply
            // may still be there to read.
            while (!inFlight.empty() && fatal.ok() && readPushReply(run, jobs, inFlight, local, &fatal)) {
            }
          }
          restart();
          continue;
        case Sent::Queued:
          break;
      }
      if (!fatal.ok()) break;
      const bool aborted = !local[next].ok();
      inFlight.push_back(next++);
      if (!aborted && next < jobs.size() && inFlight.size() < kWindow && !io.readable()) continue;
    }
    // Replies, oldest first: at least one, then as many as are there.
    if (!io.flush().ok()) {
      restart();
      continue;
    }
    do {
      if (!readPushReply(run, jobs, inFlight, local, &fatal)) {
        restart();
        break;
      }
    } while (!inFlight.empty() && fatal.ok() && io.readable());
  }
  if (fatal.ok()) return fatal;
  SyncIo::drop(s);
  for (size_t k : inFlight) run.fail(jobs[k].result, fatal);
  for (size_t k = next; k < jobs.size(); ++k) run.fail(jobs[k].result, fatal);
  return fatal.code == DDMS_E_CANCELLED ? fatal : Status::success();
}

// adb push --sync: files whose device copy has the same time (and, inside
// folders, the same size) are left out. LST2/STAT requests written ahead.
Status leaveOutUnchanged(Run& run, std::vector<Job>& jobs, const std::vector<bool>& inFolder) {
  SyncSession& s = run.s;
  std::vector<Job> keep;
  size_t i = 0;
  while (i < jobs.size()) {
    Status st = SyncIo::ensureOpen(s);
    if (!st.ok()) return st;
    SyncSession::Impl& io = SyncIo::io(s);
    const char* id = s.statV2() ? "LST2" : "STAT";
    const size_t batch = std::min(jobs.size() - i, kWindow);
    for (size_t k = 0; k < batch && st.ok(); ++k) st = io.queue(syncRequest(id, jobs[i + k].remote));
    if (st.ok()) st = io.flush();
    for (size_t k = 0; k < batch && st.ok(); ++k) {
      SyncStat remote;
      st = readStatReply(io, id, &remote);
      if (!st.ok()) break;
      Job& j = jobs[i + k];
      const bool same = remote.error == 0 && remote.mtime == (run.options.mtime >= 0 ? run.options.mtime : j.mtime) &&
                        (!inFolder[i + k] || remote.size == j.size);
      if (same)
        run.skip(j.result, "unchanged");
      else
        keep.push_back(std::move(j));
    }
    if (!st.ok()) {
      SyncIo::drop(s);
      return st.context("comparing with the device's files");
    }
    i += batch;
  }
  jobs = std::move(keep);
  return Status::success();
}

}  // namespace

Status SyncSession::pull(const std::vector<std::string>& remotes, const std::string& local,
                         const TransferOptions& options, TransferReport* report) {
  const Clock::time_point t0 = Clock::now();
  *report = TransferReport();
  if (remotes.empty() || local.empty()) return Status::fail(DDMS_E_INVALID_ARG, "nothing to pull, or nowhere to");
  pf::LocalInfo target;
  if (!pf::localInfo(local, true, &target)) return localFailure("cannot stat", local);
  const bool localDir = target.type == pf::LocalType::Directory;
  if (remotes.size() == 1 && target.type == pf::LocalType::Missing) {
    // One path may name a file or folder to make (its last name only, as
    // adb makes it), in a folder that exists.
    std::string parent, name;
    splitLocalPath(local, &parent, &name);
    pf::LocalInfo up;
    if (!pf::localInfo(parent, true, &up) || up.type != pf::LocalType::Directory)
      return Status::fail(DDMS_E_LOCAL_FILE,
                          "cannot create file/directory '" + local + "': no such file or directory");
  }
  if (remotes.size() > 1 && !localDir) {
    if (target.type == pf::LocalType::Missing)
      return Status::fail(DDMS_E_LOCAL_FILE, "failed to access '" + local + "': no such file or directory");
    return Status::fail(DDMS_E_LOCAL_FILE, "target '" + local + "' is not a directory");
  }
  Run run(*this, options, *report);
  Status picked = pickCodec(*this, options.compression, &run.codec);
  if (!picked.ok()) return picked;
  std::vector<Job> jobs;
  std::vector<PullDir> made;
  // Files and folders go inside the caller's path, whose own links are
  // followed; below it every name is made without following one.
  const size_t base = localDir ? addLocalDir(run, kNone, local) : kNone;
  for (size_t i = 0; i < remotes.size(); ++i) {
    const std::string& remote = remotes[i];
    SyncStat st;
    bool dir = false;
    Status r = remoteKind(*this, remote, &st, &dir);
    if (r.ok() && st.error != 0)
      r = Status::fail(DDMS_E_REFUSED, "failed to stat remote object '" + remote + "': " + deviceErrnoText(st.error));
    std::string name = devicePathBasename(remote);
    if (name.empty()) name = "root";
    const std::string dest = localDir ? joinLocalPath(local, name) : local;
    if (!r.ok()) {
      if (r.code == DDMS_E_CANCELLED) return r;
      const size_t k = run.addResult(i, dest, remote);
      run.fail(k, r);
      run.uncounted.insert(k);
    } else if (dir) {
      run.directories.resize(remotes.size());
      run.directories[i] = true;
      const size_t top = localDir ? addLocalDir(run, base, name) : addLocalDir(run, kNone, local);
      r = walkRemote(run, {PullDir{remote, dest, i, 0, top, ""}}, &jobs, &made);
      if (!r.ok()) {
        if (r.code == DDMS_E_CANCELLED) return r;
        run.fail(run.addResult(i, dest, remote), r);
      }
    } else if (isReg(st.mode) || isLink(st.mode)) {
      jobs.push_back(Job{run.addResult(i, dest, remote), remote, dest, st.size, st.mode, st.mtime});
    } else {
      const size_t k = run.addResult(i, dest, remote);
      run.skip(k, "skipping special file '" + remote + "' (mode = " + octal(st.mode) + ")");
      run.uncounted.insert(k);
    }
  }
  makeLocalDirs(run, made, &jobs);
  for (const Job& j : jobs) {
    run.meter.state().bytesTotal += j.size;
    ++run.meter.state().filesTotal;
  }
  Status st = runPulls(run, jobs);
  summarize(run, remotes, t0);
  return st;
}

Status SyncSession::push(const std::vector<std::string>& locals, const std::string& remote,
                         const TransferOptions& options, TransferReport* report) {
  const Clock::time_point t0 = Clock::now();
  *report = TransferReport();
  if (locals.empty() || remote.empty()) return Status::fail(DDMS_E_INVALID_ARG, "nothing to push, or nowhere to");
  SyncStat target;
  bool remoteDir = false;
  Status st = remoteKind(*this, remote, &target, &remoteDir);
  if (!st.ok()) return st;
  const bool exists = target.error == 0;
  if (target.error != 0 && target.error != 2)
    return Status::fail(DDMS_E_REFUSED, "stat failed when trying to push to " + remote + ": " +
                                            deviceErrnoText(target.error));
  if (!remoteDir && locals.size() > 1)
    return Status::fail(DDMS_E_REFUSED, "target '" + remote + "' is not a directory");
  if (!remoteDir && exists && remote.back() == '/')
    return Status::fail(DDMS_E_REFUSED, "failed to access '" + remote + "': Not a directory");
  Run run(*this, options, *report);
  st = pickCodec(*this, options.compression, &run.codec);
  if (!st.ok()) return st;
  std::vector<Job> jobs;
  std::vector<bool> inFolder;
  std::vector<std::string> empty;
  for (size_t i = 0; i < locals.size(); ++i) {
    const std::string& path = locals[i];
    pf::LocalInfo info;
    const std::string name = localBasename(path);
    const std::string dest = remoteDir ? joinDevicePath(remote, name) : remote;
    if (!pf::localInfo(path, true, &info) || info.type == pf::LocalType::Missing) {
      const size_t k = run.addResult(i, path, dest);
      run.fail(k, info.type == pf::LocalType::Missing
                      ? Status::fail(DDMS_E_LOCAL_FILE, "cannot stat '" + path + "': no such file or directory")
                      : localFailure("cannot stat", path));
      run.uncounted.insert(k);
    } else if (info.type == pf::LocalType::Directory) {
      if (exists && !remoteDir) return Status::fail(DDMS_E_REFUSED, "target '" + remote + "' is not a directory");
      run.directories.resize(locals.size());
      run.directories[i] = true;
      walkLocal(run, PushDir{path, dest, i}, &jobs, &empty);
      inFolder.resize(jobs.size(), true);
    } else if (info.type == pf::LocalType::Regular) {
      jobs.push_back(Job{run.addResult(i, path, dest), dest, path, info.size, info.mode, info.mtime});
      inFolder.push_back(false);
    } else {
      const size_t k = run.addResult(i, path, dest);
      run.skip(k, "skipping special file '" + path + "'");
      run.uncounted.insert(k);
    }
  }
  if (options.syncOnly) {
    st = leaveOutUnchanged(run, jobs, inFolder);
    if (!st.ok()) return st;
  }
  if (!empty.empty()) {
    st = makeRemoteDirs(*this, empty);
    if (!st.ok()) run.fail(run.addResult(0, "", empty.front()), st);
  }
  for (const Job& j : jobs) {
    run.meter.state().bytesTotal += j.size;
    ++run.meter.state().filesTotal;
  }
  st = runPushes(run, jobs);
  summarize(run, locals, t0);
  return st;
}

}  // namespace api
}  // namespace ddms
