// The benchmarks' floor and ceiling: the least a client can do for each
// measured operation, written straight on POSIX sockets without the library.
//
//   ddms-bench-raw push   PORT SERIAL LOCAL DEVICEPATH [--writes 1|3] [--delay]
//       host:transport + sync: + SEND + DATA pieces + DONE through the server,
//       the same records the library writes. --writes 1 (default) sends each
//       piece as one write of 8 + up to 65528 bytes; --writes 3 sends "DATA",
//       the length and the piece as three writes. --delay leaves Nagle's
//       algorithm on (TCP_NODELAY is set otherwise).
//   ddms-bench-raw device-push DEVICEPORT LOCAL DEVICEPATH
//       The emulated device's own ceiling: the same records sent straight to
//       the device over the ADB transport (CNXN, OPEN "sync:", WRTE packets of
//       the device's maximum payload), with no server in between.
//   ddms-bench-raw device-shell DEVICEPORT COMMAND [COUNT]
//       The device's own shell round trip, straight over the transport:
//       median, min and max microseconds of COUNT OPEN ... CLSE exchanges.
//   ddms-bench-raw shell  PORT SERIAL COMMAND
//       host:transport + shell:COMMAND, output drained to the end.
//   ddms-bench-raw devices PORT
//       host:devices and its length-prefixed reply.
//
// Exits 0 on success, 1 with a line on stderr otherwise. Prints nothing on
// success unless --verbose is given first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

bool gVerbose = false;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ddms-bench-raw: %s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
  std::exit(1);
}

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die("send");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

void readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      errno = 0;
      die("peer closed the connection early");
    }
    if (r < 0) die("recv");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

int gSendBuffer = 0;  // SO_SNDBUF, 0 = the system's default

