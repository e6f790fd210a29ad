// A connection of the new interface: one socket, owned, non-blocking, with
// exact reads and writes that wait with poll against an idle limit, and a
// cancel that another thread may call. Every byte the new interface sends
// or receives goes through here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "wire/status.h"

namespace ddms {
namespace api {

// What carries a connection that is not a socket of its own: a stream of a
// direct transport (api/transport/direct.h). Each call has the contract of
// the Conn call of the same name.
class ConnStream {
 public:
  virtual ~ConnStream() = default;
  virtual Status waitReadable(int timeoutMs) = 0;
  virtual Status readSome(void* buffer, size_t n, int timeoutMs, size_t* got) = 0;
  virtual Status writeAll(const void* data, size_t n, int idleMs) = 0;
  virtual Status writeSome(const void* data, size_t n, size_t* sent) = 0;
  virtual Status waitEither(bool alsoWrite, int timeoutMs, bool* readable, bool* writable) = 0;
  virtual Status closeWrite() = 0;
  virtual void close() = 0;
  virtual void cancel() = 0;
};

class Conn {
 public:
  Conn() = default;
  // Takes over a connected, non-blocking socket.
  explicit Conn(platform::Socket s) : s_(s) {}
  // Takes over a stream of a direct transport; socket() is then invalid.
  explicit Conn(std::shared_ptr<ConnStream> stream) : stream_(std::move(stream)) {}
  ~Conn() { close(); }
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool valid() const { return s_ != platform::kInvalidSocket || stream_ != nullptr; }
  platform::Socket socket() const { return s_; }
  // The stream that carries this connection in place of a socket, or null.
  ConnStream* stream() const { return stream_.get(); }
  // Closes the socket (once; later calls do nothing).
  void close();
  // From any thread: every wait, now and later, ends with DDMS_E_CANCELLED.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Waits up to timeoutMs (< 0: no limit) until a read would not block.
  Status waitReadable(int timeoutMs);
  // What has arrived, up to n bytes, waiting up to timeoutMs for the first.
  // *got == 0 with success: the peer closed. DDMS_E_TIMEOUT: nothing came.
  Status readSome(void* buffer, size_t n, int timeoutMs, size_t* got);
  // Exactly n bytes; each wait for more is limited to idleMs. A close
  // before the end is DDMS_E_CONNECTION_LOST.
  Status readExact(void* buffer, size_t n, int idleMs);
  // All n bytes; each wait for room is limited to idleMs.
  Status writeAll(const void* data, size_t n, int idleMs);
  // Sends what the socket takes at once, up to n bytes, without waiting;
  // *sent may be 0 when it takes nothing now.
  Status writeSome(const void* data, size_t n, size_t* sent);
  // Waits up to timeoutMs (< 0: no limit) until a read, or with alsoWrite a
  // write, would not block; *readable and *writable say which. For a
  // caller that feeds and drains one connection on one thread.
  Status waitEither(bool alsoWrite, int timeoutMs, bool* readable, bool* writable);
  // Half-closes: the peer reads the end of the data.
  Status closeWrite();

 private:
  Status wait(bool forWrite, int timeoutMs);

  platform::Socket s_ = platform::kInvalidSocket;
  std::shared_ptr<ConnStream> stream_;
  std::atomic<bool> cancelled_{false};
};

// "connection refused", "connection reset by peer", ...: a Winsock error
// number in words, for messages.
std::string socketErrorText(int winsockError);

}  // namespace api
}  // namespace ddms
