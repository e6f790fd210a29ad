#include "transport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "auth.h"
#include "common.h"
#include "services.h"

namespace emu {

namespace {
// Server WRTEs are acknowledged at once while less than this is queued, so a
// slow consumer throttles the server instead of growing memory.
constexpr size_t kAckLimit = 8 * 1024 * 1024;
constexpr size_t kMaxAccepted = 16 * 1024 * 1024;

const char kBannerStart[] =
    "device::ro.product.name=ddms_emu;ro.product.model=ddms;ro.product.device=emu;features=";

std::string banner() {
  std::string b = kBannerStart;
  bool first = true;
  for (const std::string& f : current_features()) {
    if (!first) b += ',';
    b += f;
    first = false;
  }
  return b;
}

class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd), buf_(512 * 1024) {}
  bool read(char* dst, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (n >= buf_.size()) {  // big payloads go straight to the destination
          ssize_t r = ::read(fd_, dst, n);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          dst += r;
          n -= size_t(r);
          continue;
        }
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        pos_ = 0;
        end_ = size_t(r);
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The config's "withhold_auth": answer CNXN with AUTH and accept no key, as a
// device that has not authorised this computer; the server then lists it
// as "unauthorized". Read when the server connects.
bool withhold_auth() { return load_config().value("withhold_auth", false); }

std::string command_name(uint32_t cmd) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((cmd >> (8 * i)) & 0xff);
  return s;
}
}  // namespace

size_t& configured_max_payload() {
  static size_t most = kMaxPayload;
  return most;
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Transport> t, uint32_t local, uint32_t remote, uint32_t send_window)
    : local_id(local), remote_id(remote), t_(std::move(t)), delayed_(send_window != 0),
      send_credit_(send_window) {}

size_t Stream::max_payload() const { return t_->max_payload(); }

bool Stream::write(const char* data, size_t len) {
  const size_t max = t_->max_payload();
  do {
    size_t n = std::min(len, max);
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] {
        return (delayed_ ? send_credit_ > 0 : can_send_) || local_closed_ || remote_closed_ || gone_;
      });
      if (local_closed_ || remote_closed_ || gone_) return false;
      can_send_ = false;
      send_credit_ -= int64_t(n);
      in_flight_ += n;
    }
    if (!t_->send_packet(A_WRTE, local_id, remote_id, data, n)) return false;
    data += n;
    len -= n;
  } while (len > 0);
  return true;
}

bool Stream::read_chunk(std::string& out) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || local_closed_ || remote_closed_ || gone_; });
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= out.size();
  if (ack_pending_ && queued_bytes_ < kAckLimit) {
    send_ack_locked(ack_pending_);
    ack_pending_ = 0;
  }
  return true;
}

bool Stream::has_input() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !queue_.empty();
}

void Stream::send_ack_locked(size_t credit) {
  if (local_closed_ || remote_closed_ || gone_) return;
  if (!delayed_) {
    t_->send_packet(A_OKAY, local_id, remote_id);
    return;
  }
  // delayed_ack: the OKAY says how many bytes it acknowledges.
  unsigned char n[4];
  put_le32(n, uint32_t(credit));
  unacked_in_ -= credit;
  t_->send_packet(A_OKAY, local_id, remote_id, reinterpret_cast<const char*>(n), sizeof n);
}

void Stream::close() {
  bool send_clse;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (local_closed_) return;
    local_closed_ = true;
    send_clse = !remote_closed_ && !gone_;
  }
  cv_.notify_all();
  if (send_clse) t_->send_packet(A_CLSE, local_id, remote_id);
  t_->remove_stream(local_id);
}

bool Stream::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return local_closed_ || remote_closed_ || gone_;
}

bool Stream::closed_by_remote() const {
  std::lock_guard<std::mutex> lk(mu_);
  return remote_closed_ || gone_;
}

bool Stream::on_okay(const std::string& payload) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (delayed_) {
      const uint64_t credit =
          payload.size() == 4 ? get_le32(reinterpret_cast<const unsigned char*>(payload.data())) : ~0ull;
      if (credit > in_flight_) {
        log_event({{"kind", "transport"}, {"event", "bad okay"}, {"credit", payload.size() == 4 ? credit : 0},
                   {"payload", payload.size()}, {"in_flight", in_flight_}});
        return false;
      }
      in_flight_ -= credit;
      send_credit_ += int64_t(credit);
    }
    can_send_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Stream::on_write(std::string data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (delayed_) {
      // The peer may send only while its window is open.
      if (unacked_in_ >= kReceiveWindow) {
        log_event({{"kind", "transport"}, {"event", "write beyond window"}, {"unacked", unacked_in_}});
        return false;
      }
      unacked_in_ += data.size();
    }
    if (local_closed_) return true;
    const size_t size = data.size();
    queued_bytes_ += size;
    queue_.push_back(std::move(data));
    if (queued_bytes_ < kAckLimit)
      send_ack_locked(size);
    else
      ack_pending_ += size;
  }
  cv_.notify_all();
  return true;
}

