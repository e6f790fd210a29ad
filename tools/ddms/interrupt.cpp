#include "interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cli {

namespace {

std::atomic<int> gSignal{0};
std::atomic<void (*)(void*)> gCancel{nullptr};
std::atomic<void*> gUser{nullptr};

void cancelOnce(int sig) {
  int none = 0;
  if (!gSignal.compare_exchange_strong(none, sig)) return;
  void* user = gUser.load();
  if (void (*cancel)(void*) = gCancel.load()) cancel(user);
}

#ifdef _WIN32

BOOL WINAPI onConsole(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // The second one goes on to the default handler, which ends the process.
  if (gSignal.load() != 0) return FALSE;
  cancelOnce(SIGINT);
  return TRUE;
}

#else

const int kSignals[] = {SIGINT, SIGTERM};
struct sigaction gPrevious[2];
bool gInstalled[2] = {false, false};

void onSignal(int sig) {
  const int saved = errno;
  cancelOnce(sig);
  errno = saved;
}

#endif

}  // namespace

Interrupt::Interrupt(void (*cancel)(void*), void* user) {
  gSignal = 0;
  gUser = user;
  gCancel = cancel;
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsole, TRUE);
#else
  for (int i = 0; i < 2; ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND: the handler is gone once it ran, so a second signal
    // takes the default action and ends the tool at once.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    if (::sigaction(kSignals[i], nullptr, &gPrevious[i]) != 0 || gPrevious[i].sa_handler == SIG_IGN) continue;
    gInstalled[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
#endif
}

Interrupt::~Interrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsole, FALSE);
#else
  for (int i = 0; i < 2; ++i)
    if (gInstalled[i]) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  gInstalled[0] = gInstalled[1] = false;
#endif
  gCancel = nullptr;
  gUser = nullptr;
}

bool Interrupt::interrupted() const { return gSignal.load() != 0; }

int Interrupt::finish(int status) {
  const int sig = gSignal.load();
  if (sig == 0) return status;
#ifdef _WIN32
  ExitProcess(0xC000013Au);  // STATUS_CONTROL_C_EXIT: what Ctrl-C gives a console program
#else
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::fflush(nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
#endif
}

}  // namespace cli
