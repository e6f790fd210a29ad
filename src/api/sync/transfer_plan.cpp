// The plan of a transfer of many files: the walks of the folders on either
// side, which file lands where, the folders to make first.
#include "api/sync/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "api/sync/sync_local.h"
#include "wire/names.h"
#include "wire/shell_word.h"

namespace ddms {
namespace api {
namespace transfer {

std::string octal(uint32_t mode) {
  char b[16];
  std::snprintf(b, sizeof b, "0%o", static_cast<unsigned>(mode));
  return b;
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

// A path too long for a request fails by itself, before any traffic.
bool requestable(Run& run, size_t source, const std::string& local, const std::string& remote) {
  Status st = checkDevicePath(remote);
  if (st.ok()) return true;
  run.fail(run.addResult(source, local, remote), st.context(remote));
  return false;
}

namespace {

struct Listed {
  std::string name;
  SyncStat stat;
};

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

}  // namespace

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

// ---- push ----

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

}  // namespace transfer
}  // namespace api
}  // namespace ddms
