// ddms backup [-f FILE] [ARGS...] and ddms restore FILE, as adb does them:
// the archive goes to FILE (default backup.ab) or comes from it; the device
// asks its user to confirm. Progress goes to a terminal's stderr.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli.h"
#include "interrupt.h"

#ifdef _WIN32
#include <io.h>
#define DDMS_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define DDMS_ISATTY(fd) isatty(fd)
#endif

namespace {

int runBackup(const std::vector<std::string>& args);
int runRestore(const std::vector<std::string>& args);

const cli::Command kBackup{"backup", "[-f FILE] [-apk|-noapk] [-shared|-noshared] [-all] [-system|-nosystem] [PACKAGE...]",
                           "back the device up into FILE (default backup.ab)", runBackup};
const cli::Command kRestore{"restore", "FILE", "restore the device from a backup file", runRestore};
cli::Registration backupReg(kBackup);
cli::Registration restoreReg(kRestore);

void cancelStream(void* stream) { ddms_stream_cancel(static_cast<ddms_stream*>(stream)); }

// adb exits with -1 when the local file fails.
constexpr int kFileFailed = 255;

class Progress {
 public:
  explicit Progress(const char* what) : what_(what), on_(DDMS_ISATTY(2) != 0) {}
  void add(size_t n) {
    bytes_ += n;
    if (on_ && bytes_ - shown_ >= (1u << 20)) {
      std::fprintf(stderr, "\r%s: %llu KiB", what_, static_cast<unsigned long long>(bytes_ >> 10));
      shown_ = bytes_;
    }
  }
  ~Progress() {
    if (on_ && shown_) std::fprintf(stderr, "\r%s: %llu KiB\n", what_, static_cast<unsigned long long>(bytes_ >> 10));
  }

 private:
  const char* what_;
  bool on_;
  unsigned long long bytes_ = 0, shown_ = 0;
};

int runBackup(const std::vector<std::string>& args) {
  // First, as adb prints it, whatever the arguments.
  std::printf("WARNING: adb backup is deprecated and may be removed in a future release\n");
  std::fflush(stdout);
  std::string file = "backup.ab";
  std::vector<std::string> deviceArgs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f") {
      if (i + 1 >= args.size()) return cli::fail("backup: -f needs a file name", "e.g. ddms backup -f apps.ab -all");
      file = args[++i];
    } else {
      deviceArgs.push_back(args[i]);
    }
  }
  if (deviceArgs.empty())
    return cli::fail("backup needs a list of packages or -all/-shared", "e.g. ddms backup -all");
  std::ofstream out(std::filesystem::u8path(file), std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "ddms: cannot create %s; check the folder and its permissions\n", file.c_str());
    return kFileFailed;
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto stream = ddms::backup(*client, cli::globals().device, deviceArgs);
  if (!stream) return cli::failError("starting the backup", stream.error());
  std::printf("Now unlock your device and confirm the backup operation...\n");
  std::fflush(stdout);
  bool interrupted = false;
  {
    // Ctrl-C ends the stream; the partial archive is then removed.
    cli::Interrupt interrupt(cancelStream, stream->handle());
    Progress progress("backup");
    char buf[65536];
    for (;;) {
      auto n = stream->read(buf, sizeof buf);
      if (!n && interrupt.interrupted()) break;
      if (!n) return cli::failError("receiving the backup", n.error());
      if (*n == 0) break;
      if (!out.write(buf, static_cast<std::streamsize>(*n)))
        return cli::fail("writing " + file + " failed", "check the free space");
      progress.add(*n);
    }
    interrupted = interrupt.interrupted();
  }
  out.close();
  if (interrupted) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(file), ignored);
    *stream = ddms::Stream();
    return cli::Interrupt::finish(cli::kFailed);
  }
  if (!out) return cli::fail("writing " + file + " failed", "check the free space");
  return cli::Interrupt::finish(cli::kOk);
}

int runRestore(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kRestore);
  std::printf("WARNING: adb restore is deprecated and may be removed in a future release\n");
  std::fflush(stdout);
  std::ifstream in(std::filesystem::u8path(args[0]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ddms: cannot open %s; check the path\n", args[0].c_str());
    return kFileFailed;
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto stream = ddms::restore(*client, cli::globals().device);
  if (!stream) return cli::failError("starting the restore", stream.error());
  std::printf("Now unlock your device and confirm the restore operation.\n");
  std::fflush(stdout);
  {
    // Ctrl-C ends the stream, and the device gives the restore up.
    cli::Interrupt interrupt(cancelStream, stream->handle());
    Progress progress("restore");
    char buf[65536];
    while (in && !interrupt.interrupted()) {
      in.read(buf, sizeof buf);
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      auto w = stream->write(std::string_view(buf, static_cast<size_t>(n)));
      if (!w && interrupt.interrupted()) break;
      if (!w) return cli::failError("sending the archive", w.error());
      progress.add(static_cast<size_t>(n));
    }
    if (interrupt.interrupted()) {
      *stream = ddms::Stream();
      return cli::Interrupt::finish(cli::kFailed);
    }
    if (in.bad()) return cli::fail("reading " + args[0] + " failed");
    auto r = ddms::restoreFinish(*stream);
    if (!r && !interrupt.interrupted()) return cli::failError("finishing the restore", r.error());
  }
  return cli::Interrupt::finish(cli::kOk);
}

}  // namespace
