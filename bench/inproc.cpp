// The in-process benchmarks: the library called from one program, next to
// the same protocol written straight on sockets (the floor a call cannot go
// below), alternating call by call so both meet the same machine.
//
//   ddms-bench-inproc [--port P] shell SERIAL [--calls N]
//       N calls of shellExcute(..., "true", ...), each on a fresh socket,
//       against N raw round trips (connect, host:transport, shell:true, read
//       to the end). Per-call median, min and max in microseconds.
//   ddms-bench-inproc [--port P] threads SERIAL,SERIAL,... [--calls N] [--rounds R] [--watch PID]
//       Shell "true" calls per second: one thread on the first device, then
//       one thread per device at once (one object each, a fresh socket per
//       call), library and raw. Medians over R rounds. With --watch PID
//       (the adb server) also the cores that process used and the share of
//       the machine's cores that were busy while all threads ran.
//   ddms-bench-inproc [--port P] wait SERIAL [--calls N]
//       waitforDevice for a device that is online, against one raw listing.
//
// Output: one line per figure, tab-separated:
//   NAME  median  min  max  unit
// or    NAME  pending  <reason>   when the library call is not available yet.
// --port points the client objects at a server other than 127.0.0.1:5037
// through the test seam.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ddms.h"
#include "test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int gPort = 5037;
bool gPointed = false;

void aim(Cddms& c) {
  if (gPointed) CddmsTestPeer::pointAt(c, static_cast<uint16_t>(gPort));
}

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

struct Summary {
  double median, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return {0, 0, 0};
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

void row(const char* name, const Summary& s, const char* unit) {
  std::printf("%s\t%.3f\t%.3f\t%.3f\t%s\n", name, s.median, s.min, s.max, unit);
  std::fflush(stdout);
}

void pending(const char* name, long code) {
  std::printf("%s\tpending\tthe library returned 0x%08lX\n", name, static_cast<unsigned long>(code) & 0xffffffffUL);
  std::fflush(stdout);
}

// ---- the raw floor ----

bool rawAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool rawRequest(int fd, const std::string& text) {
  char frame[1024];
  int n = std::snprintf(frame, sizeof frame, "%04x%s", static_cast<unsigned>(text.size()), text.c_str());
  if (!rawAll(fd, frame, static_cast<size_t>(n))) return false;
  char status[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t r = ::recv(fd, status + got, 4 - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return std::memcmp(status, "OKAY", 4) == 0;
}

int rawConnect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool rawShell(const std::string& serial, const char* command) {
  int fd = rawConnect();
  if (fd < 0) return false;
  bool ok = rawRequest(fd, "host:transport:" + serial) && rawRequest(fd, std::string("shell:") + command);
  char out[1024];
  while (ok) {
    ssize_t r = ::recv(fd, out, sizeof out, 0);
    if (r <= 0) break;
  }
  ::close(fd);
  return ok;
}

bool rawListing() {
  int fd = rawConnect();
  if (fd < 0) return false;
  bool ok = rawRequest(fd, "host:devices");
  char buffer[8192];
  while (ok) {
    ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) break;
  }
  ::close(fd);
  return ok;
}

// ---- the library ----

long libShell(Cddms& c, const std::string& serial) {
  char output[1024];
  int capacity = sizeof output;
  SOCKET s = c.getTempSocket();
  long r = c.shellExcute(s, serial.c_str(), output, &capacity, "true", 5500);
  c.closeTempSocket(s);
  return r;
}

int benchShell(const std::string& serial, int calls) {
  Cddms client;
  aim(client);
  long first = libShell(client, serial);
  if (first == E_NOTIMPL) {
    pending("shell_call_lib", first);
  }
  const bool lib = first >= 0;
  if (first < 0 && first != E_NOTIMPL) {
    std::fprintf(stderr, "shellExcute failed: 0x%08lX\n", static_cast<unsigned long>(first) & 0xffffffffUL);
    return 1;
  }
  if (!rawShell(serial, "true")) {
    std::fprintf(stderr, "raw shell round trip failed\n");
    return 1;
  }
  std::vector<double> libTimes, rawTimes;
  for (int i = 0; i < calls; ++i) {
    if (lib) {
      auto a = Clock::now();
      long r = libShell(client, serial);
      auto b = Clock::now();
      if (r < 0) {
        std::fprintf(stderr, "shellExcute failed at call %d: 0x%08lX\n", i, static_cast<unsigned long>(r) & 0xffffffffUL);
        return 1;
      }
      libTimes.push_back(micros(a, b));
    }
    auto a = Clock::now();
    bool ok = rawShell(serial, "true");
    auto b = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "raw shell failed at call %d\n", i);
      return 1;
    }
    rawTimes.push_back(micros(a, b));
  }
  if (lib) row("shell_call_lib", summarise(libTimes), "us");
  row("shell_call_raw", summarise(rawTimes), "us");
  return 0;
}

