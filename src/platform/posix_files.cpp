// POSIX side of the platform layer: local files, folders, time and text
// (the sockets are in posix_sockets.cpp).
#ifndef _WIN32

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ddms {
namespace platform {
namespace {

thread_local int tLastSystemError = 0;

int systemErrorFromErrno(int e) {
  switch (e) {
    case ENOENT: return 2;        // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;       // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EISDIR: return 5;  // ERROR_ACCESS_DENIED
    case EBADF: return 6;         // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;        // ERROR_NOT_ENOUGH_MEMORY
    case EIO: return 30;          // ERROR_READ_FAULT
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;      // ERROR_CANT_RESOLVE_FILENAME
    case ENOSPC: return 112;      // ERROR_DISK_FULL
    case EEXIST: return 80;       // ERROR_FILE_EXISTS
    case EROFS: return 19;        // ERROR_WRITE_PROTECT
    case ENOTEMPTY: return 145;   // ERROR_DIR_NOT_EMPTY
    default: return 31;           // ERROR_GEN_FAILURE
  }
}

}  // namespace

// ---- files ----

struct File {
  int fd;
};

File* openFileForReading(const wchar_t* path) {
  std::string narrow;
  if (!wideToUtf8(path, &narrow)) {
    tLastSystemError = 123;  // ERROR_INVALID_NAME
    return nullptr;
  }
  LocalInfo info;
  return openRegularFile(narrow, &info);
}

bool fileSize(File* f, uint64_t* size, bool* untilEnd) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    tLastSystemError = systemErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    tLastSystemError = 1;  // ERROR_INVALID_FUNCTION: a pipe or device has no size
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  // A file with content but no blocks is made when it is read; an empty or
  // sparse file read to its end gives what its size says all the same.
  *untilEnd = st.st_blocks == 0;
  return true;
}

long readFile(File* f, void* buffer, uint32_t length) {
  ssize_t r;
  do {
    r = ::read(f->fd, buffer, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    tLastSystemError = systemErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(r);
}

int lastSystemError() { return tLastSystemError; }

void closeFile(File* f) {
  if (!f) return;
  ::close(f->fd);
  delete f;
}

namespace {

LocalInfo infoOf(const struct stat& st) {
  LocalInfo i;
  if (S_ISREG(st.st_mode))
    i.type = LocalType::Regular;
  else if (S_ISDIR(st.st_mode))
    i.type = LocalType::Directory;
  else if (S_ISLNK(st.st_mode))
    i.type = LocalType::Symlink;
  else
    i.type = LocalType::Other;
  i.size = static_cast<uint64_t>(st.st_size);
  i.mode = static_cast<uint32_t>(st.st_mode & 07777);
  i.mtime = static_cast<int64_t>(st.st_mtime);
  i.noBlocks = S_ISREG(st.st_mode) && st.st_blocks == 0;
  return i;
}

bool failErrno() {
  tLastSystemError = systemErrorFromErrno(errno);
  return false;
}

// Windows tells a missing folder on the way (ERROR_PATH_NOT_FOUND) from a
// missing file; POSIX says ENOENT for both.
void refineMissing(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  struct stat parent;
  if (slash != std::string::npos && slash > 0 && ::stat(path.substr(0, slash).c_str(), &parent) != 0)
    tLastSystemError = 3;  // ERROR_PATH_NOT_FOUND
}

}  // namespace

bool localInfo(const std::string& path, bool follow, LocalInfo* info) {
  struct stat st;
  int r;
  do {
    r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return failErrno();
    *info = LocalInfo();
    return true;
  }
  *info = infoOf(st);
  return true;
}

namespace {
// Keeps `f`, opened with O_NONBLOCK, only if it is a regular file (with
// `soleLink`, one that no other hard link names), which then blocks as
// usual; *info (when given) describes it. Closed otherwise.
File* regularFileOf(int f, LocalInfo* info, bool soleLink = false) {
  struct stat st;
  if (::fstat(f, &st) != 0) {
    failErrno();
    ::close(f);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || (soleLink && st.st_nlink != 1)) {
    tLastSystemError = S_ISDIR(st.st_mode) ? 5 : 1;
    ::close(f);
    return nullptr;
  }
  (void)::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
  if (info) *info = infoOf(st);
  return new File{f};
}
}  // namespace

File* openRegularFile(const std::string& path, LocalInfo* info) {
  // Told from the path first, so that a FIFO or a device is never opened
  // (an open can block, or act on the device); then again from the open
  // file, which may have been swapped in between.
  struct stat before;
  int r;
  do {
    r = ::stat(path.c_str(), &before);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    failErrno();
    if (errno == ENOENT) refineMissing(path);
    return nullptr;
  }
  if (!S_ISREG(before.st_mode)) {
    tLastSystemError = S_ISDIR(before.st_mode) ? 5 : 1;
    return nullptr;
  }
  int f;
  do {
    f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    failErrno();
    if (errno == ENOENT) refineMissing(path);
    return nullptr;
  }
  return regularFileOf(f, info);
}

File* createFile(const std::string& path, uint32_t mode) {
  int f;
  do {
    f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode ? mode & 07777 : 0666));
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    failErrno();
    if (errno == ENOENT) refineMissing(path);
    return nullptr;
  }
  return new File{f};
}

File* overwriteFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place never holds the open.
  // O_NOFOLLOW and one link only: writing in place must not reach a file
  // that another name also stands for.
  int f;
  do {
    f = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    failErrno();
    return nullptr;
  }
  return regularFileOf(f, nullptr, true);
}

