// The host side's calls: each one request through the client's connection
// engine, its reply read with the framing of api/protocol.h and parsed with
// the pure parsers of host_parse.cpp.
#include "api/host/host.h"

#include <cstring>

#include "api/conn/deadline.h"
#include "api/conn/protocol.h"
#include "api/transport/direct.h"
#include "platform/platform.h"
#include "wire/shell_word.h"

namespace ddms {
namespace api {

namespace {

// A length-prefixed text that the peer may also leave out by closing:
// *present is false then.
Status readOptionalText(Conn& conn, int idleMs, std::string* text, bool* present) {
  char digits[4];
  size_t got = 0;
  Status st = conn.readSome(digits, sizeof digits, idleMs, &got);
  if (!st.ok()) return st;
  *present = got > 0;
  if (got == 0) return Status::success();
  if (got < sizeof digits) {
    st = conn.readExact(digits + got, sizeof digits - got, idleMs);
    if (!st.ok()) return st;
  }
  size_t n = 0;
  if (!parseHex4(digits, &n)) return Status::fail(DDMS_E_PROTOCOL, "bad reply length in the port reply");
  text->assign(n, '\0');
  return n == 0 ? Status::success() : conn.readExact(&(*text)[0], n, idleMs);
}

// The port text after a forward's status, when there is one.
Status readPort(Conn& conn, int idleMs, int32_t* port) {
  std::string text;
  bool present = false;
  Status st = readOptionalText(conn, idleMs, &text, &present);
  if (!st.ok()) return st;
  if (!present) {
    *port = 0;
    return st;
  }
  if (!parsePortText(text, port)) return Status::fail(DDMS_E_PROTOCOL, "the port reply \"" + text + "\" is not a port");
  return st;
}

// A device service that answers with a status of its own (after the OKAY of
// the stream's opening).
Status deviceStatusService(const Client& c, const Selector& device, std::string_view service, Conn* conn) {
  Status st = c.deviceService(device, service, conn);
  if (st.ok()) st = readStatus(*conn, c.replyTimeoutMs);
  return c.explainBareRefusal(device, service, st);
}

Status checkText(std::string_view text, const char* name) {
  if (text.empty()) return Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is empty");
  if (text.find('\0') != std::string_view::npos || text.find(';') != std::string_view::npos)
    return Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " holds a NUL or a ';'");
  return Status::success();
}

// The state a reboot into `mode` ends in, for the wait after it.
const char* stateAfterReboot(std::string_view mode) {
  if (mode == "recovery") return "recovery";
  if (mode == "sideload" || mode == "sideload-auto-reboot") return "sideload";
  if (mode == "bootloader" || mode == "fastboot") return "bootloader";
  return "device";
}

// How long a reboot's wait gives the server to notice that the device went.
constexpr int kRebootDropMs = 10000;

}  // namespace

Status listDevices(const Client& c, std::vector<DeviceRecord>* out) {
  std::string text;
  Status st = c.hostQuery("host:devices-l", &text);
  if (st.ok()) *out = parseDeviceList(text);
  return st;
}

Status serverVersion(const Client& c, int32_t* version) {
  std::string text;
  Status st = c.hostQuery("host:version", &text);
  if (!st.ok()) return st;
  size_t v = 0;
  if (text.size() != 4 || !parseHex4(text.data(), &v))
    return Status::fail(DDMS_E_PROTOCOL, "the server's version \"" + text + "\" is not four hex digits");
  *version = static_cast<int32_t>(v);
  return st;
}

Status deviceQuery(const Client& c, const Selector& device, std::string_view what, std::string* out) {
  Status st = device.check();
  if (st.ok() && Client::isDirect(device)) {
    // No server to ask: the device's CNXN banner says it.
    std::shared_ptr<transport::DirectTransport> t;
    st = c.direct(device, &t);
    if (!st.ok()) return st;
    if (what == "get-state") *out = t->banner().state;
    else if (what == "get-serialno") *out = t->banner().serial.empty() ? device.serial : t->banner().serial;
    else return Status::fail(DDMS_E_NOT_SUPPORTED, std::string(what) + " needs an ADB server; " + device.describe() +
                                                       " is reached directly");
    return st;
  }
  if (st.ok()) st = c.explainBareRefusal(device, what, c.hostQuery(device.hostPrefix() + std::string(what), out));
  return st;
}

Status transportId(const Client& c, const Selector& device, int64_t* id) {
  Status st = device.check();
  if (!st.ok()) return st;
  if (device.kind == SelectKind::TransportId) {
    std::string state;
    st = deviceQuery(c, device, "get-state", &state);
    if (st.ok()) *id = device.transportId;
    return st;
  }
  std::string request = "host:tport:any";
  if (device.kind == SelectKind::Serial) request = "host:tport:serial:" + device.serial;
  if (device.kind == SelectKind::Usb) request = "host:tport:usb";
  if (device.kind == SelectKind::Local) request = "host:tport:local";
  Conn conn;
  st = c.hostService(request, &conn);
  unsigned char bytes[8];
  if (st.ok()) st = conn.readExact(bytes, sizeof bytes, c.replyTimeoutMs);
  if (!st.ok()) return st;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  if (v == 0 || v > static_cast<uint64_t>(INT64_MAX))
    return Status::fail(DDMS_E_PROTOCOL, "the server gave the transport id " + std::to_string(v));
  *id = static_cast<int64_t>(v);
  return st;
}

Status waitFor(const Client& c, const Selector& device, std::string_view transport, std::string_view state,
               int timeoutMs) {
  Status st = device.check();
  if (!st.ok()) return st;
  static const char* const kStates[] = {"device", "recovery", "rescue", "sideload", "bootloader", "disconnect"};
  bool known = false;
  for (const char* s : kStates) known = known || state == s;
  if (!known || (transport != "any" && transport != "usb" && transport != "local"))
    return Status::fail(DDMS_E_INVALID_ARG, "no wait for " + std::string(transport) + "/" + std::string(state));
  if (Client::isDirect(device)) {
    // No server to wait with: the device is connected to afresh until its
    // banner says the state (or, for "disconnect", until it answers no more).
    const Deadline deadline(timeoutMs);
    for (;;) {
      std::shared_ptr<transport::DirectTransport> t;
      st = c.direct(device, &t, true);
      if (state == "disconnect" ? !st.ok() : st.ok() && t->banner().state == state) return Status::success();
      if (st.code == DDMS_E_DEVICE_UNAUTHORIZED || st.code == DDMS_E_NOT_SUPPORTED || st.code == DDMS_E_INVALID_ARG)
        return st;
      if (deadline.expired())
        return Status::fail(DDMS_E_TIMEOUT, device.describe() + " was not in the state '" + std::string(state) +
                                                "' within " + std::to_string(timeoutMs) + " ms");
      platform::sleepMs(deadline.cappedMs(100));
    }
  }
  Conn conn;
  st = c.hostService(device.hostPrefix() + "wait-for-" + std::string(transport) + "-" + std::string(state), &conn);
  if (!st.ok()) return st;
  // Nothing arrives until the state is reached, so the idle limit of the
  // one read is the whole wait.
  st = readStatus(conn, timeoutMs);
  if (st.code == DDMS_E_TIMEOUT)
    st.message = device.describe() + " was not in the state '" + std::string(state) + "' within " +
                 std::to_string(timeoutMs) + " ms";
  return st;
}

Status reboot(Client& c, const Selector& device, std::string_view mode, int waitMs) {
  Deadline deadline(waitMs);
  Conn conn;
  Status st = c.deviceService(device, "reboot:" + std::string(mode), &conn);
  if (!st.ok()) return st;
  // The device closes the stream when it goes down; the request was taken
  // either way, so neither the close nor its absence is a failure.
  char sink[256];
  for (;;) {
    size_t got = 0;
    if (!conn.readSome(sink, sizeof sink, c.replyTimeoutMs, &got).ok() || got == 0) break;
  }
  conn.close();
  c.forget(device);
  if (waitMs == 0) return Status::success();
  st = waitFor(c, device, "any", "disconnect", deadline.cappedMs(kRebootDropMs));
  if (!st.ok() && st.code != DDMS_E_TIMEOUT) return st;
  st = waitFor(c, device, "any", stateAfterReboot(mode), deadline.remainingMs());
  if (st.code == DDMS_E_TIMEOUT) st.message = device.describe() + " was not back within " + std::to_string(waitMs) + " ms";
  return st;
}

Status backupService(const std::vector<std::string>& args, std::string* service) {
  std::string text = "backup:";
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return Status::fail(DDMS_E_INVALID_ARG, "a backup argument holds a NUL");
    // Devices run the request through their shell with every ':' turned into
    // a blank, inside quotes too: "app:-shared" would become an option.
    if (a.find(':') != std::string::npos)
      return Status::fail(DDMS_E_INVALID_ARG, "a backup argument holds a ':', which the device splits into two words");
    text += ' ';
    text += quoteShellWord(a);
  }
  *service = std::move(text);
  return Status::success();
}

