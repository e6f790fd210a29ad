#include "tools_shell.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace emu {

// ------------------------------------------------------------ the screen

Image screen_image() {
  Image img;
  img.width = 96;
  img.height = 64;
  img.rgba.resize(size_t(img.width) * img.height * 4);
  size_t i = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      img.rgba[i++] = char(x * 255 / (img.width - 1));
      img.rgba[i++] = char(y * 255 / (img.height - 1));
      img.rgba[i++] = char(0x80);
      img.rgba[i++] = char(0xff);
    }
  return img;
}

namespace {

bool write_out(const std::string& s) { return write_all(1, s.data(), s.size()); }

// ------------------------------------------------------------ PNG

uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  if (!table[1])
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put_be32(png, crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

// zlib stream of stored (uncompressed) deflate blocks: valid for any reader
// and needs no compression library.
std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(raw.size() - off, 65535);
    bool last = off + n == raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xff);
    z += char(n >> 8);
    z += char(~n & 0xff);
    z += char((~n >> 8) & 0xff);
    z.append(raw, off, n);
    off += n;
  } while (off < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);
  return z;
}

std::string png_of(const Image& img) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, img.width);
  put_be32(ihdr, img.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", ihdr);
  std::string raw;
  const size_t row = size_t(img.width) * 4;
  for (uint32_t y = 0; y < img.height; ++y) {
    raw += '\0';  // filter: none
    raw.append(img.rgba, y * row, row);
  }
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

// ------------------------------------------------------------ log lines

struct Entry {
  std::string stamp;  // "MM-DD HH:MM:SS.mmm"
  int pid = 0, tid = 0;
  char prio = 'I';
  std::string tag, msg;
};

std::string stamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::snprintf(b, sizeof b, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return b;
}

std::string threadtime(const Entry& e) {
  char head[96];
  std::snprintf(head, sizeof head, "%s %5d %5d %c %-8s: ", e.stamp.c_str(), e.pid, e.tid,
                e.prio, e.tag.c_str());
  return head + e.msg + "\n";
}

// Parses a threadtime line (without its '\n'); false for anything else.
bool parse_line(const std::string& l, Entry& e) {
  if (l.size() < 33 || l[5] != ' ' || l[18] != ' ') return false;
  e.stamp = l.substr(0, 18);
  char prio = 0;
  int used = 0;
  if (std::sscanf(l.c_str() + 18, " %d %d %c %n", &e.pid, &e.tid, &prio, &used) != 3) return false;
  e.prio = prio;
  size_t rest = 18 + size_t(used);
  size_t sep = l.find(": ", rest);
  if (sep == std::string::npos) return false;
  e.tag = l.substr(rest, sep - rest);
  while (!e.tag.empty() && e.tag.back() == ' ') e.tag.pop_back();
  e.msg = l.substr(sep + 2);
  return true;
}

int prio_rank(char p) {
  const char* order = "VDIWEFS";
  const char* at = std::strchr(order, p);
  return at && p ? int(at - order) : 2;
}

struct LogcatOptions {
  bool dump = false, clear = false, follow_tail = false;
  long tail = -1;  // last N lines; -1: all
  std::string format = "threadtime";
  char default_min = 'V';
  std::vector<std::pair<std::string, char>> specs;  // TAG -> lowest priority shown
};

bool shown(const LogcatOptions& o, const Entry& e) {
  char min = o.default_min;
  for (const auto& [tag, p] : o.specs) {
    if (tag == "*")
      min = p;
    else if (tag == e.tag)
      return prio_rank(e.prio) >= prio_rank(p) && p != 'S';
  }
  return min != 'S' && prio_rank(e.prio) >= prio_rank(min);
}

std::string format_entry(const LogcatOptions& o, const Entry& e) {
  char b[64];
  if (o.format == "brief") {
    std::snprintf(b, sizeof b, "%c/%-8s(%5d): ", e.prio, e.tag.c_str(), e.pid);
    return b + e.msg + "\n";
  }
  if (o.format == "tag") {
    std::snprintf(b, sizeof b, "%c/%-8s: ", e.prio, e.tag.c_str());
    return b + e.msg + "\n";
  }
  if (o.format == "raw") return e.msg + "\n";
  if (o.format == "time") {
    std::snprintf(b, sizeof b, "%s %c/%-8s(%5d): ", e.stamp.c_str(), e.prio, e.tag.c_str(), e.pid);
    return b + e.msg + "\n";
  }
  return threadtime(e);
}

// The buffer starts with a few boot lines, like a phone's.
void seed_buffer(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  size_t slash = path.find_last_of('/');
  make_dirs(path.substr(0, slash));
  const std::string t = stamp_now();
  std::string text = threadtime({t, 1, 1, 'I', "init", "starting service 'adbd'..."}) +
                     threadtime({t, 412, 412, 'I', "adbd", "adbd started"}) +
                     threadtime({t, 601, 618, 'W', "ActivityManager", "Slow operation: 52ms"}) +
                     threadtime({t, 601, 601, 'D', "ddms_emu", "boot completed"});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

bool parse_logcat_args(int argc, char** argv, LogcatOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (a.size() > 2) {
        v = a.substr(2);
        return true;
      }
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-d") {
      o.dump = true;
    } else if (a == "-c") {
      o.clear = true;
    } else if (a == "-s") {
      o.default_min = 'S';
    } else if (a.rfind("-t", 0) == 0 || a.rfind("-T", 0) == 0) {
      if (!value(v)) return false;
      o.tail = std::strtol(v.c_str(), nullptr, 10);
      if (a[1] == 't') o.dump = true;
    } else if (a.rfind("-v", 0) == 0) {
      if (!value(v)) return false;
      o.format = v;
    } else if (a.rfind("-b", 0) == 0) {
      if (!value(v)) return false;  // one buffer holds everything
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "logcat: unknown option %s\n", a.c_str());
      return false;
    } else {
      size_t colon = a.rfind(':');
      std::string tag = a.substr(0, colon);
      char p = colon == std::string::npos || colon + 1 >= a.size() ? 'V' : a[colon + 1];
      o.specs.emplace_back(tag, p);
    }
  }
  return true;
}

