// Many files each way, as adb's pull and push: the two entry points and
// their report. The plan of the tree is in transfer_plan.cpp, the requests
// written ahead in transfer_pipeline.cpp.
#include <algorithm>
#include <chrono>
#include <utility>

#include "api/sync/sync.h"
#include "api/sync/sync_compressed.h"
#include "api/sync/sync_local.h"
#include "api/sync/transfer.h"

namespace ddms {
namespace api {

using namespace transfer;

namespace {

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
  Status picked = pickCodec(*this, options.compression, &run.codec);
  if (!picked.ok()) return picked;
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
