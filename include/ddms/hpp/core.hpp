/**
 * @file core.hpp
 * @brief The C++17 layer's core: errors, results, device selection, the client
 * and raw streams. Header-only over the C entry points (ddms_c.h), so it is
 * compiled in the caller's program and never crosses the DLL boundary.
 */
#ifndef DDMS_HPP_CORE_HPP
#define DDMS_HPP_CORE_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ddms/ddms_c.h"

namespace ddms {

/** A failure: the code (a `DDMS_E_*` value) and the message of the call. */
struct Error {
  int32_t code = DDMS_OK;  /**< the result code */
  std::string message;     /**< what failed, with the server's or device's text when there is one */
};

/** What Result::value() throws when the result holds an error. */
class Exception : public std::runtime_error {
 public:
  /** @param error The failure it carries. */
  explicit Exception(Error error) : std::runtime_error(error.message), error_(std::move(error)) {}
  /** @return The failure. */
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

/**
 * @brief A value or an error. No exception is thrown unless value() is
 * called on an error (use ok() / error() / value_or() to avoid that).
 */
template <class T>
class Result {
 public:
  /** @param value The result. */
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  /** @param error The failure. */
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  /** @return true when the result holds a value. */
  bool ok() const noexcept { return v_.index() == 0; }
  /** @return ok(). */
  explicit operator bool() const noexcept { return ok(); }
  /** @return The value; throws ddms::Exception when the result holds an error. */
  T& value() & {
    if (!ok()) throw Exception(std::get<1>(v_));
    return std::get<0>(v_);
  }
  /** @return The value; throws ddms::Exception when the result holds an error. */
  const T& value() const& {
    if (!ok()) throw Exception(std::get<1>(v_));
    return std::get<0>(v_);
  }
  /** @return The value, moved out; throws ddms::Exception when the result holds an error. */
  T&& value() && {
    if (!ok()) throw Exception(std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }
  /** @param fallback What to return on an error. @return The value or `fallback`. */
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
  /** @return The value (the result must hold one). */
  T& operator*() & { return std::get<0>(v_); }
  /** @return The value (the result must hold one). */
  const T& operator*() const& { return std::get<0>(v_); }
  /** @return The value (the result must hold one). */
  T* operator->() { return &std::get<0>(v_); }
  /** @return The value (the result must hold one). */
  const T* operator->() const { return &std::get<0>(v_); }
  /** @return The failure (the result must hold one; a default Error otherwise). */
  const Error& error() const noexcept {
    static const Error kNone{};
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

/** @brief A result without a value: success or an error. */
template <>
class Result<void> {
 public:
  /** Success. */
  Result() = default;
  /** @param error The failure. */
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  /** @return true on success. */
  bool ok() const noexcept { return !failed_; }
  /** @return ok(). */
  explicit operator bool() const noexcept { return ok(); }
  /** Throws ddms::Exception on an error. */
  void value() const {
    if (failed_) throw Exception(error_);
  }
  /** @return The failure (a default Error on success). */
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

namespace detail {
/** @return A C text as a string ("" for null). @param text The text. */
inline std::string text(const char* text) { return text ? std::string(text) : std::string(); }
/** @return A string from memory the library allocated, which is freed. @param p The memory. @param n Its length. */
inline std::string take(char* p, size_t n) {
  std::string s(p ? p : "", p ? n : 0);
  ddms_free(p);
  return s;
}
/** @return A string from a NUL-terminated allocation, which is freed. @param p The memory. */
inline std::string take(char* p) {
  std::string s = text(p);
  ddms_free(p);
  return s;
}
/** @return A local path as UTF-8, as the C calls take it. @param p The path. */
inline std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
/** @return A local path from UTF-8 the C calls gave. @param s The text. */
inline std::filesystem::path fromUtf8(const char* s) {
#if defined(__cpp_char8_t)
  return std::filesystem::path(reinterpret_cast<const char8_t*>(s));
#else
  return std::filesystem::u8path(s);
#endif
}
/** @return A duration in whole milliseconds for a C time-out field, 0 for
 *  a negative one (0 is a field's default). @param d The duration. */
template <class Rep, class Period>
constexpr int32_t fieldMs(std::chrono::duration<Rep, Period> d) {
  const auto v = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (v > INT32_MAX) return INT32_MAX;
  if (v < 0) return 0;
  return static_cast<int32_t>(v);
}
/** The type of ddms::kForever. */
struct ForeverTag {};
/** The type of ddms::kDefault. */
struct DefaultTag {};
}  // namespace detail

/** A wait without limit, for the time-out parameters (#DDMS_TIMEOUT_FOREVER). */
constexpr detail::ForeverTag kForever{};
/** The call's own default, for the time-out parameters (#DDMS_TIMEOUT_DEFAULT). */
constexpr detail::DefaultTag kDefault{};

/**
 * @brief A time-out parameter: any std::chrono duration, kForever or
 * kDefault (the rule of ddms_c.h). A duration of 0 is "do not wait" where
 * the call says so; a negative one (a deadline already passed) counts as 0,
 * so no computed duration can mean "for ever".
 */
class Timeout {
 public:
  /** No limit. */
  constexpr Timeout(detail::ForeverTag) : ms_(DDMS_TIMEOUT_FOREVER) {}
  /** The call's default. */
  constexpr Timeout(detail::DefaultTag) : ms_(DDMS_TIMEOUT_DEFAULT) {}
  /** @param d The longest wait (milliseconds are counted whole, rounded down). */
  template <class Rep, class Period>
  constexpr Timeout(std::chrono::duration<Rep, Period> d) : ms_(detail::fieldMs(d)) {}
  /** @return The value the C calls take. */
  constexpr int32_t c() const { return ms_; }

 private:
  int32_t ms_;
};

/**
 * @brief Which device a call is for: the only one, a serial, a transport id,
 * the only USB device or the only TCP device (adb's -s, -t, -d, -e).
 */
class Device {
 public:
  /** The only device. */
  Device() = default;
  /** @return The only device attached. */
  static Device any() { return Device(); }
  /** @param serial The serial. @return The device with that serial. */
  static Device serial(std::string serial) {
    Device d;
    d.kind_ = DDMS_DEVICE_SERIAL;
    d.serial_ = std::move(serial);
    return d;
  }
  /** @param id The server's transport id. @return The device with that transport id. */
  static Device transportId(int64_t id) {
    Device d;
    d.kind_ = DDMS_DEVICE_TRANSPORT_ID;
    d.id_ = id;
    return d;
  }
  /** @return The only USB device. */
  static Device usb() {
    Device d;
    d.kind_ = DDMS_DEVICE_USB;
    return d;
  }
  /** @return The only TCP (network or emulator) device. */
  static Device local() {
    Device d;
    d.kind_ = DDMS_DEVICE_LOCAL;
    return d;
  }
  /** @return The selection as the C interface takes it; valid while this object lives unchanged. */
  ddms_device c() const {
    ddms_device d = DDMS_DEVICE_INIT;
    d.kind = kind_;
    d.serial = kind_ == DDMS_DEVICE_SERIAL ? serial_.c_str() : nullptr;
    d.transport_id = id_;
    return d;
  }
  /** @return The kind (a ddms_device_kind). */
  int32_t kind() const { return kind_; }
  /** @return The serial (empty unless the kind is a serial). */
  const std::string& serialText() const { return serial_; }
  /** @return The transport id (0 unless the kind is a transport id). */
  int64_t id() const { return id_; }

 private:
  int32_t kind_ = DDMS_DEVICE_ANY;
  std::string serial_;
  int64_t id_ = 0;
};

/**
 * @brief A byte stream to a device or server service (move-only; closes on destruction).
 */
class Stream {
 public:
  /** An empty stream (valid() is false). */
  Stream() = default;
  /** @param s A stream handle to own. */
  explicit Stream(ddms_stream* s) : s_(s) {}
  ~Stream() { ddms_stream_free(s_); }
  /** @param o The stream to take over. */
  Stream(Stream&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  /** @param o The stream to take over. @return This stream. */
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      ddms_stream_free(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /** @return true when the stream holds a handle. */
  bool valid() const { return s_ != nullptr; }
  /**
   * @brief Reads what has arrived (see ddms_stream_read()).
   * @param buffer Where the bytes go. @param capacity Its size.
   * @param timeout The longest wait for the first byte (0: only what is there; kForever: no limit).
   * @return The byte count; 0 at the end of the stream.
   */
  Result<size_t> read(void* buffer, size_t capacity, Timeout timeout = kForever) {
    size_t n = 0;
    if (int32_t c = ddms_stream_read(s_, buffer, capacity, timeout.c(), &n)) return error(c);
    return n;
  }
  /**
   * @brief Reads everything to the end of the stream.
   * @param idle The longest wait for each piece.
   * @return The bytes.
   */
  Result<std::string> readAll(Timeout idle = kForever) {
    std::string out;
    char buf[65536];
    for (;;) {
      size_t n = 0;
      if (int32_t c = ddms_stream_read(s_, buf, sizeof buf, idle.c(), &n)) return error(c);
      if (n == 0) return out;
      out.append(buf, n);
    }
  }
  /**
   * @brief Writes all bytes (see ddms_stream_write()).
   * @param data The bytes. @param timeout The longest wait for progress.
   * @return Success or the error.
   */
  Result<void> write(std::string_view data, Timeout timeout = kForever) {
    if (int32_t c = ddms_stream_write(s_, data.data(), data.size(), timeout.c())) return error(c);
    return {};
  }
  /** @return Success or the error of ending the sending direction. */
  Result<void> closeWrite() {
    if (int32_t c = ddms_stream_close_write(s_)) return error(c);
    return {};
  }
  /** Ends every wait on the stream with DDMS_E_CANCELLED; callable from any thread. */
  void cancel() { ddms_stream_cancel(s_); }
  /** @return The socket for an event loop (do not read, write or close it), or -1. */
  int64_t socket() const { return ddms_stream_socket(s_); }
  /** @return The C handle (still owned by this object). */
  ddms_stream* handle() const { return s_; }

 private:
  Error error(int32_t code) const { return Error{code, detail::text(ddms_stream_errmsg(s_))}; }
  ddms_stream* s_ = nullptr;
};

/**
 * @brief A client of one ADB server (move-only; owns its C handle).
 *
 * Created with Client::open(). One thread at a time; streams made from it
 * are separate objects.
 */
class Client {
 public:
  /**
   * @brief A client for the server at host:port (see ddms_client_new() for the defaults).
   * @param host The server's host; empty: the environment, else 127.0.0.1.
   * @param port The server's port; 0: the environment, else 5037.
   * @return The client, or the error (a bad environment value, say).
   */
  static Result<Client> open(const std::string& host = std::string(), int port = 0) {
    ddms_client* c = nullptr;
    const int32_t code = ddms_client_new(host.empty() ? nullptr : host.c_str(), port, &c);
    if (code != DDMS_OK) return Error{code, std::string("cannot create the client: ") + ddms_error_text(code)};
    return Client(c);
  }
  ~Client() { ddms_client_free(c_); }
  /** @param o The client to take over. */
  Client(Client&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  /** @param o The client to take over. @return This client. */
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      ddms_client_free(c_);
      c_ = std::exchange(o.c_, nullptr);
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /**
   * @brief Sets the connect time-out and the per-reply idle time-out.
   * @param connect The longest wait for the server to accept (kDefault or 0: 5 s; kForever: no limit).
   * @param reply The longest wait for each piece of a reply (kDefault or 0: 10 s; kForever: no limit).
   * @return Success or the error.
   */
  Result<void> setTimeouts(Timeout connect, Timeout reply) {
    return check(ddms_client_set_timeouts(c_, connect.c(), reply.c()));
  }
  /** @return The server's address as "HOST:PORT". */
  std::string server() const { return detail::text(ddms_client_server(c_)); }

  /**
   * @brief One host request with a length-prefixed reply (see ddms_host_query()).
   * @param request The request text.
   * @return The reply text.
   */
  Result<std::string> hostQuery(const std::string& request) { return query(nullptr, request); }
  /**
   * @brief One host request about a device, with the device's prefix
   *        ("host-serial:S:", ...; see ddms_host_query()).
   * @param device The device the request is about.
   * @param request The request text.
   * @return The reply text.
   */
  Result<std::string> hostQuery(const Device& device, const std::string& request) {
    const ddms_device d = device.c();
    return query(&d, request);
  }
  /**
   * @brief One host request answered by a status only (see ddms_host_command()).
   * @param request The request text.
   * @return Success or the error.
   */
  Result<void> hostCommand(const std::string& request) {
    return check(ddms_host_command(c_, nullptr, request.c_str()));
  }
  /**
   * @brief The device's features (cached per device; see ddms_device_features()).
   * @param device The device. @param refresh Ask the server again.
   * @return The features.
   */
  Result<std::vector<std::string>> features(const Device& device = Device(), bool refresh = false) {
    const ddms_device d = device.c();
    char* text = nullptr;
    if (int32_t c = ddms_device_features(c_, &d, refresh ? 1 : 0, &text)) return error(c);
    std::string all = detail::take(text);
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
   * @brief Opens a device service as a raw stream (see ddms_stream_new()).
   * @param device The device. @param service The service text, e.g. "exec:ls".
   * @return The stream.
   */
  Result<Stream> openService(const Device& device, const std::string& service) {
    const ddms_device d = device.c();
    ddms_stream* s = nullptr;
    if (int32_t c = ddms_stream_new(c_, &d, service.c_str(), &s)) return error(c);
    return Stream(s);
  }
  /** @return The C handle (still owned by this object), for calling a C
   *  function that this layer does not wrap. */
  ddms_client* handle() const { return c_; }

 private:
  explicit Client(ddms_client* c) : c_(c) {}
  Error error(int32_t code) const { return Error{code, detail::text(ddms_client_errmsg(c_))}; }
  Result<void> check(int32_t code) const {
    if (code != DDMS_OK) return error(code);
    return {};
  }
  Result<std::string> query(const ddms_device* d, const std::string& request) {
    char* reply = nullptr;
    size_t n = 0;
    if (int32_t c = ddms_host_query(c_, d, request.c_str(), &reply, &n)) return error(c);
    return detail::take(reply, n);
  }
  ddms_client* c_ = nullptr;
};

namespace detail {
/** @return The error of a C call made with `client`'s handle, with the client's message. */
inline Error clientError(const Client& client, int32_t code) {
  return Error{code, text(ddms_client_errmsg(client.handle()))};
}
/** @return Success, or the error of a C call made with `client`'s handle. */
inline Result<void> clientCheck(const Client& client, int32_t code) {
  if (code != DDMS_OK) return clientError(client, code);
  return {};
}
}  // namespace detail

}  // namespace ddms

#endif  // DDMS_HPP_CORE_HPP
