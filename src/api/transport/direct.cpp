/*
 * Speaks the ADB protocol to a device over one TCP connection that carries many streams. connect()
 * opens the socket and finishes the handshake before any stream exists. After that no thread is
 * dedicated to reading: a caller waiting in pump() takes the reading turn, feeds the socket's
 * bytes through reader_, and dispatch() updates the stream each message names, while other waiters
 * sleep on cv_. mu_ guards the stream tables, writeMu_ keeps messages whole on the socket, and
 * replies gathered under mu_ go out after it is released. Streams opened by the device become
 * links, which serveReverses() relays to host sockets.
 */
#include "api/transport/direct.h"

#include <algorithm>
#include <cstring>

#include "api/transport/keys.h"
#include "platform/platform.h"

namespace ddms {
namespace api {
namespace transport {

namespace pf = ddms::platform;

namespace {

// The longest a reader waits on the socket at once, so that a cancel or a
// deadline of another caller is seen soon.
constexpr int kPumpSliceMs = 50;
// A stream's WRTEs are acknowledged at once while less than this waits for
// its caller; beyond it, when the caller has read.
constexpr size_t kAckLimit = 4 * 1024 * 1024;
// Stream ids this side closed, kept so that the device's late OKAY or WRTE
// is no fault; the oldest are forgotten beyond this.
constexpr size_t kClosedKept = 1024;

Status lostDevice(const std::string& display, const std::string& why) {
  return Status::fail(DDMS_E_CONNECTION_LOST, "the connection to the device at " + display + " ended: " + why);
}

}  // namespace

// The return value only says whether the text has the direct: prefix; whether it parsed is told by
// *error, empty on success. A malformed address therefore returns true with an error, so callers
// must check both, and false leaves *to and *error untouched.
bool parseDirectSerial(std::string_view serial, Endpoint* to, std::string* error) {
  constexpr std::string_view kPrefix = "direct:";
  if (serial.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string_view rest = serial.substr(kPrefix.size());
  std::string host;
  std::string_view portText;
  // Brackets keep the colons of an IPv6 address apart from the port's: for direct:[::1]:5555 the
  // closing bracket is at index 4 of the rest, so the host is ::1 and the port text starts at
  // index 6.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      host = std::string(rest.substr(1, close - 1));
      portText = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    portText = rest.substr(colon + 1);
  }
  unsigned port = 0;
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; 99999 itself is
  // then turned down by the 65535 check.
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') digits = false;
    else port = port * 10 + unsigned(c - '0');
  }
  if (host.empty() || !digits || port == 0 || port > 65535) {
    *error = "'" + std::string(serial) + "' is not direct:HOST:PORT";
    return true;
  }
  to->host = host;
  to->port = static_cast<uint16_t>(port);
  error->clear();
  return true;
}

// The same list is announced in the host banner and used to filter the device's features, so
// adding a name both offers it and lets it into features_. The delayed_ack entry also decides how
// every stream is acknowledged.
const std::vector<std::string>& DirectTransport::hostFeatures() {
  static const std::vector<std::string> list = {
      "shell_v2",  "cmd",      "stat_v2",     "ls_v2",         "fixed_push_mkdir", "apex",
      "abb",       "abb_exec", "remount_shell", "track_app",   "fixed_push_symlink_timestamp",
      "sendrecv_v2", "sendrecv_v2_brotli", "sendrecv_v2_lz4", "sendrecv_v2_zstd", "sendrecv_v2_dry_run_send",
      "delayed_ack"};
  return list;
}

Status DirectTransport::connect(const Endpoint& to, const DirectOptions& options, std::shared_ptr<DirectTransport>* out) {
  if (!cryptoAvailable())
    return Status::fail(DDMS_E_NOT_SUPPORTED,
                        "this build of ddms has no direct transport (built without OpenSSL or CNG); go through an ADB server");
  // Owned by a shared_ptr from the start because open() calls shared_from_this(). *out is set only
  // once the handshake has succeeded, so a failed connect leaves it as it was.
  std::shared_ptr<DirectTransport> t(new DirectTransport());
  t->display_ = to.display();
  Status st = connectTcp(to, options.connectTimeoutMs, "the device", DDMS_E_DEVICE_NOT_FOUND, &t->conn_);
  if (st.ok()) st = t->handshake(options);
  if (!st.ok()) return st;
  *out = std::move(t);
  return Status::success();
}

DirectTransport::~DirectTransport() { conn_.close(); }

bool DirectTransport::broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !broken_.ok();
}

// Builds the header and writes the message whole. Callers release mu_ first, since a write may
// take up to ten seconds and would otherwise hold up every stream.
Status DirectTransport::send(uint32_t command, uint32_t arg0, uint32_t arg1, const void* payload, size_t size) {
  // A small message goes in one send (one segment, one system call): the
  // OPEN, OKAY and short WRTE of a quick shell call are most of its messages.
  constexpr size_t kOneSend = 4096;
  unsigned char small[adb::kHeaderSize + kOneSend];
  adb::putHeader(command, arg0, arg1, payload, size, adb::checksChecksum(version_), small);
  const bool one = size <= kOneSend;
  if (one && size) std::memcpy(small + adb::kHeaderSize, payload, size);
  // A payload above kOneSend takes two writes, header then payload; holding the lock across both
  // keeps another thread's message from landing between them.
  std::lock_guard<std::mutex> lock(writeMu_);
  Status st = conn_.writeAll(small, adb::kHeaderSize + (one ? size : 0), 10000);
  if (st.ok() && !one) st = conn_.writeAll(payload, size, 10000);
  return st;
}

// The handshake runs before any stream exists, on the caller's thread alone.
Status DirectTransport::handshake(const DirectOptions& options) {
  const std::string banner = adb::hostBanner(hostFeatures());
  Status st = send(adb::kCnxn, adb::kVersion, adb::kMaxPayload, banner.data(), banner.size());
  if (!st.ok()) return st;
  HostKeys keys;
  bool keysLoaded = false, keyOffered = false;
  size_t nextKey = 0;
  // One deadline covers the whole exchange, including the time the user needs to confirm the
  // prompt on the device.
  const Deadline deadline(options.authTimeoutMs);
  buffer_.resize(256 * 1024);
  size_t have = 0, used = 0;
  for (;;) {
    // The socket is read only when the previous bytes are used up, because one read may hold
    // several messages and each must be handled in order. The deadline is looked at here too, so
    // bytes already received are still processed after it passes.
    if (used == have) {
      used = have = 0;
      if (deadline.expired())
        return Status::fail(keyOffered ? DDMS_E_DEVICE_UNAUTHORIZED : DDMS_E_TIMEOUT,
                            keyOffered ? "waiting for the device to accept this computer's key (confirm the "
                                         "prompt on the device at " + display_ + ", then try again)"
                                       : "the device at " + display_ + " did not finish the handshake within " +
                                             std::to_string(options.authTimeoutMs) + " ms");
      st = conn_.readSome(buffer_.data(), buffer_.size(), deadline.cappedMs(kPumpSliceMs), &have);
      if (st.code == DDMS_E_TIMEOUT) continue;
      if (!st.ok()) return st;
      // A successful read of zero bytes is the device closing the connection. If a key had been
      // tried by then, the close is reported as a refusal of the key and not as a lost connection.
      if (have == 0)
        return Status::fail(keyOffered || nextKey ? DDMS_E_DEVICE_UNAUTHORIZED : DDMS_E_CONNECTION_LOST,
                            "the device at " + display_ + " closed the connection during the handshake" +
                                (nextKey ? " (it did not accept this computer's key)" : ""));
    }
    adb::Reader::Event ev;
    used += reader_.feed(buffer_.data() + used, have - used, &ev);
    if (ev == adb::Reader::kBad)
      return Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " sent " + reader_.error());
    if (ev != adb::Reader::kMessage) continue;
    adb::Message& m = reader_.message();
    // Each token the device sends moves one step on. With two keys, the first token is signed with
    // key 0, the second with key 1, and the third is answered with the public key; further tokens
    // are ignored while the loop waits for the CNXN.
    if (m.header.command == adb::kAuth && m.header.arg0 == adb::kAuthToken) {
      // Keys are loaded only when the device asks, so a device that requires no authentication
      // works without any key on this computer.
      if (!keysLoaded) {
        st = HostKeys::load(options.androidDir, &keys);
        if (!st.ok()) return st;
        keysLoaded = true;
      }
      if (nextKey < keys.count()) {
        std::string signature;
        st = keys.sign(nextKey++, m.payload, &signature);
        if (st.ok()) st = send(adb::kAuth, adb::kAuthSignature, 0, signature.data(), signature.size());
        if (!st.ok()) return st;
      } else if (!keyOffered) {
        // Every key refused: the user's public key, for the device to ask its user.
        const std::string pub = keys.publicKey();
        st = send(adb::kAuth, adb::kAuthRsaPublicKey, 0, pub.data(), pub.size());
        if (!st.ok()) return st;
        keyOffered = true;
      }
      continue;
    }
    if (m.header.command != adb::kCnxn) continue;  // nothing else counts before it
    adb::Banner b;
    if (!adb::parseBanner(m.payload, &b))
      return Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " sent a CNXN banner that is not one");
    // Both sides use the lower of the two versions and the smaller payload limit. A device that
    // states a limit of 0 gets kMaxPayloadV1.
    version_ = std::min(adb::kVersion, m.header.arg0);
    if (version_ < adb::kVersionMin)
      return Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " speaks an unknown protocol version");
    maxPayload_ = m.header.arg1 ? std::min(adb::kMaxPayload, m.header.arg1) : adb::kMaxPayloadV1;
    // The reader must know the agreed version and limit before the bytes left over from this read
    // are fed to it below.
    reader_.setVersion(version_);
    reader_.setMaxPayload(maxPayload_);
    banner_ = std::move(b);
    // Only features both sides name are kept, so delayedAck_ becomes true only if the device
    // announced it as well.
    for (const std::string& f : banner_.features)
      if (std::find(hostFeatures().begin(), hostFeatures().end(), f) != hostFeatures().end()) features_.push_back(f);
    delayedAck_ = std::find(features_.begin(), features_.end(), "delayed_ack") != features_.end();
    break;
  }
  // What came after the CNXN in the same read is the streams'.
  if (used < have) {
    std::vector<Reply> replies;
    std::unique_lock<std::mutex> lock(mu_);
    while (used < have && broken_.ok()) {
      adb::Reader::Event ev;
      used += reader_.feed(buffer_.data() + used, have - used, &ev);
      if (ev == adb::Reader::kBad) breakLocked(Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " sent " + reader_.error()));
      if (ev == adb::Reader::kMessage) dispatch(reader_.message(), &replies);
    }
    lock.unlock();
    sendReplies(replies);
  }
  return Status::success();
}

