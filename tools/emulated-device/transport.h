// Device side of the ADB transport: one Transport per TCP connection from the
// server, multiplexing Streams (one per OPENed service).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace emu {

constexpr uint32_t A_CNXN = 0x4e584e43;
constexpr uint32_t A_OPEN = 0x4e45504f;
constexpr uint32_t A_OKAY = 0x59414b4f;
constexpr uint32_t A_WRTE = 0x45545257;
constexpr uint32_t A_CLSE = 0x45534c43;
constexpr uint32_t A_AUTH = 0x48545541;
constexpr uint32_t kAuthToken = 1;      // AUTH arg0: device -> server, a token to sign
constexpr uint32_t kAuthSignature = 2;  // server -> device, the signed token
constexpr uint32_t kAuthPublicKey = 3;  // server -> device, a key for the user to accept
constexpr size_t kAuthTokenSize = 20;
constexpr uint32_t kVersion = 0x01000001;
constexpr uint32_t kMaxPayload = 1024 * 1024;
// delayed_ack: the bytes the device takes on a stream before it must
// acknowledge (its OKAY to an OPEN says it).
constexpr uint32_t kReceiveWindow = 4 * 1024 * 1024;

class Transport;

// The most the device announces in its CNXN (--max-payload; kMaxPayload by
// default): the client's offer is cut to it.
size_t& configured_max_payload();

class Stream {
 public:
  // send_window > 0: the stream speaks delayed_ack (the OPEN's arg1): the
  // device may send while that many bytes are not yet acknowledged, and its
  // own acknowledgements carry the bytes they credit.
  Stream(std::shared_ptr<Transport> t, uint32_t local_id, uint32_t remote_id, uint32_t send_window = 0);

  // Device -> server. Splits into WRTE packets: one in flight at a time, or
  // with delayed_ack as many as the peer's window allows.
  // False once the stream is closed.
  bool write(const char* data, size_t len);
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  // Server -> device. Blocks for the next chunk; false when closed and drained.
  bool read_chunk(std::string& out);
  // Whether a chunk is queued, so read_chunk would not block.
  bool has_input() const;
  // Ends the stream from the device side (CLSE unless the server closed it).
  void close();
  bool closed() const;
  bool closed_by_remote() const;
  size_t max_payload() const;
  Transport& transport() { return *t_; }

  // Called by the transport reader.
  // False when the peer broke the stream's flow control (an OKAY crediting
  // more than is in flight, a WRTE beyond the device's window): the
  // transport is then dropped.
  bool on_okay(const std::string& payload);
  bool on_write(std::string data);
  void on_remote_close();
  void on_transport_gone();

  const uint32_t local_id;
  const uint32_t remote_id;

 private:
  void send_ack_locked(size_t credit);

  std::shared_ptr<Transport> t_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  size_t ack_pending_ = 0;  // bytes received and not acknowledged yet
  bool can_send_ = true;
  // delayed_ack: the peer's window left (may go below 0 by the last WRTE),
  // the bytes sent and not credited, and the bytes received and not credited.
  const bool delayed_;
  int64_t send_credit_ = 0;
  uint64_t in_flight_ = 0;
  uint64_t unacked_in_ = 0;
  bool local_closed_ = false;
  bool remote_closed_ = false;
  bool gone_ = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(int fd);
  ~Transport();

  // Reads packets until the connection ends.
  void run();
  // Serialised writer; false when the connection is broken.
  bool send_packet(uint32_t cmd, uint32_t arg0, uint32_t arg1, const char* data = nullptr,
                   size_t len = 0);
  void remove_stream(uint32_t local_id);
  // Opens a stream from the device to `destination` on the host (what a
  // reverse connection does): sends OPEN and waits up to timeout_ms for the
  // server's answer. nullptr when it answers CLSE, is silent or goes away.
  std::shared_ptr<Stream> open_to_host(const std::string& destination, int timeout_ms);
  // Identifies the connection in the device's own listings ("host-N").
  int id() const { return fd_; }
  // Breaks the connection (the reader then ends and streams see it gone).
  void drop();
  size_t max_payload() const { return max_payload_; }

 private:
  void handle_open(uint32_t remote_id, uint32_t window, std::string service);
  // The server's answer to an OPEN of open_to_host(); false if `local_id`
  // is not waiting for one.
  bool settle_open(uint32_t cmd, uint32_t remote_id, uint32_t local_id);
  void fail_pending_opens();
  void send_auth_token();
  // Answers with the device's CNXN.
  void go_online(size_t offered);

  const int fd_;
  std::mutex write_mu_;
  std::mutex streams_mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_ = 1;
  // Device-opened streams waiting for the server's OKAY (null: refused).
  struct PendingOpen {
    bool done = false;
    std::shared_ptr<Stream> stream;
  };
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::map<uint32_t, PendingOpen> pending_;
  std::atomic<size_t> max_payload_{kMaxPayload};
  std::atomic<bool> broken_{false};
  std::string token_;  // the last AUTH token sent (only the reader uses it)
};

}  // namespace emu