void Stream::on_remote_close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    remote_closed_ = true;
  }
  cv_.notify_all();
}

void Stream::on_transport_gone() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    gone_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- Transport

Transport::Transport(int fd) : fd_(fd) {}

Transport::~Transport() { ::close(fd_); }

bool Transport::send_packet(uint32_t cmd, uint32_t arg0, uint32_t arg1, const char* data,
                            size_t len) {
  if (broken_) return false;
  unsigned char hdr[24];
  uint32_t sum = 0;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) sum += u[i];
  put_le32(hdr, cmd);
  put_le32(hdr + 4, arg0);
  put_le32(hdr + 8, arg1);
  put_le32(hdr + 12, uint32_t(len));
  put_le32(hdr + 16, sum);
  put_le32(hdr + 20, cmd ^ 0xffffffffu);
  std::lock_guard<std::mutex> lk(write_mu_);
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<char*>(data), len}};
  int cnt = len ? 2 : 1;
  iovec* v = iov;
  while (cnt > 0) {
    ssize_t n = ::writev(fd_, v, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return false;
    }
    size_t k = size_t(n);
    while (cnt > 0 && k >= v->iov_len) {
      k -= v->iov_len;
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + k;
      v->iov_len -= k;
    }
  }
  return true;
}

void Transport::send_auth_token() {
  token_ = auth::new_token();
  send_packet(A_AUTH, kAuthToken, 0, token_.data(), token_.size());
}

void Transport::go_online(size_t offered) {
  const std::string b = banner();
  send_packet(A_CNXN, kVersion, uint32_t(offered), b.data(), b.size());
}

void Transport::remove_stream(uint32_t local_id) {
  std::lock_guard<std::mutex> lk(streams_mu_);
  streams_.erase(local_id);
}

void Transport::drop() {
  broken_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Transport::handle_open(uint32_t remote_id, uint32_t window, std::string service) {
  while (!service.empty() && service.back() == '\0') service.pop_back();
  // An OPEN asking for delayed_ack (arg1: the opener's window) is closed by
  // a device that does not have it.
  const bool delayed = window != 0 && feature_on("delayed_ack");
  ServiceRunner runner = window != 0 && !delayed ? ServiceRunner() : open_service(service);
  if (!runner) {
    send_packet(A_CLSE, 0, remote_id);
    return;
  }
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lk(streams_mu_);
    uint32_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    s = std::make_shared<Stream>(shared_from_this(), id, remote_id, delayed ? window : 0);
    streams_[id] = s;
  }
  if (delayed) {
    unsigned char w[4];
    put_le32(w, kReceiveWindow);
    send_packet(A_OKAY, s->local_id, remote_id, reinterpret_cast<const char*>(w), sizeof w);
  } else {
    send_packet(A_OKAY, s->local_id, remote_id);
  }
  std::thread([s, runner = std::move(runner)]() {
    runner(s);
    s->close();
  }).detach();
}

std::shared_ptr<Stream> Transport::open_to_host(const std::string& destination, int timeout_ms) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lk(streams_mu_);
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
  }
  {
    std::lock_guard<std::mutex> lk(pending_mu_);
    pending_[id] = PendingOpen{};
  }
  std::string payload = destination;
  payload.push_back('\0');
  std::shared_ptr<Stream> s;
  if (send_packet(A_OPEN, id, 0, payload.data(), payload.size())) {
    std::unique_lock<std::mutex> lk(pending_mu_);
    pending_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [&] { return pending_[id].done || broken_; });
    s = pending_[id].stream;
    pending_.erase(id);
  } else {
    std::lock_guard<std::mutex> lk(pending_mu_);
    pending_.erase(id);
  }
  return s;
}