// Payload strings circulate: dispatch() moves a filled one into a stream's queue and gives the
// reader a spare in its place, and takeQueued() hands the emptied one back. This avoids a fresh
// allocation for each large WRTE. Both callers hold mu_.
std::string DirectTransport::takeSpare() {
  if (spare_.empty()) return std::string();
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

void DirectTransport::keepSpare(std::string&& payload) {
  // Small strings are cheap to allocate again and would fill the few places. One that is not taken
  // stays with the caller, which then destroys it.
  if (spare_.size() >= kSpareKept || payload.capacity() < 64 * 1024) return;
  payload.clear();
  spare_.push_back(std::move(payload));
}

// Call with mu_ held. The first reason stands and later ones are dropped, so each waiter reports
// the original cause and not a consequence of it.
void DirectTransport::breakLocked(Status why) {
  if (!broken_.ok()) return;
  broken_ = std::move(why);
  conn_.cancel();  // wakes a reader of the socket at once
  cv_.notify_all();
}

// Applies one message to the stream tables; call with mu_ held. It sends nothing itself but adds
// to replies, which the caller sends after unlocking. A message that breaks the protocol ends the
// whole connection, since the two sides no longer agree on the state of the streams.
void DirectTransport::dispatch(adb::Message& m, std::vector<Reply>* replies) {
  const adb::Header& h = m.header;
  const auto protocol = [&](const std::string& what) {
    breakLocked(Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " sent " + what + "; the connection is closed"));
  };
  // In OKAY, WRTE and CLSE, arg0 is the device's id for the stream and arg1 is this side's. In an
  // OPEN arg1 is a window instead, so this lookup has no meaning there and that case does not use
  // it.
  auto it = streams_.find(h.arg1);
  const bool known = it != streams_.end();
  const bool closedHere = closedHere_.count(h.arg1) != 0;
  switch (h.command) {
    case adb::kOkay:
      if (closedHere) return;
      if (!known) return protocol("OKAY for stream " + std::to_string(h.arg1) + ", which is not open");
      // The first OKAY answers the OPEN and brings the device's id for the stream; later ones
      // acknowledge data and must carry that same id.
      if (!it->second.opened) {
        if (h.arg0 == 0) return protocol("OKAY with a remote id of 0");
        if (delayedAck_) {
          // Its window for this stream, in answer to the one the OPEN offered.
          uint32_t window = 0;
          if (!adb::parseCredit(m.payload, &window))
            return protocol("OKAY to an OPEN without the window delayed_ack gives");
          it->second.delayed = true;
          it->second.sendCredit = window;
        }
        it->second.opened = it->second.canSend = true;
        it->second.remote = h.arg0;
      } else if (it->second.remote != h.arg0 || it->second.remoteClosed) {
        return protocol("OKAY for stream " + std::to_string(h.arg1) + ", which it closed or does not own");
      } else if (it->second.delayed) {
        StreamState& s = it->second;
        uint32_t credit = 0;
        if (!adb::parseCredit(m.payload, &credit)) return protocol("OKAY without the 4 bytes delayed_ack credits");
        // A credit can only return bytes that are still unacknowledged. Without this check the
        // subtraction below could take inFlight under zero.
        if (credit > s.inFlight)
          return protocol("OKAY crediting " + std::to_string(credit) + " bytes on stream " + std::to_string(h.arg1) +
                          ", which has " + std::to_string(s.inFlight) + " in flight");
        // With a window of 1000, a WRTE of 400 leaves sendCredit at 600 and inFlight at 400; an
        // OKAY crediting 400 restores 1000 and 0.
        s.inFlight -= credit;
        s.sendCredit += credit;
      } else {
        it->second.canSend = true;
      }
      break;
    case adb::kWrte:
      if (closedHere) {
        replies->push_back({0, h.arg0, -1});  // a CLSE back (local 0), as adbd answers a stray WRTE
        return;
      }
      if (!known || !it->second.opened || it->second.remote != h.arg0 || it->second.remoteClosed)
        return protocol("WRTE for stream " + std::to_string(h.arg1) + ", which is not open");
      {
        StreamState& s = it->second;
        const size_t size = m.payload.size();
        if (s.delayed) {
          // It may send only while the window this side offered is open.
          if (s.unackedIn >= kReceiveWindow)
            return protocol("WRTE on stream " + std::to_string(h.arg1) + " beyond the " +
                            std::to_string(kReceiveWindow) + "-byte window");
          s.unackedIn += size;
        }
        s.queued += size;
        // The payload is moved out, so the reader's message must get another string at once for
        // the next message to be read into.
        s.queue.push_back(std::move(m.payload));
        m.payload = takeSpare();
        // With 4,000,000 bytes queued, a WRTE of 300,000 makes 4,300,000, above the limit of
        // 4,194,304, so its size goes to ackPending and takeQueued() sends the OKAY later. That
        // holds back a device whose caller reads slowly and bounds the memory used.
        if (s.queued < kAckLimit) {
          s.unackedIn -= s.delayed ? size : 0;
          replies->push_back({h.arg1, h.arg0, s.delayed ? int64_t(size) : -1});
        } else {
          s.ackPending += size;
        }
      }
      break;
    case adb::kClse:
      if (closedHere) {
        closedHere_.erase(h.arg1);
        return;
      }
      if (!known) return;  // nothing to close
      // A CLSE before any OKAY is the device's way to refuse the service; open() waits for this
      // flag as well as for opened.
      if (!it->second.opened) it->second.refused = true;
      else if (it->second.remote != h.arg0 && h.arg0 != 0) return protocol("CLSE for a stream it does not own");
      // The stream stays in the table with what it has queued, so the caller can still read the
      // data that came before the close.
      it->second.remoteClosed = true;
      break;
    case adb::kOpen: {
      // The device opening a stream towards this host: served only for a
      // host socket this client reversed to, and within the bounds.
      std::string target = m.payload;
      if (!target.empty() && target.back() == '\0') target.pop_back();
      bool reversed = false;
      // The device names the host socket it wants, so the target is compared with the local side
      // of each reverse, and must match it exactly.
      for (const auto& r : reverses_) reversed = reversed || r.second == target;
      if (h.arg0 == 0 || !reversed || incoming_.size() >= kMaxIncoming ||
          links_.size() + incoming_.size() >= kMaxLinks) {
        replies->push_back({0, h.arg0, -1});
        return;
      }
      // Only noted here, because connecting to the host socket may block and mu_ is held.
      // acceptIncoming() does the connecting.
      incoming_.push_back({h.arg0, h.arg1, std::move(target)});
      break;
    }
    case adb::kCnxn:
      return protocol("a new CNXN (the device restarted its side)");
    default:
      return;  // AUTH after the handshake, SYNC: nothing to do
  }
  cv_.notify_all();
}

