// The staging path of an install, for devices without cmd (or when the
// caller asks for it): the package is pushed to a file of its own under
// /data/local/tmp, `pm install` reads it there, and the file is removed.
// The push goes through the engine's sync session (api/sync).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "api/package/package.h"
#include "api/sync/sync.h"
#include "platform/platform.h"

namespace ddms {
namespace api {

namespace {

// The package file as a push's source: exactly file.size() bytes, with the
// install's progress after each piece (told when the next is asked for, so
// the last piece's comes with the end).
class StagedFile : public Source {
 public:
  StagedFile(LocalFile& file, InstallProgress& progress) : file_(file), progress_(progress) {}
  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    if (told_ < given_) {
      const uint64_t piece = given_ - told_;
      told_ = given_;
      if (!progress_.advance(piece))
        return Status::fail(DDMS_E_CANCELLED, "cancelled after " + std::to_string(progress_.sent) + " of " +
                                                  std::to_string(progress_.total) + " bytes");
    }
    if (given_ >= file_.size()) return Status::success();
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(capacity, file_.size() - given_));
    const long n = file_.read(buffer, want);
    if (n <= 0) return Status::fail(DDMS_E_LOCAL_FILE, file_.path() + " became shorter while it was sent");
    given_ += static_cast<uint64_t>(n);
    *got = static_cast<size_t>(n);
    return Status::success();
  }

 private:
  LocalFile& file_;
  InstallProgress& progress_;
  uint64_t given_ = 0, told_ = 0;
};

}  // namespace

std::string stagingPath(const std::string& suffix) {
  // Unique per call, also between processes and hosts that share a device:
  // a counter, the clock and the system's entropy where it has some.
  static std::atomic<uint64_t> counter{0};
  uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  mix ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  mix ^= (counter.fetch_add(1) + 1) * 0xBF58476D1CE4E5B9ull;
  mix ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&mix)) << 16;
  try {
    std::random_device entropy;
    mix ^= (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
  } catch (...) {
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(mix));
  return "/data/local/tmp/ddms-" + std::string(name) + suffix;
}

Status pushFile(Client& client, const Selector& device, LocalFile& file, const std::string& devicePath,
                InstallProgress& progress) {
  // The session takes the device's features (cached when the install's
  // channel was chosen by them), so that a device with sendrecv_v2 gets the
  // file compressed when it shrinks; others get SEND in the pieces of the
  // legacy push (kSyncMaxPiece). The mode is 0664; the device may take its
  // time to answer DONE for a large file.
  std::unique_ptr<SyncSession> session;
  Status st = SyncSession::open(client, device, &session);
  if (st.ok()) {
    StagedFile source(file, progress);
    TransferOptions options;
    options.maxPiece = kSyncMaxPiece;
    options.doneReplyMs = std::max(client.replyTimeoutMs, kDefaultVerdictMs);
    st = session->pushOne(source, devicePath, kSyncFileMode, platform::unixTime(), options);
  }
  if (st.ok()) return st;  // the session's end sends QUIT
  // The session's context names the device path; the install's names the file.
  const std::string context = "pushing to " + devicePath + ": ";
  if (st.message.compare(0, context.size(), context) == 0) st.message.erase(0, context.size());
  if (st.code == DDMS_E_REFUSED) st.message = "the device refused " + devicePath + ": " + st.message;
  return st.context("pushing " + file.path());
}

Status installStaged(Client& client, const Selector& device, LocalFile& file, const InstallRequest& request,
                     PackageResult* out) {
  const std::string path = stagingPath(".apk");
  InstallProgress progress{request.progress, file.size(), 0};
  Status st = pushFile(client, device, file, path, progress);
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), request.options.begin(), request.options.end());
  argv.push_back(path);
  const int verdictMs = request.verdictTimeoutMs < 0
                            ? -1
                            : std::max(request.verdictTimeoutMs > 0 ? request.verdictTimeoutMs : kDefaultVerdictMs,
                                       client.replyTimeoutMs);
  if (st.ok()) st = runCommand(client, device, Channel::ShellPm, argv, verdictMs, out);
  if (st.ok()) out->channel = Channel::Staged;
  // Also after a failed or cancelled push: a partial file may be there.
  removeStaged(client, device, {path});
  return st.context("installing " + file.path());
}

Status removeStaged(Client& client, const Selector& device, const std::vector<std::string>& paths) {
  if (paths.empty()) return Status::success();
  std::string command = "shell:rm -f";
  for (const std::string& p : paths) command += " " + shellWord(p);
  Conn conn;
  Status st = client.deviceService(device, command, &conn);
  std::vector<char> ignored(4096);
  size_t got = 1;
  while (st.ok() && got > 0) st = conn.readSome(ignored.data(), ignored.size(), client.replyTimeoutMs, &got);
  return st;
}

}  // namespace api
}  // namespace ddms
