#include "scripted_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "test_net.h"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace ddms_test {

using net::Fd;
using net::kNoFd;

// ---------------------------------------------------------------- Script

Script& Script::expect(std::string bytes) {
  steps_.push_back({Step::Kind::Expect, std::move(bytes), 0, 0});
  return *this;
}

Script& Script::expectBytes(size_t n) {
  steps_.push_back({Step::Kind::ExpectBytes, std::string(), n, 0});
  return *this;
}

Script& Script::reply(std::string bytes, size_t piece, int pauseMs) {
  steps_.push_back({Step::Kind::Reply, std::move(bytes), piece, pauseMs});
  return *this;
}

Script& Script::stall(int ms) {
  steps_.push_back({Step::Kind::Stall, std::string(), 0, ms});
  return *this;
}

Script& Script::close() {
  steps_.push_back({Step::Kind::Close, std::string(), 0, 0});
  return *this;
}

Script& Script::reset() {
  steps_.push_back({Step::Kind::Reset, std::string(), 0, 0});
  return *this;
}

Script& Script::drain(int maxMs) {
  steps_.push_back({Step::Kind::Drain, std::string(), 0, maxMs});
  return *this;
}

Script& Script::holdOpen(int maxMs) {
  steps_.push_back({Step::Kind::HoldOpen, std::string(), 0, maxMs});
  return *this;
}

// ---------------------------------------------------------------- helpers

std::string escape(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string lengthPrefixed(const std::string& payload) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04zx", payload.size());
  return buf + payload;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kExcerpt = 64;  // bytes shown either side of an offset
constexpr int kGraceMs = 100;    // extra read after a mismatch, for context

// Escaped rendering of s, cut down to a window around offset when long.
std::string excerpt(const std::string& s, size_t offset) {
  if (s.size() <= 3 * kExcerpt) return "\"" + escape(s) + "\"";
  size_t begin = offset > kExcerpt ? offset - kExcerpt : 0;
  size_t end = std::min(s.size(), offset + kExcerpt);
  std::string out = "bytes " + std::to_string(begin) + ".." + std::to_string(end) + " of " +
                    std::to_string(s.size()) + ": ";
  if (begin > 0) out += "...";
  out += "\"" + escape(s.substr(begin, end - begin)) + "\"";
  if (end < s.size()) out += "...";
  return out;
}

std::string describeByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return std::string(buf) + " '" + escape(std::string(1, static_cast<char>(c))) + "'";
}

const char* kindName(Script::Step::Kind k) {
  switch (k) {
    case Script::Step::Kind::Expect: return "expect";
    case Script::Step::Kind::ExpectBytes: return "expectBytes";
    case Script::Step::Kind::Reply: return "reply";
    case Script::Step::Kind::Stall: return "stall";
    case Script::Step::Kind::Close: return "close";
    case Script::Step::Kind::Reset: return "reset";
    case Script::Step::Kind::Drain: return "drain";
    case Script::Step::Kind::HoldOpen: return "holdOpen";
  }
  return "?";
}

enum class Wait { Ready, Timeout, Stopped, Failed };

// Waits for events on fd, or for the stop socket to become readable, until
// deadline. Never blocks past the deadline.
Wait waitFor(Fd fd, short events, Fd stopFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count() + 1, 60000)) : 0;
    net::PollFd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int n = net::pollFds(p, fd != kNoFd ? 2 : 1, ms);
    if (n < 0) {
      if (net::isRetry(net::lastError())) continue;
      return Wait::Failed;
    }
    if (p[0].revents != 0) return Wait::Stopped;
    if (fd != kNoFd && p[1].revents != 0) return Wait::Ready;  // incl. HUP/ERR
    if (Clock::now() >= deadline) return Wait::Timeout;
  }
}

Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(std::max(ms, 0)); }

}  // namespace

// ---------------------------------------------------------------- server

struct ScriptedServer::Impl {
  Fd listenFd = kNoFd;
  // A UDP socket connected to itself: one datagram wakes every wait. It
  // serves where a pipe would, and Winsock can wait on sockets only.
  Fd stopRead = kNoFd;
  // Socket diagnostics (Linux): whether a client has read a paced piece.
  int diag = -1;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Script> pending;
  size_t added = 0;
  size_t finished = 0;
  std::vector<std::string> received;
  std::string errors;
  int connections = 0;

  ~Impl() {
    net::closeFd(listenFd);
    net::closeFd(stopRead);
#ifdef __linux__
    if (diag >= 0) ::close(diag);
#endif
  }

