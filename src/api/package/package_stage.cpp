// The staging path of an install, for devices without cmd (or when the
// caller asks for it): the package is pushed to a file of its own under
// /data/local/tmp, `pm install` reads it there, and the file is removed.
// The push speaks sync v1 with the record layouts of wire/sync.h.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

#include "api/package/package.h"
#include "wire/sync.h"
#include "platform/platform.h"

namespace ddms {
namespace api {

namespace {

// The longest failure text of a sync reply that is read.
constexpr int32_t kMaxSyncText = 64 * 1024;

Status sendRecord(Conn& conn, const unsigned char* record, size_t n, int idleMs) {
  return conn.writeAll(record, n, idleMs);
}

Status readSyncReply(Conn& conn, const std::string& devicePath, int idleMs) {
  unsigned char head[kSyncHeaderSize];
  Status st = conn.readExact(head, sizeof head, idleMs);
  if (!st.ok()) return st;
  const SyncReply reply = parseSyncReply(head, kSyncHeaderSize);
  if (reply.kind == SyncReply::Kind::Okay) return st;
  if (reply.kind != SyncReply::Kind::Fail)
    return Status::fail(DDMS_E_PROTOCOL, "the device's answer to the push of " + devicePath + " is not OKAY or FAIL");
  std::string text(static_cast<size_t>(std::max<int32_t>(0, std::min(reply.textLength, kMaxSyncText))), '\0');
  if (!text.empty()) st = conn.readExact(&text[0], text.size(), idleMs);
  if (!st.ok()) return st;
  return Status::fail(DDMS_E_REFUSED, "the device refused " + devicePath + ": " + text);
}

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
  Conn conn;
  Status st = client.deviceService(device, "sync:", &conn);
  if (!st.ok()) return st;
  const int idle = client.replyTimeoutMs;
  std::vector<unsigned char> record(kSyncHeaderSize + kSyncMaxPiece);
  int length = kSyncRecordBuffer;
  if (buildSendHeader(devicePath.c_str(), reinterpret_cast<char*>(record.data()), &length) <= 0)
    return Status::fail(DDMS_E_INVALID_ARG, "the staging path " + devicePath + " is too long");
  st = sendRecord(conn, record.data(), static_cast<size_t>(length), idle);
  uint64_t sent = 0;
  while (st.ok() && sent < file.size()) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kSyncMaxPiece, file.size() - sent));
    const long n = file.read(record.data() + kSyncHeaderSize, want);
    if (n <= 0) return Status::fail(DDMS_E_LOCAL_FILE, file.path() + " became shorter while it was sent");
    // Header and piece in one write: one system call per record.
    buildDataHeader(record.data(), static_cast<uint32_t>(n));
    st = sendRecord(conn, record.data(), kSyncHeaderSize + static_cast<size_t>(n), idle);
    sent += static_cast<uint64_t>(n);
    if (st.ok() && !progress.advance(static_cast<uint64_t>(n)))
      return Status::fail(DDMS_E_CANCELLED, "cancelled after " + std::to_string(progress.sent) + " of " +
                                                std::to_string(progress.total) + " bytes");
  }
  if (st.ok()) {
    buildDoneRecord(record.data(), static_cast<uint32_t>(platform::unixTime()));
    st = sendRecord(conn, record.data(), kSyncHeaderSize, idle);
  }
  if (st.ok()) st = readSyncReply(conn, devicePath, std::max(idle, kDefaultVerdictMs));
  if (!st.ok()) return st.context("pushing " + file.path());
  static const unsigned char kQuit[kSyncHeaderSize] = {'Q', 'U', 'I', 'T', 0, 0, 0, 0};
  sendRecord(conn, kQuit, sizeof kQuit, idle);
  return st;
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
