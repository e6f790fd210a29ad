#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <initializer_list>
#include <thread>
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

// Runs in a thread the console starts for the event.
BOOL WINAPI onConsole(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // The second one goes on to the default handler, which ends the process.
  if (gSignal.load() != 0) return FALSE;
  cancelOnce(SIGINT);
  return TRUE;
}

#else

// The signals are blocked in the command's thread and taken by a thread of
// their own with sigwait(), which may call the library's cancel (safe from
// any thread, not from a signal handler: a session's cancel takes a lock).
// SIGUSR1 sent to that thread alone tells it to stop.
std::thread gWaiter;
sigset_t gCaught;     // SIGINT and SIGTERM unless inherited as ignored
sigset_t gPrevious;   // the command thread's mask before

void waitForSignals() {
  sigset_t wait = gCaught;
  sigaddset(&wait, SIGUSR1);
  for (;;) {
    int sig = 0;
    if (sigwait(&wait, &sig) != 0 || sig == SIGUSR1) return;
    cancelOnce(sig);
    // From now on the signals reach this thread with their default action:
    // a second Ctrl-C ends the tool at once.
    sigdelset(&wait, SIGINT);
    sigdelset(&wait, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &gCaught, nullptr);
  }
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
  sigemptyset(&gCaught);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal inherited as ignored (a background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&gCaught, sig);
  }
  sigset_t block = gCaught;
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &gPrevious);
  gWaiter = std::thread(waitForSignals);  // starts with SIGUSR1 blocked too, as sigwait() needs
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (!sigismember(&gPrevious, SIGUSR1)) ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
#endif
}

Interrupt::~Interrupt() {
  gCancel = nullptr;
  gUser = nullptr;
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsole, FALSE);
#else
  ::pthread_kill(gWaiter.native_handle(), SIGUSR1);
  gWaiter.join();
  // A signal that came after the first is pending here; finish() ends the
  // process by it in any case.
  ::pthread_sigmask(SIG_SETMASK, &gPrevious, nullptr);
#endif
}

bool Interrupt::interrupted() const { return gSignal.load() != 0; }

int Interrupt::finish(int status) {
  const int sig = gSignal.load();
  if (sig == 0) return status;
  std::fflush(nullptr);
#ifdef _WIN32
  ExitProcess(0xC000013Au);  // STATUS_CONTROL_C_EXIT: what Ctrl-C gives a console program
#else
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
#endif
}

}  // namespace cli
