/**
 * @file host.hpp
 * @brief The C++17 layer of the host side (ddms/c/host.h): listing and
 * tracking, queries, waiting, reboot, backup and restore, network devices,
 * forward and reverse, server control. Header-only; included by ddms.hpp.
 *
 * Each function makes the C call of the same name and copies its result
 * into standard types, freeing what the C call allocated; what it sends is
 * said at the C function.
 */
#ifndef DDMS_HPP_HOST_HPP
#define DDMS_HPP_HOST_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ddms/ddms_c.h"
#include "ddms/hpp/core.hpp"

namespace ddms {

/** One device as the server lists it (see ddms_device_info). */
struct DeviceInfo {
  std::string serial;                       /**< the serial */
  std::string state;                        /**< the server's state words */
  int32_t stateCode = DDMS_STATE_UNKNOWN;   /**< the state as a ddms_state */
  std::string devpath;                      /**< the USB path, or empty */
  std::string product;                      /**< the product, or empty */
  std::string model;                        /**< the model, or empty */
  std::string device;                       /**< the device name, or empty */
  int64_t transportId = 0;                  /**< the transport id, 0 when unknown */
};

/** One forward or reverse (see ddms_forward_info). */
struct ForwardInfo {
  std::string serial; /**< the device (for reverses: the device's name of the host) */
  std::string local;  /**< the listening socket: on the host for forwards, on the device for reverses */
  std::string remote; /**< where connections go */
};

/** One change of the device list (see ddms_device_event). */
struct DeviceEvent {
  /** What happened. */
  enum class Kind { Added = DDMS_EVENT_ADDED, Removed = DDMS_EVENT_REMOVED, Changed = DDMS_EVENT_CHANGED,
                    Reconnected = DDMS_EVENT_RECONNECTED };
  Kind kind = Kind::Added;  /**< what happened */
  DeviceInfo device;        /**< the device (empty for Reconnected) */
  std::string oldState;     /**< for Changed: the state before */
  bool initial = false;     /**< from the first list after a (re)connect */
};

/** What a wait accepts as transport (see ddms_transport). */
enum class Transport { Any = DDMS_TRANSPORT_ANY, Usb = DDMS_TRANSPORT_USB, Local = DDMS_TRANSPORT_LOCAL };

/** What a wait waits for (see ddms_wait_state). */
enum class WaitState {
  Device = DDMS_WAIT_DEVICE,
  Recovery = DDMS_WAIT_RECOVERY,
  Rescue = DDMS_WAIT_RESCUE,
  Sideload = DDMS_WAIT_SIDELOAD,
  Bootloader = DDMS_WAIT_BOOTLOADER,
  Disconnect = DDMS_WAIT_DISCONNECT
};

/** The result of connect(): the server's text and whether it was connected before. */
struct ConnectResult {
  std::string text;     /**< "connected to X" or "already connected to X" */
  bool already = false; /**< the device was connected before */
};

namespace detail {
/** @return A record from the C struct. @param d The C record. */
inline DeviceInfo deviceInfo(const ddms_device_info& d) {
  return DeviceInfo{text(d.serial), text(d.state),   d.state_code, text(d.devpath),
                    text(d.product), text(d.model),  text(d.device), d.transport_id};
}
/** @return The records of a C array, which is freed. @param p The array. @param n Its length. */
inline std::vector<ForwardInfo> takeForwards(ddms_forward_info* p, size_t n) {
  std::vector<ForwardInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back({text(p[i].serial), text(p[i].local), text(p[i].remote)});
  ddms_free(p);
  return out;
}
/** @return A C text argument from a view (a copy, NUL-terminated). @param v The view. */
inline std::string arg(std::string_view v) { return std::string(v); }
/** @return A text result of a C query, freed. @param c The client. @param code The C call's code. @param p Its text. */
inline Result<std::string> textResult(Client& c, int32_t code, char* p) {
  if (code != DDMS_OK) return detail::clientError(c, code);
  return take(p);
}
}  // namespace detail

/**
 * @brief The devices the server knows ("host:devices-l"; see ddms_device_list()).
 * @param client The client.
 * @return The records; an empty list when no device is attached.
 */
inline Result<std::vector<DeviceInfo>> devices(Client& client) {
  ddms_device_info* list = nullptr;
  size_t n = 0;
  if (int32_t c = ddms_device_list(client.handle(), sizeof *list, &list, &n)) return detail::clientError(client, c);
  std::vector<DeviceInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back(detail::deviceInfo(list[i]));
  ddms_free(list);
  return out;
}

/**
 * @brief The server's protocol version ("host:version"; 41 for adb 1.0.41).
 * @param client The client.
 * @return The version.
 */
inline Result<int32_t> serverVersion(Client& client) {
  int32_t v = 0;
  if (int32_t c = ddms_server_version(client.handle(), &v)) return detail::clientError(client, c);
  return v;
}

/**
 * @brief The server's own features ("host:host-features").
 * @param client The client.
 * @return The features, one per element.
 */
inline Result<std::vector<std::string>> hostFeatures(Client& client) {
  char* p = nullptr;
  if (int32_t c = ddms_server_features(client.handle(), &p)) return detail::clientError(client, c);
  const std::string all = detail::take(p);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    if (comma > start) out.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

/**
 * @brief The device's state words (PREFIX + "get-state"; see ddms_device_state()).
 * @param client The client. @param device The device (default: the only one).
 * @return The state, e.g. "device".
 */
inline Result<std::string> getState(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  char* p = nullptr;
  const int32_t code = ddms_device_state(client.handle(), &d, &p, nullptr);
  return detail::textResult(client, code, p);
}

/**
 * @brief The device's serial (PREFIX + "get-serialno").
 * @param client The client. @param device The device (default: the only one).
 * @return The serial.
 */
inline Result<std::string> getSerialNo(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  char* p = nullptr;
  const int32_t code = ddms_device_serialno(client.handle(), &d, &p);
  return detail::textResult(client, code, p);
}

/**
 * @brief The device's USB path (PREFIX + "get-devpath"; "unknown" off USB).
 * @param client The client. @param device The device (default: the only one).
 * @return The path.
 */
inline Result<std::string> getDevPath(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  char* p = nullptr;
  const int32_t code = ddms_device_devpath(client.handle(), &d, &p);
  return detail::textResult(client, code, p);
}

/**
 * @brief The server's transport id of the device ("host:tport:..."; see ddms_device_transport_id()).
 * @param client The client. @param device The device (default: the only one).
 * @return The id.
 */
inline Result<int64_t> transportId(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  int64_t id = 0;
  if (int32_t c = ddms_device_transport_id(client.handle(), &d, &id)) return detail::clientError(client, c);
  return id;
}

/**
 * @brief Waits until the device is in a state (PREFIX + "wait-for-TRANSPORT-STATE").
 * @param client The client. @param device The device (Device::any(): the only one).
 * @param state The state. @param transport The transports accepted.
 * @param timeout The longest wait (kForever: no limit; kDefault: the client's reply time-out).
 * @return Success, or DDMS_E_TIMEOUT, or another error.
 */
inline Result<void> waitFor(Client& client, const Device& device, WaitState state, Transport transport = Transport::Any,
                            Timeout timeout = kForever) {
  const ddms_device d = device.c();
  return detail::clientCheck(client, ddms_device_wait(client.handle(), &d, static_cast<int32_t>(transport), static_cast<int32_t>(state),
                                    timeout.c()));
}

/**
 * @brief Reboots the device ("reboot:MODE"), optionally waiting until it is back (see ddms_device_reboot()).
 * @param client The client. @param device The device.
 * @param mode Empty for a normal reboot, else "bootloader", "recovery", "sideload", ...
 * @param wait kDefault or 0: do not wait; the longest wait until it is back (kForever: no limit).
 * @return Success or the error.
 */
inline Result<void> reboot(Client& client, const Device& device, std::string_view mode = {}, Timeout wait = kDefault) {
  const ddms_device d = device.c();
  const std::string m(mode);
  return detail::clientCheck(client, ddms_device_reboot(client.handle(), &d, m.c_str(), wait.c()));
}

/**
 * @brief Starts a backup; the archive is read from the stream (see ddms_backup_start()).
 * @param client The client. @param device The device.
 * @param args The backup's arguments, e.g. {"-apk", "com.example.app"}.
 * @return The archive stream.
 */
inline Result<Stream> backup(Client& client, const Device& device, const std::vector<std::string>& args) {
  const ddms_device d = device.c();
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  ddms_stream* s = nullptr;
  if (int32_t c = ddms_backup_start(client.handle(), &d, argv.data(), argv.size(), &s)) return detail::clientError(client, c);
  return Stream(s);
}

/**
 * @brief Starts a restore: write the archive to the stream, then call restoreFinish().
 * @param client The client. @param device The device.
 * @return The stream.
 */
inline Result<Stream> restore(Client& client, const Device& device) {
  const ddms_device d = device.c();
  ddms_stream* s = nullptr;
  if (int32_t c = ddms_restore_start(client.handle(), &d, &s)) return detail::clientError(client, c);
  return Stream(s);
}

/**
 * @brief Ends a restore and waits until the device took it (see ddms_restore_finish()).
 * @param stream The stream of restore(). @param timeout The longest wait.
 * @return Success or the error.
 */
inline Result<void> restoreFinish(Stream& stream, Timeout timeout = kForever) {
  if (int32_t c = ddms_restore_finish(stream.handle(), timeout.c()))
    return Error{c, detail::text(ddms_stream_errmsg(stream.handle()))};
  return {};
}

/**
 * @brief Connects the server to a network device ("host:connect:ADDRESS"; see ddms_device_connect()).
 * @param client The client. @param address "HOST" or "HOST:PORT".
 * @return The server's text and whether it was connected before; a failed
 *         connect is an error with the server's text as message.
 */
inline Result<ConnectResult> connect(Client& client, std::string_view address) {
  char* p = nullptr;
  int32_t already = 0;
  if (int32_t c = ddms_device_connect(client.handle(), detail::arg(address).c_str(), &p, &already)) return detail::clientError(client, c);
  return ConnectResult{detail::take(p), already != 0};
}

/**
 * @brief Disconnects a network device ("host:disconnect:ADDRESS").
 * @param client The client. @param address "HOST[:PORT]" (not empty: see disconnectAll()).
 * @return The server's text ("disconnected X").
 */
inline Result<std::string> disconnect(Client& client, std::string_view address) {
  char* p = nullptr;
  const int32_t code = ddms_device_disconnect(client.handle(), detail::arg(address).c_str(), &p);
  return detail::textResult(client, code, p);
}

/**
 * @brief Disconnects every network device ("host:disconnect:"; see ddms_device_disconnect_all()).
 * @param client The client.
 * @return The server's text ("disconnected everything").
 */
inline Result<std::string> disconnectAll(Client& client) {
  char* p = nullptr;
  const int32_t code = ddms_device_disconnect_all(client.handle(), &p);
  return detail::textResult(client, code, p);
}

/**
 * @brief Forwards a host socket to a device socket (see ddms_forward_add()).
 * @param client The client. @param device The device.
 * @param local The host socket ("tcp:0" lets the server pick). @param remote The device socket.
 * @param noRebind Fail when `local` is forwarded already.
 * @return The port the server listens on for a tcp: local, else 0.
 */
inline Result<int32_t> forward(Client& client, const Device& device, std::string_view local, std::string_view remote,
                               bool noRebind = false) {
  const ddms_device d = device.c();
  int32_t port = 0;
  if (int32_t c = ddms_forward_add(client.handle(), &d, detail::arg(local).c_str(), detail::arg(remote).c_str(),
                               noRebind ? 1 : 0, &port))
    return detail::clientError(client, c);
  return port;
}

/**
 * @brief The server's forwards of every device ("host:list-forward").
 * @param client The client.
 * @return The forwards.
 */
inline Result<std::vector<ForwardInfo>> forwardList(Client& client) {
  ddms_forward_info* p = nullptr;
  size_t n = 0;
  if (int32_t c = ddms_forward_list(client.handle(), sizeof *p, &p, &n)) return detail::clientError(client, c);
  return detail::takeForwards(p, n);
}

/**
 * @brief Removes one forward (see ddms_forward_remove()).
 * @param client The client. @param device The device. @param local The host socket (not empty).
 * @return Success or the error.
 */
inline Result<void> forwardRemove(Client& client, const Device& device, std::string_view local) {
  const ddms_device d = device.c();
  return detail::clientCheck(client, ddms_forward_remove(client.handle(), &d, detail::arg(local).c_str()));
}

/**
 * @brief Removes every forward of the server, of every device ("host:killforward-all"; see
 *        ddms_forward_remove_all(), which says why it takes no device).
 * @param client The client.
 * @return Success or the error.
 */
inline Result<void> forwardRemoveAll(Client& client) { return detail::clientCheck(client, ddms_forward_remove_all(client.handle())); }

/**
 * @brief Makes the device forward one of its sockets to a host socket (see ddms_reverse_add()).
 * @param client The client. @param device The device.
 * @param remote The device socket ("tcp:0" lets the device pick). @param local The host socket.
 * @param noRebind Fail when `remote` is reversed already.
 * @return The port the device picked for "tcp:0", else 0.
 */
inline Result<int32_t> reverse(Client& client, const Device& device, std::string_view remote, std::string_view local,
                               bool noRebind = false) {
  const ddms_device d = device.c();
  int32_t port = 0;
  if (int32_t c = ddms_reverse_add(client.handle(), &d, detail::arg(remote).c_str(), detail::arg(local).c_str(),
                               noRebind ? 1 : 0, &port))
    return detail::clientError(client, c);
  return port;
}

/**
 * @brief The device's reverses ("reverse:list-forward").
 * @param client The client. @param device The device.
 * @return The reverses (`local` on the device, `remote` on the host).
 */
inline Result<std::vector<ForwardInfo>> reverseList(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  ddms_forward_info* p = nullptr;
  size_t n = 0;
  if (int32_t c = ddms_reverse_list(client.handle(), &d, sizeof *p, &p, &n)) return detail::clientError(client, c);
  return detail::takeForwards(p, n);
}

/**
 * @brief Removes one reverse (see ddms_reverse_remove()).
 * @param client The client. @param device The device. @param remote The device socket (not empty).
 * @return Success or the error.
 */
inline Result<void> reverseRemove(Client& client, const Device& device, std::string_view remote) {
  const ddms_device d = device.c();
  return detail::clientCheck(client, ddms_reverse_remove(client.handle(), &d, detail::arg(remote).c_str()));
}

/**
 * @brief Removes every reverse of one device (see ddms_reverse_remove_all()).
 * @param client The client. @param device The device.
 * @return Success or the error.
 */
inline Result<void> reverseRemoveAll(Client& client, const Device& device = Device()) {
  const ddms_device d = device.c();
  return detail::clientCheck(client, ddms_reverse_remove_all(client.handle(), &d));
}

namespace detail {
/** The C check of reverseServe() over a std::function; an exception stops. */
inline int32_t serveCheckTrampoline(void* user) {
  auto* f = static_cast<const std::function<bool()>*>(user);
  try {
    return (*f)() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
}  // namespace detail

/**
 * @brief Serves the reverses of a device reached directly (see ddms_reverse_serve()).
 * @param client The client. @param device A "direct:HOST:PORT" device.
 * @param timeout How long to serve (kForever or kDefault: until keepGoing stops it; 0: one round).
 * @param keepGoing Asked between rounds, at least every 10 ms: false stops with DDMS_E_CANCELLED. May be empty.
 * @return Success when the time ran out, or the error (DDMS_E_NOT_SUPPORTED through a server).
 */
inline Result<void> reverseServe(Client& client, const Device& device, Timeout timeout = kForever,
                                 std::function<bool()> keepGoing = {}) {
  const ddms_device d = device.c();
  return detail::clientCheck(client, ddms_reverse_serve(client.handle(), &d, timeout.c(),
                                                        keepGoing ? detail::serveCheckTrampoline : nullptr,
                                                        &keepGoing));
}

/**
 * @brief Stops the server ("host:kill").
 * @param client The client.
 * @return Success or the error.
 */
inline Result<void> killServer(Client& client) { return detail::clientCheck(client, ddms_server_kill(client.handle())); }

/**
 * @brief Device list tracking (move-only; see ddms_tracker_new()). Pull changes
 * with next(); stop a wait from another thread with cancel().
 */
class Tracker {
 public:
  /**
   * @brief Starts tracking ("host:track-devices-l").
   * @param client The client (it may go before the tracker).
   * @param reconnect Connect again when the server goes (see ddms_tracker_new()).
   * @return The tracker.
   */
  static Result<Tracker> open(Client& client, bool reconnect = false) {
    ddms_tracker* t = nullptr;
    if (int32_t c = ddms_tracker_new(client.handle(), reconnect ? 1 : 0, &t)) return detail::clientError(client, c);
    return Tracker(t);
  }
  ~Tracker() { ddms_tracker_free(t_); }
  /** @param o The tracker to take over. */
  Tracker(Tracker&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  /** @param o The tracker to take over. @return This tracker. */
  Tracker& operator=(Tracker&& o) noexcept {
    if (this != &o) {
      ddms_tracker_free(t_);
      t_ = std::exchange(o.t_, nullptr);
    }
    return *this;
  }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  /**
   * @brief The next change (see ddms_tracker_next()).
   * @param timeout The longest wait (0: only what is queued; kForever: no limit).
   * @return The event, or DDMS_E_TIMEOUT when nothing changed, or another error.
   */
  Result<DeviceEvent> next(Timeout timeout = kForever) {
    ddms_device_event e = DDMS_DEVICE_EVENT_INIT;
    if (int32_t c = ddms_tracker_next(t_, timeout.c(), &e)) return Error{c, detail::text(ddms_tracker_errmsg(t_))};
    DeviceEvent out;
    out.kind = static_cast<DeviceEvent::Kind>(e.kind);
    out.device = detail::deviceInfo(*e.device);
    out.oldState = detail::text(e.old_state);
    out.initial = e.initial != 0;
    return out;
  }
  /** @return The socket to wait on in an event loop, or -1 (it changes after a reconnect). */
  int64_t socket() const { return ddms_tracker_socket(t_); }
  /** Ends every wait with DDMS_E_CANCELLED; callable from any thread. */
  void cancel() { ddms_tracker_cancel(t_); }
  /** @return The C handle (still owned by this object). */
  ddms_tracker* handle() const { return t_; }

 private:
  explicit Tracker(ddms_tracker* t) : t_(t) {}
  ddms_tracker* t_ = nullptr;
};

}  // namespace ddms

#endif  // DDMS_HPP_HOST_HPP
