#include "api/sync/sync_local.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ddms {
namespace api {

namespace pf = ddms::platform;

Status localFailure(const std::string& what, const std::string& path) {
  return Status::fail(DDMS_E_LOCAL_FILE, what + " " + path + ": " + pf::systemErrorText(pf::lastSystemError()));
}

LocalFileSink::~LocalFileSink() {
  abandon();
  if (ownsFolder_) pf::closeFolder(folder_);
}

Status LocalFileSink::openFolder() {
  if (folder_) return Status::success();
  // "out/new/" names a folder: a file is not made under that name (as adb).
  if (!path_.empty() && isLocalSeparator(path_.back()))
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot create '" + path_ + "': it names a folder, and a file is pulled");
  std::string dir;
  splitLocalPath(path_, &dir, &name_);
  folder_ = pf::openFolder(dir);
  if (!folder_) return localFailure("cannot create", path_);
  return Status::success();
}

Status LocalFileSink::begin() {
  Status st = openFolder();
  if (!st.ok()) return st;
  pf::LocalInfo info;
  if (!pf::localInfoAt(folder_, name_, &info)) return localFailure("cannot stat", path_);
  if (info.type == pf::LocalType::Symlink) {
    if (!ownsFolder_)
      return Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + path_ + ": " + pf::systemErrorText(pf::kLinkInTheWay));
    // The caller's own name: what the link points to says whether a file
    // may go there; the file then takes the link's place.
    pf::LocalInfo target;
    if (!pf::localInfo(path_, true, &target)) return localFailure("cannot stat", path_);
    info = target.type == pf::LocalType::Missing ? pf::LocalInfo() : target;
    if (info.type == pf::LocalType::Missing) info.mode = 0644;
    if (info.type == pf::LocalType::Missing || info.type == pf::LocalType::Regular) info.type = pf::LocalType::Symlink;
  }
  if (info.type == pf::LocalType::Directory)
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + path_ + ": it is a folder");
  if (info.type == pf::LocalType::Other)
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + path_ + ": not a regular file");
  // A new file is written in place (abandon() removes it); an existing one
  // is replaced only once the new one is whole.
  replacing_ = info.type != pf::LocalType::Missing;
  const bool overLink = info.type == pf::LocalType::Symlink;
  oldMode_ = info.mode;
  partial_ = name_;
  if (!replacing_) return create();
  static std::atomic<unsigned> counter{0};
  static const uint32_t pid = pf::processId();
  partial_ = "." + name_ + ".ddms-partial-" + std::to_string(pid) + "-" + std::to_string(counter++);
  // The partial file is made only when the new content outgrows the gather
  // buffer: a smaller file is held whole and rewritten in place by end().
  // A link is never written in place.
  return overLink ? create() : Status::success();
}

Status MemorySink::write(const char* p, size_t n) {
  if (data.size() + n > max_)
    return Status::fail(DDMS_E_LIMIT, "the device sent more than " + std::to_string(max_) +
                                          " bytes (the pull to memory's limit: raise it with max_memory_bytes)");
  data.append(p, n);
  return Status::success();
}

Status LocalFileSink::create() {
  if (file_) return Status::success();
  file_ = pf::createFileAt(folder_, partial_, 0644);
  if (!file_) return localFailure("cannot create", path_);
  return Status::success();
}

Status LocalFileSink::write(const char* data, size_t n) {
  // Gathered into writes of up to 1 MiB: the pieces come in 64 KiB.
  if (buffer_.size() + n > kGather) {
    Status st = drain();
    if (!st.ok()) return st;
  }
  if (n >= kGather) {
    Status st = create();
    if (!st.ok()) return st;
    if (!pf::writeFile(file_, data, static_cast<uint32_t>(n))) return localFailure("cannot write", path_);
    return Status::success();
  }
  buffer_.append(data, n);
  return Status::success();
}

Status LocalFileSink::drain() {
  if (buffer_.empty()) return Status::success();
  Status st = create();
  if (!st.ok()) return st;
  const bool ok = pf::writeFile(file_, buffer_.data(), static_cast<uint32_t>(buffer_.size()));
  buffer_.clear();
  if (!ok) return localFailure("cannot write", path_);
  return Status::success();
}