// Does one read and dispatches all the messages it completes. Only the caller holding the reading_
// turn may run it, since buffer_ and reader_ are used without a lock of their own during the read.
// A message cut off at the end of the read stays in reader_ until the next one.
void DirectTransport::readOnce(int waitMs, std::vector<Reply>* replies) {
  size_t got = 0;
  Status st = conn_.readSome(buffer_.data(), buffer_.size(), waitMs, &got);
  std::unique_lock<std::mutex> lock(mu_);
  if (!broken_.ok()) return;
  // Silence for one slice is ordinary and leaves the connection as it is; pump() judges the
  // caller's own deadline.
  if (st.code == DDMS_E_TIMEOUT) return;
  if (!st.ok()) return breakLocked(lostDevice(display_, st.message));
  if (got == 0) return breakLocked(lostDevice(display_, "the device closed it"));
  size_t used = 0;
  while (used < got && broken_.ok()) {
    adb::Reader::Event ev;
    used += reader_.feed(buffer_.data() + used, got - used, &ev);
    if (ev == adb::Reader::kBad)
      breakLocked(Status::fail(DDMS_E_PROTOCOL, "the device at " + display_ + " sent " + reader_.error() +
                                                    "; the connection is closed"));
    else if (ev == adb::Reader::kMessage)
      dispatch(reader_.message(), replies);
  }
}