bool endFile(File* f, uint64_t size) {
  int r;
  do {
    r = ::ftruncate(f->fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 || failErrno();
}

bool writeFile(File* f, const void* data, uint32_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t w = ::write(f->fd, p, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return failErrno();
    p += w;
    length -= static_cast<uint32_t>(w);
  }
  return true;
}

bool setFileTime(File* f, int64_t mtime) {
  const timespec t[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  return ::futimens(f->fd, t) == 0 || failErrno();
}

bool setFileMode(File* f, uint32_t mode) { return ::fchmod(f->fd, static_cast<mode_t>(mode & 07777)) == 0 || failErrno(); }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT || failErrno(); }

bool replaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || failErrno();
}

bool makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int e = errno;
  struct stat st;
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e;
  return failErrno();
}

bool listDirectory(const std::string& path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return failErrno();
  names->clear();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    errno = e;
    return failErrno();
  }
  return true;
}

bool readSymlink(const std::string& path, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
    if (n < 0) return failErrno();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = buf;
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// ---- folders that files are made in ----

struct Folder {
  int fd;
};

bool windowsFileNames() { return false; }

namespace {
// O_NOFOLLOW refuses a final symlink with ELOOP (some systems: EMLINK,
// or ENOTDIR with O_DIRECTORY); the entry itself says whether it was one.
bool failAt(int dir, const char* name) {
  const int e = errno;
  struct stat st;
  if ((e == ELOOP || e == EMLINK || e == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    tLastSystemError = kLinkInTheWay;
    return false;
  }
  errno = e;
  return failErrno();
}

Folder* folderOf(int dir, const char* name, int flags) {
  int f;
  do {
    f = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    if (errno == ENOENT) {
      tLastSystemError = 3;  // ERROR_PATH_NOT_FOUND
      return nullptr;
    }
    failAt(dir, name);
    return nullptr;
  }
  return new Folder{f};
}
}  // namespace

Folder* openFolder(const std::string& path) { return folderOf(AT_FDCWD, path.c_str(), 0); }

Folder* openSubfolder(Folder* parent, const std::string& name, bool create) {
  if (create && ::mkdirat(parent->fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
    failErrno();
    return nullptr;
  }
  return folderOf(parent->fd, name.c_str(), O_NOFOLLOW);
}

void closeFolder(Folder* folder) {
  if (!folder) return;
  ::close(folder->fd);
  delete folder;
}

bool localInfoAt(Folder* folder, const std::string& name, LocalInfo* info) {
  struct stat st;
  if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failErrno();
    *info = LocalInfo();
    return true;
  }
  *info = infoOf(st);
  return true;
}

File* createFileAt(Folder* folder, const std::string& name, uint32_t mode) {
  // O_NONBLOCK: a FIFO in the way never holds the open; regularFileOf
  // refuses it.
  int f;
  do {
    f = ::openat(folder->fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                 static_cast<mode_t>(mode ? mode & 07777 : 0666));
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    failAt(folder->fd, name.c_str());
    return nullptr;
  }
  return regularFileOf(f, nullptr);
}

File* overwriteFileAt(Folder* folder, const std::string& name) {
  int f;
  do {
    f = ::openat(folder->fd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    failAt(folder->fd, name.c_str());
    return nullptr;
  }
  return regularFileOf(f, nullptr, true);
}

bool removeFileAt(Folder* folder, const std::string& name) {
  return ::unlinkat(folder->fd, name.c_str(), 0) == 0 || errno == ENOENT || failErrno();
}

bool replaceFileAt(Folder* folder, const std::string& from, const std::string& to) {
  return ::renameat(folder->fd, from.c_str(), folder->fd, to.c_str()) == 0 || failErrno();
}

// ---- time ----

void sleepMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t unixTime() { return static_cast<int64_t>(std::time(nullptr)); }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

bool isPathSeparator(char c) { return c == '/'; }

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::string();
}

std::string userAtHost() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) user = pw->pw_name;
  if (user.empty())
    if (const char* u = std::getenv("USER")) user = u;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return (user.empty() ? "unknown" : user) + "@" + (host[0] ? host : "unknown");
}

bool devicePathToUtf8(const wchar_t* path, std::string* out) { return wideToUtf8(path, out); }

WideText::WideText(const char* utf8) : text_(nullptr) {
  std::wstring wide;
  if (!utf8ToWide(utf8, &wide)) return;
  text_ = new wchar_t[wide.size() + 1];
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, text_);
}

WideText::~WideText() { delete[] text_; }

}  // namespace platform
}  // namespace ddms

#endif  // !_WIN32