Status connectDevice(const Client& c, std::string_view address, std::string* reply, bool* already) {
  Status st = checkText(address, "the address");
  std::string text;
  if (st.ok()) st = c.hostQuery("host:connect:" + std::string(address), &text);
  if (st.ok()) st = parseConnectReply(text, already);
  if (st.ok()) *reply = std::move(text);
  return st;
}

Status disconnectDevice(const Client& c, std::string_view address, std::string* reply) {
  Status st = checkText(address, "the address");
  if (st.ok()) st = c.hostQuery("host:disconnect:" + std::string(address), reply);
  return st;
}

Status disconnectAll(const Client& c, std::string* reply) { return c.hostQuery("host:disconnect:", reply); }

Status forward(const Client& c, const Selector& device, std::string_view local, std::string_view remote,
               bool noRebind, int32_t* port) {
  Status st = device.check();
  if (st.ok()) st = checkText(local, "the local socket");
  if (st.ok()) st = checkText(remote, "the remote socket");
  if (!st.ok()) return st;
  Conn conn;
  st = c.hostService(device.hostPrefix() + "forward:" + (noRebind ? "norebind:" : "") + std::string(local) + ";" +
                         std::string(remote),
                     &conn);
  // "1st OKAY is connect, 2nd OKAY is status": then the port for tcp:.
  if (st.ok()) st = readStatus(conn, c.replyTimeoutMs);
  if (st.ok()) st = readPort(conn, c.replyTimeoutMs, port);
  return c.explainBareRefusal(device, "forward " + std::string(local) + " " + std::string(remote), st);
}

