// File push over the sync service: "sync:", then SEND, DATA..., DONE and
// the device's one reply (the record layouts are in wire/sync.h).
#include <cstring>
#include <memory>
#include <string>

#include "core/service.h"
#include "platform/platform.h"
#include "wire/sync.h"

namespace ddms {

namespace {

constexpr int kPieceTransientLimit = 5;

struct FileCloser {
  void operator()(platform::File* f) const { platform::closeFile(f); }
};
// The local file is closed on every way out of push, exceptions included.
using LocalFile = std::unique_ptr<platform::File, FileCloser>;

// One DATA record laid out contiguously at `record`: 8 header bytes, then
// n bytes of the file. Header and piece go to the socket in one send, which
// halves the system calls and keeps a small header from travelling alone
// (the socket has TCP_NODELAY). The result codes stay those of a header
// sent on its own: a header that does not go out whole with the first send
// is a transport failure; after that the piece may take further sends,
// within five transient failures.
long sendDataRecord(SOCKET socket, const unsigned char* record, int n) {
  int r = writeBytes(socket, record, kSyncHeaderSize + n);
  if (r < kSyncHeaderSize) return kTransportFailure;
  int done = r - kSyncHeaderSize;
  const unsigned char* piece = record + kSyncHeaderSize;
  int failures = 0;
  while (done < n && failures < kPieceTransientLimit) {
    r = writeBytes(socket, piece + done, n - done);
    if (r == 0) return kTransportFailure;
    if (r == SOCKET_ERROR) {
      const int e = platform::lastSocketError();
      if (!isTransient(e)) return hresultFromWin32(e);
      ++failures;
      continue;
    }
    done += r;
  }
  return done < n ? kTransportFailure : S_OK;
}

// Sends the file's bytes: `size` of them as taken before the transfer, or
// with `untilEnd` whatever it holds up to its end.
long sendData(SOCKET socket, platform::File* file, uint64_t size, bool untilEnd) {
  // Eight bytes of DATA header in front of the largest piece: 64 KiB.
  unsigned char record[kSyncHeaderSize + kSyncMaxPiece];
  uint64_t sent = 0;
  while (untilEnd || sent < size) {
    const uint64_t left = size - sent;
    const uint32_t want =
        untilEnd || left > static_cast<uint64_t>(kSyncMaxPiece) ? kSyncMaxPiece : static_cast<uint32_t>(left);
    const long n = platform::readFile(file, record + kSyncHeaderSize, want);
    if (untilEnd && n == 0) break;
    // A file that became shorter since its size was taken.
    if (n <= 0) return E_ACCESSDENIED;
    sent += static_cast<uint64_t>(n);
    buildDataHeader(record, static_cast<uint32_t>(n));
    const long r = sendDataRecord(socket, record, static_cast<int>(n));
    if (r < 0) return r;
  }
  return S_OK;
}

// The device's verdict on the whole transfer. The failure text is read with
// one receive, at most the capacity; a null messageLength counts as a
// capacity of 0.
long readReply(SOCKET socket, unsigned char* record, char* message, int* messageLength) {
  const int got = readFully(kSyncHeaderSize, socket, record, kStatusBudget);
  const SyncReply reply = parseSyncReply(record, got);
  switch (reply.kind) {
    case SyncReply::Kind::Short:
      return kTransportFailure;
    case SyncReply::Kind::Okay:
      return S_OK;
    case SyncReply::Kind::Fail: {
      const int capacity = messageLength != nullptr ? *messageLength : 0;
      if (reply.textLength > 0 && capacity > 0)
        *messageLength = readBytes(socket, message, reply.textLength < capacity ? reply.textLength : capacity);
      else if (messageLength != nullptr)
        *messageLength = 0;  // no text: the caller must not take the buffer's old bytes for one
      return E_FAIL;
    }
    case SyncReply::Kind::Other:
      break;
  }
  if (messageLength != nullptr) *messageLength = 0;
  return E_FAIL;
}

}  // namespace

}  // namespace ddms

using namespace ddms;

long Cddms::openSync(SOCKET socket) {
  if (socket == INVALID_SOCKET) return E_INVALIDARG;
  return exchange(socket, "sync:", 16, E_ACCESSDENIED);
}

long Cddms::push(SOCKET socket, const char* serial, const wchar_t* localPath, const wchar_t* devicePath, char* message,
                 int* messageLength) {
  if (socket == INVALID_SOCKET || serial == nullptr || localPath == nullptr || devicePath == nullptr)
    return E_INVALIDARG;
  LocalFile file(platform::openFileForReading(localPath));
  if (!file) return hresultFromLastError();
  // The transfer sends exactly `size` bytes: a file whose size cannot be
  // told (a pipe, a device) must not replace the device file with a guess.
  uint64_t size = 0;
  bool untilEnd = false;
  if (!platform::fileSize(file.get(), &size, &untilEnd)) return hresultFromLastError();

  long r = openService(*this, socket, serial, kServiceTimeOut);
  if (r < 0) return r;
  r = openSync(socket);
  if (r < 0) return r;

  unsigned char record[kSyncRecordBuffer];
  {
    std::string path;
    // UTF-8 on every platform: the device's names are UTF-8. Where the
    // platform reports a failed conversion by an exception, it passes to
    // the caller and the local file is closed on the way.
    if (!platform::devicePathToUtf8(devicePath, &path)) return E_INVALIDARG;
    int capacity = kSyncRecordBuffer;
    if (buildSendHeader(path.c_str(), reinterpret_cast<char*>(record), &capacity) <= 0) return E_OUTOFMEMORY;
    if (writeBytes(socket, record, capacity) < capacity) return kTransportFailure;
  }

  r = sendData(socket, file.get(), size, untilEnd);
  file.reset();
  if (r < 0) return r;

  // The moment of the transfer, not the local file's own time.
  buildDoneRecord(record, static_cast<uint32_t>(platform::unixTime()));
  if (writeBytes(socket, record, kSyncHeaderSize) < kSyncHeaderSize) return kTransportFailure;
  return readReply(socket, record, message, messageLength);
}

// Declared for callers that expect them; they do nothing.
long Cddms::getFrameBuffer(SOCKET, char*, IStream**) { return E_NOTIMPL; }
long Cddms::pull(SOCKET, char*, wchar_t*, wchar_t*, char*, int*) { return E_NOTIMPL; }
long Cddms::pushFolder(SOCKET, char*, wchar_t*, wchar_t*) { return E_NOTIMPL; }
long Cddms::log(SOCKET, char*, char*, int) { return E_NOTIMPL; }
