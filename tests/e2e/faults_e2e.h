// Shared by the end-to-end fault programs: the real adb server or an
// emulated device goes away while a call is under way. Each program that
// kills the server is a program of its own, so it gets a server of its own.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>

#include "e2e_env.h"
#include "sync_script.h"

// The server and the devices are native processes: a test program under
// Wine cannot kill them, so there the fault tests are skipped.
#ifdef _WIN32
#define DDMS_FAULTS_REQUIRE_POSIX() GTEST_SKIP() << "kills native processes: POSIX only"
#else
#define DDMS_FAULTS_REQUIRE_POSIX() \
  do {                              \
  } while (0)
#endif

namespace faults {

// The process must survive a peer that vanishes: the default disposition
// of SIGPIPE kills it, so the tests keep that default on purpose.
inline void keepDefaultSigpipe() {
#ifndef _WIN32
  signal(SIGPIPE, SIG_DFL);
#endif
}

inline int serverPid() { return std::atoi(ddms::e2e::env_or("DDMS_ADB_SERVER_PID", "0").c_str()); }

// Kills `pid` with SIGKILL after `ms`, on a thread of its own.
inline std::thread killLater(int pid, int ms) {
  return std::thread([pid, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#ifndef _WIN32
    if (pid > 0) ::kill(pid, SIGKILL);
#else
    (void)pid;
#endif
  });
}

// A sparse local file of `bytes` (zeros), quick to make and slow to send.
class SparseFile {
 public:
  explicit SparseFile(long long bytes) {
    char name[] = "/tmp/ddms-sparse-XXXXXX";
#ifndef _WIN32
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (ftruncate(fd, bytes) != 0) name[0] = '\0';
      ::close(fd);
    }
#else
    (void)bytes;  // the fault tests are skipped there
#endif
    path_ = name;
    wide_ = ddms_test::widen(path_);
  }
  ~SparseFile() { std::remove(path_.c_str()); }
  const wchar_t* wide() const { return wide_.c_str(); }

 private:
  std::string path_;
  std::wstring wide_;
};

inline long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace faults