  void start();
  void run();
  void serve(Fd fd, size_t conn, const Script& script);

  void error(size_t conn, size_t step, const Script::Step& s, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu);
    errors += "connection " + std::to_string(conn) + ", step " + std::to_string(step) + " " +
              kindName(s.kind) + ": " + msg + "\n";
  }
  void record(size_t conn, const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    received[conn].append(data, n);
  }

  // Per-step context shared by the step helpers below.
  struct Ctx {
    Impl* self;
    Fd fd;
    size_t conn;
    size_t index;
    const Script::Step& step;
    void fail(const std::string& msg) const { self->error(conn, index, step, msg); }
  };

  // Step results: true = continue with the next step.
  bool readExact(const Ctx& c, size_t n, const std::string* want);
  bool sendAll(const Ctx& c, const std::string& bytes, size_t done, size_t total);
  bool reply(const Ctx& c);
  bool awaitPeerRead(const Ctx& c, bool* stopped);
  bool readUntilClose(const Ctx& c);
  bool sleepFor(int ms);
  void closeGracefully(Fd fd, size_t conn);
};

namespace {
[[noreturn]] void setupFailed(const char* what) {
  throw std::runtime_error(std::string("scripted server: ") + what + ": " + net::errorText(net::lastError()));
}
}  // namespace

void ScriptedServer::Impl::start() {
  stopRead = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (stopRead == kNoFd) setupFailed("stop socket");
  if (!net::bindLoopback(stopRead) || !net::connectLoopback(stopRead, net::localPort(stopRead)) ||
      !net::setNonBlocking(stopRead, true)) {
    setupFailed("stop socket");
  }

#ifdef __linux__
  // Opened here, not per piece: a descriptor of the server's thread must not
  // come and go while a test counts its own. Without it pieces are paced by
  // their pauses alone.
  diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag >= 0) {
    timeval tv{1, 0};
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
#endif
  listenFd = net::tcpSocket(true);
  if (listenFd == kNoFd) setupFailed("socket");
  if (!net::bindLoopback(listenFd) || ::listen(listenFd, 16) != 0) setupFailed("bind/listen");
  port = net::localPort(listenFd);
  if (port == 0) setupFailed("getsockname");
  thread = std::thread([this] { run(); });
}

void ScriptedServer::Impl::run() {
  for (;;) {
    Wait w = waitFor(listenFd, POLLIN, stopRead, after(1000));
    if (w == Wait::Stopped) return;
    if (w != Wait::Ready) continue;
#ifdef _WIN32
    Fd fd = ::accept(listenFd, nullptr, nullptr);  // inherits non-blocking mode
#else
    Fd fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
    if (fd == kNoFd) continue;  // would block, aborted, ...: wait again
    net::setNonBlocking(fd, true);
    net::setNoDelay(fd);

    size_t conn;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu);
      conn = static_cast<size_t>(connections++);
      received.emplace_back();
      if (pending.empty()) {
        errors += "connection " + std::to_string(conn) + ": unexpected connection (no script left)\n";
        net::closeFd(fd);
        continue;
      }
      script = std::move(pending.front());
      pending.pop_front();
    }
    serve(fd, conn, script);
    {
      std::lock_guard<std::mutex> lock(mu);
      ++finished;
    }
    cv.notify_all();
  }
}

void ScriptedServer::Impl::serve(Fd fd, size_t conn, const Script& script) {
  const auto& steps = script.steps();
  for (size_t i = 0; i < steps.size() && fd != kNoFd; ++i) {
    const Script::Step& s = steps[i];
    Ctx c{this, fd, conn, i, s};
    bool more = false;
    switch (s.kind) {
      case Script::Step::Kind::Expect: more = readExact(c, s.bytes.size(), &s.bytes); break;
      case Script::Step::Kind::ExpectBytes: more = readExact(c, s.count, nullptr); break;
      case Script::Step::Kind::Reply: more = reply(c); break;
      case Script::Step::Kind::Stall: more = sleepFor(s.ms); break;
      case Script::Step::Kind::Close: more = false; break;
      case Script::Step::Kind::Reset: {
        net::setResetOnClose(fd);
        more = false;
        break;
      }
      case Script::Step::Kind::Drain:
      case Script::Step::Kind::HoldOpen: more = readUntilClose(c); break;
    }
    if (!more) {
      if (s.kind == Script::Step::Kind::Reset) {
        net::closeFd(fd);
      } else {
        closeGracefully(fd, conn);
      }
      fd = kNoFd;
    }
  }
  if (fd != kNoFd) closeGracefully(fd, conn);
}

