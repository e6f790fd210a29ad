// The new interface's client engine: where the server is, how a device is
// selected, and the three ways every service starts (a host request, a host
// query with a reply, a device service behind a transport switch). The
// per-device feature cache lives here, so every area picks its protocol from
// the same answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn/conn.h"
#include "wire/status.h"

namespace ddms {
namespace api {

namespace transport {
class DirectTransport;
}

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 5037;
  // "HOST:PORT", "[V6]:PORT".
  std::string display() const;
};

// The server address as the adb client finds it: explicit host/port first
// (host null or empty, port 0: not given), then ADB_SERVER_SOCKET
// ("tcp:HOST:PORT", "tcp:PORT"), then ANDROID_ADB_SERVER_ADDRESS and
// ANDROID_ADB_SERVER_PORT, then 127.0.0.1:5037.
Status resolveEndpoint(const char* host, int port, Endpoint* out);
// The same, with the environment given as a lookup (for tests).
Status resolveEndpoint(const char* host, int port, const char* (*getenv)(const char*), Endpoint* out);

// A TCP connection to `to`, waiting up to timeoutMs (< 0: no limit);
// `peer` names it in messages ("the ADB server"), `refusedCode` is the code
// of a refused connection.
Status connectTcp(const Endpoint& to, int timeoutMs, const std::string& peer, int32_t refusedCode, Conn* out);

enum class SelectKind { Any = 0, Serial = 1, TransportId = 2, Usb = 3, Local = 4 };

struct Selector {
  SelectKind kind = SelectKind::Any;
  std::string serial;
  int64_t transportId = 0;

  // DDMS_E_INVALID_ARG for an empty serial, an id <= 0, an unknown kind.
  Status check() const;
  // "host:transport:S", "host:transport-id:N", "host:transport-usb",
  // "host:transport-local", "host:transport-any".
  std::string transportRequest() const;
  // The prefix of a host request about this device: "host-serial:S:",
  // "host-transport-id:N:", "host-usb:", "host-local:", "host:".
  std::string hostPrefix() const;
  // "device 'S'", "the device with transport id N", "the only USB device", ...
  std::string describe() const;
};

// A device selected by the serial "direct:HOST:PORT" is reached straight
// over the ADB transport (api/transport/direct.h), with no server: its
// device services, features and state go through one connection per
// address, kept by the client and shared by its calls (made again once it
// is gone). Host requests about it have no server to go to. What a call
// keeps past its client (a sync session, a running command) takes a
// client of its own with shareWith(), so that it still uses the same
// connection.
class Client {
 public:
  Endpoint endpoint;
  int connectTimeoutMs = 5000;
  int replyTimeoutMs = 10000;
  // Where the direct transport finds the user's key pair (empty:
  // HOME/.android).
  std::string directKeyDir;

  // A new connection to the server.
  Status connect(Conn* out) const;
  // Connects, sends `request`, reads the status. On success the reply's
  // rest is the caller's to read from *out.
  Status hostService(std::string_view request, Conn* out) const;
  // hostService + one length-prefixed reply.
  Status hostQuery(std::string_view request, std::string* reply) const;
  // hostService only (the status is the whole answer).
  Status hostCommand(std::string_view request) const;
  // Connects, switches to the device's transport, sends `service`, reads
  // its status. On success the stream is the caller's.
  Status deviceService(const Selector& device, std::string_view service, Conn* out) const;
  // deviceService in two halves, so that a caller can do something else
  // while the server switches: the first connects and sends the transport
  // request; the second reads its status, sends `service` and reads that
  // status.
  Status startDeviceService(const Selector& device, Conn* out) const;
  Status finishDeviceService(Conn& conn, std::string_view service) const;

  // The device's features (cached per serial or transport id).
  Status features(const Selector& device, bool refresh, std::vector<std::string>* out);
  // Whether the device has `feature` (from the cache when known).
  Status hasFeature(const Selector& device, std::string_view feature, bool* has);
  // Forgets what is cached about the device (after a reboot, say); a
  // direct connection to it is closed.
  void forget(const Selector& device);

  // The direct connection to the device that `device` selects by a
  // "direct:" serial (connected and authenticated when there is none).
  // DDMS_E_INVALID_ARG for another selection.
  // With `fresh`, a kept connection is dropped and a new one made (whether
  // the device is there now, not when it last spoke).
  Status direct(const Selector& device, std::shared_ptr<transport::DirectTransport>* out, bool fresh = false) const;
  // Whether `device` is a "direct:" selection.
  static bool isDirect(const Selector& device);
  // Gives `other` (a client that has made no direct connection) this
  // client's server, time-outs and key place, and shares its direct
  // connections with it (the feature cache is not shared).
  void shareWith(Client* other) const;

  // One get-state query: DDMS_E_DEVICE_NOT_FOUND, _OFFLINE or _UNAUTHORIZED
  // as the server says (an "offline" answer too), DDMS_OK when the server
  // has the device in another state (*said holds its word), else the
  // query's own failure. *said gets the server's words either way.
  int32_t deviceState(const Selector& device, std::string* said) const;
  // A request about `device` that the server refused with no text (server
  // 29 does so for a forward to a device that is gone or offline) gets a
  // message naming `what` and the device, and the code get-state gives;
  // any other status passes through.
  Status explainBareRefusal(const Selector& device, std::string_view what, Status st) const;

 private:
  static std::string cacheKey(const Selector& device);

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> features_;
  struct DirectPool {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<transport::DirectTransport>> byAddress;
  };
  // Made at the first direct use (or shared by shareWith() into a client
  // that has none yet): a client of the server alone allocates nothing.
  DirectPool& pool() const;
  mutable std::once_flag directOnce_;
  mutable std::shared_ptr<DirectPool> direct_;
};

// "a,b,c" -> {"a","b","c"} (empty items dropped).
std::vector<std::string> splitFeatures(std::string_view text);

}  // namespace api
}  // namespace ddms