// CPU seconds used so far by process `pid` (utime + stime), or by its
// main thread alone; -1 when it cannot be read.
double processCpu(int pid, bool mainThread = false) {
  if (pid <= 0) return -1;
  const std::string path = "/proc/" + std::to_string(pid) + (mainThread ? "/task/" + std::to_string(pid) : "") + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[2048];
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return -1;
  const char* p = std::strrchr(line, ')');  // the name may hold spaces
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy and total jiffies of the whole machine, from /proc/stat.
bool machineTicks(double* busy, double* total) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  unsigned long long v[8] = {0};
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6], &v[7]);
  std::fclose(f);
  if (n < 5) return false;
  double all = 0;
  for (unsigned long long x : v) all += static_cast<double>(x);
  *total = all;
  *busy = all - static_cast<double>(v[3] + v[4]);  // less idle and iowait
  return true;
}

int gWatchPid = 0;  // the adb server, whose load the thread benchmark reports

struct Load {
  double serverCores = -1;  // the watched process's CPU seconds per second
  double serverMain = -1;   // the same for its main thread (the server's event loop)
  double machineBusy = -1;  // share of all cores that were busy
};

// Calls per second of `threads` threads, thread i on serials[i], each
// making `calls` calls. Returns -1 when a call failed.
double rate(const std::vector<std::string>& serials, size_t threads, int calls, bool lib, Load* load = nullptr) {
  std::atomic<bool> failed{false};
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Cddms client;
      aim(client);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < calls && !failed; ++i) {
        bool ok = lib ? libShell(client, serials[t]) >= 0 : rawShell(serials[t], "true");
        if (!ok) failed = true;
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  const double cpu0 = processCpu(gWatchPid), main0 = processCpu(gWatchPid, true);
  double busy0 = 0, total0 = 0, busy1 = 0, total1 = 0;
  const bool ticks = machineTicks(&busy0, &total0);
  auto a = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  auto b = Clock::now();
  const double cpu1 = processCpu(gWatchPid), main1 = processCpu(gWatchPid, true);
  const double seconds = std::chrono::duration<double>(b - a).count();
  if (load != nullptr) {
    if (cpu0 >= 0 && cpu1 >= 0) load->serverCores = (cpu1 - cpu0) / seconds;
    if (main0 >= 0 && main1 >= 0) load->serverMain = (main1 - main0) / seconds;
    if (ticks && machineTicks(&busy1, &total1) && total1 > total0) load->machineBusy = (busy1 - busy0) / (total1 - total0);
  }
  if (failed) return -1;
  return static_cast<double>(threads) * calls / seconds;
}