// FIN first, so the client sees every reply byte and then EOF; then read what
// the client had already sent, since closing with unread input sends an RST.
void ScriptedServer::Impl::closeGracefully(Fd fd, size_t conn) {
  net::shutdownSend(fd);
  char buf[16384];
  for (;;) {  // the socket is non-blocking: this takes what has arrived
    long r = net::recvSome(fd, buf, sizeof buf);
    if (r <= 0) break;
    record(conn, buf, static_cast<size_t>(r));
  }
  net::closeFd(fd);
}

bool ScriptedServer::Impl::readExact(const Ctx& c, size_t n, const std::string* want) {
  std::string got;
  char buf[16384];
  auto deadline = after(kStepTimeoutMs);
  auto what = [&] {
    return want ? "expected " + excerpt(*want, got.size()) : std::to_string(n) + " bytes";
  };
  while (got.size() < n) {
    Wait w = waitFor(c.fd, POLLIN, stopRead, deadline);
    if (w == Wait::Stopped) return false;
    if (w == Wait::Timeout || w == Wait::Failed) {
      c.fail((w == Wait::Failed ? std::string("poll failed")
                                : "timed out after " + std::to_string(kStepTimeoutMs) + " ms") +
             " with " +
             std::to_string(got.size()) + " of " + std::to_string(n) + " bytes; " + what() +
             ", received " + excerpt(got, got.size()));
      return false;
    }
    long r = net::recvSome(c.fd, buf, std::min(sizeof buf, n - got.size()));
    if (r < 0) {
      const int e = net::lastError();
      if (net::isRetry(e)) continue;
      c.fail(std::string("recv failed (") + net::errorText(e) + ") after " +
             std::to_string(got.size()) + " of " + std::to_string(n) + " bytes; " + what() +
             ", received " + excerpt(got, got.size()));
      return false;
    }
    if (r == 0) {
      c.fail("client closed the connection after " + std::to_string(got.size()) + " of " +
             std::to_string(n) + " bytes; " + what() + ", received " + excerpt(got, got.size()));
      return false;
    }
    record(c.conn, buf, static_cast<size_t>(r));
    size_t base = got.size();
    got.append(buf, static_cast<size_t>(r));
    if (!want) continue;
    for (size_t i = base; i < got.size(); ++i) {
      if (got[i] == (*want)[i]) continue;
      // Mismatch: pick up whatever else is on its way, for a readable message.
      auto grace = after(kGraceMs);
      while (got.size() < n && waitFor(c.fd, POLLIN, stopRead, grace) == Wait::Ready) {
        long more = net::recvSome(c.fd, buf, std::min(sizeof buf, n - got.size()));
        if (more <= 0) break;
        record(c.conn, buf, static_cast<size_t>(more));
        got.append(buf, static_cast<size_t>(more));
      }
      c.fail("mismatch at offset " + std::to_string(i) + ": expected " +
             describeByte(static_cast<unsigned char>((*want)[i])) + ", received " +
             describeByte(static_cast<unsigned char>(got[i])) + "\n  expected: " +
             excerpt(*want, i) + "\n  received: " + excerpt(got, i));
      return false;
    }
  }
  return true;
}

