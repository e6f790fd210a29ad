#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ddms_test {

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

// Waits for events on fd, or for the stop pipe to become readable, until
// deadline. Never blocks past the deadline.
Wait waitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count() + 1, 60000)) : 0;
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (p[0].revents != 0) return Wait::Stopped;
    if (fd >= 0 && p[1].revents != 0) return Wait::Ready;  // incl. HUP/ERR
    if (Clock::now() >= deadline) return Wait::Timeout;
  }
}

Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(std::max(ms, 0)); }

}  // namespace

// ---------------------------------------------------------------- server

struct ScriptedServer::Impl {
  int listenFd = -1;
  int stopRead = -1;
  int stopWrite = -1;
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
    if (listenFd >= 0) ::close(listenFd);
    if (stopRead >= 0) ::close(stopRead);
    if (stopWrite >= 0) ::close(stopWrite);
  }

  void start();
  void run();
  void serve(int fd, size_t conn, const Script& script);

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
    int fd;
    size_t conn;
    size_t index;
    const Script::Step& step;
    void fail(const std::string& msg) const { self->error(conn, index, step, msg); }
  };

  // Step results: true = continue with the next step.
  bool readExact(const Ctx& c, size_t n, const std::string* want);
  bool sendAll(const Ctx& c, const std::string& bytes, size_t done, size_t total);
  bool reply(const Ctx& c);
  bool readUntilClose(const Ctx& c);
  bool sleepFor(int ms);
  void closeGracefully(int fd, size_t conn);
};

void ScriptedServer::Impl::start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("scripted server: pipe2: ") + std::strerror(errno));
  }
  stopRead = p[0];
  stopWrite = p[1];

  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) {
    throw std::runtime_error(std::string("scripted server: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 16) != 0) {
    throw std::runtime_error(std::string("scripted server: bind/listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("scripted server: getsockname: ") + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  thread = std::thread([this] { run(); });
}

void ScriptedServer::Impl::run() {
  for (;;) {
    Wait w = waitFor(listenFd, POLLIN, stopRead, after(1000));
    if (w == Wait::Stopped) return;
    if (w != Wait::Ready) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // EAGAIN, ECONNABORTED, ...: wait again
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    size_t conn;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu);
      conn = static_cast<size_t>(connections++);
      received.emplace_back();
      if (pending.empty()) {
        errors += "connection " + std::to_string(conn) + ": unexpected connection (no script left)\n";
        ::close(fd);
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

void ScriptedServer::Impl::serve(int fd, size_t conn, const Script& script) {
  const auto& steps = script.steps();
  for (size_t i = 0; i < steps.size() && fd >= 0; ++i) {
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
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        more = false;
        break;
      }
      case Script::Step::Kind::Drain:
      case Script::Step::Kind::HoldOpen: more = readUntilClose(c); break;
    }
    if (!more) {
      if (s.kind == Script::Step::Kind::Reset) {
        ::close(fd);
      } else {
        closeGracefully(fd, conn);
      }
      fd = -1;
    }
  }
  if (fd >= 0) closeGracefully(fd, conn);
}

// FIN first, so the client sees every reply byte and then EOF; then read what
// the client had already sent, since closing with unread input sends an RST.
void ScriptedServer::Impl::closeGracefully(int fd, size_t conn) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    record(conn, buf, static_cast<size_t>(r));
  }
  ::close(fd);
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
    ssize_t r = ::recv(c.fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      c.fail(std::string("recv failed (") + std::strerror(errno) + ") after " +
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
        ssize_t more = ::recv(c.fd, buf, std::min(sizeof buf, n - got.size()), 0);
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
    ssize_t r = ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Wait w = waitFor(c.fd, POLLOUT, stopRead, deadline);
      if (w == Wait::Stopped) return false;
      if (w == Wait::Ready) continue;
      c.fail("send timed out after " + std::to_string(done + off) + " of " +
             std::to_string(total) + " bytes (client not reading?)");
      return false;
    }
    c.fail(std::string("send failed (") + (r < 0 ? std::strerror(errno) : "no progress") +
           ") after " + std::to_string(done + off) + " of " + std::to_string(total) + " bytes");
    return false;
  }
  return true;
}

bool ScriptedServer::Impl::reply(const Ctx& c) {
  const std::string& bytes = c.step.bytes;
  size_t piece = c.step.count == 0 ? bytes.size() : c.step.count;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    if (off > 0 && c.step.ms > 0 && !sleepFor(c.step.ms)) return false;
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
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (r <= 0) return true;  // client closed or reset: the step is over
    record(c.conn, buf, static_cast<size_t>(r));
  }
}

bool ScriptedServer::Impl::sleepFor(int ms) {
  auto deadline = after(ms);
  for (;;) {
    Wait w = waitFor(-1, 0, stopRead, deadline);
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
    char b = 1;
    while (::write(impl_->stopWrite, &b, 1) < 0 && errno == EINTR) {
    }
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
