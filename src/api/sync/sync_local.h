// The local ends of transfers: files through the platform layer (regular
// files only, never a blocking open), memory, and local path helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/sync/sync.h"
#include "platform/platform.h"

namespace ddms {
namespace api {

// "cannot open PATH: no such file or directory" as DDMS_E_LOCAL_FILE, from
// the platform layer's last error.
Status localFailure(const std::string& what, const std::string& path);

// Writes a pulled file, made at the first reply record (0644 before the
// umask, as adb makes files). A file that exists already stays whole until
// the new one is complete: a new content of up to 1 MiB is held in memory
// and written over the old file by end(); a larger one goes to a hidden
// file beside it (".NAME.ddms-partial-…"), renamed to NAME by end() (the
// old NAME removed just before). Either way it keeps the old file's
// permission bits. abandon() removes the partial file. With `preserve`,
// end() gives it `mode` and `mtime`. Only a regular file (or nothing) may be
// in the way.
//
// Every name is made relative to the file's folder, so nothing is written
// through a link that appears below it. Made from a path the caller named,
// the links on the way to the folder are followed, and a symlink at the
// name itself is replaced by the file; made in a folder of a pull (opened
// by the pull, not owned here), a symlink at the name is a failure.
class LocalFileSink : public Sink {
 public:
  LocalFileSink(std::string path, bool preserve, uint32_t mode, int64_t mtime)
      : path_(std::move(path)), preserve_(preserve), mode_(mode), mtime_(mtime) {}
  // `name` in `folder`; `shown` names it in messages.
  LocalFileSink(platform::Folder* folder, std::string name, std::string shown, bool preserve, uint32_t mode,
                int64_t mtime)
      : path_(std::move(shown)), name_(std::move(name)), preserve_(preserve), mode_(mode), mtime_(mtime),
        folder_(folder), ownsFolder_(false) {}
  ~LocalFileSink() override;
  Status begin() override;
  Status write(const char* data, size_t n) override;
  Status end() override;
  void abandon() override;

 private:
  Status openFolder();
  Status create();
  Status drain();
  Status rewrite();
  static constexpr size_t kGather = 1024 * 1024;
  std::string path_, name_, partial_, buffer_;
  bool replacing_ = false;
  uint32_t oldMode_ = 0;
  bool preserve_;
  uint32_t mode_;
  int64_t mtime_;
  platform::File* file_ = nullptr;
  platform::Folder* folder_ = nullptr;
  bool ownsFolder_ = true;
};

// Gathers a pulled file in memory, at most `max` bytes: past it the pull
// fails with DDMS_E_LIMIT and what was gathered is freed.
class MemorySink : public Sink {
 public:
  explicit MemorySink(uint64_t max) : max_(max) {}
  Status begin() override {
    data.clear();
    return Status::success();
  }
  Status write(const char* p, size_t n) override;
  void abandon() override { std::string().swap(data); }
  std::string data;

 private:
  uint64_t max_;
};

// Reads a local file to push. open() refuses anything but a regular file.
// The size taken at the open is what is sent (a file that shrinks fails, one
// that grows is cut there), except for files that occupy no blocks
// (procfs, sysfs), which are read to their end.
class LocalFileSource : public Source {
 public:
  explicit LocalFileSource(std::string path) : path_(std::move(path)) {}
  ~LocalFileSource() override { close(); }
  Status open() override;
  Status read(char* buffer, size_t capacity, size_t* got) override;
  int64_t expected() const override;
  void close() override;
  const platform::LocalInfo& info() const { return info_; }

 private:
  std::string path_;
  platform::LocalInfo info_;
  platform::File* file_ = nullptr;
};

// Pushes bytes held by the caller.
class BufferSource : public Source {
 public:
  BufferSource(const void* data, size_t size) : p_(static_cast<const char*>(data)), size_(size) {}
  Status open() override {
    at_ = 0;
    return Status::success();
  }
  Status read(char* buffer, size_t capacity, size_t* got) override;
  int64_t expected() const override { return static_cast<int64_t>(size_); }

 private:
  const char* p_;
  size_t size_;
  size_t at_ = 0;
};

// Local path helpers ('/' everywhere; '\\' too on Windows).
bool isLocalSeparator(char c);
std::string localBasename(const std::string& path);
std::string joinLocalPath(const std::string& dir, const std::string& name);
// The folder that holds `path` ("." for a bare name) and the name in it.
void splitLocalPath(const std::string& path, std::string* folder, std::string* name);

}  // namespace api
}  // namespace ddms
