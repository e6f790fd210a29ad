#include "api/conn/conn.h"

#include <algorithm>
#include <climits>

#include "platform/platform.h"

namespace ddms {
namespace api {

namespace pf = ddms::platform;

namespace {

Status lost(const char* what, int error) {
  return Status::fail(DDMS_E_CONNECTION_LOST, std::string(what) + " failed: " + socketErrorText(error));
}

// One system call moves at most this much; the platform layer counts in int.
constexpr size_t kMaxPiece = 1u << 30;

}  // namespace

std::string socketErrorText(int e) {
  switch (e) {
    case pf::kWsaEconnrefused: return "connection refused";
    case pf::kWsaEconnreset: return "connection reset by peer";
    case pf::kWsaEconnaborted: return "connection aborted";
    case pf::kWsaEtimedout: return "timed out";
    case pf::kWsaEnetunreach: return "network unreachable";
    case pf::kWsaEhostunreach: return "host unreachable";
    case pf::kWsaEnetdown: return "network down";
    case pf::kWsaEaddrnotavail: return "address not available";
    case pf::kWsaEmfile: return "too many open files (raise the limit, e.g. ulimit -n)";
    case pf::kWsaEnobufs: return "out of buffer space";
    case pf::kWsaEnotconn: return "not connected";
    case pf::kWsaEshutdown: return "connection shut down";
    case pf::kWsaEnotsock: return "not a socket";
    case pf::kWsaEafnosupport: return "address family not supported";
    case pf::kWsaEacces: return "permission denied";
    default: return "error " + std::to_string(e);
  }
}

Conn::Conn(Conn&& other) noexcept
    : s_(other.s_), stream_(std::move(other.stream_)), cancelled_(other.cancelled()) {
  other.s_ = platform::kInvalidSocket;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    s_ = other.s_;
    stream_ = std::move(other.stream_);
    cancelled_.store(other.cancelled(), std::memory_order_release);
    other.s_ = platform::kInvalidSocket;
  }
  return *this;
}

void Conn::close() {
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  if (s_ != platform::kInvalidSocket) {
    pf::closeSocket(s_);
    s_ = platform::kInvalidSocket;
  }
}

void Conn::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (stream_) stream_->cancel();
  // Wakes a poll in another thread: the socket reads as ended at once.
  pf::shutdownSocket(s_);
}

Status Conn::wait(bool forWrite, int timeoutMs) {
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  const int r = pf::waitSocket(s_, forWrite, timeoutMs);
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (r == 0) return Status::fail(DDMS_E_TIMEOUT, "no reply within " + std::to_string(timeoutMs) + " ms");
  if (r < 0) return lost("waiting", pf::lastSocketError());
  return Status::success();
}

Status Conn::waitReadable(int timeoutMs) { return stream_ ? stream_->waitReadable(timeoutMs) : wait(false, timeoutMs); }

Status Conn::readSome(void* buffer, size_t n, int timeoutMs, size_t* got) {
  *got = 0;
  if (n == 0) return Status::success();
  if (stream_) return stream_->readSome(buffer, n, timeoutMs, got);
  // The receive comes first and the wait only when nothing is there: a
  // stream that keeps up (a pull) then costs one system call per piece.
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  for (;;) {
    const int r = pf::readBytes(s_, buffer, static_cast<int>(std::min(n, kMaxPiece)));
    if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return Status::success();
    }
    const int e = pf::lastSocketError();
    if (!pf::isTransient(e)) return lost("receiving", e);
    // Nothing yet (or a wake-up without data): wait again.
    Status st = wait(false, timeoutMs);
    if (!st.ok()) return st;
  }
}

Status Conn::readExact(void* buffer, size_t n, int idleMs) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    size_t got = 0;
    Status st = readSome(p + done, n - done, idleMs, &got);
    if (!st.ok()) return st;
    if (got == 0)
      return Status::fail(DDMS_E_CONNECTION_LOST, "the peer closed the connection after " + std::to_string(done) +
                                                      " of " + std::to_string(n) + " bytes");
    done += got;
  }
  return Status::success();
}

Status Conn::writeAll(const void* data, size_t n, int idleMs) {
  if (stream_) return stream_->writeAll(data, n, idleMs);
  if (n > 0 && s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const int r = pf::writeBytes(s_, p + done, static_cast<int>(std::min(n - done, kMaxPiece)));
    if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    const int e = r < 0 ? pf::lastSocketError() : pf::kWsaEwouldblock;
    if (!pf::isTransient(e)) return lost("sending", e);
    Status st = wait(true, idleMs);
    if (!st.ok()) return st;
  }
  return Status::success();
}

Status Conn::writeSome(const void* data, size_t n, size_t* sent) {
  *sent = 0;
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (n == 0) return Status::success();
  if (stream_) return stream_->writeSome(data, n, sent);
  if (s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  for (;;) {
    const int r = pf::writeBytes(s_, data, static_cast<int>(std::min(n, kMaxPiece)));
    if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
    if (r >= 0) {
      *sent = static_cast<size_t>(r);
      return Status::success();
    }
    const int e = pf::lastSocketError();
    if (e == pf::kWsaEintr) continue;
    if (pf::isTransient(e)) return Status::success();
    return lost("sending", e);
  }
}

Status Conn::waitEither(bool alsoWrite, int timeoutMs, bool* readable, bool* writable) {
  *readable = *writable = false;
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (stream_) return stream_->waitEither(alsoWrite, timeoutMs, readable, writable);
  if (s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  const int r = pf::waitSocketEither(s_, alsoWrite, timeoutMs);
  if (cancelled()) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (r == 0) return Status::fail(DDMS_E_TIMEOUT, "no reply within " + std::to_string(timeoutMs) + " ms");
  if (r < 0) return lost("waiting", pf::lastSocketError());
  *readable = (r & pf::kReadable) != 0;
  *writable = (r & pf::kWritable) != 0;
  return Status::success();
}

Status Conn::closeWrite() {
  if (stream_) return stream_->closeWrite();
  if (s_ == platform::kInvalidSocket) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  if (pf::shutdownSend(s_) != 0) return lost("closing the sending side", pf::lastSocketError());
  return Status::success();
}

}  // namespace api
}  // namespace ddms
