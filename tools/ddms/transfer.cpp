#include "transfer.h"

#include <chrono>
#include <cstdio>

#include "cli.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cli {

namespace {
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ProgressBar::ProgressBar() : terminal_(isatty(fileno(stderr)) != 0), start_(now()) {}

bool ProgressBar::update(const ddms::Progress& p) {
  if (!terminal_) return true;
  const double t = now();
  if (last_ >= 0 && t - last_ < 0.1 && p.bytesDone < p.bytesTotal) return true;
  last_ = t;
  const double elapsed = t - start_;
  const double rate = elapsed > 0 ? static_cast<double>(p.bytesDone) / elapsed : 0;
  const int percent = p.bytesTotal ? static_cast<int>(100.0 * static_cast<double>(p.bytesDone) /
                                                      static_cast<double>(p.bytesTotal))
                                   : 0;
  std::string left = "?";
  if (rate > 0 && p.bytesTotal >= p.bytesDone) {
    const long s = static_cast<long>(static_cast<double>(p.bytesTotal - p.bytesDone) / rate);
    char b[32];
    std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
    left = b;
  }
  std::string name = shown(p.current);
  if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
  char line[256];
  std::snprintf(line, sizeof line, "[%3d%%] %s (%u/%u files) %.1f MB/s, %s left", percent, name.c_str(),
                p.filesDone, p.filesTotal, rate / (1024.0 * 1024.0), left.c_str());
  std::string text = line;
  const size_t shown = text.size();
  if (text.size() < width_) text.append(width_ - text.size(), ' ');
  width_ = shown;
  std::fprintf(stderr, "\r%s", text.c_str());
  std::fflush(stderr);
  return true;
}

void ProgressBar::done() {
  if (!terminal_ || last_ < 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(stderr);
}

std::string summaryLine(const std::string& path, uint32_t moved, uint32_t skipped, uint64_t bytes, double seconds,
                        const char* verb) {
  char b[256];
  std::snprintf(b, sizeof b, "%u file%s %s, %u skipped.", moved, moved == 1 ? "" : "s", verb, skipped);
  std::string line = path.empty() ? std::string(b) : path + ": " + b;
  if (bytes > 0) {
    // adb's MB are 2^20 bytes.
    const double s = seconds > 0 ? seconds : 1e-6;
    std::snprintf(b, sizeof b, " %.1f MB/s (%llu bytes in %.3fs)", static_cast<double>(bytes) / s / (1024.0 * 1024.0),
                  static_cast<unsigned long long>(bytes), seconds);
    line += b;
  }
  return line;
}

namespace {
// What to do about a file that failed: room where the disk is full, a
// writable folder where the device refused one.
std::string transferHint(const std::string& command, const ddms::Error& error) {
  if (error.message.find("No space left on device") != std::string::npos)
    return command == "push" ? "free space on the device (see `ddms shell df`) and try again"
                             : "free space on this computer and try again";
  if (command == "push" && error.code == DDMS_E_REFUSED)
    return "choose a folder the device lets you write, such as /sdcard or /data/local/tmp";
  return std::string();
}
}  // namespace

int reportTransfer(const ddms::TransferReport& report, const char* command, const char* verb) {
  bool failed = false;
  for (const ddms::FileResult& f : report.files) {
    if (f.skipped && f.error.message != "unchanged") {
      std::fprintf(stderr, "ddms: warning: %s\n", shown(f.error.message).c_str());
    } else if (!f.skipped && f.error.code != DDMS_OK) {
      std::fprintf(stderr, "ddms: %s\n", withHint(shown(f.error.message), transferHint(command, f.error)).c_str());
      failed = true;
    }
  }
  // An argument that never got to a transfer (missing, not a regular file)
  // counts nothing and gets no line, as with adb.
  for (size_t i = 0; i < report.sources.size(); ++i) {
    const ddms::SourceSummary& s = report.sources[i];
    if (s.transferred + s.skipped + s.failed == 0) continue;
    std::string path = s.path;
    if (s.directory && (path.empty() || path.back() != '/')) path += '/';
    std::printf("%s\n", shown(summaryLine(path, s.transferred, s.skipped, s.bytes, s.seconds, verb)).c_str());
  }
  if (report.sources.size() > 1 && !failed)
    std::printf("%s\n",
                summaryLine("", report.transferred, report.skipped, report.bytes, report.seconds, verb).c_str());
  if (report.status.code != DDMS_OK) return failError(command, report.status);
  return failed ? kFailed : kOk;
}

int takeCompression(const Command& c, std::vector<std::string>* args, ddms::TransferOptions* options) {
  static const struct {
    const char* name;
    ddms::Compression value;
  } kNames[] = {{"any", ddms::Compression::Any},       {"none", ddms::Compression::None},
                {"brotli", ddms::Compression::Brotli}, {"lz4", ddms::Compression::Lz4},
                {"zstd", ddms::Compression::Zstd}};
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a == "--") {
      rest.insert(rest.end(), args->begin() + static_cast<std::ptrdiff_t>(i), args->end());
      break;
    }
    if (a == "-Z") {
      options->compression = ddms::Compression::None;
      continue;
    }
    if (a != "-z") {
      rest.push_back(a);
      continue;
    }
    if (i + 1 == args->size()) {
      std::fprintf(stderr, "ddms: %s: -z needs an algorithm (any, none, brotli, lz4, zstd)\n", c.name);
      return usage(c);
    }
    const std::string& name = (*args)[++i];
    bool known = false;
    for (const auto& k : kNames)
      if (name == k.name) {
        known = true;
        options->compression = k.value;
      }
    if (!known) {
      std::fprintf(stderr, "ddms: %s: unknown compression %s (any, none, brotli, lz4, zstd)\n", c.name,
                   shown(name).c_str());
      return usage(c);
    }
    if (!ddms::compressionBuiltIn(options->compression)) {
      std::fprintf(stderr, "ddms: %s: this ddms was built without %s (ddms --version lists what is in)\n", c.name,
                   name.c_str());
      return usage(c);
    }
  }
  *args = std::move(rest);
  return 0;
}

}  // namespace cli