Status forwardList(const Client& c, std::vector<ForwardRecord>* out) {
  std::string text;
  Status st = c.hostQuery("host:list-forward", &text);
  if (st.ok()) *out = parseForwardList(text);
  return st;
}

Status forwardRemove(const Client& c, const Selector& device, std::string_view local) {
  Status st = device.check();
  if (st.ok()) st = checkText(local, "the local socket");
  if (!st.ok()) return st;
  Conn conn;
  st = c.hostService(device.hostPrefix() + "killforward:" + std::string(local), &conn);
  if (st.ok()) st = readStatus(conn, c.replyTimeoutMs);
  return c.explainBareRefusal(device, "killforward " + std::string(local), st);
}

Status forwardRemoveAll(const Client& c) {
  Conn conn;
  Status st = c.hostService("host:killforward-all", &conn);
  if (st.ok()) st = readStatus(conn, c.replyTimeoutMs);
  return st;
}

Status reverse(const Client& c, const Selector& device, std::string_view remote, std::string_view local,
               bool noRebind, int32_t* port) {
  Status st = checkText(remote, "the device socket");
  if (st.ok()) st = checkText(local, "the host socket");
  if (!st.ok()) return st;
  // Straight to a device, this client serves the host side itself: only
  // the host sockets it can reach are asked for.
  std::shared_ptr<transport::DirectTransport> t;
  if (Client::isDirect(device)) {
    std::string why;
    if (!transport::DirectTransport::servableLocal(local, &why)) return Status::fail(DDMS_E_INVALID_ARG, why);
    st = c.direct(device, &t);
    if (!st.ok()) return st;
  }
  Conn conn;
  st = deviceStatusService(c, device,
                           "reverse:forward:" + std::string(noRebind ? "norebind:" : "") + std::string(remote) + ";" +
                               std::string(local),
                           &conn);
  if (st.ok()) st = readPort(conn, c.replyTimeoutMs, port);
  if (st.ok() && t) t->noteReverse(*port ? "tcp:" + std::to_string(*port) : std::string(remote), std::string(local));
  return st;
}

Status reverseList(const Client& c, const Selector& device, std::vector<ForwardRecord>* out) {
  Conn conn;
  std::string text;
  const char* service = "reverse:list-forward";
  Status st = c.explainBareRefusal(device, service, c.deviceService(device, service, &conn));
  if (st.ok()) st = readLengthPrefixed(conn, &text, c.replyTimeoutMs);
  if (st.ok()) *out = parseForwardList(text);
  return st;
}

namespace {

// After a removal through a direct connection: the device's OPENs for it
// are no longer served (empty: every reverse).
void forgetDirectReverse(const Client& c, const Selector& device, std::string_view remote) {
  std::shared_ptr<transport::DirectTransport> t;
  if (Client::isDirect(device) && c.direct(device, &t).ok()) t->forgetReverse(std::string(remote));
}

}  // namespace

Status reverseRemove(const Client& c, const Selector& device, std::string_view remote) {
  Status st = checkText(remote, "the device socket");
  if (!st.ok()) return st;
  Conn conn;
  st = deviceStatusService(c, device, "reverse:killforward:" + std::string(remote), &conn);
  if (st.ok()) forgetDirectReverse(c, device, remote);
  return st;
}

Status reverseRemoveAll(const Client& c, const Selector& device) {
  Conn conn;
  Status st = deviceStatusService(c, device, "reverse:killforward-all", &conn);
  if (st.ok()) forgetDirectReverse(c, device, "");
  return st;
}

Status reverseServe(const Client& c, const Selector& device, int timeoutMs, const std::function<bool()>& stop) {
  Status st = device.check();
  if (!st.ok()) return st;
  if (!Client::isDirect(device))
    return Status::fail(DDMS_E_NOT_SUPPORTED, "the ADB server serves the reverses of " + device.describe() +
                                                  " itself; only a direct:HOST:PORT selection has any to serve here");
  std::shared_ptr<transport::DirectTransport> t;
  st = c.direct(device, &t);
  if (st.ok()) st = t->serveReverses(timeoutMs, stop);
  return st;
}

Status killServer(const Client& c) { return c.hostCommand("host:kill"); }

}  // namespace api
}  // namespace ddms
