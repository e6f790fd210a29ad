// What push and pull share in the tool: the progress bar on a terminal and
// the summary lines, as the adb client prints them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

#include "ddms/ddms.hpp"

namespace cli {

// A one-line progress bar on standard error, drawn only when standard error
// is a terminal: percent, the file, the rate and the time left. Redrawn at
// most ten times a second; cleared by done().
class ProgressBar {
 public:
  ProgressBar();
  // For TransferOptions::progress; always goes on.
  bool update(const ddms::Progress& p);
  void done();

 private:
  bool terminal_;
  double start_;
  double last_ = -1;
  size_t width_ = 0;
};

// "PATH: 3 files pushed, 1 skipped. 1.2 MB/s (1234 bytes in 0.001s)": the
// rate part only when bytes moved. `verb` is "pushed" or "pulled".
std::string summaryLine(const std::string& path, uint32_t moved, uint32_t skipped, uint64_t bytes, double seconds,
                        const char* verb);

// Takes push's and pull's compression options out of args (up to "--"):
// -z ALGORITHM (any, none, brotli, lz4, zstd) and -Z (none), the last one
// given counting. Returns 0, or the usage status after saying what is
// wrong: an unknown algorithm, or one this ddms was built without.
int takeCompression(const Command& c, std::vector<std::string>* args, ddms::TransferOptions* options);

// Prints the per-argument lines (stdout), the warnings and failures
// (stderr) and the total line when there were several arguments. Returns
// the exit status: 0 when nothing failed.
int reportTransfer(const ddms::TransferReport& report, const char* command, const char* verb);

}  // namespace cli
