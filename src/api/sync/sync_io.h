// Inside the sync engine: the session's buffered connection, the progress
// meter, and the helpers its parts share (sync.cpp: one request at a time;
// sync_transfer.cpp: many files with requests written ahead).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/sync/sync.h"
#include "wire/compression.h"

namespace ddms {
namespace api {

// The session's connection with a read buffer (replies are parsed out of
// it, DATA pieces handed on without a copy) and a write buffer (requests
// and small files leave together in few sends).
struct SyncSession::Impl : ByteSource {
  Conn conn;
  int idleMs = 10000;
  std::vector<char> in;
  size_t pos = 0, end = 0;
  std::string out;
  // The codecs kept from one file to the next (sync_compressed.cpp).
  std::unique_ptr<wire::Encoder> encoder;
  std::unique_ptr<wire::Decoder> decoder;
  wire::Codec encoderCodec = wire::Codec::None, decoderCodec = wire::Codec::None;

  Impl();
  // The wait for the reply to a pushed file of `bytes` bytes: idleMs, and
  // with compression as long again as a slow device's storage (16 MB/s)
  // takes to write the file. A stream that compresses well leaves this side
  // long before the device has written what it expands to (4 GiB of zeros
  // is a few hundred KiB on the wire), and the device says nothing until
  // it has.
  int replyWaitMs(uint64_t bytes, bool compressed) const;
  Status read(void* destination, size_t n) override;
  Status readInto(size_t n, const std::function<Status(const char*, size_t)>& take) override;
  // Queues bytes; sends when the buffer is full.
  Status queue(const void* data, size_t n);
  Status queue(const std::string& bytes) { return queue(bytes.data(), bytes.size()); }
  // Sends what is queued.
  Status flush();
  // Whether a reply byte is there to read without waiting.
  bool readable();
  void reset();

 private:
  Status fill();
};

// Counts bytes and files for the progress callback, which it calls at most
// every 256 KiB and at each file's end. tick() and fileDone() are false
// when the callback asked to cancel.
class Meter {
 public:
  explicit Meter(const ProgressFn& fn) : fn_(fn) {}
  Progress& state() { return p_; }
  bool start(const std::string& current);
  bool tick(uint64_t bytes);
  bool fileDone();
  bool cancelled() const { return cancelled_; }

 private:
  bool report();
  const ProgressFn& fn_;
  Progress p_;
  uint64_t reported_ = 0;
  bool cancelled_ = false;
};

// The engine's access to a session's parts.
struct SyncIo {
  static SyncSession::Impl& io(SyncSession& s) { return *s.impl_; }
  static Status ensureOpen(SyncSession& s) { return s.ensureOpen(); }
  static void drop(SyncSession& s) { s.drop(); }
  static bool cancelled(const SyncSession& s) { return s.cancelled_.load(); }
  static Client& target(SyncSession& s) { return s.target_; }
  static const Selector& device(const SyncSession& s) { return s.device_; }
};

Status cancelledStatus();
// A device path the requests can carry: not empty, at most kSyncPathMax
// bytes with `extra` more (",MODE" of a SEND), no NUL.
Status checkDevicePath(std::string_view path, size_t extra = 0);

// Queues the DATA records of one file from `source` in pieces of at most
// maxPiece bytes (TransferOptions::maxPiece), then DONE, at most
// expected() bytes (fewer is a failure that names the shrinking). When the
// meter cancels or the source fails, the file is ended with a record the
// device refuses (it then removes what it wrote, answers FAIL and ends the
// session): *aborted tells that this FAIL is owed, and the failure is
// returned.
Status sendFileData(SyncSession::Impl& io, Source& source, uint32_t mtime, Meter& meter, uint64_t* sent,
                    bool* aborted, size_t maxPiece = kSyncDataMax);
// Ends the file being sent with a record the device refuses (see
// sendFileData) and sends it; true when it went out, so that a FAIL is owed.
bool queueAbort(SyncSession::Impl& io);
// A source that ended after `done` of the `expected` bytes it had.
Status shrankStatus(uint64_t done, int64_t expected);

// "a/b/" -> "b"; "/" -> "".
std::string devicePathBasename(std::string_view path);
// "a" + "b" -> "a/b", "a/" + "b" -> "a/b".
std::string joinDevicePath(std::string_view dir, std::string_view name);

}  // namespace api
}  // namespace ddms
