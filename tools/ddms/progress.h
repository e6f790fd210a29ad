// A progress bar for long transfers, on standard error and only when it is
// a terminal (a pipe or a log file gets nothing). Redrawn at most ten times
// a second, and erased when done so that the command's own output follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#define DDMS_ISATTY _isatty
#define DDMS_FILENO _fileno
#else
#include <unistd.h>
#define DDMS_ISATTY isatty
#define DDMS_FILENO fileno
#endif

namespace cli {

class ProgressBar {
 public:
  // label: what moves, e.g. the file's name. Small transfers (under 1 MiB)
  // draw nothing: they end before a bar could be read.
  explicit ProgressBar(std::string label) : label_(std::move(label)), on_(DDMS_ISATTY(DDMS_FILENO(stderr)) != 0) {}
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(uint64_t done, uint64_t total) {
    if (!on_ || total < (1u << 20)) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const int percent = static_cast<int>(done * 100 / total);
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '=');
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\r%s [%s] %3d%% %.1f/%.1f MiB", label_.c_str(), bar.c_str(), percent, done / 1048576.0,
                 total / 1048576.0);
    std::fflush(stderr);
  }

  void finish() {
    if (!drawn_) return;
    drawn_ = false;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }

 private:
  static constexpr int kWidth = 30;
  std::string label_;
  bool on_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace cli
