/**
 * @file shell.hpp
 * @brief The C++17 layer of the shell area (see ddms/c/shell.h for the
 * protocols): collected commands, running processes, logcat, screenshots,
 * adbd's root/unroot/remount and properties. Header-only over the C calls.
 *
 * @code
 *   auto r = ddms::shell(client, device, "ls /sdcard");
 *   if (r && r->exitCode == 0) std::cout << r->out;
 * @endcode
 */
#ifndef DDMS_HPP_SHELL_HPP
#define DDMS_HPP_SHELL_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ddms/ddms_c.h"
#include "ddms/hpp/core.hpp"

namespace ddms {

/** Which protocol a command asks for (see ddms_shell_mode). */
enum class ShellMode : int32_t {
  Auto = DDMS_SHELL_AUTO, /**< v2 when the device has shell_v2, else v1 */
  V1 = DDMS_SHELL_V1,     /**< "shell:CMD" */
  Exec = DDMS_SHELL_EXEC  /**< "exec:CMD", raw bytes */
};

/** Which protocol ran (see ddms_shell_protocol). */
enum class ShellProtocol : int32_t {
  V1 = DDMS_PROTOCOL_V1,    /**< stderr in stdout, no exit status */
  V2 = DDMS_PROTOCOL_V2,    /**< streams apart, exit status */
  Exec = DDMS_PROTOCOL_EXEC /**< raw bytes, no exit status */
};

/** Whether the device gives the command a pty (v2 only). */
enum class Pty : int32_t {
  Default = 0, /**< a pty for an interactive shell only */
  Yes = 1,     /**< a pty (CR/LF line ends, stderr in stdout) */
  No = 2       /**< no pty */
};

/** Where a piece of output came from. */
enum class OutputKind : int32_t {
  End = DDMS_OUTPUT_END,       /**< the command ended */
  Stdout = DDMS_OUTPUT_STDOUT, /**< stdout */
  Stderr = DDMS_OUTPUT_STDERR  /**< stderr */
};

/** How to run a command; the defaults suit most commands. */
struct ShellOptions {
  ShellMode mode = ShellMode::Auto;          /**< protocol choice */
  Pty pty = Pty::Default;                    /**< pty choice (v2) */
  std::string term;                          /**< TERM for a pty; empty: not sent */
  uint64_t outputLimit = 0;                  /**< collected form: bytes kept of each stream; 0: all, up to DDMS_SHELL_OUTPUT_MAX (more: DDMS_E_LIMIT) */
  std::chrono::milliseconds totalTimeout{0}; /**< collected form: longest run; 0 (the default): no limit */
  std::chrono::milliseconds idleTimeout{0};  /**< collected form: longest silence; 0 (the default): no limit */

