#include "api/conn/client.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/conn/protocol.h"
#include "api/transport/direct.h"
#include "platform/platform.h"

namespace ddms {
namespace api {

namespace pf = ddms::platform;

namespace {

bool parsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// "HOST:PORT", "[V6]:PORT" or "PORT" (the part after "tcp:").
bool parseHostPort(std::string_view text, std::string* host, uint16_t* port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = std::string(text.substr(1, close - 1));
    return !host->empty() && parsePort(text.substr(close + 2), port);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return parsePort(text, port);
  *host = std::string(text.substr(0, colon));
  return !host->empty() && parsePort(text.substr(colon + 1), port);
}

const char* systemGetenv(const char* name) { return std::getenv(name); }

// What startDeviceService hands a direct selection: the connection, for
// finishDeviceService to open the stream on.
class PendingDirect : public ConnStream {
 public:
  explicit PendingDirect(std::shared_ptr<transport::DirectTransport> t) : transport(std::move(t)) {}
  Status waitReadable(int) override { return notOpen(); }
  Status readSome(void*, size_t, int, size_t*) override { return notOpen(); }
  Status writeAll(const void*, size_t, int) override { return notOpen(); }
  Status writeSome(const void*, size_t, size_t*) override { return notOpen(); }
  Status waitEither(bool, int, bool*, bool*) override { return notOpen(); }
  Status closeWrite() override { return notOpen(); }
  void close() override {}
  void cancel() override {}
  std::shared_ptr<transport::DirectTransport> transport;

