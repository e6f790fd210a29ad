// The sync session: opening sync:, and the requests one at a time (stat,
// list, one file each way). Record layouts: wire/sync.h.
#include "api/sync/sync.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "api/sync/sync_compressed.h"
#include "api/sync/sync_io.h"

namespace ddms {
namespace api {

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kWriteBuffer = 256 * 1024;
constexpr size_t kDirectWrite = 32 * 1024;
constexpr int kQuitWaitMs = 1000;  // QUIT is a courtesy: the close ends the session anyway

}  // namespace

Status cancelledStatus() { return Status::fail(DDMS_E_CANCELLED, "cancelled"); }

Status checkDevicePath(std::string_view path, size_t extra) {
  if (path.empty()) return Status::fail(DDMS_E_INVALID_ARG, "empty device path");
  if (path.find('\0') != std::string_view::npos) return Status::fail(DDMS_E_INVALID_ARG, "the device path holds a NUL");
  if (path.size() + extra > kSyncPathMax)
    return Status::fail(DDMS_E_INVALID_ARG, "device path of " + std::to_string(path.size()) + " bytes (a device takes " +
                                                std::to_string(kSyncPathMax - extra) + ")");
  return Status::success();
}

std::string devicePathBasename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(base == "/" ? std::string_view() : base);
}

std::string joinDevicePath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name.data(), name.size());
  return out;
}

SyncSession::Impl::Impl() : in(kReadBuffer) { out.reserve(kWriteBuffer); }

int SyncSession::Impl::replyWaitMs(uint64_t bytes, bool compressed) const {
  constexpr uint64_t kSlowWriteBytesPerMs = 16 * 1000;
  constexpr uint64_t kLongestMs = 24ull * 3600 * 1000;
  if (!compressed || idleMs < 0) return idleMs;
  return static_cast<int>(std::min(kLongestMs, static_cast<uint64_t>(idleMs) + bytes / kSlowWriteBytesPerMs));
}

Status SyncSession::Impl::fill() {
  size_t got = 0;
  Status st = conn.readSome(in.data(), in.size(), idleMs, &got);
  if (!st.ok()) return st;
  if (got == 0)
    return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed before the sync reply that was due");
  pos = 0;
  end = got;
  return st;
}

Status SyncSession::Impl::read(void* destination, size_t n) {
  char* d = static_cast<char*>(destination);
  while (n > 0) {
    if (pos == end) {
      Status st = fill();
      if (!st.ok()) return st;
    }
    const size_t k = std::min(n, end - pos);
    std::memcpy(d, in.data() + pos, k);
    pos += k;
    d += k;
    n -= k;
  }
  return Status::success();
}

Status SyncSession::Impl::readInto(size_t n, const std::function<Status(const char*, size_t)>& take) {
  while (n > 0) {
    if (pos == end) {
      Status st = fill();
      if (!st.ok()) return st;
    }
    const size_t k = std::min(n, end - pos);
    Status st = take(in.data() + pos, k);
    pos += k;
    n -= k;
    if (!st.ok()) return st;
  }
  return Status::success();
}

Status SyncSession::Impl::queue(const void* data, size_t n) {
  // A large record (a whole DATA piece) goes out as it is, in one send:
  // copying it into the buffer would cost more than the send it saves.
  // Small ones (requests, small files) gather and leave together.
  if (n >= kDirectWrite || out.size() + n > kWriteBuffer) {
    Status st = flush();
    if (!st.ok()) return st;
    if (n >= kDirectWrite) return conn.writeAll(data, n, idleMs);
  }
  out.append(static_cast<const char*>(data), n);
  return Status::success();
}

Status SyncSession::Impl::flush() {
  if (out.empty()) return Status::success();
  Status st = conn.writeAll(out.data(), out.size(), idleMs);
  out.clear();
  return st;
}

bool SyncSession::Impl::readable() { return pos < end || conn.waitReadable(0).ok(); }

void SyncSession::Impl::reset() {
  conn.close();
  pos = end = 0;
  out.clear();
}

// ---- progress ----

bool Meter::report() {
  reported_ = p_.bytesDone;
  if (fn_ && !fn_(p_)) cancelled_ = true;
  return !cancelled_;
}

bool Meter::start(const std::string& current) {
  p_.current = current;
  return report();
}

bool Meter::tick(uint64_t bytes) {
  p_.bytesDone += bytes;
  if (p_.bytesDone - reported_ >= 256 * 1024) return report();
  return !cancelled_;
}

bool Meter::fileDone() {
  ++p_.filesDone;
  return report();
}

// ---- the session ----

SyncSession::SyncSession() : impl_(new Impl()) {}

SyncSession::~SyncSession() { quit(); }

