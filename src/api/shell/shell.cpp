#include "api/shell/shell.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace ddms {
namespace api {

namespace {

// What one receive takes into the v2 buffer: as large as the server's
// pieces, so a stream of output costs few system calls, and fixed, so
// memory stays flat however much flows.
constexpr size_t kReadBuffer = 64 * 1024;
// stdin goes out in packets of at most this much data.
constexpr size_t kStdinPacket = 64 * 1024;
// The longest wait for the server's answer about a device whose stream closed.
constexpr int kProbeMs = 2000;

using Clock = std::chrono::steady_clock;

// Milliseconds left before a deadline (never negative); -1 for none.
int leftMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

Status notSupported(const char* what) {
  return Status::fail(DDMS_E_NOT_SUPPORTED, std::string(what) +
                                                " needs the shell v2 protocol (the device lacks shell_v2, or v1 or "
                                                "exec: was asked for)");
}

}  // namespace

std::string shellService(ShellProtocol protocol, bool pty, std::string_view term, std::string_view command) {
  switch (protocol) {
    case ShellProtocol::Exec:
      return "exec:" + std::string(command);
    case ShellProtocol::V1:
      return "shell:" + std::string(command);
    case ShellProtocol::V2:
      break;
  }
  std::string s = "shell,v2,";
  if (!term.empty()) s += "TERM=" + std::string(term) + ",";
  s += pty ? "pty:" : "raw:";
  s += command;
  return s;
}

Status Process::start(Client& client, const Selector& device, std::string_view command,
                      const ShellOptions& options) {
  if (options.mode == ShellMode::Exec && command.empty())
    return Status::fail(DDMS_E_INVALID_ARG, "exec: needs a command");
  if (options.term.find_first_of(",:") != std::string::npos)
    return Status::fail(DDMS_E_INVALID_ARG, "TERM holds ',' or ':'");
  // The transport switch goes out first: the server does it while the
  // features are asked on another connection, which saves a round trip on
  // a device's first command.
  Conn conn;
  Status st = client.startDeviceService(device, &conn);
  if (!st.ok()) return st;
  ShellProtocol protocol = options.mode == ShellMode::Exec ? ShellProtocol::Exec : ShellProtocol::V1;
  if (options.mode == ShellMode::Auto) {
    bool v2 = false;
    st = client.hasFeature(device, "shell_v2", &v2);
    if (!st.ok()) return st;
    if (v2) protocol = ShellProtocol::V2;
  }
  const bool pty = options.pty < 0 ? command.empty() : options.pty != 0;
  st = client.finishDeviceService(conn, shellService(protocol, pty, options.term, command));
  if (!st.ok()) return st;
  adopt(std::move(conn), protocol);
  // Straight to a device, a stream's close is the device's CLSE, the
  // command's end: a connection that is lost fails the read itself.
  if (!Client::isDirect(device)) {
    probe_.reset(new Client());
    client.shareWith(probe_.get());
    probe_->replyTimeoutMs = std::min(probe_->replyTimeoutMs, kProbeMs);
  }
  device_ = device;
  return st;
}

void Process::adopt(Conn conn, ShellProtocol protocol) {
  conn_ = std::move(conn);
  protocol_ = protocol;
  if (protocol == ShellProtocol::V2) buf_.resize(kReadBuffer);
}

Status Process::handOut(void* buffer, size_t capacity, Output* which, size_t* got) {
  const size_t k = std::min(capacity, pendingSize_);
  std::memcpy(buffer, pending_, k);
  pending_ += k;
  pendingSize_ -= k;
  *which = pendingWhich_;
  *got = k;
  return Status::success();
}

Status Process::deviceStillThere() {
  if (!probe_) return Status::success();
  std::string said;
  const int32_t code = probe_->deviceState(device_, &said);
  if (code == DDMS_E_NO_SERVER)
    return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed and the server no longer answers: the "
                                                "command's output may be cut short");
  if (code != DDMS_E_DEVICE_NOT_FOUND && code != DDMS_E_DEVICE_OFFLINE) return Status::success();
  return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed and the server then said \"" + said +
                                                  "\": the command's output may be cut short");
}

Status Process::endOfStream() {
  // A close is the only end an exec or v1 stream has, and the server closes
  // it the same way when the device goes; it has marked the device gone by
  // then (15 of 15 trials with adb 29), so one query tells the two apart.
  if (protocol_ != ShellProtocol::V2) {
    Status st = deviceStillThere();
    if (st.ok()) ended_ = true;
    return st;
  }
  // The device or the server went away: the bytes so far were sound.
  if (parser_.midPacket())
    return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed inside a packet, before the command's "
                                                "exit status");
  return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed before the command's exit status");
}