Status DirectTransport::sendOkay(const Reply& r) {
  if (r.credit < 0) return send(adb::kOkay, r.local, r.remote, nullptr, 0);
  const std::string credit = adb::creditPayload(uint32_t(r.credit));
  return send(adb::kOkay, r.local, r.remote, credit.data(), credit.size());
}

void DirectTransport::sendReplies(const std::vector<Reply>& replies) {
  if (replies.empty()) return;
  // The common case, one WRTE answered by one OKAY, skips the merging and the extra buffer. A
  // reply with local 0 is a CLSE, and a credit of -1 is an OKAY without payload.
  if (replies.size() == 1) {
    const Reply& r = replies.front();
    if (r.local == 0) send(adb::kClse, 0, r.remote, nullptr, 0);
    else sendOkay(r);
    return;
  }
  // What one read asks for leaves in one write. The delayed_ack credits of
  // a stream's WRTEs that arrived together add up into one OKAY: a credit
  // counts bytes, so one OKAY for the sum says what several would.
  std::vector<Reply> merged;
  // Only neighbours are merged, which keeps the order of the replies. Credits of 65536 and 1000
  // for the same stream leave as one OKAY of 66536. A sum that would not fit the 32-bit field
  // starts a new OKAY.
  for (const Reply& r : replies) {
    if (!merged.empty() && r.local != 0 && r.credit >= 0 && merged.back().local == r.local &&
        merged.back().remote == r.remote && merged.back().credit >= 0 &&
        merged.back().credit + r.credit <= int64_t(UINT32_MAX))
      merged.back().credit += r.credit;
    else
      merged.push_back(r);
  }
  std::string out;
  out.reserve(merged.size() * (adb::kHeaderSize + 4));
  for (const Reply& r : merged) {
    const std::string credit = r.local != 0 && r.credit >= 0 ? adb::creditPayload(uint32_t(r.credit)) : std::string();
    unsigned char header[adb::kHeaderSize];
    adb::putHeader(r.local == 0 ? adb::kClse : adb::kOkay, r.local, r.remote, credit.data(), credit.size(),
                   adb::checksChecksum(version_), header);
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += credit;
  }
  std::lock_guard<std::mutex> lock(writeMu_);
  (void)conn_.writeAll(out.data(), out.size(), 10000);
}