Status SyncSession::open(Client& client, const Selector& device, std::unique_ptr<SyncSession>* out,
                         bool askFeatures) {
  std::unique_ptr<SyncSession> s(new SyncSession());
  client.shareWith(&s->target_);
  s->impl_->idleMs = client.replyTimeoutMs;
  s->device_ = device;
  std::vector<std::string> features;
  Status st = askFeatures ? client.features(device, false, &features) : Status::success();
  if (!st.ok()) return st;
  for (const std::string& f : features) {
    if (f == "stat_v2") s->statV2_ = true;
    if (f == "ls_v2") s->lsV2_ = true;
  }
  s->codecs_ = deviceCodecs(features);
  st = s->ensureOpen();
  if (!st.ok()) return st;
  *out = std::move(s);
  return st;
}

Status SyncSession::ensureOpen() {
  if (cancelled_) return cancelledStatus();
  if (impl_->conn.valid()) return Status::success();
  Conn conn;
  Status st = target_.deviceService(device_, "sync:", &conn);
  if (!st.ok()) return st.context("opening the sync service");
  std::lock_guard<std::mutex> lock(connMu_);
  impl_->reset();
  impl_->conn = std::move(conn);
  if (cancelled_) impl_->conn.cancel();
  return Status::success();
}

void SyncSession::drop() {
  std::lock_guard<std::mutex> lock(connMu_);
  impl_->reset();
}

void SyncSession::cancel() {
  cancelled_ = true;
  std::lock_guard<std::mutex> lock(connMu_);
  impl_->conn.cancel();
}

void SyncSession::quit() {
  if (impl_->conn.valid() && !cancelled_) {
    impl_->out.clear();
    const std::string q = syncRequest("QUIT", "");
    (void)impl_->conn.writeAll(q.data(), q.size(), kQuitWaitMs);
  }
  drop();
}

Status SyncSession::stat(std::string_view path, bool follow, SyncStat* out) {
  Status st = checkDevicePath(path);
  if (st.ok()) st = ensureOpen();
  if (!st.ok()) return st;
  const char* id = statV2_ ? (follow ? "STA2" : "LST2") : "STAT";
  st = impl_->queue(syncRequest(id, path));
  if (st.ok()) st = impl_->flush();
  if (st.ok()) st = readStatReply(*impl_, id, out);
  if (!st.ok()) {
    drop();
    return st.context("stat of " + std::string(path));
  }
  return st;
}

Status SyncSession::list(std::string_view path, std::vector<DirEntry>* out) {
  Status st = checkDevicePath(path);
  if (st.ok()) st = ensureOpen();
  if (!st.ok()) return st;
  st = impl_->queue(syncRequest(lsV2_ ? "LIS2" : "LIST", path));
  if (st.ok()) st = impl_->flush();
  std::vector<DirEntry> entries;
  bool opened = false;
  // Every record counts, "." and ".." too, so that a device repeating them
  // meets the bound as well; two are allowed for them.
  uint64_t records = 0;
  if (st.ok())
    st = readListReply(*impl_, lsV2_, [&](std::string&& name, const SyncStat& s) {
      const bool dot = name == "." || name == "..";
      ++records;
      if ((records > 2 && records - 2 > maxEntries_) || (!dot && entries.size() == maxEntries_))
        return Status::fail(DDMS_E_LIMIT, "the device sent more than " + std::to_string(maxEntries_) +
                                              " entries, the most one listing of this session takes");
      if (dot) {
        opened = true;
      } else {
        entries.push_back(DirEntry{std::move(name), s});
      }
      return Status::success();
    });
  if (!st.ok()) {
    drop();
    return st.context("listing " + std::string(path));
  }
  if (!opened && entries.empty()) {
    // A folder lists "." at least; nothing at all means the device could
    // not open it. Its stat says why.
    SyncStat s;
    st = stat(path, true, &s);
    if (!st.ok()) return st;
    std::string why = s.error ? deviceErrnoText(s.error)
                      : ((s.mode & 0170000) != 0040000 && s.mode != 0) ? "Not a directory"
                                                                        : "the device cannot open the folder";
    return Status::fail(DDMS_E_REFUSED, "cannot list " + std::string(path) + ": " + why);
  }
  *out = std::move(entries);
  return Status::success();
}

