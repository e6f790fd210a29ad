// The shell area's in-process benchmarks, through the new interface.
//
//   ddms-bench-shell [--port P] calls SERIAL [--calls N] [--direct direct:HOST:PORT]
//       N collected calls of ddms::shell(..., "true") (shell v2) alternating
//       call by call with a raw v2 client written here on bare sockets
//       (connect, host:transport, shell,v2,raw:true, close-stdin, packets to
//       the exit packet). Per-call median, min and max in microseconds.
//       With --direct direct:HOST:PORT, the same call straight to the device
//       in place of the raw client; then N alternated pairs of a call the
//       device answers without starting a process (a sync session opened,
//       one stat, closed), through the server and straight.
//   ddms-bench-shell [--port P] logcat SERIAL LOGFILE [--lines N]
//       How long a line appended to the device's log buffer (LOGFILE, the
//       emulated device's ROOT/data/misc/logd/main) takes to reach a reader
//       that follows logcat: ddms::logcat in this process, and `adb logcat`
//       as a child process reading its stdout. Medians in microseconds.
//
// Output: one line per figure, tab-separated: NAME median min max unit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ddms/ddms.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
int gPort = 5037;

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

void row(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return;
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  std::printf("%s\t%.3f\t%.3f\t%.3f\t%s\n", name, median, v.front(), v.back(), unit);
  std::fflush(stdout);
}

// ---- the raw v2 client

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool request(int fd, const std::string& text) {
  char frame[1024];
  const int n = std::snprintf(frame, sizeof frame, "%04x%s", static_cast<unsigned>(text.size()), text.c_str());
  char status[4];
  return sendAll(fd, frame, static_cast<size_t>(n)) && recvAll(fd, status, 4) && std::memcmp(status, "OKAY", 4) == 0;
}

// One v2 run of `command`; its exit status, or -1.
int rawV2(const std::string& serial, const std::string& command) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int code = -1;
  const char closeStdin[5] = {4, 0, 0, 0, 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && request(fd, "host:transport:" + serial) &&
      request(fd, "shell,v2,raw:" + command) && sendAll(fd, closeStdin, 5)) {
    unsigned char h[5];
    char skip[4096];
    while (recvAll(fd, h, 5)) {
      uint32_t len = uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
      if (h[0] == 3 && len == 1) {
        unsigned char c;
        if (recvAll(fd, &c, 1)) code = c;
        break;
      }
      while (len > 0) {
        const size_t k = std::min<size_t>(len, sizeof skip);
        if (!recvAll(fd, skip, k)) break;
        len -= static_cast<uint32_t>(k);
      }
    }
  }
  ::close(fd);
  return code;
}

// With `direct` (a direct:HOST:PORT serial) the second of each pair is the
// same call straight to the device in place of the raw client.
int benchCalls(const std::string& serial, int calls, const std::string& direct) {
  auto client = ddms::Client::open("127.0.0.1", gPort);
  if (!client) return 1;
  const ddms::Device device = ddms::Device::serial(serial);
  const ddms::Device straight = ddms::Device::serial(direct);
  ddms::shell(*client, device, "true");  // fills the feature cache, as any first call does
  if (!direct.empty()) ddms::shell(*client, straight, "true");  // and makes the connection
  std::vector<double> lib, raw;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    auto r = ddms::shell(*client, device, "true");
    auto t1 = Clock::now();
    int code = 0;
    if (direct.empty()) {
      code = rawV2(serial, "true");
    } else {
      auto d = ddms::shell(*client, straight, "true");
      code = d && d->exitCode == 0 ? 0 : 1;
    }
    auto t2 = Clock::now();
    if (!r || r->exitCode != 0 || code != 0) {
      std::fprintf(stderr, "call %d failed: %s\n", i, r ? "exit status" : r.error().message.c_str());
      return 1;
    }
    lib.push_back(micros(t0, t1));
    raw.push_back(micros(t1, t2));
  }
  row("shell2_call_lib", lib, "us");
  row(direct.empty() ? "shell2_call_raw" : "shell2_call_direct", raw, "us");
  if (direct.empty()) return 0;
  // The transport's own cost per call: the device spawns nothing for these.
  auto statOnce = [&](const ddms::Device& d) {
    auto s = ddms::Sync::open(*client, d);
    return s && s->stat("/data/local/tmp");
  };
  std::vector<double> srvStat, dirStat;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    bool a = statOnce(device);
    auto t1 = Clock::now();
    bool b = statOnce(straight);
    auto t2 = Clock::now();
    if (!a || !b) {
      std::fprintf(stderr, "stat %d failed\n", i);
      return 1;
    }
    srvStat.push_back(micros(t0, t1));
    dirStat.push_back(micros(t1, t2));
  }
  row("stat_call_lib", srvStat, "us");
  row("stat_call_direct", dirStat, "us");
  return 0;
}