// Waits until ready() holds, reading the socket for all streams meanwhile. mu_ is held on entry,
// at each call of ready() and on return, but released in between, so callers must look streams up
// again afterwards. One thread at a time has the reading_ turn; the others wait on cv_ and are
// woken when a message changes something or the turn is free.
template <class Ready>
Status DirectTransport::pump(std::unique_lock<std::mutex>& lock, const Deadline& deadline, uint32_t local, Ready ready) {
  bool read = false;  // a wait of 0 still takes what has arrived
  for (;;) {
    auto it = streams_.find(local);
    if (it != streams_.end() && it->second.cancelled) return Status::fail(DDMS_E_CANCELLED, "cancelled");
    // Readiness is tested before broken_, so data that arrived ahead of a failure is still
    // reported to the caller.
    if (ready()) return Status::success();
    if (!broken_.ok()) return broken_;
    // With a timeout of 0 and the turn free, one read is made before giving up. If another thread
    // is already reading, its dispatch covers this stream too, so the call can end at once.
    if (deadline.expired() && (read || reading_))
      return Status::fail(DDMS_E_TIMEOUT, "the device at " + display_ + " sent nothing in time");
    const int slice = deadline.cappedMs(kPumpSliceMs);
    if (reading_) {
      cv_.wait_for(lock, std::chrono::milliseconds(slice));
      continue;
    }
    reading_ = true;
    read = true;
    // mu_ must be free here: readOnce() and acceptIncoming() lock it themselves, and other threads
    // need it to send or to cancel during the wait.
    lock.unlock();
    std::vector<Reply> replies;
    readOnce(slice, &replies);  // takes mu_ for the dispatch
    sendReplies(replies);
    acceptIncoming();  // still this caller's turn: one acceptor at a time
    lock.lock();
    reading_ = false;
    cv_.notify_all();  // another waiter may take the turn
  }
}

Status DirectTransport::open(std::string_view service, int timeoutMs, std::shared_ptr<DirectStream>* out) {
  // The service text travels with a closing NUL, and both must fit into one message.
  if (service.empty() || service.size() + 1 > maxPayload_)
    return Status::fail(DDMS_E_INVALID_ARG, "service text of " + std::to_string(service.size()) + " bytes");
  std::string payload(service);
  payload.push_back('\0');
  uint32_t local;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_.ok()) return broken_;
    local = nextLocal_++;
    // Id 0 is skipped when the counter wraps, because 0 stands for no stream in CLSE replies and
    // in the wait of serveReverses().
    if (nextLocal_ == 0) nextLocal_ = 1;
    // Entered before the OPEN is sent: another thread may be reading, and could dispatch the
    // device's OKAY before send() returns here.
    streams_[local] = StreamState();
  }
  // With delayed_ack, arg1 offers this side's window for the stream.
  Status st = send(adb::kOpen, local, delayedAck_ ? kReceiveWindow : 0, payload.data(), payload.size());
  std::unique_lock<std::mutex> lock(mu_);
  if (st.ok())
    st = pump(lock, Deadline(timeoutMs), local, [&] {
      const StreamState& s = streams_[local];
      return s.opened || s.refused;
    });
  if (st.ok() && streams_[local].refused)
    st = Status::fail(DDMS_E_REFUSED, "the device refused the service '" + std::string(service) + "'");
  if (!st.ok()) {
    // A late OKAY for it is no fault; a CLSE tells the device if it opened.
    const bool opened = streams_[local].opened;
    const uint32_t remote = streams_[local].remote;
    streams_.erase(local);
    if (opened) closedHere_.insert(local);
    lock.unlock();
    if (opened && broken_.ok()) send(adb::kClse, local, remote, nullptr, 0);
    return st;
  }
  lock.unlock();
  *out = std::make_shared<DirectStream>(shared_from_this(), local);
  return Status::success();
}

// Forgets the stream and tells the device, unless the device closed first or the connection is
// gone. Unread data is dropped. A second call for the same id finds nothing and returns.
void DirectTransport::closeStream(uint32_t local) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = streams_.find(local);
  if (it == streams_.end()) return;
  const bool tell = !it->second.remoteClosed && broken_.ok();
  const uint32_t remote = it->second.remote;
  streams_.erase(it);
  if (tell) {
    // Messages already on their way may still name this id; dispatch() tolerates them while it is
    // listed here. The device's own CLSE removes the entry.
    closedHere_.insert(local);
    if (closedHere_.size() > kClosedKept) closedHere_.erase(closedHere_.begin());
  }
  lock.unlock();
  if (tell) send(adb::kClse, local, remote, nullptr, 0);
}

// ---- reverses ----