Status LocalFileSink::end() {
  if (replacing_ && !file_) return rewrite();
  Status written = drain();
  if (!written.ok()) {
    abandon();
    return written;
  }
  // A replaced file keeps its permission bits (as cp and rsync leave them),
  // whichever way its new content came; -a gives the device's instead.
  if (!preserve_ && replacing_ && !pf::setFileMode(file_, oldMode_)) {
    Status st = localFailure("cannot set the mode of", path_);
    abandon();
    return st;
  }
  if (preserve_ && !(pf::setFileMode(file_, mode_ & 07777) && pf::setFileTime(file_, mtime_))) {
    Status st = localFailure("cannot set the mode and time of", path_);
    abandon();
    return st;
  }
  pf::closeFile(file_);
  file_ = nullptr;
  // The old file goes first: a rename that replaces a file makes ext4 flush
  // the new one to disk at once (its guard for replace-by-rename), which
  // cost 70 ms for 64 MiB; a rename to a free name does not.
  if (replacing_ && (!pf::removeFileAt(folder_, name_) || !pf::replaceFileAt(folder_, partial_, name_))) {
    Status st = localFailure("cannot write", path_);
    pf::removeFileAt(folder_, partial_);
    partial_.clear();
    return st;
  }
  partial_.clear();
  return Status::success();
}

// An existing file whose whole new content is in the buffer: written over
// the old bytes from the start, then cut to the new length. No partial
// file, no removal, no rename, and no truncation to zero (after which ext4
// writes the file out at its close): for 1000 files of 4 KiB written out
// already, 15 ms against 250 for the partial file and the rename, and 190
// for an open that truncates. Should the open fail (the file was swapped
// for something else, say), the partial file and the rename take over.
Status LocalFileSink::rewrite() {
  file_ = pf::overwriteFileAt(folder_, name_);
  if (!file_) {
    Status st = create();
    if (st.ok()) st = drain();
    if (!st.ok()) {
      abandon();
      return st;
    }
    return end();
  }
  partial_ = name_;  // from here a failure leaves no half-written file
  replacing_ = false;
  const uint64_t size = buffer_.size();
  Status st = drain();
  if (st.ok() && !pf::endFile(file_, size)) st = localFailure("cannot write", path_);
  if (!st.ok()) {
    abandon();
    return st;
  }
  return end();
}

void LocalFileSink::abandon() {
  buffer_.clear();
  if (partial_.empty()) return;
  pf::closeFile(file_);
  file_ = nullptr;
  if (folder_) pf::removeFileAt(folder_, partial_);
  partial_.clear();
}

Status LocalFileSource::open() {
  close();
  file_ = pf::openRegularFile(path_, &info_);
  if (!file_) return localFailure("cannot read", path_);
  return Status::success();
}

Status LocalFileSource::read(char* buffer, size_t capacity, size_t* got) {
  const long n = pf::readFile(file_, buffer, static_cast<uint32_t>(std::min<size_t>(capacity, 1u << 30)));
  if (n < 0) return localFailure("cannot read", path_);
  *got = static_cast<size_t>(n);
  return Status::success();
}

int64_t LocalFileSource::expected() const { return info_.noBlocks ? -1 : static_cast<int64_t>(info_.size); }

void LocalFileSource::close() {
  pf::closeFile(file_);
  file_ = nullptr;
}

Status BufferSource::read(char* buffer, size_t capacity, size_t* got) {
  const size_t k = std::min(capacity, size_ - at_);
  if (k) std::memcpy(buffer, p_ + at_, k);
  at_ += k;
  *got = k;
  return Status::success();
}

bool isLocalSeparator(char c) { return pf::isPathSeparator(c); }

std::string localBasename(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && isLocalSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isLocalSeparator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string joinLocalPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return isLocalSeparator(dir.back()) ? dir + name : dir + "/" + name;
}

void splitLocalPath(const std::string& path, std::string* folder, std::string* name) {
  *name = localBasename(path);
  size_t end = path.size();
  while (end > 1 && isLocalSeparator(path[end - 1])) --end;
  size_t cut = end - std::min(end, name->size());
  while (cut > 1 && isLocalSeparator(path[cut - 1]) && isLocalSeparator(path[cut - 2])) --cut;
  if (cut == 0) {
    *folder = ".";
    return;
  }
  // "/" and a drive's "C:\" keep their separator.
  const bool keep = cut == 1 || (cut >= 2 && path[cut - 2] == ':');
  *folder = path.substr(0, keep ? cut : cut - 1);
}

}  // namespace api
}  // namespace ddms
