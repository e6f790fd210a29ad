#include "host_process.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace ddms_test {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Quoted as CommandLineToArgvW reads it (the test arguments hold no quotes).
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += a.find(' ') == std::string::npos ? widen(a) : L"\"" + widen(a) + L"\"";
  }
  return line;
}

std::wstring findProgram(const std::string& name) {
  wchar_t found[MAX_PATH];
  if (SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH, found, nullptr) != 0) return found;
  for (const char* dir : {"Z:\\usr\\bin\\", "Z:\\usr\\local\\bin\\"}) {
    std::wstring path = widen(dir + name);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
  }
  return std::wstring();
}

}  // namespace

struct HostProcess::Impl {
  HANDLE process = nullptr;
};

HostProcess::HostProcess() : impl_(new Impl) {}

HostProcess::~HostProcess() {
  kill();
  if (impl_->process) CloseHandle(impl_->process);
}

bool HostProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty() || impl_->process) return false;
  const std::wstring program = findProgram(argv[0]);
  if (program.empty()) return false;
  std::wstring line = commandLine(argv);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  return true;
}

bool HostProcess::waitExit(int ms, int* code) {
  if (!impl_->process) return false;
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
  DWORD exitCode = 0;
  GetExitCodeProcess(impl_->process, &exitCode);
  if (code) *code = static_cast<int>(exitCode);
  return true;
}

void HostProcess::kill() {
  if (impl_->process && WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, 5000);
  }
}

#else

struct HostProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

HostProcess::HostProcess() : impl_(new Impl) {}

HostProcess::~HostProcess() { kill(); }

bool HostProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty() || impl_->pid > 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return false;
  impl_->pid = pid;
  return true;
}

bool HostProcess::waitExit(int ms, int* code) {
  if (impl_->pid <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!impl_->reaped) {
    if (waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) {
      impl_->reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (code) *code = WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
  return true;
}

void HostProcess::kill() {
  if (impl_->pid > 0 && !impl_->reaped) {
    ::kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, &impl_->status, 0);
    impl_->reaped = true;
  }
}

#endif

}  // namespace ddms_test