bool ScriptedServer::Impl::sendAll(const Ctx& c, const std::string& bytes, size_t done,
                                   size_t total) {
  size_t off = 0;
  auto deadline = after(kStepTimeoutMs);
  while (off < bytes.size()) {
    long r = net::sendSome(c.fd, bytes.data() + off, bytes.size() - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    const int e = r < 0 ? net::lastError() : 0;
    if (r < 0 && net::isRetry(e)) {
      Wait w = waitFor(c.fd, POLLOUT, stopRead, deadline);
      if (w == Wait::Stopped) return false;
      if (w == Wait::Ready) continue;
      c.fail("send timed out after " + std::to_string(done + off) + " of " +
             std::to_string(total) + " bytes (client not reading?)");
      return false;
    }
    c.fail(std::string("send failed (") + (r < 0 ? net::errorText(e) : "no progress") +
           ") after " + std::to_string(done + off) + " of " + std::to_string(total) + " bytes");
    return false;
  }
  return true;
}

namespace {

// Whether the client has read every byte sent on fd so far: nothing left in
// our send queue nor in the receive queue of the client's socket (the
// client is in this process, on loopback: the kernel's socket diagnostics
// are asked for its one socket through diag, a netlink socket the server
// keeps open). -1 where that cannot be seen (not Linux, the client's socket
// gone).
int peerHasReadAll(Fd fd, int diag) {
#ifdef __linux__
  int unsent = 0;
  if (diag < 0 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0) return -1;
  if (unsent > 0) return 0;
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return -1;
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = peer.sin_port;  // the client's socket: its end first
  req.r.id.idiag_dport = self.sin_port;
  req.r.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = self.sin_addr.s_addr;
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  static std::atomic<uint32_t> seq{0};
  req.h.nlmsg_seq = ++seq;
  if (::send(diag, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return -1;
  alignas(nlmsghdr) char buf[8192];
  const nlmsghdr* h = nullptr;
  for (int tries = 0; tries < 4 && !h; ++tries) {  // a late answer to an earlier question is passed over
    const ssize_t got = ::recv(diag, buf, sizeof buf, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
    const auto* m = reinterpret_cast<const nlmsghdr*>(buf);
    if (NLMSG_OK(m, static_cast<unsigned>(got)) && m->nlmsg_seq == req.h.nlmsg_seq) h = m;
  }
  if (!h || h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return -1;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return m->idiag_rqueue == 0 ? 1 : 0;
#else
  (void)fd;
  (void)diag;
  return -1;
#endif
}

}  // namespace

// Waits until the client has read what was sent, so that the next piece
// cannot arrive with the one before it whatever the machine's load: one
// piece is one receive of the client's. A client that has not read for a
// second has stopped reading (it got what it wanted, or gave up): false,
// and the rest of the reply goes without waiting.
bool ScriptedServer::Impl::awaitPeerRead(const Ctx& c, bool* stopped) {
  const auto deadline = after(1000);
  for (;;) {
    if (peerHasReadAll(c.fd, diag) != 0) return true;
    if (Clock::now() >= deadline) {
      *stopped = true;
      return true;
    }
    if (!sleepFor(1)) return false;
  }
}

bool ScriptedServer::Impl::reply(const Ctx& c) {
  const std::string& bytes = c.step.bytes;
  size_t piece = c.step.count == 0 ? bytes.size() : c.step.count;
  bool peerStopped = false;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    if (off > 0 && c.step.ms > 0 && !sleepFor(c.step.ms)) return false;
    if (off > 0 && c.step.ms > 0 && !peerStopped && !awaitPeerRead(c, &peerStopped)) return false;
    if (!sendAll(c, bytes.substr(off, piece), off, bytes.size())) return false;
  }
  return true;
}

bool ScriptedServer::Impl::readUntilClose(const Ctx& c) {
  char buf[16384];
  auto deadline = after(c.step.ms);
  for (;;) {
    Wait w = waitFor(c.fd, POLLIN, stopRead, deadline);
    if (w == Wait::Stopped) return false;
    if (w != Wait::Ready) return true;
    long r = net::recvSome(c.fd, buf, sizeof buf);
    if (r < 0 && net::isRetry(net::lastError())) continue;
    if (r <= 0) return true;  // client closed or reset: the step is over
    record(c.conn, buf, static_cast<size_t>(r));
  }
}

bool ScriptedServer::Impl::sleepFor(int ms) {
  auto deadline = after(ms);
  for (;;) {
    Wait w = waitFor(kNoFd, 0, stopRead, deadline);
    if (w == Wait::Stopped) return false;
    if (w == Wait::Timeout) return true;
  }
}

// ---------------------------------------------------------------- public

ScriptedServer::ScriptedServer() : impl_(new Impl) { impl_->start(); }

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : ScriptedServer() {
  for (auto& s : scripts) add(std::move(s));
}

ScriptedServer::~ScriptedServer() {
  if (impl_->thread.joinable()) {
    // Nobody reads the datagram, so the stop socket stays readable and every
    // later wait ends at once too.
    const char b = 1;
    for (int i = 0; i < 100 && net::sendSome(impl_->stopRead, &b, 1) != 1; ++i) net::sleepMs(1);
    impl_->thread.join();
  }
}

uint16_t ScriptedServer::port() const { return impl_->port; }

void ScriptedServer::add(Script s) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pending.push_back(std::move(s));
  ++impl_->added;
}

bool ScriptedServer::waitDone(int ms) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                            [this] { return impl_->finished == impl_->added; });
}

std::vector<std::string> ScriptedServer::received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

std::string ScriptedServer::errors() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->errors;
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

}  // namespace ddms_test
