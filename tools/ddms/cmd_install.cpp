// ddms install [-r] [-t] [-d] [-g] [--streaming|--no-streaming] [PM-OPTION...] APK
// ddms install-multiple [-r] [-t] [-d] [-g] [PM-OPTION...] APK...
// As the adb client: streamed into the package manager when the device
// can take it ("Performing Streamed Install"), else pushed and installed
// from the device ("Performing Push Install"); several files go into one
// install session. The verdict ("Success", "Failure [...]") and the exit
// status follow adb's.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "interrupt.h"
#include "transfer.h"

namespace {

int runInstall(const std::vector<std::string>& args);
int runInstallMultiple(const std::vector<std::string>& args);

const cli::Command kInstall{"install", "[-r] [-t] [-d] [-g] [--streaming|--no-streaming] APK",
                            "install a package file from this computer", runInstall};
const cli::Command kInstallMultiple{"install-multiple", "[-r] [-t] [-d] [-g] APK...",
                                    "install the files of one app (split packages) in one session",
                                    runInstallMultiple};
cli::Registration reg(kInstall);
cli::Registration regMultiple(kInstallMultiple);

bool endsWithApk(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".apk";
}

// Whether the device takes a streamed install (adb's choice: the cmd feature).
ddms::Result<bool> streamable(ddms::Client& client) {
  auto features = client.features(cli::globals().device);
  if (!features) return features.error();
  for (const std::string& f : *features)
    if (f == "cmd" || f == "abb_exec") return true;
  return false;
}

// The package manager's verdict as adb prints it.
int report(const ddms::PackageResult& r, const std::string& failurePrefix) {
  if (r.success) {
    std::printf("Success\n");
    return cli::kOk;
  }
  std::string text = r.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "%s\n", cli::shown(failurePrefix + (text.empty() ? "no answer from the package manager" : text)).c_str());
  return cli::kFailed;
}

// The progress of a package's bytes, for the bar every transfer draws.
ddms::Progress packageProgress(const std::string& name, uint64_t sent, uint64_t total, uint32_t files) {
  ddms::Progress p;
  p.bytesDone = sent;
  p.bytesTotal = total;
  p.filesTotal = files;
  p.filesDone = sent >= total ? files : 0;
  p.current = name;
  return p;
}

// adb's line after a pushed package: "PATH: 1 file pushed, 0 skipped. 9.5 MB/s (N bytes in 0.042s)".
void pushSummary(const std::string& apk, uint64_t bytes, double seconds) {
  const double rate = seconds > 0 ? bytes / 1048576.0 / seconds : 0;
  std::printf("%s: 1 file pushed, 0 skipped. %.1f MB/s (%llu bytes in %.3fs)\n", apk.c_str(), rate,
              static_cast<unsigned long long>(bytes), seconds);
}

int runInstall(const std::vector<std::string>& args) {
  if (args.empty()) return cli::usage(kInstall);
  const std::string apk = args.back();
  ddms::InstallOptions options;
  int streaming = -1;  // -1: as the device allows, 0: staged, 1: streamed
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--streaming")
      streaming = 1;
    else if (args[i] == "--no-streaming")
      streaming = 0;
    else
      options.extra.push_back(args[i]);  // -r -t -d -g and the rest, in their order, as adb passes them
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  if (streaming != 0) {
    auto can = streamable(*client);
    if (!can) return cli::failError("installing " + apk, can.error());
    if (streaming == 1 && !*can)
      return cli::fail("the device does not take a streamed install", "install without --streaming");
    streaming = *can ? 1 : 0;
  }
  options.mode = streaming ? ddms::InstallMode::Stream : ddms::InstallMode::Stage;
  std::printf("Performing %s Install\n", streaming ? "Streamed" : "Push");
  std::fflush(stdout);
  if (!endsWithApk(apk)) return cli::fail("filename doesn't end .apk: " + apk, "give the package file last");
  const std::string name = std::filesystem::u8path(apk).filename().u8string();
  cli::ProgressBar bar;
  const auto start = std::chrono::steady_clock::now();
  double pushed = 0;
  uint64_t size = 0;
  // Ctrl-C cancels: the library ends the stream or removes the staged copy.
  cli::Interrupt interrupt;
  options.progress = [&](uint64_t sent, uint64_t total) {
    bar.update(packageProgress(name, sent, total, 1));
    if (sent == total) {
      pushed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      size = total;
    }
    return !interrupt.interrupted();
  };
  auto result = ddms::install(*client, cli::globals().device, std::filesystem::u8path(apk), options);
  bar.done();
  if (interrupt.interrupted()) return cli::Interrupt::finish(cli::kFailed);
  if (!result) return cli::failError("failed to install " + apk, result.error());
  if (result->channel == ddms::PackageChannel::Staged) pushSummary(apk, size, pushed);
  return cli::Interrupt::finish(report(*result, "ddms: failed to install " + apk + ": "));
}

int runInstallMultiple(const std::vector<std::string>& args) {
  ddms::InstallOptions options;
  std::vector<std::filesystem::path> apks;
  for (const std::string& a : args) {
    if (a == "--streaming" || a == "--no-streaming")
      options.mode = a == "--streaming" ? ddms::InstallMode::Stream : ddms::InstallMode::Stage;
    else if (endsWithApk(a))
      apks.push_back(std::filesystem::u8path(a));
    else if (apks.empty())
      options.extra.push_back(a);
    else
      return cli::fail("options come before the package files: " + a, "see `ddms install-multiple`");
  }
  if (apks.empty()) return cli::fail("need APK files on the command line", "give one or more .apk files");
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  const std::string name = std::to_string(apks.size()) + " packages";
  cli::ProgressBar bar;
  cli::Interrupt interrupt;
  options.progress = [&](uint64_t sent, uint64_t total) {
    bar.update(packageProgress(name, sent, total, static_cast<uint32_t>(apks.size())));
    return !interrupt.interrupted();
  };
  auto result = ddms::installMultiple(*client, cli::globals().device, apks, options);
  bar.done();
  if (interrupt.interrupted()) return cli::Interrupt::finish(cli::kFailed);
  if (!result) return cli::failError("failed to install " + std::to_string(apks.size()) + " files", result.error());
  return cli::Interrupt::finish(report(*result, "ddms: failed to install: "));
}

}  // namespace