 private:
  static Status notOpen() { return Status::fail(DDMS_E_INVALID_ARG, "no service was opened on this connection"); }
};

}  // namespace

std::string Endpoint::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Status resolveEndpoint(const char* host, int port, Endpoint* out) {
  return resolveEndpoint(host, port, systemGetenv, out);
}

Status resolveEndpoint(const char* host, int port, const char* (*getenv)(const char*), Endpoint* out) {
  Endpoint e;
  if (port < 0 || port > 65535) return Status::fail(DDMS_E_INVALID_ARG, "port " + std::to_string(port) + " is out of range");
  if (const char* socket = getenv("ADB_SERVER_SOCKET"); socket && *socket) {
    std::string_view v(socket);
    if (v.compare(0, 4, "tcp:") != 0 || !parseHostPort(v.substr(4), &e.host, &e.port))
      return Status::fail(DDMS_E_INVALID_ARG, std::string("ADB_SERVER_SOCKET=") + socket +
                                                  " is not tcp:HOST:PORT or tcp:PORT");
  } else {
    if (const char* a = getenv("ANDROID_ADB_SERVER_ADDRESS"); a && *a) e.host = a;
    if (const char* p = getenv("ANDROID_ADB_SERVER_PORT"); p && *p) {
      if (!parsePort(p, &e.port))
        return Status::fail(DDMS_E_INVALID_ARG,
                            std::string("ANDROID_ADB_SERVER_PORT=") + p + " is not a port (1-65535)");
    }
  }
  if (host && *host) {
    e.host = host;
    if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  }
  if (port > 0) e.port = static_cast<uint16_t>(port);
  *out = e;
  return Status::success();
}

Status Selector::check() const {
  switch (kind) {
    case SelectKind::Serial:
      if (serial.empty()) return Status::fail(DDMS_E_INVALID_ARG, "empty serial");
      if (serial.find('\0') != std::string::npos) return Status::fail(DDMS_E_INVALID_ARG, "serial holds a NUL");
      return Status::success();
    case SelectKind::TransportId:
      if (transportId <= 0) return Status::fail(DDMS_E_INVALID_ARG, "transport id must be positive");
      return Status::success();
    case SelectKind::Any:
    case SelectKind::Usb:
    case SelectKind::Local:
      return Status::success();
  }
  return Status::fail(DDMS_E_INVALID_ARG, "unknown device selection");
}

std::string Selector::transportRequest() const {
  switch (kind) {
    case SelectKind::Serial: return "host:transport:" + serial;
    case SelectKind::TransportId: return "host:transport-id:" + std::to_string(transportId);
    case SelectKind::Usb: return "host:transport-usb";
    case SelectKind::Local: return "host:transport-local";
    case SelectKind::Any: break;
  }
  return "host:transport-any";
}

std::string Selector::hostPrefix() const {
  switch (kind) {
    case SelectKind::Serial: return "host-serial:" + serial + ":";
    case SelectKind::TransportId: return "host-transport-id:" + std::to_string(transportId) + ":";
    case SelectKind::Usb: return "host-usb:";
    case SelectKind::Local: return "host-local:";
    case SelectKind::Any: break;
  }
  return "host:";
}

std::string Selector::describe() const {
  switch (kind) {
    case SelectKind::Serial: return "device '" + serial + "'";
    case SelectKind::TransportId: return "the device with transport id " + std::to_string(transportId);
    case SelectKind::Usb: return "the USB device";
    case SelectKind::Local: return "the TCP device";
    case SelectKind::Any: break;
  }
  return "the device";
}

Status connectTcp(const Endpoint& to, int timeoutMs, const std::string& peer, int32_t refusedCode, Conn* out) {
  std::vector<pf::SocketAddress> addresses;
  std::string why;
  if (!pf::resolveHost(to.host, to.port, &addresses, &why))
    return Status::fail(DDMS_E_BAD_ADDRESS, "cannot resolve " + peer + "'s host '" + to.host + "': " + why);
  Status last;
  for (const pf::SocketAddress& a : addresses) {
    platform::Socket s = pf::createStreamSocket(a);
    if (s == platform::kInvalidSocket)
      return Status::fail(pf::hresultFromWin32(pf::lastSocketError()),
                          "cannot create a socket: " + socketErrorText(pf::lastSocketError()));
    Conn conn(s);
    if (pf::startConnectTo(s, a) != 0) {
      const int e = pf::lastSocketError();
      last = Status::fail(e == pf::kWsaEconnrefused ? refusedCode : DDMS_E_CONNECTION_LOST,
                          "cannot reach " + peer + " at " + to.display() + " (" + socketErrorText(e) + ")");
      continue;
    }
    int pending = 0;
    // No limit (< 0) is the longest wait the platform takes.
    const int r = pf::waitConnected(s, timeoutMs < 0 ? INT_MAX : timeoutMs, &pending);
    if (r == 0) {
      last = Status::fail(DDMS_E_TIMEOUT, peer + " at " + to.display() + " did not answer within " +
                                              std::to_string(timeoutMs) + " ms");
      continue;
    }
    if (r < 0) pending = pf::lastSocketError();
    if (pending != 0) {
      last = Status::fail(pending == pf::kWsaEconnrefused ? refusedCode : DDMS_E_CONNECTION_LOST,
                          "cannot reach " + peer + " at " + to.display() + " (" + socketErrorText(pending) + ")");
      continue;
    }
    pf::setNoDelay(s);
    *out = std::move(conn);
    return Status::success();
  }
  return last;
}

Status Client::connect(Conn* out) const {
  return connectTcp(endpoint, connectTimeoutMs, "the ADB server", DDMS_E_NO_SERVER, out);
}

Status Client::hostService(std::string_view request, Conn* out) const {
  // Refused before any traffic: no connection for a request that cannot go.
  if (request.empty() || request.size() > kMaxFramed)
    return Status::fail(DDMS_E_INVALID_ARG, "request of " + std::to_string(request.size()) +
                                                " bytes (1 to 65535 are possible)");
  Conn conn;
  Status st = connect(&conn);
  if (!st.ok()) return st;
  st = sendRequest(conn, request, replyTimeoutMs);
  if (st.ok()) st = readStatus(conn, replyTimeoutMs);
  if (!st.ok()) return st;
  *out = std::move(conn);
  return st;
}

Status Client::hostQuery(std::string_view request, std::string* reply) const {
  Conn conn;
  Status st = hostService(request, &conn);
  if (!st.ok()) return st;
  return readLengthPrefixed(conn, reply, replyTimeoutMs);
}

Status Client::hostCommand(std::string_view request) const {
  Conn conn;
  return hostService(request, &conn);
}

bool Client::isDirect(const Selector& device) {
  return device.kind == SelectKind::Serial && device.serial.compare(0, 7, "direct:") == 0;
}

Status Client::direct(const Selector& device, std::shared_ptr<transport::DirectTransport>* out, bool fresh) const {
  Endpoint to;
  std::string error;
  if (!isDirect(device) || !transport::parseDirectSerial(device.serial, &to, &error))
    return Status::fail(DDMS_E_INVALID_ARG, "not a direct:HOST:PORT selection");
  if (!error.empty()) return Status::fail(DDMS_E_INVALID_ARG, error);
  // One connection per address; the lock is held through a handshake so
  // that two callers do not make two.
  DirectPool& directs = pool();
  std::lock_guard<std::mutex> lock(directs.mu);
  auto& kept = directs.byAddress;
  if (fresh) kept.erase(device.serial);
  auto it = kept.find(device.serial);
  if (it != kept.end() && !it->second->broken()) {
    *out = it->second;
    return Status::success();
  }
  transport::DirectOptions options;
  options.connectTimeoutMs = connectTimeoutMs;
  options.authTimeoutMs = replyTimeoutMs;
  options.androidDir = directKeyDir;
  std::shared_ptr<transport::DirectTransport> t;
  Status st = transport::DirectTransport::connect(to, options, &t);
  if (!st.ok()) return st;
  kept[device.serial] = t;
  *out = std::move(t);
  return Status::success();
}

Client::DirectPool& Client::pool() const {
  std::call_once(directOnce_, [this] { direct_ = std::make_shared<DirectPool>(); });
  return *direct_;
}

void Client::shareWith(Client* other) const {
  other->endpoint = endpoint;
  other->connectTimeoutMs = connectTimeoutMs;
  other->replyTimeoutMs = replyTimeoutMs;
  other->directKeyDir = directKeyDir;
  pool();
  std::call_once(other->directOnce_, [&] { other->direct_ = direct_; });
}

Status Client::deviceService(const Selector& device, std::string_view service, Conn* out) const {
  Conn conn;
  Status st = startDeviceService(device, &conn);
  if (st.ok()) st = finishDeviceService(conn, service);
  if (!st.ok()) return st;
  *out = std::move(conn);
  return st;
}

Status Client::startDeviceService(const Selector& device, Conn* out) const {
  Status st = device.check();
  if (!st.ok()) return st;
  Conn conn;
  if (isDirect(device)) {
    std::shared_ptr<transport::DirectTransport> t;
    st = direct(device, &t);
    if (st.ok()) *out = Conn(std::make_shared<PendingDirect>(std::move(t)));
    return st;
  }
  st = connect(&conn);
  if (st.ok()) st = sendRequest(conn, device.transportRequest(), replyTimeoutMs);
  if (!st.ok()) return st;
  *out = std::move(conn);
  return st;
}

Status Client::finishDeviceService(Conn& conn, std::string_view service) const {
  if (service.empty() || service.size() > kMaxFramed)
    return Status::fail(DDMS_E_INVALID_ARG, "service text of " + std::to_string(service.size()) +
                                                " bytes (1 to 65535 are possible)");
  if (auto* pending = dynamic_cast<PendingDirect*>(conn.stream())) {
    std::shared_ptr<transport::DirectStream> s;
    Status st = pending->transport->open(service, replyTimeoutMs, &s);
    if (st.ok()) conn = Conn(std::move(s));
    return st;
  }
  Status st = readStatus(conn, replyTimeoutMs);
  if (st.ok()) st = sendRequest(conn, service, replyTimeoutMs);
  if (st.ok()) st = readStatus(conn, replyTimeoutMs);
  return st;
}

int32_t Client::deviceState(const Selector& device, std::string* said) const {
  if (isDirect(device)) {
    std::shared_ptr<transport::DirectTransport> t;
    Status st = direct(device, &t);
    *said = st.ok() ? t->banner().state : st.message;
    return st.code;
  }
  Status st = device.check();
  std::string text;
  if (st.ok()) st = hostQuery(device.hostPrefix() + "get-state", &text);
  *said = st.ok() ? text : st.message;
  if (st.ok() && text == "offline") return DDMS_E_DEVICE_OFFLINE;
  return st.code;
}

Status Client::explainBareRefusal(const Selector& device, std::string_view what, Status st) const {
  if (st.code != DDMS_E_REFUSED || !st.message.empty()) return st;
  std::string said;
  const int32_t code = deviceState(device, &said);
  std::string message = "the server refused " + std::string(what) + " for " + device.describe() + " without a reason";
  if (code == DDMS_E_DEVICE_NOT_FOUND || code == DDMS_E_DEVICE_OFFLINE || code == DDMS_E_DEVICE_UNAUTHORIZED)
    return Status::fail(code, message + "; get-state says: " + said);
  if (code == DDMS_OK && said != "device") return Status::fail(st.code, message + "; get-state says: " + said);
  return Status::fail(st.code, message + "; is the device still attached and online?");
}

std::vector<std::string> splitFeatures(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string Client::cacheKey(const Selector& device) {
  if (device.kind == SelectKind::Serial) return "s:" + device.serial;
  if (device.kind == SelectKind::TransportId) return "t:" + std::to_string(device.transportId);
  return std::string();  // "the only device" may be another one next time
}

Status Client::features(const Selector& device, bool refresh, std::vector<std::string>* out) {
  Status st = device.check();
  if (!st.ok()) return st;
  const std::string key = cacheKey(device);
  if (!refresh && !key.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = features_.find(key);
    if (it != features_.end()) {
      *out = it->second;
      return Status::success();
    }
  }
  std::vector<std::string> list;
  if (isDirect(device)) {
    std::shared_ptr<transport::DirectTransport> t;
    st = direct(device, &t);
    if (!st.ok()) return st;
    list = t->features();
  } else {
    std::string text;
    st = hostQuery(device.hostPrefix() + "features", &text);
    if (!st.ok()) return st;
    list = splitFeatures(text);
  }
  if (!key.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    features_[key] = list;
  }
  *out = std::move(list);
  return Status::success();
}

Status Client::hasFeature(const Selector& device, std::string_view feature, bool* has) {
  std::vector<std::string> list;
  Status st = features(device, false, &list);
  if (!st.ok()) return st;
  *has = false;
  for (const std::string& f : list)
    if (f == feature) *has = true;
  return Status::success();
}

void Client::forget(const Selector& device) {
  const std::string key = cacheKey(device);
  {
    std::lock_guard<std::mutex> lock(mu_);
    features_.erase(key);
  }
  if (isDirect(device)) {
    DirectPool& directs = pool();
    std::lock_guard<std::mutex> lock(directs.mu);
    directs.byAddress.erase(device.serial);
  }
}

}  // namespace api
}  // namespace ddms