Status Process::read(void* buffer, size_t capacity, int timeoutMs, Output* which, size_t* got) {
  *which = Output::End;
  *got = 0;
  if (capacity == 0) return Status::fail(DDMS_E_INVALID_ARG, "no room to read into");
  if (pendingSize_ > 0) return handOut(buffer, capacity, which, got);
  if (ended_) return Status::success();
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  if (protocol_ != ShellProtocol::V2) {
    // Raw bytes: straight into the caller's buffer, no copy.
    size_t n = 0;
    Status st = conn_.readSome(buffer, capacity, timeoutMs, &n);
    if (!st.ok()) return st;
    if (n == 0) return endOfStream();
    *which = Output::Stdout;
    *got = n;
    return st;
  }
  for (;;) {
    if (pos_ == end_) {
      size_t n = 0;
      Status st = conn_.readSome(buf_.data(), buf_.size(), leftMs(limited, deadline), &n);
      if (!st.ok()) return st;
      if (n == 0) return endOfStream();
      pos_ = 0;
      end_ = n;
    }
    shellv2::Event ev;
    pos_ += parser_.feed(buf_.data() + pos_, end_ - pos_, &ev);
    switch (ev.kind) {
      case shellv2::Event::kStdout:
      case shellv2::Event::kStderr:
        pending_ = ev.data;
        pendingSize_ = ev.size;
        pendingWhich_ = ev.kind == shellv2::Event::kStdout ? Output::Stdout : Output::Stderr;
        return handOut(buffer, capacity, which, got);
      case shellv2::Event::kExit:
        ended_ = true;
        exitCode_ = ev.exitCode;
        pos_ = end_ = 0;  // whatever follows the exit packet is not the command's
        return Status::success();
      case shellv2::Event::kBad:
        return Status::fail(DDMS_E_PROTOCOL, "the device sent an exit packet whose length is not 1");
      case shellv2::Event::kNone:
        break;
    }
  }
}

Status Process::sendPacket(shellv2::PacketId id, const void* data, size_t n, int timeoutMs) {
  // Header and data in one send when they are small, so a keystroke is one
  // segment on the wire.
  unsigned char small[shellv2::kHeaderSize + 256];
  shellv2::putHeader(id, static_cast<uint32_t>(n), small);
  if (n <= 256) {
    if (n) std::memcpy(small + shellv2::kHeaderSize, data, n);
    return conn_.writeAll(small, shellv2::kHeaderSize + n, timeoutMs);
  }
  Status st = conn_.writeAll(small, shellv2::kHeaderSize, timeoutMs);
  if (st.ok()) st = conn_.writeAll(data, n, timeoutMs);
  return st;
}

Status Process::write(const void* data, size_t n, int timeoutMs) {
  if (protocol_ != ShellProtocol::V2) return conn_.writeAll(data, n, timeoutMs);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const size_t k = std::min(n, kStdinPacket);
    Status st = sendPacket(shellv2::kStdin, p, k, timeoutMs);
    if (!st.ok()) return st;
    p += k;
    n -= k;
  }
  return Status::success();
}

Status Process::closeStdin(int timeoutMs) {
  if (protocol_ != ShellProtocol::V2) return notSupported("closing the command's input");
  return sendPacket(shellv2::kCloseStdin, nullptr, 0, timeoutMs);
}

Status Process::resize(int rows, int cols, int xPixels, int yPixels, int timeoutMs) {
  if (protocol_ != ShellProtocol::V2) return notSupported("a window size");
  if (rows < 0 || cols < 0 || xPixels < 0 || yPixels < 0)
    return Status::fail(DDMS_E_INVALID_ARG, "negative window size");
  // The device reads it with "%dx%d,%dx%d" and wants the NUL after it.
  const std::string text = std::to_string(rows) + "x" + std::to_string(cols) + "," + std::to_string(xPixels) + "x" +
                           std::to_string(yPixels);
  return sendPacket(shellv2::kWindowSize, text.c_str(), text.size() + 1, timeoutMs);
}

Status Process::wait(int timeoutMs, int* exitCode) {
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  char sink[16384];
  while (!ended_) {
    Output which;
    size_t got = 0;
    Status st = read(sink, sizeof sink, leftMs(limited, deadline), &which, &got);
    if (!st.ok()) return st;
  }
  pendingSize_ = 0;
  *exitCode = exitCode_;
  return Status::success();
}

// ---- the collected form

