// Shared by the end-to-end fault programs: the real adb server or an
// emulated device goes away while a call is under way. Each program that
// kills the server is a program of its own, so it gets a server of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>

#include "e2e_env.h"
#include "sync_script.h"

namespace faults {

// The process must survive a peer that vanishes: the default disposition
// of SIGPIPE kills it, so the tests keep that default on purpose.
inline void keepDefaultSigpipe() { signal(SIGPIPE, SIG_DFL); }

inline int serverPid() { return std::atoi(ddms::e2e::env_or("DDMS_ADB_SERVER_PID", "0").c_str()); }

// Kills `pid` with SIGKILL after `ms`, on a thread of its own.
inline std::thread killLater(int pid, int ms) {
  return std::thread([pid, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (pid > 0) ::kill(pid, SIGKILL);
  });
}

// A sparse local file of `bytes` (zeros), quick to make and slow to send.
class SparseFile {
 public:
  explicit SparseFile(long long bytes) {
    char name[] = "/tmp/ddms-sparse-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (ftruncate(fd, bytes) != 0) path_.clear();
      ::close(fd);
    }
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