Status SyncSession::pullOne(std::string_view remote, Sink& sink, const TransferOptions& options) {
  Status st = checkDevicePath(remote);
  if (st.ok()) st = ensureOpen();
  wire::Codec codec = wire::Codec::None;
  if (st.ok()) st = pickCodec(*this, options.compression, &codec);
  if (!st.ok()) return st;
  Meter meter(options.progress);
  meter.state().filesTotal = 1;
  const std::string name(remote);
  if (!meter.start(name)) return cancelledStatus();
  st = impl_->queue(pullRequest(remote, codec));
  if (st.ok()) st = impl_->flush();
  bool begun = false;
  if (st.ok())
    st = readPullReply(*impl_, codec, [&](const char* p, size_t n) {
      Status s = begun ? Status::success() : sink.begin();
      begun = true;
      if (s.ok()) s = sink.write(p, n);
      if (s.ok() && !meter.tick(n)) s = cancelledStatus();
      return s;
    });
  if (st.ok() && !begun) st = sink.begin();
  if (st.ok()) st = sink.end();
  if (!st.ok()) {
    sink.abandon();
    drop();
    return st.context("pulling " + name);
  }
  meter.fileDone();
  return st;
}

Status shrankStatus(uint64_t done, int64_t expected) {
  return Status::fail(DDMS_E_LOCAL_FILE, "the file shrank while it was read (" + std::to_string(done) + " of " +
                                             std::to_string(expected) + " bytes)");
}

bool queueAbort(SyncSession::Impl& io) {
  // Any record but DATA or DONE makes the device give up the file and
  // remove what it wrote; it answers with a FAIL and ends the session.
  unsigned char tail[kSyncHeaderSize];
  std::memcpy(tail, "QUIT", 4);
  putLittleEndian32(tail + 4, 0);
  return io.queue(tail, sizeof tail).ok() && io.flush().ok();
}

Status sendFileData(SyncSession::Impl& io, Source& source, uint32_t mtime, Meter& meter, uint64_t* sent,
                    bool* aborted, size_t maxPiece) {
  const int64_t expected = source.expected();
  const size_t most = std::max<size_t>(1, std::min(maxPiece, kSyncDataMax));
  // As large as the file's biggest piece, and not zeroed: a folder of small
  // files would otherwise clear 64 KiB for each.
  const size_t piece =
      expected >= 0 ? static_cast<size_t>(std::min<uint64_t>(most, static_cast<uint64_t>(expected))) : most;
  std::unique_ptr<unsigned char[]> record(new unsigned char[kSyncHeaderSize + piece]);
  uint64_t done = 0;
  Status failure;
  *aborted = false;
  for (;;) {
    size_t want = piece;
    if (expected >= 0) want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(expected) - done));
    if (want == 0) break;
    size_t got = 0;
    failure = source.read(reinterpret_cast<char*>(record.get()) + kSyncHeaderSize, want, &got);
    if (!failure.ok()) break;
    if (got == 0) {
      if (expected >= 0)
        failure = shrankStatus(done, expected);
      break;
    }
    buildDataHeader(record.get(), static_cast<uint32_t>(got));
    Status st = io.queue(record.get(), kSyncHeaderSize + got);
    if (!st.ok()) return st;
    done += got;
    if (!meter.tick(got)) {
      failure = cancelledStatus();
      break;
    }
  }
  *sent = done;
  if (!failure.ok()) {
    *aborted = queueAbort(io);
    return failure;
  }
  unsigned char tail[kSyncHeaderSize];
  buildDoneRecord(tail, mtime);
  return io.queue(tail, sizeof tail);
}

Status SyncSession::pushOne(Source& source, std::string_view remote, uint32_t mode, int64_t mtime,
                            const TransferOptions& options) {
  const std::string name(remote);
  const std::string request = syncSendRequest(remote, mode);
  Status st = checkDevicePath(remote, request.size() - kSyncHeaderSize - remote.size());
  if (st.ok()) st = source.open();
  if (!st.ok()) return st;
  st = ensureOpen();
  wire::Codec codec = wire::Codec::None;
  if (st.ok()) st = pickCodec(*this, options.compression, &codec);
  if (!st.ok()) {
    source.close();
    return st;
  }
  Meter meter(options.progress);
  meter.state().filesTotal = 1;
  if (source.expected() >= 0) meter.state().bytesTotal = static_cast<uint64_t>(source.expected());
  if (!meter.start(name)) {
    source.close();
    return cancelledStatus();
  }
  uint64_t sent = 0;
  bool aborted = false;
  st = sendFile(*impl_, source, remote, mode, static_cast<uint32_t>(mtime), codec, meter, &sent, &aborted,
                options.maxPiece);
  source.close();
  if (aborted) (void)readSendReply(*impl_);  // the device's FAIL for the abandoned file
  if (st.ok()) st = impl_->flush();
  if (st.ok()) {
    const int idle = impl_->idleMs;
    if (options.doneReplyMs != 0) impl_->idleMs = options.doneReplyMs;
    impl_->idleMs = impl_->replyWaitMs(sent, codec != wire::Codec::None);
    st = readSendReply(*impl_);
    impl_->idleMs = idle;
  }
  if (!st.ok()) {
    drop();
    return st.context("pushing to " + name);
  }
  meter.fileDone();
  return st;
}

}  // namespace api
}  // namespace ddms
