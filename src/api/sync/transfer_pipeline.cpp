// The requests of a transfer of many files written ahead: a window of
// requests in flight, replies read in order. A FAIL ends a device's
// session; the requests in flight after it are sent again on a new one.
#include "api/sync/transfer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "api/sync/sync_compressed.h"
#include "api/sync/sync_local.h"

namespace ddms {
namespace api {
namespace transfer {

namespace {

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

}  // namespace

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


namespace {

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
  const int idle = io.idleMs;
  io.idleMs = io.replyWaitMs(j.size, run.codec != wire::Codec::None);
  Status st = readSendReply(io);
  io.idleMs = idle;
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
                j.link ? wire::Codec::None : run.codec, run.meter, &result.bytes, &aborted, run.options.maxPiece);
  src.close();
  if (!st.ok() && !aborted) {
    *broken = st;
    return Sent::Broken;
  }
  *local = st;  // a failure here is owed a FAIL by the device
  return Sent::Queued;
}

}  // namespace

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


}  // namespace transfer
}  // namespace api
}  // namespace ddms
