// Programs of the host system started by tests (a private adb server), on
// POSIX and from Windows test programs: under Wine CreateProcess starts the
// Linux program itself, but hands back no handle to wait on or to end it by,
// so waitExit() and kill() work on POSIX and on Windows proper only; tests
// watch the program's port instead. Output is discarded on POSIX.
#ifndef DDMS_TESTS_SUPPORT_HOST_PROCESS_H
#define DDMS_TESTS_SUPPORT_HOST_PROCESS_H

#include <memory>
#include <string>
#include <vector>

namespace ddms_test {

class HostProcess {
 public:
  HostProcess();
  // Kills the program if it still runs.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // argv[0] is looked up on the PATH (on Windows: NAME.exe on the PATH, then
  // the host's /usr/bin/NAME under Wine). false if it could not start.
  bool start(const std::vector<std::string>& argv);
  // True once the program has ended within ms; its exit code in *code.
  bool waitExit(int ms, int* code = nullptr);
  void kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ddms_test

#endif  // DDMS_TESTS_SUPPORT_HOST_PROCESS_H
