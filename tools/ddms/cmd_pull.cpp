// ddms pull [-a] REMOTE... [LOCAL]: files and folders from the device, as
// adb pulls them (placement, summary lines, exit status; -a keeps modes and
// times).
#include <cstdio>

#include "cli.h"
#include "interrupt.h"
#include "transfer.h"

namespace {

int runPull(const std::vector<std::string>& args);

const cli::Command kPull{"pull", "[-a] [-z ALGORITHM|-Z] REMOTE... [LOCAL]",
                         "copy device files and folders here (-a: keep their modes and times; -z: compression "
                         "any, none, brotli, lz4 or zstd, -Z: none)",
                         runPull};
cli::Registration reg(kPull);

void cancelSync(void* sync) { ddms_sync_cancel(static_cast<ddms_sync*>(sync)); }

int runPull(const std::vector<std::string>& given) {
  ddms::TransferOptions options;
  std::vector<std::string> paths, args = given;
  if (const int wrong = cli::takeCompression(kPull, &args, &options)) return wrong;
  const int bad = cli::operands(kPull, args,
                                [&](const std::string& f) {
                                  if (f != "-a") return false;
                                  options.preserve = true;
                                  return true;
                                },
                                &paths);
  if (bad) return bad;
  if (paths.empty()) return cli::usage(kPull);
  std::string local = ".";
  if (paths.size() > 1) {
    local = paths.back();
    paths.pop_back();
  }

  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto sync = ddms::Sync::open(*client, cli::globals().device);
  if (!sync) return cli::failError("pull", sync.error());
  cli::ProgressBar bar;
  int status;
  {
    // Ctrl-C cancels: the library removes the partial local file.
    cli::Interrupt interrupt(cancelSync, sync->handle());
    options.progress = [&bar](const ddms::Progress& p) { return bar.update(p); };
    auto report = sync->pullMany(paths, std::filesystem::u8path(local), options);
    bar.done();
    if (interrupt.interrupted()) return cli::Interrupt::finish(cli::kFailed);
    if (!report) return cli::failError("pull", report.error());
    status = cli::reportTransfer(*report, "pull", "pulled");
  }
  return cli::Interrupt::finish(status);
}

}  // namespace
