// A time limit over several waits: each wait gets what is left of it.
#pragma once

#include <chrono>

namespace ddms {
namespace api {

class Deadline {
 public:
  // totalMs < 0: no limit.
  explicit Deadline(int totalMs)
      : unlimited_(totalMs < 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs < 0 ? 0 : totalMs)) {}
  // What is left in ms (0 once passed); -1 without a limit.
  int remainingMs() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  // The smaller of what is left and `cap` (cap >= 0).
  int cappedMs(int cap) const {
    const int left = remainingMs();
    return left < 0 || left > cap ? cap : left;
  }
  bool expired() const { return !unlimited_ && remainingMs() == 0; }
  bool unlimited() const { return unlimited_; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace api
}  // namespace ddms
