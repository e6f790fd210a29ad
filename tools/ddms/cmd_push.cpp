// ddms push [--sync] LOCAL... REMOTE: files and folders to the device, as
// adb pushes them (placement, summary lines, exit status).
#include <cstdio>

#include "cli.h"
#include "interrupt.h"
#include "transfer.h"

namespace {

int runPush(const std::vector<std::string>& args);

const cli::Command kPush{"push", "[--sync] [-z ALGORITHM|-Z] LOCAL... REMOTE",
                         "copy local files and folders to the device (--sync: only changed ones; -z: compression "
                         "any, none, brotli, lz4 or zstd, -Z: none)",
                         runPush};
cli::Registration reg(kPush);

void cancelSync(void* sync) { ddms_sync_cancel(static_cast<ddms_sync*>(sync)); }

int runPush(const std::vector<std::string>& given) {
  std::vector<std::filesystem::path> locals;
  std::string remote;
  ddms::TransferOptions options;
  std::vector<std::string> paths, args = given;
  if (const int wrong = cli::takeCompression(kPush, &args, &options)) return wrong;
  const int bad = cli::operands(kPush, args,
                                [&](const std::string& f) {
                                  if (f != "--sync") return false;
                                  options.syncOnly = true;
                                  return true;
                                },
                                &paths);
  if (bad) return bad;
  if (paths.size() < 2) return cli::usage(kPush);
  remote = paths.back();
  paths.pop_back();
  for (const std::string& p : paths) locals.push_back(std::filesystem::u8path(p));

  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto sync = ddms::Sync::open(*client, cli::globals().device);
  if (!sync) return cli::failError("push", sync.error());
  cli::ProgressBar bar;
  int status;
  {
    // Ctrl-C cancels: the library removes the partial device file.
    cli::Interrupt interrupt(cancelSync, sync->handle());
    options.progress = [&bar](const ddms::Progress& p) { return bar.update(p); };
    auto report = sync->pushMany(locals, remote, options);
    bar.done();
    if (interrupt.interrupted()) return cli::Interrupt::finish(cli::kFailed);
    if (!report) return cli::failError("push", report.error());
    status = cli::reportTransfer(*report, "push", "pushed");
  }
  return cli::Interrupt::finish(status);
}

}  // namespace
