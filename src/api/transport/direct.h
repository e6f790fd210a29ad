// The ADB transport straight to a device's adbd over TCP, with no server in
// between: one connection (CNXN, AUTH with the host's keys), streams
// multiplexed over it (OPEN/OKAY/WRTE/CLSE with local and remote ids), one
// WRTE in flight per stream as the protocol's flow control says; with a
// device that has `delayed_ack`, as many as the device's window allows
// (each OPEN offers this side's window in arg1, the device's OKAY answers
// with its own, and every later OKAY both ways carries the bytes it
// credits).
//
// No thread: a call that waits takes the reader's turn when nobody holds it
// and pumps the connection (reads what arrived, hands each message to its
// stream) until its own stream is ready or its time runs out; the others
// wait on the condition, so two threads on two streams both make progress.
// A stream whose caller does not read holds back only its own peer (its
// WRTEs are acknowledged when it has a few MiB queued).
//
// Reverses: the device opens streams towards this host (an OPEN whose text
// names a host socket, "tcp:6100"). Only a host socket this client named as
// the LOCAL of a reverse it asked on this connection is served: a device
// must not make the host connect wherever it likes, so any other OPEN gets
// a CLSE. A served OPEN is accepted by whichever call holds the reader's
// turn (it connects to the host socket, which on loopback or a local socket
// answers at once, and sends the OKAY); its bytes are relayed only by
// serveReverses(), and until it runs the device's bytes wait in the stream's
// queue under the usual flow control.
//
// Anything the device does against the protocol (a bad header, a payload
// over the agreed maximum, a message for a stream that never was or that
// the device closed, a WRTE beyond this side's window, an OKAY crediting
// more than is in flight) closes the connection: every stream then fails with
// DDMS_E_PROTOCOL and the reason.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "api/conn/deadline.h"
#include "wire/adb_message.h"
#include "wire/status.h"

namespace ddms {
namespace api {
namespace transport {

struct DirectOptions {
  int connectTimeoutMs = 5000;
  // How long the handshake may take, the device's user accepting the key
  // included.
  int authTimeoutMs = 10000;
  // Where the user's key pair is (empty: HOME/.android).
  std::string androidDir;
};

class DirectStream;

class DirectTransport : public std::enable_shared_from_this<DirectTransport> {
 public:
  // Connects to adbd at `to` and completes the handshake. A device that
  // waits for its user to accept this computer's key past authTimeoutMs:
  // DDMS_E_DEVICE_UNAUTHORIZED.
  static Status connect(const Endpoint& to, const DirectOptions& options, std::shared_ptr<DirectTransport>* out);
  ~DirectTransport();

  // Opens a stream to `service` ("shell:ls", "sync:", ...), waiting up to
  // timeoutMs for the device's OKAY. A CLSE instead: DDMS_E_REFUSED.
  Status open(std::string_view service, int timeoutMs, std::shared_ptr<DirectStream>* out);

  // Reverses asked on this connection (REMOTE on the device, LOCAL on the
  // host): the device's OPENs naming LOCAL are served. forgetReverse with an
  // empty REMOTE forgets them all. The device keeps its own list; this one
  // only decides what is served.
  void noteReverse(const std::string& remote, const std::string& local);
  void forgetReverse(const std::string& remote);
  // Whether a host socket can be a reverse's LOCAL here ("tcp:PORT",
  // "localabstract:NAME", "localfilesystem:PATH" where the system has local
  // sockets); false with the reason.
  static bool servableLocal(std::string_view local, std::string* why);

  // Relays the bytes of the device's streams towards this host and their
  // host sockets, both ways, until timeoutMs runs out (< 0: no limit; 0:
  // one round without waiting) or stop() returns true (asked at least every
  // kServeSliceMs): success at the time-out, DDMS_E_CANCELLED on stop, the
  // connection's failure when it breaks. Each end closes the other: the
  // device's CLSE closes the host socket once its bytes are written, the
  // host socket's end sends a CLSE once its bytes are sent. One caller at a
  // time (another: DDMS_E_LIMIT).
  Status serveReverses(int timeoutMs, const std::function<bool()>& stop);
  static constexpr int kServeSliceMs = 10;

  const adb::Banner& banner() const { return banner_; }
  // The features both sides have (the device's banner, limited to the
  // host's list).
  const std::vector<std::string>& features() const { return features_; }
  uint32_t maxPayload() const { return maxPayload_; }
  // Whether the connection is gone (a new one is needed).
  bool broken() const;
  const std::string& display() const { return display_; }

  // The host's features, as its CNXN banner offers them.
  static const std::vector<std::string>& hostFeatures();
  // delayed_ack: the bytes a device may send on a stream before this side
  // acknowledges them (the OPEN's arg1).
  static constexpr uint32_t kReceiveWindow = 2 * 1024 * 1024;

 private:
  friend class DirectStream;
  struct StreamState {
    uint32_t remote = 0;
    bool opened = false;         // the device's OKAY to our OPEN came
    bool refused = false;        // its CLSE instead
    bool canSend = false;        // no WRTE of ours waits for its OKAY
    bool remoteClosed = false;
    bool localClosed = false;
    bool cancelled = false;
    size_t ackPending = 0;       // bytes of the device's WRTEs not acknowledged yet
    // delayed_ack (the device's OKAY to the OPEN carried its window): the
    // device's window left (below 0 after the last WRTE overshot it), the
    // bytes sent and not credited yet, the bytes received and not credited.
    bool delayed = false;
    int64_t sendCredit = 0;
    uint64_t inFlight = 0;
    uint64_t unackedIn = 0;
    bool writable() const { return delayed ? sendCredit > 0 : canSend; }
    std::deque<std::string> queue;
    size_t queued = 0;
    size_t frontOffset = 0;
  };