bool Transport::settle_open(uint32_t cmd, uint32_t remote_id, uint32_t local_id) {
  std::lock_guard<std::mutex> lk(pending_mu_);
  auto it = pending_.find(local_id);
  if (it == pending_.end() || it->second.done) return false;
  it->second.done = true;
  if (cmd == A_OKAY) {
    // Registered before the reader takes the next packet, which may be the
    // server's first WRTE on the new stream.
    auto s = std::make_shared<Stream>(shared_from_this(), local_id, remote_id);
    std::lock_guard<std::mutex> slk(streams_mu_);
    streams_[local_id] = s;
    it->second.stream = s;
  }
  pending_cv_.notify_all();
  return true;
}

void Transport::fail_pending_opens() {
  std::lock_guard<std::mutex> lk(pending_mu_);
  for (auto& kv : pending_) kv.second.done = true;
  pending_cv_.notify_all();
}

void Transport::run() {
  SocketReader in(fd_);
  bool online = false;
  std::string payload;
  for (;;) {
    unsigned char h[24];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) break;
    uint32_t cmd = get_le32(h), a0 = get_le32(h + 4), a1 = get_le32(h + 8);
    uint32_t len = get_le32(h + 12), magic = get_le32(h + 20);
    if (magic != (cmd ^ 0xffffffffu) || len > kMaxAccepted) {
      log_event({{"kind", "transport"}, {"event", "bad packet"}, {"command", command_name(cmd)}});
      break;
    }
    payload.resize(len);
    if (len && !in.read(payload.data(), len)) break;

    if (cmd == A_CNXN) {
      const size_t most = configured_max_payload();
      size_t offered = a1 ? std::min<size_t>(a1, most) : most;
      max_payload_ = offered;
      log_event({{"kind", "transport"}, {"event", "cnxn"}, {"version", a0},
                 {"max_payload", a1}, {"banner", payload.substr(0, payload.find('\0'))}});
      if (withhold_auth() || auth::required()) {
        send_auth_token();
        continue;
      }
      go_online(offered);
      online = true;
      continue;
    }
    if (cmd == A_AUTH && !online && auth::required() && !withhold_auth()) {
      // As a device does: a signature that a trusted key verifies, or a new
      // key the user accepts, brings it online; else a new token.
      const bool known = a0 == kAuthSignature && auth::verify(token_, payload);
      const bool accepted = !known && a0 == kAuthPublicKey && auth::offer_key(payload);
      log_event({{"kind", "transport"}, {"event", "auth"}, {"type", a0},
                 {"result", known ? "signature accepted" : accepted ? "key accepted" : "refused"}});
      if (known || accepted) {
        go_online(max_payload_);
        online = true;
      } else if (a0 == kAuthSignature) {
        send_auth_token();
      }
      continue;
    }
    if (cmd == A_AUTH && !online) {
      // A device that waits for its user: every signature is refused with a
      // new token and the public key is never accepted.
      log_event({{"kind", "transport"}, {"event", "auth"}, {"type", a0}});
      if (a0 == kAuthSignature) send_auth_token();
      continue;
    }
    if (!online) continue;
    if ((cmd == A_OKAY || cmd == A_CLSE) && settle_open(cmd, a0, a1)) continue;
    std::shared_ptr<Stream> s;
    if (cmd != A_OPEN) {
      std::lock_guard<std::mutex> lk(streams_mu_);
      auto it = streams_.find(a1);
      if (it != streams_.end() && it->second->remote_id == a0) s = it->second;
    }
    bool fault = false;
    switch (cmd) {
      case A_OPEN:
        handle_open(a0, a1, std::move(payload));
        payload = std::string();
        break;
      case A_OKAY:
        fault = s && !s->on_okay(payload);
        break;
      case A_WRTE:
        if (s) {
          fault = !s->on_write(std::move(payload));
          payload = std::string();
        } else {
          send_packet(A_CLSE, 0, a0);
        }
        break;
      case A_CLSE:
        if (s) {
          s->on_remote_close();
          remove_stream(s->local_id);
        }
        break;
      default:
        log_event({{"kind", "transport"}, {"event", "ignored"}, {"command", command_name(cmd)}});
        break;
    }
    if (fault) break;  // the peer broke a stream's flow control
  }
  broken_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  fail_pending_opens();
  std::map<uint32_t, std::shared_ptr<Stream>> left;
  {
    std::lock_guard<std::mutex> lk(streams_mu_);
    left.swap(streams_);
  }
  for (auto& kv : left) kv.second->on_transport_gone();
  log_event({{"kind", "transport"}, {"event", "disconnected"}});
}

}  // namespace emu