// Prints the complete lines of text (keeping a cut last line in `partial`).
bool print_lines(const LogcatOptions& o, std::string& partial, const std::string& text) {
  partial += text;
  std::string out;
  size_t start = 0;
  for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    Entry e;
    if (parse_line(partial.substr(start, nl - start), e) && shown(o, e)) out += format_entry(o, e);
  }
  partial.erase(0, start);
  return out.empty() || write_out(out);
}

std::string read_from(const std::string& path, off_t& offset) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size < offset) offset = 0;  // cleared
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    offset += n;
  }
  ::close(fd);
  return text;
}

// Follows the buffer (inotify: a line written reaches the reader at once)
// and prints a tick line every 100 ms; ends when stdout is gone.
int follow(const LogcatOptions& o, const std::string& path, off_t offset, std::string partial) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0) ::inotify_add_watch(in, path.c_str(), IN_MODIFY);
  const int pid = int(::getpid());
  using clock = std::chrono::steady_clock;
  auto next_tick = clock::now() + std::chrono::milliseconds(100);
  for (long n = 1;; ) {
    int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - clock::now())
                       .count());
    pollfd p = {in, POLLIN, 0};
    ::poll(&p, in >= 0 ? 1 : 0, std::max(wait, 0));
    if (p.revents & POLLIN) {
      char ev[4096];
      while (::read(in, ev, sizeof ev) > 0) {
      }
    }
    if (!print_lines(o, partial, read_from(path, offset))) return 1;
    if (clock::now() >= next_tick) {
      Entry e{stamp_now(), pid, pid, 'I', "ddms_emu", "tick " + std::to_string(n++)};
      if (shown(o, e) && !write_out(format_entry(o, e))) return 1;
      next_tick += std::chrono::milliseconds(100);
    }
  }
}

}  // namespace

std::string log_buffer_path() { return settings().root + "/data/misc/logd/main"; }

int logcat_main(int argc, char** argv) {
  load_env_settings();
  LogcatOptions o;
  if (!parse_logcat_args(argc, argv, o)) return 1;
  const std::string path = log_buffer_path();
  seed_buffer(path);
  if (o.clear) return ::truncate(path.c_str(), 0) == 0 ? 0 : 1;
  off_t offset = 0;
  std::string text = read_from(path, offset);
  if (o.tail >= 0) {  // keep the last N lines
    const long lines = long(std::count(text.begin(), text.end(), '\n'));
    size_t pos = 0;
    for (long k = 0; k < lines - o.tail; ++k) pos = text.find('\n', pos) + 1;
    text.erase(0, pos);
  }
  std::string partial;
  if (!print_lines(o, partial, text)) return 1;
  return o.dump ? 0 : follow(o, path, offset, partial);
}

int log_main(int argc, char** argv) {
  load_env_settings();
  Entry e{stamp_now(), int(::getpid()), int(::getpid()), 'I', "log", ""};
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-t") == 0) e.tag = argv[i + 1];
    else if (std::strcmp(argv[i], "-p") == 0) e.prio = char(std::toupper(argv[i + 1][0]));
    else break;
  }
  for (; i < argc; ++i) e.msg += (e.msg.empty() ? "" : " ") + std::string(argv[i]);
  const std::string path = log_buffer_path();
  seed_buffer(path);
  std::string line = threadtime(e);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, line.data(), line.size());  // one write: lines stay whole
  if (fd >= 0) ::close(fd);
  return ok ? 0 : 1;
}

int screencap_main(int argc, char** argv) {
  load_env_settings();
  bool png = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-p") png = true;
    else if (a == "-d" && i + 1 < argc) ++i;  // one display
    else if (!a.empty() && a[0] != '-') file = a;
  }
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0) png = true;
  const Image img = screen_image();
  std::string out;
  if (png) {
    out = png_of(img);
  } else {  // width, height, format (1: RGBA_8888), data space, pixels
    unsigned char h[16];
    put_le32(h, img.width);
    put_le32(h + 4, img.height);
    put_le32(h + 8, 1);
    put_le32(h + 12, 0);
    out.assign(reinterpret_cast<char*>(h), sizeof h);
    out += img.rgba;
  }
  log_event({{"kind", "screencap"}, {"png", png}, {"file", file}});
  if (file.empty()) return write_out(out) ? 0 : 1;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, out.data(), out.size());
  if (fd >= 0) ::close(fd);
  return ok ? 0 : 1;
}

}  // namespace emu