int connectTo(int port, bool noDelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (gSendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &gSendBuffer, sizeof gSendBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to port " + std::to_string(port));
  int one = noDelay ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One framed request ("%04x" + text) and its four-byte status.
void request(int fd, const std::string& text) {
  char frame[16400];
  int n = std::snprintf(frame, sizeof frame, "%04x%s", static_cast<unsigned>(text.size()), text.c_str());
  writeAll(fd, frame, static_cast<size_t>(n));
  char status[4];
  readAll(fd, status, 4);
  if (std::memcmp(status, "OKAY", 4) != 0) {
    errno = 0;
    die("\"" + text + "\" refused: " + std::string(status, 4));
  }
}

// The "SEND" record: path + ",436" (the mode the library sends).
std::vector<unsigned char> sendRecord(const std::string& devicePath) {
  const std::string spec = devicePath + ",436";
  std::vector<unsigned char> r(8 + spec.size());
  std::memcpy(r.data(), "SEND", 4);
  putLe32(r.data() + 4, static_cast<uint32_t>(spec.size()));
  std::memcpy(r.data() + 8, spec.data(), spec.size());
  return r;
}

constexpr size_t kPiece = 65528;  // the library's largest DATA piece

int openLocal(const char* path, uint64_t* size) {
  int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) die(std::string("open ") + path);
  struct stat st;
  if (fstat(f, &st) != 0) die("fstat");
  *size = static_cast<uint64_t>(st.st_size);
  return f;
}

// Reads the next piece of the file into buffer + 8 and writes the DATA
// header in front of it. Returns the header + piece length, 0 at the end.
size_t nextRecord(int file, unsigned char* buffer, uint64_t* left) {
  if (*left == 0) return 0;
  size_t want = *left < kPiece ? static_cast<size_t>(*left) : kPiece;
  ssize_t n;
  do {
    n = ::read(file, buffer + 8, want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) die("read local file");
  std::memcpy(buffer, "DATA", 4);
  putLe32(buffer + 4, static_cast<uint32_t>(n));
  *left -= static_cast<uint64_t>(n);
  return 8 + static_cast<size_t>(n);
}

void doneRecord(unsigned char* out) {
  std::memcpy(out, "DONE", 4);
  putLe32(out + 4, static_cast<uint32_t>(std::time(nullptr)));
}

int push(int port, const char* serial, const char* local, const char* devicePath, int writes, bool noDelay) {
  uint64_t left = 0;
  int file = openLocal(local, &left);
  const uint64_t size = left;
  int fd = connectTo(port, noDelay);
  request(fd, std::string("host:transport:") + serial);
  request(fd, "sync:");
  std::vector<unsigned char> send = sendRecord(devicePath);
  writeAll(fd, send.data(), send.size());
  static unsigned char buffer[8 + kPiece];
  size_t n;
  while ((n = nextRecord(file, buffer, &left)) > 0) {
    if (writes == 1) {
      writeAll(fd, buffer, n);
    } else {
      writeAll(fd, buffer, 4);
      writeAll(fd, buffer + 4, 4);
      writeAll(fd, buffer + 8, n - 8);
    }
  }
  ::close(file);
  unsigned char done[8];
  doneRecord(done);
  writeAll(fd, done, 8);
  unsigned char reply[8];
  readAll(fd, reply, 8);
  ::close(fd);
  if (std::memcmp(reply, "OKAY", 4) != 0) {
    errno = 0;
    die("push refused by the device");
  }
  if (gVerbose) std::printf("pushed %llu bytes\n", static_cast<unsigned long long>(size));
  return 0;
}

// ---- straight to the device: the ADB transport ----

constexpr uint32_t kCnxn = 0x4e584e43, kOpen = 0x4e45504f, kOkay = 0x59414b4f, kWrte = 0x45545257,
                   kClse = 0x45534c43;

struct Packet {
  uint32_t command, arg0, arg1;
  std::string data;
};

void sendPacket(int fd, uint32_t command, uint32_t arg0, uint32_t arg1, const void* data, size_t len) {
  unsigned char h[24];
  putLe32(h, command);
  putLe32(h + 4, arg0);
  putLe32(h + 8, arg1);
  putLe32(h + 12, static_cast<uint32_t>(len));
  putLe32(h + 16, 0);  // version 0x01000001 needs no checksum
  putLe32(h + 20, command ^ 0xffffffffu);
  writeAll(fd, h, 24);
  if (len) writeAll(fd, data, len);
}

Packet readPacket(int fd) {
  unsigned char h[24];
  readAll(fd, h, 24);
  Packet p{getLe32(h), getLe32(h + 4), getLe32(h + 8), std::string()};
  p.data.resize(getLe32(h + 12));
  if (!p.data.empty()) readAll(fd, &p.data[0], p.data.size());
  return p;
}

// Sends the sync byte stream as WRTE packets of at most maxPayload bytes,
// one in flight at a time as the transport's flow control requires.
class DeviceStream {
 public:
  DeviceStream(int fd, uint32_t local, uint32_t remote, size_t maxPayload)
      : fd_(fd), local_(local), remote_(remote), max_(maxPayload) {
    pending_.reserve(max_);
  }
  void put(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      size_t take = std::min(n, max_ - pending_.size());
      pending_.append(p, take);
      p += take;
      n -= take;
      if (pending_.size() == max_) flush();
    }
  }
  void flush() {
    if (pending_.empty()) return;
    sendPacket(fd_, kWrte, local_, remote_, pending_.data(), pending_.size());
    pending_.clear();
    for (;;) {
      Packet p = readPacket(fd_);
      if (p.command == kOkay) return;
      if (p.command == kClse) {
        errno = 0;
        die("device closed the sync stream");
      }
      if (p.command == kWrte) {  // an early reply (a refusal): keep it
        replies_ += p.data;
        sendPacket(fd_, kOkay, local_, remote_, nullptr, 0);
      }
    }
  }
  std::string reply(size_t want) {
    while (replies_.size() < want) {
      Packet p = readPacket(fd_);
      if (p.command == kWrte) {
        replies_ += p.data;
        sendPacket(fd_, kOkay, local_, remote_, nullptr, 0);
      } else if (p.command == kClse) {
        break;
      }
    }
    return replies_;
  }

 private:
  int fd_;
  uint32_t local_, remote_;
  size_t max_;
  std::string pending_;
  std::string replies_;
};

int devicePush(int port, const char* local, const char* devicePath) {
  uint64_t left = 0;
  int file = openLocal(local, &left);
  int fd = connectTo(port, true);
  static const char kBanner[] = "host::features=";
  sendPacket(fd, kCnxn, 0x01000001, 1024 * 1024, kBanner, sizeof kBanner);
  Packet c = readPacket(fd);
  if (c.command != kCnxn) {
    errno = 0;
    die("device did not answer CNXN");
  }
  const size_t maxPayload = c.arg1 ? c.arg1 : 4096;
  static const char kSync[] = "sync:";
  sendPacket(fd, kOpen, 1, 0, kSync, sizeof kSync);
  Packet o = readPacket(fd);
  if (o.command != kOkay) {
    errno = 0;
    die("device refused sync:");
  }
  DeviceStream s(fd, 1, o.arg0, maxPayload);
  std::vector<unsigned char> send = sendRecord(devicePath);
  s.put(send.data(), send.size());
  static unsigned char buffer[8 + kPiece];
  size_t n;
  while ((n = nextRecord(file, buffer, &left)) > 0) s.put(buffer, n);
  ::close(file);
  unsigned char done[8];
  doneRecord(done);
  s.put(done, 8);
  s.flush();
  std::string reply = s.reply(8);
  sendPacket(fd, kClse, 1, o.arg0, nullptr, 0);
  ::close(fd);
  if (reply.size() < 4 || reply.compare(0, 4, "OKAY") != 0) {
    errno = 0;
    die("device refused the push");
  }
  return 0;
}

// The device's own shell round trip: one transport, then `count` times
// OPEN "shell:COMMAND" and read to its CLSE. Prints the median in
// microseconds.
int deviceShell(int port, const char* command, int count) {
  int fd = connectTo(port, true);
  static const char kBanner[] = "host::features=";
  sendPacket(fd, kCnxn, 0x01000001, 1024 * 1024, kBanner, sizeof kBanner);
  if (readPacket(fd).command != kCnxn) {
    errno = 0;
    die("device did not answer CNXN");
  }
  const std::string service = std::string("shell:") + command;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const uint32_t local = static_cast<uint32_t>(i + 1);
    auto a = std::chrono::steady_clock::now();
    sendPacket(fd, kOpen, local, 0, service.c_str(), service.size() + 1);
    for (;;) {
      Packet p = readPacket(fd);
      if (p.command == kWrte) sendPacket(fd, kOkay, local, p.arg0, nullptr, 0);
      if (p.command == kClse) break;
    }
    auto b = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  ::close(fd);
  std::sort(times.begin(), times.end());
  std::printf("device_shell_us\t%.1f\t%.1f\t%.1f\n", times[times.size() / 2], times.front(), times.back());
  return 0;
}

int shell(int port, const char* serial, const char* command) {
  int fd = connectTo(port, true);
  request(fd, std::string("host:transport:") + serial);
  request(fd, std::string("shell:") + command);
  char out[4096];
  for (;;) {
    ssize_t r = ::recv(fd, out, sizeof out, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (gVerbose) fwrite(out, 1, static_cast<size_t>(r), stdout);
  }
  ::close(fd);
  return 0;
}

int devices(int port) {
  int fd = connectTo(port, true);
  request(fd, "host:devices");
  char length[5] = {0};
  readAll(fd, length, 4);
  std::string list(std::strtoul(length, nullptr, 16), '\0');
  if (!list.empty()) readAll(fd, &list[0], list.size());
  ::close(fd);
  if (gVerbose) fwrite(list.data(), 1, list.size(), stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: ddms-bench-raw [--verbose] push PORT SERIAL LOCAL DEVICEPATH [--writes 1|3] [--delay]\n"
               "       ddms-bench-raw [--verbose] device-push DEVICEPORT LOCAL DEVICEPATH\n"
               "       ddms-bench-raw [--verbose] device-shell DEVICEPORT COMMAND [COUNT]\n"
               "       ddms-bench-raw [--verbose] shell PORT SERIAL COMMAND\n"
               "       ddms-bench-raw [--verbose] devices PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--verbose") {
    gVerbose = true;
    a.erase(a.begin());
  }
  if (a.empty()) return usage();
  const std::string& what = a[0];
  if (what == "push" && a.size() >= 5) {
    int writes = 1;
    bool noDelay = true;
    for (size_t i = 5; i < a.size(); ++i) {
      if (a[i] == "--writes" && i + 1 < a.size()) writes = std::atoi(a[++i].c_str());
      else if (a[i] == "--delay") noDelay = false;
      else if (a[i] == "--sndbuf" && i + 1 < a.size()) gSendBuffer = std::atoi(a[++i].c_str());
      else return usage();
    }
    if (writes != 1 && writes != 3) return usage();
    return push(std::atoi(a[1].c_str()), a[2].c_str(), a[3].c_str(), a[4].c_str(), writes, noDelay);
  }
  if (what == "device-push" && a.size() == 4) return devicePush(std::atoi(a[1].c_str()), a[2].c_str(), a[3].c_str());
  if (what == "device-shell" && a.size() >= 3)
    return deviceShell(std::atoi(a[1].c_str()), a[2].c_str(), a.size() > 3 ? std::atoi(a[3].c_str()) : 100);
  if (what == "shell" && a.size() == 4) return shell(std::atoi(a[1].c_str()), a[2].c_str(), a[3].c_str());
  if (what == "devices" && a.size() == 2) return devices(std::atoi(a[1].c_str()));
  return usage();
}
