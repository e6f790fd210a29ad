#include "sandbox.h"

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

namespace emu {
namespace sandbox {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

int g_root = -1;
bool g_openat2 = false;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int e = errno;  // a close must not hide the failure being reported
      ::close(fd_);
      errno = e;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

Fd dup_root() { return Fd(::fcntl(g_root, F_DUPFD_CLOEXEC, 0)); }

// "a//b/./c/" -> {a, b, c}; ".." is kept, for the walk to climb.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i && path.compare(i, j - i, ".") != 0) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ------------------------------------------------------------ openat2

#if defined(SYS_openat2) && defined(RESOLVE_IN_ROOT)
long call_openat2(const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, g_root, rel, &how, sizeof how);
}

// Kernels before 5.6 say ENOSYS; some sandboxes' filters say EPERM.
bool have_openat2() {
  const long fd = call_openat2(".", O_PATH, 0);
  if (fd < 0) return false;
  ::close(int(fd));
  return true;
}

int open_in_root(const std::string& path, int flags, mode_t mode) {
  size_t skip = path.find_first_not_of('/');
  const std::string rel = skip == std::string::npos ? "." : path.substr(skip);
  // EAGAIN: a rename elsewhere raced the lookup of a "..", which the kernel
  // then refuses to trust; looking up again is what it asks for.
  for (int attempt = 0;; ++attempt) {
    const long fd = call_openat2(rel.c_str(), flags, mode);
    if (fd >= 0) return int(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt == 16) return -1;
  }
}
#else
bool have_openat2() { return false; }
int open_in_root(const std::string&, int, mode_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// ------------------------------------------------------------ the walk

// The folder reached by the names in `at` from ROOT, none of them a link
// (each was one when the walk went down; a link put there since is refused).
Fd reopen(const std::vector<std::string>& at) {
  Fd cur = dup_root();
  for (const std::string& name : at) {
    if (!cur.ok()) break;
    cur = Fd(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

bool read_link(int fd, std::string* target) {
  char buf[4096];
  const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return false;
  if (size_t(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target->assign(buf, size_t(n));
  return true;
}

// The last step: never through a link, which the caller either wants as
// such or has found gone (ELOOP then, if one was put there since).
int open_last(int dir, const std::string& name, int flags, mode_t mode, bool want_dir) {
  flags |= O_NOFOLLOW | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0);
  return ::openat(dir, name.c_str(), flags, mode);
}

// Each component is opened with O_NOFOLLOW from the folder before it; a
// link is read from the descriptor that opened it (so it cannot be swapped
// between the look and the read) and its target takes its place, from ROOT
// when absolute. ".." climbs the names walked, never above ROOT.
int walk_open(const std::string& path, int flags, mode_t mode) {
  std::deque<std::string> todo = components(path);
  const bool want_dir = !path.empty() && path.back() == '/';
  const bool follow_last = !(flags & O_NOFOLLOW) || want_dir;
  std::vector<std::string> at;
  Fd cur = dup_root();
  int links = 0;
  while (cur.ok() && !todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (!at.empty()) {
        at.pop_back();
        cur = reopen(at);
      }
      continue;
    }
    const bool last = todo.empty();
    if (last && !follow_last) return open_last(cur.get(), name, flags, mode, want_dir);
    Fd fd(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      if (last && errno == ENOENT) return open_last(cur.get(), name, flags, mode, want_dir);
      return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (!read_link(fd.get(), &target)) return -1;
      if (target.empty()) {
        errno = ENOENT;
        return -1;
      }
      std::deque<std::string> more = components(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target[0] == '/') {
        at.clear();
        cur = dup_root();
      }
      continue;
    }
    if (last) return open_last(cur.get(), name, flags, mode, want_dir);
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    cur = std::move(fd);
    at.push_back(name);
  }
  if (!cur.ok()) return -1;
  // The path ended on a folder reached without a name of its own ("/",
  // "a/..", a link to "/").
  return ::openat(cur.get(), ".", flags | O_CLOEXEC, mode);
}

// The folder holding path's last component, which goes to *name; a name
// that is not one component ("/", "a/..") cannot be acted on by itself.
int open_parent(const std::string& path, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  *name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return -1;
  }
  return open(slash == std::string::npos ? "/" : p.substr(0, slash + 1), O_PATH | O_DIRECTORY);
}

bool make_dir(const std::string& dir) {
  {
    Fd fd(open(dir, O_PATH | O_DIRECTORY));
    if (fd.ok()) return true;
    if (errno != ENOENT) return false;
  }
  std::string name;
  Fd up(open_parent(dir, &name));
  if (!up.ok()) {
    if (errno != ENOENT) return false;
    std::string p = dir;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!make_dir(p.substr(0, p.find_last_of('/') + 1))) return false;
    up = Fd(open_parent(dir, &name));
    if (!up.ok()) return false;
  }
  return ::mkdirat(up.get(), name.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool init(const std::string& root, bool force_walk) {
  g_root = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) return false;
  g_openat2 = !force_walk && have_openat2();
  return true;
}

const char* resolver() { return g_openat2 ? "openat2" : "walk"; }

int open(const std::string& path, int flags, mode_t mode) {
  return g_openat2 ? open_in_root(path, flags, mode) : walk_open(path, flags, mode);
}

int stat(const std::string& path, struct stat* st, bool follow) {
  Fd fd(open(path, O_PATH | (follow ? 0 : O_NOFOLLOW)));
  return fd.ok() ? ::fstat(fd.get(), st) : -1;
}

DIR* opendir(const std::string& path) {
  Fd fd(open(path, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d) fd.release();
  return d;
}

int unlink(const std::string& path) {
  std::string name;
  Fd dir(open_parent(path, &name));
  return dir.ok() ? ::unlinkat(dir.get(), name.c_str(), 0) : -1;
}

int symlink(const std::string& target, const std::string& path) {
  std::string name;
  Fd dir(open_parent(path, &name));
  return dir.ok() ? ::symlinkat(target.c_str(), dir.get(), name.c_str()) : -1;
}

int utimens_nofollow(const std::string& path, const timespec ts[2]) {
  std::string name;
  Fd dir(open_parent(path, &name));
  return dir.ok() ? ::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) : -1;
}

bool make_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  return make_dir(slash == std::string::npos ? "/" : p.substr(0, slash + 1));
}

}  // namespace sandbox
}  // namespace emu