namespace {

// How long the connect to a reversed host socket may take: loopback and
// local sockets answer at once unless their listener's backlog is full, and
// the acceptor holds the reader's turn meanwhile.
constexpr int kLocalConnectMs = 500;

// The address of a host socket a reverse names; false with the reason.
bool localAddress(std::string_view local, pf::SocketAddress* out, std::string* why) {
  // Gives the text after the prefix, or nothing if the prefix is absent. A bare "tcp:" also gives
  // nothing, so it ends at the last error below and not at the one about ports.
  const auto after = [&](std::string_view prefix) {
    return local.compare(0, prefix.size(), prefix) == 0 ? local.substr(prefix.size()) : std::string_view();
  };
  if (std::string_view digits = after("tcp:"); !digits.empty()) {
    unsigned port = 0;
    bool ok = digits.size() <= 5;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      else port = port * 10 + unsigned(c - '0');
    }
    std::vector<pf::SocketAddress> list;
    if (!ok || port == 0 || port > 65535) {
      *why = "'" + std::string(local) + "' is not tcp:PORT with a port from 1 to 65535";
      return false;
    }
    if (!pf::resolveHost("127.0.0.1", static_cast<uint16_t>(port), &list, why)) return false;
    *out = list.front();
    return true;
  }
  std::string_view name = after("localabstract:");
  const bool abstract = !name.empty();
  if (!abstract) name = after("localfilesystem:");
  if (!name.empty()) {
    if (pf::localSocketAddress(std::string(name), abstract, out)) return true;
    *why = "'" + std::string(local) + "' is not a local socket this system can reach";
    return false;
  }
  *why = "'" + std::string(local) + "' is not a host socket a direct connection serves (tcp:PORT, "
         "localabstract:NAME, localfilesystem:PATH)";
  return false;
}

// Connects to a reversed host socket; false when it cannot be reached now.
bool connectLocal(const std::string& target, Conn* out) {
  pf::SocketAddress a;
  std::string why;
  if (!localAddress(target, &a, &why)) return false;
  const platform::Socket s = pf::createStreamSocket(a);
  if (s == platform::kInvalidSocket) return false;
  Conn conn(s);
  int pending = 0;
  // A result of 0 or less from the wait means the connect did not finish in time or failed;
  // pending holds the socket's own error, which must also be 0.
  if (pf::startConnectTo(s, a) != 0 || pf::waitConnected(s, kLocalConnectMs, &pending) <= 0 || pending != 0)
    return false;
  if (a.family == AF_INET || a.family == AF_INET6) pf::setNoDelay(s);
  *out = std::move(conn);
  return true;
}

}  // namespace

bool DirectTransport::servableLocal(std::string_view local, std::string* why) {
  pf::SocketAddress a;
  return localAddress(local, &a, why);
}

// Keyed by the device's side, so noting the same remote again replaces its host socket. dispatch()
// accepts an OPEN only for a target noted here.
void DirectTransport::noteReverse(const std::string& remote, const std::string& local) {
  std::lock_guard<std::mutex> lock(mu_);
  reverses_[remote] = local;
}

// An empty remote forgets all of them. Links already running are not touched; only new OPENs are
// refused from then on.
void DirectTransport::forgetReverse(const std::string& remote) {
  std::lock_guard<std::mutex> lock(mu_);
  if (remote.empty()) reverses_.clear();
  else reverses_.erase(remote);
}

// Connects the noted OPENs to their host sockets. The list is swapped out under mu_ and the
// connects run without it, so other streams go on while a host socket is slow to answer.
void DirectTransport::acceptIncoming() {
  std::vector<Incoming> todo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo.swap(incoming_);
  }
  for (const Incoming& in : todo) {
    Conn local;
    const bool reached = connectLocal(in.target, &local);
    std::unique_lock<std::mutex> lock(mu_);
    if (!broken_.ok()) return;
    if (!reached) {
      lock.unlock();
      send(adb::kClse, 0, in.remote, nullptr, 0);
      continue;
    }
    const uint32_t id = nextLocal_++;
    if (nextLocal_ == 0) nextLocal_ = 1;
    // The stream and its link are entered before the OKAY goes out, because the device may send a
    // WRTE as soon as it has that OKAY.
    StreamState& s = streams_[id];
    s.remote = in.remote;
    s.opened = s.canSend = true;
    // delayed_ack: the OPEN offered the device's window; the OKAY offers ours.
    s.delayed = delayedAck_ && in.window != 0;
    s.sendCredit = s.delayed ? in.window : 0;
    const Reply okay{id, in.remote, s.delayed ? int64_t(kReceiveWindow) : -1};
    links_[id].local = std::move(local);
    lock.unlock();
    sendOkay(okay);
  }
}

