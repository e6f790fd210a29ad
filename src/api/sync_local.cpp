#include "api/sync_local.h"

#include <algorithm>
#include <cstring>

namespace ddms {
namespace api {

namespace pf = ddms::platform;

Status localFailure(const std::string& what, const std::string& path) {
  return Status::fail(DDMS_E_LOCAL_FILE, what + " " + path + ": " + pf::systemErrorText(pf::lastSystemError()));
}

LocalFileSink::~LocalFileSink() { pf::closeFile(file_); }

Status LocalFileSink::begin() {
  file_ = pf::createFile(path_, 0644);
  if (!file_) return localFailure("cannot create", path_);
  return Status::success();
}

Status LocalFileSink::write(const char* data, size_t n) {
  if (!pf::writeFile(file_, data, static_cast<uint32_t>(n))) return localFailure("cannot write", path_);
  return Status::success();
}

Status LocalFileSink::end() {
  Status st;
  if (preserve_ && !(pf::setFileMode(file_, mode_ & 07777) && pf::setFileTime(file_, mtime_)))
    st = localFailure("cannot set the mode and time of", path_);
  pf::closeFile(file_);
  file_ = nullptr;
  return st;
}

void LocalFileSink::abandon() {
  if (!file_) return;
  pf::closeFile(file_);
  file_ = nullptr;
  pf::removeFile(path_);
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

bool isLocalSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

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

Status makeLocalDirectories(const std::string& path) {
  pf::LocalInfo info;
  if (pf::localInfo(path, true, &info) && info.type == pf::LocalType::Directory) return Status::success();
  size_t end = path.size();
  while (end > 1 && isLocalSeparator(path[end - 1])) --end;
  size_t parent = end;
  while (parent > 0 && !isLocalSeparator(path[parent - 1])) --parent;
  if (parent > 1) {
    Status st = makeLocalDirectories(path.substr(0, parent - 1));
    if (!st.ok()) return st;
  }
  if (!pf::makeDirectory(path)) return localFailure("cannot create the folder", path);
  return Status::success();
}

}  // namespace api
}  // namespace ddms