int benchThreads(const std::vector<std::string>& serials, int calls, int rounds) {
  Cddms probe;
  aim(probe);
  long first = libShell(probe, serials[0]);
  const bool lib = first >= 0;
  if (first == E_NOTIMPL) pending("threads_lib", first);
  else if (first < 0) {
    std::fprintf(stderr, "shellExcute failed: 0x%08lX\n", static_cast<unsigned long>(first) & 0xffffffffUL);
    return 1;
  }
  std::vector<double> single[2], multi[2], server[2], serverMain[2], busy[2];
  for (int r = 0; r < rounds; ++r) {
    for (int kind = 0; kind < 2; ++kind) {
      const bool useLib = kind == 0;
      if (useLib && !lib) continue;
      Load load;
      double one = rate(serials, 1, calls, useLib);
      double all = rate(serials, serials.size(), calls, useLib, &load);
      if (one < 0 || all < 0) {
        std::fprintf(stderr, "a shell call failed during the thread benchmark\n");
        return 1;
      }
      single[kind].push_back(one);
      multi[kind].push_back(all);
      if (load.serverCores >= 0) server[kind].push_back(load.serverCores);
      if (load.serverMain >= 0) serverMain[kind].push_back(load.serverMain);
      if (load.machineBusy >= 0) busy[kind].push_back(load.machineBusy);
    }
  }
  const char* names[2][5] = {
      {"threads_single_lib", "threads_multi_lib", "threads_server_lib", "threads_busy_lib", "threads_main_lib"},
      {"threads_single_raw", "threads_multi_raw", "threads_server_raw", "threads_busy_raw", "threads_main_raw"}};
  for (int kind = 0; kind < 2; ++kind) {
    if (single[kind].empty()) continue;
    row(names[kind][0], summarise(single[kind]), "calls/s");
    row(names[kind][1], summarise(multi[kind]), "calls/s");
    if (!server[kind].empty()) row(names[kind][2], summarise(server[kind]), "cores");
    if (!busy[kind].empty()) row(names[kind][3], summarise(busy[kind]), "share");
    if (!serverMain[kind].empty()) row(names[kind][4], summarise(serverMain[kind]), "cores");
  }
  return 0;
}

int benchWait(const std::string& serial, int calls) {
  Cddms client;
  aim(client);
  SOCKET s = client.getTempSocket();
  long first = client.waitforDevice(s, serial.c_str(), 0);
  if (first == E_NOTIMPL) {
    client.closeTempSocket(s);  // a call that did nothing took nothing over
    pending("wait_lib", first);
  } else if (first < 0) {
    std::fprintf(stderr, "waitforDevice failed: 0x%08lX\n", static_cast<unsigned long>(first) & 0xffffffffUL);
    return 1;
  }
  const bool lib = first >= 0;
  std::vector<double> libTimes, rawTimes;
  for (int i = 0; i < calls; ++i) {
    if (lib) {
      auto a = Clock::now();
      SOCKET t = client.getTempSocket();
      long r = client.waitforDevice(t, serial.c_str(), 0);
      auto b = Clock::now();
      if (r < 0) {
        std::fprintf(stderr, "waitforDevice failed: 0x%08lX\n", static_cast<unsigned long>(r) & 0xffffffffUL);
        return 1;
      }
      libTimes.push_back(micros(a, b));
    }
    auto a = Clock::now();
    bool ok = rawListing();
    auto b = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "raw listing failed\n");
      return 1;
    }
    rawTimes.push_back(micros(a, b));
  }
  if (lib) row("wait_lib", summarise(libTimes), "us");
  row("wait_raw_listing", summarise(rawTimes), "us");
  return 0;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: ddms-bench-inproc [--port P] shell SERIAL [--calls N]\n"
               "       ddms-bench-inproc [--port P] threads SERIAL,SERIAL,... [--calls N] [--rounds R] [--watch PID]\n"
               "       ddms-bench-inproc [--port P] wait SERIAL [--calls N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "--port") {
    gPort = std::atoi(a[1].c_str());
    gPointed = true;
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.size() < 2) return usage();
  int calls = 1000, rounds = 5;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--calls" && i + 1 < a.size()) calls = std::atoi(a[++i].c_str());
    else if (a[i] == "--watch" && i + 1 < a.size()) gWatchPid = std::atoi(a[++i].c_str());
    else if (a[i] == "--rounds" && i + 1 < a.size()) rounds = std::atoi(a[++i].c_str());
    else return usage();
  }
  if (calls < 1 || rounds < 1) return usage();
  if (a[0] == "shell") return benchShell(a[1], calls);
  if (a[0] == "threads") {
    std::vector<std::string> serials = split(a[1]);
    if (serials.empty()) return usage();
    return benchThreads(serials, calls, rounds);
  }
  if (a[0] == "wait") return benchWait(a[1], calls);
  return usage();
}