// Gives each link one turn without waiting: device to host socket, host socket to device, then the
// check for an end. Returns whether anything changed, so that serveReverses() knows if another
// round is worth making at once.
bool DirectTransport::relayOnce(std::vector<char>& buffer) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : links_) ids.push_back(l.first);
  }
  bool moved = false;
  for (uint32_t id : ids) {
    Link* link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The pointer is used after mu_ is released, while acceptIncoming() on another thread may
      // add links. links_ must therefore be a container whose elements stay in place on insertion.
      link = &links_.at(id);  // only this caller erases links
    }
    // The device's bytes to the host socket.
    if (link->toLocal.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      size_t got = 0;
      takeQueued(lock, id, buffer.data(), buffer.size(), &got);
      link->toLocal.assign(buffer.data(), got);
    }
    bool localFailed = false;
    if (!link->toLocal.empty()) {
      size_t sent = 0;
      if (!link->local.writeSome(link->toLocal.data(), link->toLocal.size(), &sent).ok()) localFailed = true;
      link->toLocal.erase(0, sent);
      moved = moved || sent > 0;
    }
    // The host socket's bytes to the device.
    if (!link->localEnded && link->toDevice.empty()) {
      size_t got = 0;
      const Status st = link->local.readSome(buffer.data(), std::min<size_t>(buffer.size(), maxPayload_), 0, &got);
      if (st.ok()) link->toDevice.assign(buffer.data(), got);
      // A read of zero bytes is the host side's end and a timeout only means nothing was there;
      // other errors count as an end too.
      if ((st.ok() && got == 0) || (!st.ok() && st.code != DDMS_E_TIMEOUT)) link->localEnded = true;
      moved = moved || st.ok();
    }
    if (!link->toDevice.empty()) {
      size_t sent = 0;
      const Status st = writePiece(id, link->toDevice.data(), link->toDevice.size(), 0, false, &sent);
      if (!st.ok()) link->toDevice.clear();  // the device closed it: nothing more goes
      link->toDevice.erase(0, sent);
      moved = moved || sent > 0;
    }
    // Either end closes both: the device's once its bytes are written, the
    // host socket's once its bytes are sent.
    bool deviceEnded;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = streams_.find(id);
      deviceEnded = it == streams_.end() || (it->second.remoteClosed && it->second.queue.empty());
    }
    // Ended sides wait for their last bytes: if the host socket closes with 500 bytes still in
    // toDevice, the link stays until the device's window lets them go. A failed host write ends it
    // at once, as toLocal can no longer be delivered.
    if (localFailed || (deviceEnded && link->toLocal.empty()) || (link->localEnded && link->toDevice.empty())) {
      closeStream(id);  // a CLSE unless the device closed first
      std::lock_guard<std::mutex> lock(mu_);
      links_.erase(id);  // closes the host socket
      moved = true;
    }
  }
  return moved;
}

// Relays links until timeoutMs passes, stop() returns true or the connection breaks. Only one call
// may run at a time, since relayOnce() uses links without holding mu_. The deadline passing is the
// ordinary end and is not reported as an error.
Status DirectTransport::serveReverses(int timeoutMs, const std::function<bool()>& stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_.ok()) return broken_;
    if (serving_)
      return Status::fail(DDMS_E_INVALID_ARG, "another call serves the reverses of the device at " + display_);
    serving_ = true;
  }
  std::vector<char> buffer(std::max<size_t>(maxPayload_, 64 * 1024));
  const Deadline deadline(timeoutMs);
  Status st;
  for (;;) {
    if (stop && stop()) {
      st = Status::fail(DDMS_E_CANCELLED, "cancelled");
      break;
    }
    acceptIncoming();
    const bool moved = relayOnce(buffer);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!broken_.ok()) {
        st = broken_;
        break;
      }
    }
    if (deadline.expired()) break;
    if (moved) continue;
    // Nothing to move: wait for the device (a message, a new OPEN) for a
    // slice, then look at the host sockets again.
    std::unique_lock<std::mutex> lock(mu_);
    // Stream 0 does not exist, so this wait has no stream whose cancel could end it. A timeout
    // here only means the slice is over; stop() is asked again at the top of the loop.
    const Status waited = pump(lock, Deadline(deadline.cappedMs(kServeSliceMs)), 0, [&] {
      if (!incoming_.empty()) return true;
      for (const auto& l : links_) {
        const auto it = streams_.find(l.first);
        // (Bytes still waiting for the host socket: its room, seen next slice.)
        if (l.second.toLocal.empty() && (it == streams_.end() || it->second.remoteClosed)) return true;
        if (it == streams_.end()) continue;
        if (l.second.toLocal.empty() && !it->second.queue.empty()) return true;
        if (!l.second.toDevice.empty() && it->second.writable()) return true;
      }
      return false;
    });
    if (!waited.ok() && waited.code != DDMS_E_TIMEOUT) {
      st = waited;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  // After an ordinary end the links stay, and a later call carries on with them.
  if (!broken_.ok()) links_.clear();  // nothing more can pass: the host sockets close
  return st;
}

// ---- streams ----

Status DirectStream::waitReadable(int timeoutMs) {
  std::unique_lock<std::mutex> lock(t_->mu_);
  // The device's close counts as readable too, so that the caller goes on to read and learns of
  // the end.
  return t_->pump(lock, Deadline(timeoutMs), local_, [&] {
    const auto& s = t_->streams_[local_];
    return !s.queue.empty() || s.remoteClosed;
  });
}

// Success with *got at 0 means the device closed the stream and everything it sent has been read.
// Fewer than n bytes may come back: what is queued is given without waiting for more.
Status DirectStream::readSome(void* buffer, size_t n, int timeoutMs, size_t* got) {
  *got = 0;
  if (closed_) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  std::unique_lock<std::mutex> lock(t_->mu_);
  Status st = t_->pump(lock, Deadline(timeoutMs), local_, [&] {
    const auto& s = t_->streams_[local_];
    return !s.queue.empty() || s.remoteClosed;
  });
  // What came before a failure is still the caller's.
  if (!st.ok() && t_->streams_[local_].queue.empty()) return st;
  t_->takeQueued(lock, local_, static_cast<char*>(buffer), n, got);
  return Status::success();
}