  // A device's OPEN that names a reversed host socket, to connect (outside
  // mu_) and answer.
  struct Incoming {
    uint32_t remote;
    uint32_t window;  // delayed_ack: the device's window (the OPEN's arg1)
    std::string target;
  };
  // A served stream's host socket and what waits to go either way (used by
  // serveReverses alone, the map's shape under mu_).
  struct Link {
    Conn local;
    std::string toLocal;
    std::string toDevice;
    bool localEnded = false;
  };
  static constexpr size_t kMaxIncoming = 64;
  static constexpr size_t kMaxLinks = 256;

  DirectTransport() = default;
  // Connects the OPENs waiting in incoming_ and answers each (mu_ not held).
  void acceptIncoming();
  // One pass over the links without waiting: true when a byte moved or a
  // link ended.
  bool relayOnce(std::vector<char>& buffer);
  // The stream's queued bytes, up to n, without waiting; the OKAYs the
  // caller's reading allows go out (mu_ held in `lock`, released on return).
  void takeQueued(std::unique_lock<std::mutex>& lock, uint32_t local, char* out, size_t n, size_t* got);
  // Sends one WRTE of at most the agreed maximum on a stream, waiting for
  // the turn (wait) or not.
  Status writePiece(uint32_t local, const char* data, size_t n, int idleMs, bool wait, size_t* sent);
  Status handshake(const DirectOptions& options);
  // Sends one message (serialised by writeMu_).
  Status send(uint32_t command, uint32_t arg0, uint32_t arg1, const void* payload, size_t size);
  // With mu_ held in `lock`: waits until ready() or the deadline (< 0: none),
  // reading the connection when it is this caller's turn. The status of a
  // broken connection, DDMS_E_TIMEOUT, or success once ready() holds.
  template <class Ready>
  Status pump(std::unique_lock<std::mutex>& lock, const Deadline& deadline, uint32_t local, Ready ready);
  // A message to send once mu_ is released: an OKAY for (local, remote)
  // crediting `credit` bytes (delayed_ack; < 0: an OKAY without payload),
  // or a CLSE for a stream this side does not have (local 0).
  struct Reply {
    uint32_t local;
    uint32_t remote;
    int64_t credit;
  };
  // Reads once (waiting up to waitMs) and dispatches; mu_ is not held.
  // Sets the connection broken on failure.
  void readOnce(int waitMs, std::vector<Reply>* replies);
  // Handles one message of an online connection (mu_ held).
  void dispatch(adb::Message& m, std::vector<Reply>* replies);
  // Sends an OKAY for a stream (a 4-byte credit with delayed_ack).
  Status sendOkay(const Reply& r);
  // Sends what dispatch asked for (mu_ not held).
  void sendReplies(const std::vector<Reply>& replies);
  void breakLocked(Status why);
  // Payload buffers read and given back (mu_ held): the reader fills them
  // again, so that a transfer's megabyte messages are not a fresh mapping
  // (and its page faults) each.
  std::string takeSpare();
  void keepSpare(std::string&& payload);
  static constexpr size_t kSpareKept = 4;
  void closeStream(uint32_t local);

  Conn conn_;
  std::string display_;
  adb::Reader reader_;
  adb::Banner banner_;
  std::vector<std::string> features_;
  uint32_t maxPayload_ = adb::kMaxPayloadV1;
  uint32_t version_ = adb::kVersion;
  bool delayedAck_ = false;  // both banners have delayed_ack

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  Status broken_;
  uint32_t nextLocal_ = 1;
  std::map<uint32_t, StreamState> streams_;
  // Streams this side closed whose last OKAY or WRTE may still be on the way.
  std::set<uint32_t> closedHere_;
  std::vector<char> buffer_;  // the reader's, used by whoever has the turn
  std::vector<std::string> spare_;
  std::map<std::string, std::string> reverses_;  // REMOTE -> LOCAL
  std::vector<Incoming> incoming_;
  std::map<uint32_t, Link> links_;  // by the stream's local id
  bool serving_ = false;
  std::mutex writeMu_;
};

// One stream of a direct transport, as a connection's carrier (conn.h).
class DirectStream : public ConnStream {
 public:
  DirectStream(std::shared_ptr<DirectTransport> t, uint32_t local) : t_(std::move(t)), local_(local) {}
  ~DirectStream() override { close(); }

  Status waitReadable(int timeoutMs) override;
  Status readSome(void* buffer, size_t n, int timeoutMs, size_t* got) override;
  Status writeAll(const void* data, size_t n, int idleMs) override;
  Status writeSome(const void* data, size_t n, size_t* sent) override;
  Status waitEither(bool alsoWrite, int timeoutMs, bool* readable, bool* writable) override;
  // The transport has no half-close: DDMS_E_NOT_SUPPORTED.
  Status closeWrite() override;
  void close() override;
  void cancel() override;

 private:
  std::shared_ptr<DirectTransport> t_;
  uint32_t local_;
  bool closed_ = false;
};

// "direct:HOST:PORT" (or "direct:[V6]:PORT"): true with the address for a
// serial that selects a device straight, false for any other serial.
// *error is set for a direct: serial whose address is not HOST:PORT.
bool parseDirectSerial(std::string_view serial, Endpoint* to, std::string* error);

}  // namespace transport
}  // namespace api
}  // namespace ddms