namespace {

// Keeps up to `limit` bytes of a stream and counts the rest; with no limit
// (0) keeps everything up to `max`, past which the run fails.
Status keep(std::string& into, uint64_t& total, const char* data, size_t n, const ShellOptions& o, bool* cut) {
  total += n;
  if (o.outputLimit == 0 && n > o.outputMax - std::min(o.outputMax, into.size()))
    return Status::fail(DDMS_E_LIMIT, "the command wrote more than " + std::to_string(o.outputMax) +
                                          " bytes to one stream (set an output limit to keep a part)");
  size_t room = o.outputLimit == 0 ? n : (into.size() < o.outputLimit ? o.outputLimit - into.size() : 0);
  if (room < n) *cut = true;
  into.append(data, std::min(room, n));
  return Status::success();
}

// stdin for the collected form, fed as the socket takes it: v2 packets of
// at most kStdinPacket bytes and then close-stdin, or the raw bytes.
class InputFeeder {
 public:
  InputFeeder(std::string_view input, bool v2) : input_(input), v2_(v2) { next(); }
  bool done() const { return off_ == frame_.size() && closed_; }
  // The rest of the input is dropped: the command ended without it.
  void abandon() {
    frame_.clear();
    off_ = 0;
    closed_ = true;
  }
  Status feed(Conn& conn) {
    while (!done()) {
      size_t sent = 0;
      Status st = conn.writeSome(frame_.data() + off_, frame_.size() - off_, &sent);
      if (!st.ok() || sent == 0) return st;
      off_ += sent;
      if (off_ == frame_.size()) next();
    }
    return Status::success();
  }

 private:
  void next() {
    frame_.clear();
    off_ = 0;
    if (closed_) return;
    const size_t k = std::min(input_.size() - taken_, kStdinPacket);
    if (k == 0) {
      closed_ = true;
      if (!v2_) return;
      frame_.resize(shellv2::kHeaderSize);
      shellv2::putHeader(shellv2::kCloseStdin, 0, reinterpret_cast<unsigned char*>(&frame_[0]));
      return;
    }
    if (v2_) {
      frame_.resize(shellv2::kHeaderSize);
      shellv2::putHeader(shellv2::kStdin, static_cast<uint32_t>(k), reinterpret_cast<unsigned char*>(&frame_[0]));
    }
    frame_.append(input_.data() + taken_, k);
    taken_ += k;
  }

  std::string_view input_;
  bool v2_;
  std::string frame_;
  size_t off_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace

Status runShell(Client& client, const Selector& device, std::string_view command, const ShellOptions& options,
                std::string_view input, ShellResult* out) {
  const Clock::time_point start = Clock::now();
  Process p;
  Status st = p.start(client, device, command, options);
  if (!st.ok()) return st;
  ShellResult r;
  r.protocol = p.protocol();
  InputFeeder feeder(input, r.protocol == ShellProtocol::V2);
  const bool total = options.totalTimeoutMs >= 0;
  const Clock::time_point deadline = start + std::chrono::milliseconds(total ? options.totalTimeoutMs : 0);
  char buf[65536];
  while (!p.ended()) {
    int wait = leftMs(total, deadline);
    const bool byTotal = !(options.idleTimeoutMs >= 0 && (wait < 0 || options.idleTimeoutMs < wait));
    if (!byTotal) wait = options.idleTimeoutMs;
    bool readable = p.buffered(), writable = false;
    if (!readable) {
      st = p.conn().waitEither(!feeder.done(), wait, &readable, &writable);
      if (st.code == DDMS_E_TIMEOUT) {
        return Status::fail(DDMS_E_TIMEOUT, byTotal ? "the command ran longer than " +
                                                        std::to_string(options.totalTimeoutMs) + " ms"
                                                  : "the command wrote nothing for " +
                                                        std::to_string(options.idleTimeoutMs) + " ms");
      }
      if (!st.ok()) return st;
    }
    if (writable) {
      st = feeder.feed(p.conn());
      // A command may end before it has read its input (the device closes
      // the stream behind its output and exit code): what it wrote is still
      // to be read, and a stream cut before its end shows there.
      if (st.code == DDMS_E_CONNECTION_LOST) feeder.abandon();
      else if (!st.ok()) return st;
    }
    if (!readable) continue;
    Output which;
    size_t got = 0;
    st = p.read(buf, sizeof buf, 0, &which, &got);
    if (st.code == DDMS_E_TIMEOUT) continue;  // readable, but no whole piece yet
    if (!st.ok()) return st;
    if (which == Output::Stdout) st = keep(r.out, r.outTotal, buf, got, options, &r.cut);
    if (which == Output::Stderr) st = keep(r.err, r.errTotal, buf, got, options, &r.cut);
    if (!st.ok()) return st;
  }
  r.exitCode = p.exitCode();
  *out = std::move(r);
  return Status::success();
}

}  // namespace api
}  // namespace ddms