  /** @return The options as the C calls take them; valid while this object lives unchanged. */
  ddms_shell_options c() const {
    ddms_shell_options o = DDMS_SHELL_OPTIONS_INIT;
    o.mode = static_cast<int32_t>(mode);
    o.pty = static_cast<int32_t>(pty);
    o.term = term.empty() ? nullptr : term.c_str();
    o.output_limit = outputLimit;
    o.total_timeout_ms = detail::fieldMs(totalTimeout);
    o.idle_timeout_ms = detail::fieldMs(idleTimeout);
    return o;
  }
};

/** What a collected command gave. */
struct ShellResult {
  ShellProtocol protocol = ShellProtocol::V1; /**< which protocol ran */
  std::optional<int> exitCode;                /**< the exit status; empty when the protocol has none */
  std::string out;                            /**< stdout (with v1 and exec: everything) */
  std::string err;                            /**< stderr (v2 without a pty) */
  bool cut = false;                           /**< output past the limit was dropped */
  uint64_t outTotal = 0;                      /**< bytes written to stdout, kept or not */
  uint64_t errTotal = 0;                      /**< bytes written to stderr, kept or not */
};

/**
 * @brief Runs a command to its end and collects its output (see ddms_shell_run()).
 * @param client The client. @param device The device.
 * @param command The command line for the device's sh (see quote()).
 * @param options How to run it. @param input The command's stdin.
 * @return The result (whatever the exit status), or the error.
 */
inline Result<ShellResult> shell(Client& client, const Device& device, const std::string& command,
                                 const ShellOptions& options = ShellOptions(), std::string_view input = {}) {
  const ddms_device d = device.c();
  const ddms_shell_options o = options.c();
  ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
  if (int32_t c = ddms_shell_run(client.handle(), &d, command.c_str(), &o, input.data(), input.size(), &r))
    return detail::clientError(client, c);
  ShellResult out;
  out.protocol = static_cast<ShellProtocol>(r.protocol);
  if (r.exit_code != DDMS_EXIT_UNKNOWN) out.exitCode = r.exit_code;
  out.out.assign(r.out, r.out_length);
  out.err.assign(r.err, r.err_length);
  out.cut = r.cut != 0;
  out.outTotal = r.out_total;
  out.errTotal = r.err_total;
  ddms_shell_result_clear(&r);
  return out;
}

/**
 * @brief Quotes words for the device's sh (see ddms_shell_quote()).
 * @param words The words.
 * @return One command line that sh splits into exactly these words.
 */
inline Result<std::string> quote(const std::vector<std::string>& words) {
  std::vector<const char*> p;
  p.reserve(words.size());
  for (const std::string& w : words) p.push_back(w.c_str());
  char* line = nullptr;
  if (int32_t c = ddms_shell_quote(p.data(), p.size(), &line)) return Error{c, ddms_error_text(c)};
  return detail::take(line);
}

/** One piece of output: where from and how many bytes were stored. */
struct Chunk {
  OutputKind kind = OutputKind::End; /**< the stream, or End */
  size_t size = 0;                   /**< bytes stored in the caller's buffer */
};

/**
 * @brief A running command (move-only; ends it and frees the handle on destruction).
 *
 * Read its output with read() or pump(), write its stdin with write(); one
 * thread may write while another reads. cancel() may be called from any thread.
 */
class Process {
 public:
  /** An empty process (valid() is false). */
  Process() = default;
  /** @param p A process handle to own. */
  explicit Process(ddms_process* p) : p_(p) {}
  ~Process() { ddms_process_free(p_); }
  /** @param o The process to take over. */
  Process(Process&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  /** @param o The process to take over. @return This process. */
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      ddms_process_free(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /** @return true when the object holds a handle. */
  bool valid() const { return p_ != nullptr; }
  /** @return Which protocol runs. */
  ShellProtocol protocol() const { return static_cast<ShellProtocol>(ddms_process_protocol(p_)); }
  /**
   * @brief The next piece of output (see ddms_process_read()).
   * @param buffer Where the bytes go. @param capacity Its size.
   * @param timeout The longest wait (0: only what is there; kForever: no limit).
   * @return The piece; kind End once the command ended.
   */
  Result<Chunk> read(void* buffer, size_t capacity, Timeout timeout = kForever) {
    int32_t which = 0;
    size_t n = 0;
    if (int32_t c = ddms_process_read(p_, buffer, capacity, timeout.c(), &which, &n)) return error(c);
    return Chunk{static_cast<OutputKind>(which), n};
  }
  /**
   * @brief Reads all output, calling `onOutput(OutputKind, std::string_view)` for each
   * piece; it returns true to go on, false to stop (see ddms_process_pump()).
   * @param onOutput The callable. @param idle The longest wait for each piece.
   * @return The exit status (empty without v2).
   */
  template <class F>
  Result<std::optional<int>> pump(F&& onOutput, Timeout idle = kForever) {
    int32_t code = DDMS_EXIT_UNKNOWN;
    auto thunk = [](void* user, int32_t which, const void* data, size_t length) -> int {
      F& f = *static_cast<std::remove_reference_t<F>*>(user);
      return f(static_cast<OutputKind>(which), std::string_view(static_cast<const char*>(data), length)) ? 0 : 1;
    };
    if (int32_t c = ddms_process_pump(p_, thunk, &onOutput, idle.c(), &code)) return error(c);
    return exitOf(code);
  }
  /**
   * @brief Writes to the command's stdin (see ddms_process_write()).
   * @param data The bytes. @param timeout The longest wait for progress.
   * @return Success or the error.
   */
  Result<void> write(std::string_view data, Timeout timeout = kForever) {
    if (int32_t c = ddms_process_write(p_, data.data(), data.size(), timeout.c())) return inputError(c);
    return {};
  }
  /** @return Success, or the error (DDMS_E_NOT_SUPPORTED without v2) of ending stdin. */
  Result<void> closeStdin() {
    if (int32_t c = ddms_process_close_stdin(p_)) return inputError(c);
    return {};
  }
  /**
   * @brief Tells the device's pty its size (v2).
   * @param rows Rows. @param cols Columns. @param xPixels Width in pixels. @param yPixels Height in pixels.
   * @return Success or the error.
   */
  Result<void> resize(int rows, int cols, int xPixels = 0, int yPixels = 0) {
    if (int32_t c = ddms_process_resize(p_, rows, cols, xPixels, yPixels)) return inputError(c);
    return {};
  }
  /**
   * @brief Waits for the end, dropping unread output (see ddms_process_wait()).
   * @param timeout The longest wait.
   * @return The exit status (empty without v2).
   */
  Result<std::optional<int>> wait(Timeout timeout = kForever) {
    int32_t code = DDMS_EXIT_UNKNOWN;
    if (int32_t c = ddms_process_wait(p_, timeout.c(), &code)) return error(c);
    return exitOf(code);
  }
  /** Ends every wait with DDMS_E_CANCELLED and the command on the device; from any thread. */
  void cancel() { ddms_process_cancel(p_); }
  /** @return The socket for an event loop (do not read, write or close it), or -1. */
  int64_t socket() const { return ddms_process_socket(p_); }
  /** @return The C handle (still owned by this object). */
  ddms_process* handle() const { return p_; }

 private:
  static std::optional<int> exitOf(int32_t code) {
    if (code == DDMS_EXIT_UNKNOWN) return std::nullopt;
    return static_cast<int>(code);
  }
  Error error(int32_t code) const { return Error{code, detail::text(ddms_process_errmsg(p_))}; }
  Error inputError(int32_t code) const { return Error{code, detail::text(ddms_process_input_errmsg(p_))}; }
  ddms_process* p_ = nullptr;
};

/**
 * @brief Starts a command (see ddms_process_new()).
 * @param client The client. @param device The device.
 * @param command The command line; empty: an interactive shell.
 * @param options How to run it (the limits and time-outs are not used).
 * @return The running process.
 */
inline Result<Process> startProcess(Client& client, const Device& device, const std::string& command,
                                    const ShellOptions& options = ShellOptions()) {
  const ddms_device d = device.c();
  const ddms_shell_options o = options.c();
  ddms_process* p = nullptr;
  if (int32_t c = ddms_process_new(client.handle(), &d, command.c_str(), &o, &p)) return detail::clientError(client, c);
  return Process(p);
}

/** What logcat to run (see ddms_logcat_options). */
struct LogcatOptions {
  bool dump = false;                /**< -d: what the buffer holds, then the end */
  int tail = 0;                     /**< > 0: the last N lines */
  std::string format;               /**< -v FORMAT; empty: the device's default */
  std::string buffers;              /**< -b LIST; empty: the default */
  std::vector<std::string> filters; /**< "TAG:P" specs */
  std::vector<std::string> args;    /**< further logcat arguments */
};

/**
 * @brief Starts logcat; its stdout is the log (see ddms_logcat_start()).
 * @param client The client. @param device The device. @param options What to run.
 * @return The process (runs until cancelled or destroyed unless dump).
 */
inline Result<Process> logcat(Client& client, const Device& device, const LogcatOptions& options = LogcatOptions()) {
  const ddms_device d = device.c();
  std::vector<const char*> filters, args;
  for (const std::string& f : options.filters) filters.push_back(f.c_str());
  for (const std::string& a : options.args) args.push_back(a.c_str());
  ddms_logcat_options o = DDMS_LOGCAT_OPTIONS_INIT;
  o.dump = options.dump ? 1 : 0;
  o.tail = options.tail;
  o.format = options.format.empty() ? nullptr : options.format.c_str();
  o.buffers = options.buffers.empty() ? nullptr : options.buffers.c_str();
  o.filters = filters.data();
  o.filter_count = filters.size();
  o.args = args.data();
  o.arg_count = args.size();
  ddms_process* p = nullptr;
  if (int32_t c = ddms_logcat_start(client.handle(), &d, &o, &p)) return detail::clientError(client, c);
  return Process(p);
}

/**
 * @brief A screenshot as PNG bytes (see ddms_screencap_png()).
 * @param client The client. @param device The device.
 * @param timeout The longest wait for each piece (kDefault: the client's reply time-out; kForever: no limit).
 * @return The PNG file's bytes.
 */
inline Result<std::string> screencapPng(Client& client, const Device& device, Timeout timeout = kDefault) {
  const ddms_device d = device.c();
  uint8_t* png = nullptr;
  size_t n = 0;
  if (int32_t c = ddms_screencap_png(client.handle(), &d, timeout.c(), &png, &n)) return detail::clientError(client, c);
  return detail::take(reinterpret_cast<char*>(png), n);
}

/** A raw screen image with its header (see ddms_image). */
struct Image {
  uint32_t version = 0;      /**< header version (1, 2, 16) */
  uint32_t bpp = 0;          /**< bits per pixel */
  uint32_t colorSpace = 0;   /**< version 2: colour space */
  uint32_t width = 0;        /**< pixels per row */
  uint32_t height = 0;       /**< rows */
  uint32_t redOffset = 0;    /**< bit offset of red */
  uint32_t redLength = 0;    /**< bits of red */
  uint32_t greenOffset = 0;  /**< bit offset of green */
  uint32_t greenLength = 0;  /**< bits of green */
  uint32_t blueOffset = 0;   /**< bit offset of blue */
  uint32_t blueLength = 0;   /**< bits of blue */
  uint32_t alphaOffset = 0;  /**< bit offset of alpha */
  uint32_t alphaLength = 0;  /**< bits of alpha (0: none) */
  std::string pixels;        /**< width x height x bpp/8 bytes, rows top first */
};

/**
 * @brief The screen from "framebuffer:" (see ddms_framebuffer()).
 * @param client The client. @param device The device.
 * @param timeout The longest wait for each piece (kDefault: the client's reply time-out; kForever: no limit).
 * @return The image.
 */
inline Result<Image> framebuffer(Client& client, const Device& device, Timeout timeout = kDefault) {
  const ddms_device d = device.c();
  ddms_image i = DDMS_IMAGE_INIT;
  if (int32_t c = ddms_framebuffer(client.handle(), &d, timeout.c(), &i)) return detail::clientError(client, c);
  Image out;
  out.version = i.version;
  out.bpp = i.bpp;
  out.colorSpace = i.color_space;
  out.width = i.width;
  out.height = i.height;
  out.redOffset = i.red_offset;
  out.redLength = i.red_length;
  out.greenOffset = i.green_offset;
  out.greenLength = i.green_length;
  out.blueOffset = i.blue_offset;
  out.blueLength = i.blue_length;
  out.alphaOffset = i.alpha_offset;
  out.alphaLength = i.alpha_length;
  out.pixels = detail::take(reinterpret_cast<char*>(i.pixels), i.pixels_size);
  return out;
}

/** adbd's answer to root:, unroot:, tcpip: or usb:. */
struct AdbdAnswer {
  std::string text;        /**< adbd's text, e.g. "restarting adbd as root\n" */
  bool restarting = false; /**< adbd restarts: the device is away for a moment */
};

/**
 * @brief Restarts adbd as root (see ddms_device_root()).
 * @param client The client. @param device The device.
 * @return adbd's answer.
 */
inline Result<AdbdAnswer> root(Client& client, const Device& device) {
  const ddms_device d = device.c();
  char* text = nullptr;
  int32_t restarting = 0;
  if (int32_t c = ddms_device_root(client.handle(), &d, &text, &restarting)) return detail::clientError(client, c);
  return AdbdAnswer{detail::take(text), restarting != 0};
}

/**
 * @brief Restarts adbd without root (see ddms_device_unroot()).
 * @param client The client. @param device The device.
 * @return adbd's answer.
 */
inline Result<AdbdAnswer> unroot(Client& client, const Device& device) {
  const ddms_device d = device.c();
  char* text = nullptr;
  int32_t restarting = 0;
  if (int32_t c = ddms_device_unroot(client.handle(), &d, &text, &restarting)) return detail::clientError(client, c);
  return AdbdAnswer{detail::take(text), restarting != 0};
}

/**
 * @brief Restarts adbd listening on a TCP port (see ddms_device_tcpip()).
 * @param client The client. @param device The device. @param port 1 to 65535.
 * @return adbd's answer.
 */
inline Result<AdbdAnswer> tcpip(Client& client, const Device& device, int port) {
  const ddms_device d = device.c();
  char* text = nullptr;
  int32_t restarting = 0;
  if (int32_t c = ddms_device_tcpip(client.handle(), &d, port, &text, &restarting)) return detail::clientError(client, c);
  return AdbdAnswer{detail::take(text), restarting != 0};
}

/**
 * @brief Restarts adbd listening on USB only (see ddms_device_usb()).
 * @param client The client. @param device The device.
 * @return adbd's answer.
 */
inline Result<AdbdAnswer> usb(Client& client, const Device& device) {
  const ddms_device d = device.c();
  char* text = nullptr;
  int32_t restarting = 0;
  if (int32_t c = ddms_device_usb(client.handle(), &d, &text, &restarting)) return detail::clientError(client, c);
  return AdbdAnswer{detail::take(text), restarting != 0};
}

/**
 * @brief Remounts the system partitions writable (see ddms_device_remount()).
 * @param client The client. @param device The device.
 * @return The device's text.
 */
inline Result<std::string> remount(Client& client, const Device& device) {
  const ddms_device d = device.c();
  char* text = nullptr;
  if (int32_t c = ddms_device_remount(client.handle(), &d, &text)) return detail::clientError(client, c);
  return detail::take(text);
}

/**
 * @brief A system property (see ddms_device_property()).
 * @param client The client. @param device The device. @param name The property.
 * @return Its value ("" when unset).
 */
inline Result<std::string> getprop(Client& client, const Device& device, const std::string& name) {
  const ddms_device d = device.c();
  char* value = nullptr;
  if (int32_t c = ddms_device_property(client.handle(), &d, name.c_str(), &value)) return detail::clientError(client, c);
  return detail::take(value);
}

}  // namespace ddms

#endif  // DDMS_HPP_SHELL_HPP