// Copies queued bytes out and sends the OKAY held back earlier, if there is one. It is entered
// with mu_ held and returns with it released on every path, so callers must not touch the stream's
// state afterwards.
void DirectTransport::takeQueued(std::unique_lock<std::mutex>& lock, uint32_t local, char* out, size_t n,
                                 size_t* got) {
  *got = 0;
  auto it = streams_.find(local);
  if (it == streams_.end()) {
    lock.unlock();
    return;
  }
  StreamState& s = it->second;
  // With pieces of 10 and 6 bytes queued and n at 12, it copies 10 and 2 and leaves frontOffset at
  // 2. queued falls from 16 to 6, as a piece is subtracted only when fully read.
  while (*got < n && !s.queue.empty()) {
    std::string& front = s.queue.front();
    const size_t k = std::min(n - *got, front.size() - s.frontOffset);
    std::memcpy(out + *got, front.data() + s.frontOffset, k);
    *got += k;
    s.frontOffset += k;
    if (s.frontOffset == front.size()) {
      s.queued -= front.size();
      keepSpare(std::move(front));
      s.queue.pop_front();
      s.frontOffset = 0;
    }
  }
  // One OKAY covers all that was held back: ackPending may be the sum of several WRTEs, and
  // unackedIn falls by the same amount, which reopens the device's window.
  if (s.ackPending && s.queued < kAckLimit && !s.remoteClosed && broken_.ok()) {
    const Reply r{local, s.remote, s.delayed ? int64_t(s.ackPending) : -1};
    if (s.delayed) s.unackedIn -= s.ackPending;
    s.ackPending = 0;
    lock.unlock();
    sendOkay(r);
    return;
  }
  lock.unlock();
}

// Sends at most one WRTE and reports its size in *sent. With wait it pumps until the stream can
// take data, for idleMs at most; without it, a full stream gives success and 0 bytes.
Status DirectTransport::writePiece(uint32_t local, const char* data, size_t n, int idleMs, bool wait, size_t* sent) {
  *sent = 0;
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] {
    const auto& s = streams_[local];
    return s.writable() || s.remoteClosed;
  };
  Status st = wait ? pump(lock, Deadline(idleMs), local, ready) : Status::success();
  if (!st.ok()) return st;
  if (!broken_.ok()) return broken_;
  auto& s = streams_[local];
  if (s.cancelled) return Status::fail(DDMS_E_CANCELLED, "cancelled");
  if (s.remoteClosed) return Status::fail(DDMS_E_CONNECTION_LOST, "the device closed the stream");
  if (!s.writable()) return Status::success();  // writeSome: no room now
  // A piece is bounded by the payload limit and not by the credit left. The remote id is copied
  // below because the stream may be erased once mu_ is released.
  const size_t k = std::min<size_t>(n, maxPayload_);
  // Counted before it goes, so that its OKAY always finds it.
  s.canSend = false;
  s.sendCredit -= int64_t(k);
  s.inFlight += k;
  const uint32_t remote = s.remote;
  lock.unlock();
  st = send(adb::kWrte, local, remote, data, k);
  if (!st.ok()) return st;
  *sent = k;
  return Status::success();
}

// idleMs limits the wait for each piece, not the whole write. With a payload limit of 262144,
// 600000 bytes go as 262144, 262144 and 75712. If a later piece fails, the earlier ones have
// already been sent.
Status DirectStream::writeAll(const void* data, size_t n, int idleMs) {
  if (closed_) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    size_t sent = 0;
    Status st = t_->writePiece(local_, p, n, idleMs, true, &sent);
    if (!st.ok()) return st;
    p += sent;
    n -= sent;
  }
  return Status::success();
}

// Does not read the socket, so it cannot itself bring in the OKAY that makes room. After *sent of
// 0, call waitEither() or another waiting method before trying again.
Status DirectStream::writeSome(const void* data, size_t n, size_t* sent) {
  if (closed_) return Status::fail(DDMS_E_CONNECTION_LOST, "not connected");
  return t_->writePiece(local_, static_cast<const char*>(data), n, 0, false, sent);
}

// Waits for data, or with alsoWrite also for room to send. A stream closed by the device reports
// both, so that the caller's next read or write finds out.
Status DirectStream::waitEither(bool alsoWrite, int timeoutMs, bool* readable, bool* writable) {
  *readable = *writable = false;
  std::unique_lock<std::mutex> lock(t_->mu_);
  Status st = t_->pump(lock, Deadline(timeoutMs), local_, [&] {
    const auto& s = t_->streams_[local_];
    return !s.queue.empty() || s.remoteClosed || (alsoWrite && s.writable());
  });
  if (!st.ok()) return st;
  const auto& s = t_->streams_[local_];
  *readable = !s.queue.empty() || s.remoteClosed;
  *writable = alsoWrite && (s.writable() || s.remoteClosed);
  return Status::success();
}

// ADB has only CLSE, which ends both directions of a stream, so a half close cannot be expressed.
Status DirectStream::closeWrite() {
  return Status::fail(DDMS_E_NOT_SUPPORTED, "a stream of the direct transport cannot close its sending side alone");
}

void DirectStream::close() {
  if (closed_) return;
  closed_ = true;
  t_->closeStream(local_);
}

// Meant for another thread than the one waiting. The flag stays set, so later waits on this stream
// fail as well, and close() is still needed. A waiter on cv_ wakes at once; one reading the socket
// sees the flag when its slice ends.
void DirectStream::cancel() {
  std::lock_guard<std::mutex> lock(t_->mu_);
  auto it = t_->streams_.find(local_);
  if (it != t_->streams_.end()) it->second.cancelled = true;
  t_->cv_.notify_all();
}

}  // namespace transport
}  // namespace api
}  // namespace ddms