// ---- logcat latency

// A threadtime line as the device's `log` writes it.
std::string logLine(const std::string& message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[160];
  std::snprintf(b, sizeof b, "%02d-%02d %02d:%02d:%02d.000 %5d %5d I bench   : %s\n", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, 4242, 4242, message.c_str());
  return b;
}

bool append(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

// Reads with `next(buffer, capacity, timeout_ms)` (bytes, 0 for nothing
// yet, < 0 at the end) until `marker` is in what came.
template <class Read>
bool waitFor(const std::string& marker, std::string& seen, Read next) {
  char buf[65536];
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (seen.find(marker) == std::string::npos) {
    if (Clock::now() > end) return false;
    const long n = next(buf, sizeof buf, 1000);
    if (n < 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  // Keep only what follows the marker's line.
  seen.erase(0, seen.find(marker) + marker.size());
  return true;
}

int benchLogcat(const std::string& serial, const std::string& file, int lines) {
  auto client = ddms::Client::open("127.0.0.1", gPort);
  if (!client) return 1;
  auto log = ddms::logcat(*client, ddms::Device::serial(serial));
  if (!log) {
    std::fprintf(stderr, "logcat: %s\n", log.error().message.c_str());
    return 1;
  }
  auto libRead = [&](char* b, size_t cap, int ms) -> long {
    auto c = log->read(b, cap, std::chrono::milliseconds(ms));
    if (!c) return c.error().code == DDMS_E_TIMEOUT ? 0 : -1;
    return c->kind == ddms::OutputKind::End ? -1 : static_cast<long>(c->size);
  };
  // The adb client as a child, its stdout a pipe.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string port = std::to_string(gPort);
  const char* argv[] = {"adb", "-P", port.c_str(), "-s", serial.c_str(), "logcat", nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "adb", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) return 1;
  auto adbRead = [&](char* b, size_t cap, int ms) -> long {
    pollfd p = {out[0], POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    const ssize_t n = ::read(out[0], b, cap);
    return n <= 0 ? -1 : static_cast<long>(n);
  };
  std::string libSeen, adbSeen;
  std::vector<double> lib, adb;
  bool ok = waitFor("boot completed", libSeen, libRead) && waitFor("boot completed", adbSeen, adbRead);
  for (int i = 0; ok && i < lines; ++i) {
    // Each line is timed for one reader; the other catches up afterwards.
    const std::string marker = "latency " + std::to_string(i) + " end";
    const bool libFirst = i % 2 == 0;
    const auto t0 = Clock::now();
    ok = append(file, logLine(marker));
    if (!ok) break;
    ok = libFirst ? waitFor(marker, libSeen, libRead) : waitFor(marker, adbSeen, adbRead);
    const auto t1 = Clock::now();
    (libFirst ? lib : adb).push_back(micros(t0, t1));
    ok = ok && (libFirst ? waitFor(marker, adbSeen, adbRead) : waitFor(marker, libSeen, libRead));
    ::usleep(20000);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  if (!ok) {
    std::fprintf(stderr, "a logcat line did not arrive within 10 s\n");
    return 1;
  }
  row("logcat_latency_lib", lib, "us");
  row("logcat_latency_adb", adb, "us");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: ddms-bench-shell [--port P] calls SERIAL [--calls N] [--direct direct:HOST:PORT]\n"
               "       ddms-bench-shell [--port P] logcat SERIAL LOGFILE [--lines N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "--port") {
    gPort = std::atoi(a[1].c_str());
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.size() >= 2 && a[0] == "calls") {
    int calls = 1000;
    std::string direct;
    for (size_t i = 2; i + 1 < a.size(); i += 2) {
      if (a[i] == "--calls") calls = std::atoi(a[i + 1].c_str());
      else if (a[i] == "--direct") direct = a[i + 1];
      else return usage();
    }
    if (a.size() % 2 != 0) return usage();
    return calls > 0 ? benchCalls(a[1], calls, direct) : usage();
  }
  if (a.size() >= 3 && a[0] == "logcat") {
    int lines = 50;
    if (a.size() == 5 && a[3] == "--lines") lines = std::atoi(a[4].c_str());
    else if (a.size() != 3) return usage();
    return lines > 0 ? benchLogcat(a[1], a[2], lines) : usage();
  }
  return usage();
}
