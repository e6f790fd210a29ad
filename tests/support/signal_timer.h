// An interval timer whose signal interrupts the calling thread's system
// calls, as an application's own timer does: SIGALRM with a handler that
// only counts, installed with or without SA_RESTART. The signal is aimed at
// the thread that made the timer (Linux), so other threads of the test
// program cannot take it instead; elsewhere available() is false.
#ifndef DDMS_TESTS_SUPPORT_SIGNAL_TIMER_H
#define DDMS_TESTS_SUPPORT_SIGNAL_TIMER_H

#include <atomic>

#ifdef __linux__
#include <csignal>
#include <ctime>
#include <unistd.h>
#endif

namespace ddms_test {

class SignalTimer {
 public:
  SignalTimer(long intervalMicroseconds, bool restart) {
#ifdef __linux__
    count() = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++count(); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    if (sigaction(SIGALRM, &sa, &previous_) != 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      sigaction(SIGALRM, &previous_, nullptr);
      return;
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = intervalMicroseconds / 1000000;
    spec.it_interval.tv_nsec = (intervalMicroseconds % 1000000) * 1000;
    spec.it_value = spec.it_interval;
    running_ = timer_settime(timer_, 0, &spec, nullptr) == 0;
    if (!running_) {
      timer_delete(timer_);
      sigaction(SIGALRM, &previous_, nullptr);
    }
#else
    (void)intervalMicroseconds;
    (void)restart;
#endif
  }
  ~SignalTimer() {
#ifdef __linux__
    if (!running_) return;
    timer_delete(timer_);
    sigaction(SIGALRM, &previous_, nullptr);
#endif
  }
  SignalTimer(const SignalTimer&) = delete;
  SignalTimer& operator=(const SignalTimer&) = delete;

  bool available() const { return running_; }
  // Signals handled since the timer started.
  static int delivered() { return count().load(); }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  bool running_ = false;
#ifdef __linux__
  timer_t timer_{};
  struct sigaction previous_ {};
#endif
};

}  // namespace ddms_test

#endif  // DDMS_TESTS_SUPPORT_SIGNAL_TIMER_H
