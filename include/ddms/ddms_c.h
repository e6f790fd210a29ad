/**
 * @file ddms_c.h
 * @brief The C entry points of ddms: opaque handles and plain C types only.
 *
 * Conventions that hold for every function of this header and of the area
 * headers it includes (`ddms/c/AREA.h`):
 * - Every call returns a code: #DDMS_OK (0) on success, a negative value
 *   (an HRESULT-like code, see the `DDMS_E_*` constants) on failure. Results
 *   are written through out-parameters, which are untouched on failure.
 * - The failing call's message (the server's or the device's own text when
 *   there is one, e.g. "device 'X' not found") stays on the handle the call
 *   was made on until the next call on it: ddms_client_errmsg() for a client,
 *   ddms_stream_errmsg() for a stream, and so on for the area handles.
 * - Outputs come last: a call takes its handle first, then its inputs,
 *   then the out-parameters it writes.
 * - Names are the noun, then the verb: `ddms_NOUN_VERB` (ddms_forward_add(),
 *   ddms_package_list(), ddms_device_reboot()); a call that only reads a
 *   value is the noun and the value (ddms_server_version(),
 *   ddms_device_state()).
 * - One verb pair per handle type: ddms_X_new() makes it (ddms_client_new(),
 *   ddms_stream_new(), ddms_tracker_new(), ddms_process_new(),
 *   ddms_sync_new()) and ddms_X_free() frees it, null ignored. A call that
 *   starts one service and hands out a stream or a process for it is named
 *   `_start` (ddms_backup_start(), ddms_restore_start(),
 *   ddms_logcat_start()); its handle is freed with its type's `_free`.
 * - Freeing, one rule: every block the library hands out through an
 *   out-parameter (texts, buffers, record arrays) is freed with ddms_free();
 *   a caller's result struct that the library filled with allocations is
 *   emptied with its `_clear` (ddms_shell_result_clear(),
 *   ddms_package_result_clear(), ddms_transfer_report_clear()); a handle
 *   with its `_free`.
 * - Every code, flag and yes/no value is `int32_t` (a flag or yes/no in:
 *   non-zero is yes; out: 1 or 0), and so are the returns of the callbacks.
 * - A handle is used by one thread at a time; different handles may be
 *   used on different threads at once. Functions named `_cancel` are the
 *   exception: they may be called from any thread while another thread
 *   waits on the handle.
 * - Nothing is process-global except the counted start of the socket layer
 *   (Winsock on Windows), which is thread-safe. The library starts no thread.
 * - Device text (serials, paths, commands) is UTF-8.
 *
 * Structs that can grow. Every options, result, selection and record struct
 * starts with `uint32_t size`, the struct's sizeof as the caller's header
 * declares it; its `DDMS_*_INIT` macro sets it and zeroes the rest
 * (`ddms_shell_options o = DDMS_SHELL_OPTIONS_INIT;`; the records that only
 * the library fills have no macro: it sets their size; in C the macros are
 * C99 designated initialisers, in C++ values). A later minor version
 * only appends fields at the end of a struct, so an older caller's struct is
 * a prefix of the library's:
 * - the library reads only the fields that the given size holds and treats
 *   the others as left at 0;
 * - a field left 0 means its default, so a zeroed struct with its size set
 *   means "all defaults" (a null options pointer means the same);
 * - a size that no header had (0, one ending inside a field, one smaller
 *   than the first layout the library takes, one larger than the library's
 *   own struct: a newer header's) is refused with #DDMS_E_INVALID_ARG
 *   before any traffic, the caller's structs untouched;
 * - results are written only up to the caller's size.
 * Reordering, removing or resizing a field is for a major version only.
 *
 * Record arrays. Every call that hands out an array of records (devices,
 * forwards, folder entries, packages, the files of a transfer) is told the
 * record size the caller knows, `sizeof` of the record type in its header:
 * as the `record_size` argument, or, for the arrays inside a transfer
 * report, by the fields that DDMS_TRANSFER_REPORT_INIT sets. The records
 * are laid out at that stride, so `array[i]` works with the caller's
 * sizeof, and each record's `size` holds it. A record never holds another
 * struct by value: it points to it (ddms_device_event::device,
 * ddms_dir_entry::stat), and what it points to is the library's whole
 * struct, whose `size` says how large it is (never smaller than the
 * caller's, so every field the caller knows is there).
 *
 * Time-outs. One rule for every time-out, field or parameter (`int32_t`,
 * named `..._ms`):
 * - a positive value is milliseconds;
 * - #DDMS_TIMEOUT_DEFAULT is the call's own default, which each call states;
 * - #DDMS_TIMEOUT_FOREVER waits without limit;
 * - 0 in a struct field is the default too; 0 as a parameter of a call that
 *   reads or waits means "only what is already there" / "do not wait", as
 *   each call states;
 * - any other negative value is #DDMS_E_INVALID_ARG.
 * The client's reply time-out (ddms_client_set_timeouts()) is the default
 * of most calls: a limit on each wait for the next piece of a reply.
 *
 * Handles. Each handle type has a message and a code accessor of its own,
 * `ddms_X_errmsg()` and `ddms_X_errcode()` (ddms_client_errmsg(),
 * ddms_stream_errmsg(), ...): the outcome of the last call made on it.
 *
 * The promise. Until 1.0 this interface may change between minor versions;
 * every change is listed in the guide's migration section ("Changes from
 * 0.2"). From 1.0 on a minor version only adds: functions, constants, and
 * fields at the end of growable structs; a removal or a change needs a new
 * major version. CI compares the ABI of these entry points with a baseline
 * (tests/abi/ddms_c.abi). The SONAME stays libddms.so.0 (the package
 * libddms0): the legacy interface in the same library keeps its ABI.
 *
 * A device or server that goes away. A stream that closes early (a shell
 * v2 command's before its exit status, a sync session's before the reply
 * that was due, the package manager's before its answer, the device
 * tracking) is #DDMS_E_CONNECTION_LOST, which a retry may cure;
 * #DDMS_E_PROTOCOL is kept for bytes that break the protocol (an unknown
 * status, an exit packet of the wrong size, a length that cannot be). An
 * exec: or v1 shell stream has no end marker: when it closes, one get-state
 * query tells a device that went away (#DDMS_E_CONNECTION_LOST) from a
 * command that ended. A request that the server refuses without a reason
 * (server 29 does so for a forward to a device that is gone or offline) is
 * #DDMS_E_DEVICE_NOT_FOUND or #DDMS_E_DEVICE_OFFLINE when the device's
 * state (get-state) says so, else #DDMS_E_REFUSED; its message names the
 * request and the device.
 */
#ifndef DDMS_DDMS_C_H
#define DDMS_DDMS_C_H

#include <stddef.h>
#include <stdint.h>

/* DDMS_C_API, the version macros and ddms_version(). */
#include "ddms/version.h"
/* The result codes (DDMS_OK, DDMS_E_*) and the device states. */
#include "ddms/c/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @name Time-out constants (see the conventions above)
 *  @{ */
/** Wait without limit. */
#define DDMS_TIMEOUT_FOREVER ((int32_t)-1)
/** The call's own default, stated at each call. */
#define DDMS_TIMEOUT_DEFAULT ((int32_t)-2)
/** @} */

/** @brief A growable struct `T` with its size set and every other field
 *  zero: an initialiser in C, a value in C++. The `DDMS_*_INIT` macros use it.
 *  @param T The struct type. */
#ifdef __cplusplus
#define DDMS_STRUCT_INIT_(T) ([]() { T v_ = T(); v_.size = static_cast<uint32_t>(sizeof(T)); return v_; }())
#else
#define DDMS_STRUCT_INIT_(T) { .size = (uint32_t)sizeof(T) }
#endif

/** A connection point to one ADB server, with its time-outs, its device
 *  feature cache and the message of its last failed call. */
typedef struct ddms_client ddms_client;

/** A byte stream to a device service or a server service (exec:, backup:,
 *  restore:, framebuffer:, a raw service). */
typedef struct ddms_stream ddms_stream;

/** How a call picks its device (the `adb` client's -s, -t, -d, -e). */
typedef enum ddms_device_kind {
  DDMS_DEVICE_ANY = 0,          /**< the only device ("host:transport-any") */
  DDMS_DEVICE_SERIAL = 1,       /**< the device with `serial` ("host:transport:SERIAL"); "direct:HOST:PORT": that device's adbd straight, with no server (see the guide's "Connecting") */
  DDMS_DEVICE_TRANSPORT_ID = 2, /**< the device with `transport_id` ("host:transport-id:N") */
  DDMS_DEVICE_USB = 3,          /**< the only USB device ("host:transport-usb") */
  DDMS_DEVICE_LOCAL = 4         /**< the only TCP/emulator device ("host:transport-local") */
} ddms_device_kind;

/** A device selection. A null `const ddms_device*` means #DDMS_DEVICE_ANY. */
typedef struct ddms_device {
  uint32_t size;        /**< sizeof(ddms_device), set by #DDMS_DEVICE_INIT */
  int32_t kind;         /**< a ddms_device_kind */
  const char* serial;   /**< for #DDMS_DEVICE_SERIAL: the serial (UTF-8, not empty) */
  int64_t transport_id; /**< for #DDMS_DEVICE_TRANSPORT_ID: the server's transport id (> 0) */
} ddms_device;

/** A selection of the only device; set `kind` and the rest after it. */
#define DDMS_DEVICE_INIT DDMS_STRUCT_INIT_(ddms_device)

/**
 * @brief Whether this build reaches "direct:" devices, and with which crypto
 *        library it signs with the host's key.
 * @return "OpenSSL" (its libcrypto) or "CNG" (Windows' bcrypt.dll), a static
 *         text; NULL when the build has no direct transport (a "direct:"
 *         selection then fails with #DDMS_E_NOT_SUPPORTED).
 */
DDMS_C_API const char* ddms_direct_crypto(void);

/**
 * @brief The fixed text of a result code, e.g. "device not found".
 * @param code A result code.
 * @return A static text (never null; "unknown error" for codes it does not know).
 */
DDMS_C_API const char* ddms_error_text(int32_t code);

/**
 * @brief Frees memory the library handed out (texts, buffers, arrays).
 * @param memory What a ddms_* call returned through an out-parameter; null is ignored.
 */
DDMS_C_API void ddms_free(void* memory);

/**
 * @brief Creates a client for one ADB server. Sends nothing.
 *
 * The server address, as the `adb` client finds it: `host` and `port` when
 * given; otherwise `ADB_SERVER_SOCKET` ("tcp:HOST:PORT" or "tcp:PORT"), then
 * `ANDROID_ADB_SERVER_ADDRESS` and `ANDROID_ADB_SERVER_PORT`; otherwise
 * 127.0.0.1 and 5037. `host` may be a name, an IPv4 address or an IPv6
 * address (with or without brackets). The name is resolved at each connect.
 *
 * @param host The server's host, or null for the environment or 127.0.0.1.
 * @param port The server's port (1..65535), or 0 for the environment or 5037.
 * @param[out] client The new client; free it with ddms_client_free().
 * @return #DDMS_OK; #DDMS_E_INVALID_ARG for a null `client`, a port out of
 *         range or an environment value that is not valid (nothing is
 *         created then); #DDMS_E_OUT_OF_MEMORY.
 */
DDMS_C_API int32_t ddms_client_new(const char* host, int32_t port, ddms_client** client);

/**
 * @brief Frees a client. Streams and other handles made from it stay valid.
 * @param client The client; null is ignored.
 */
DDMS_C_API void ddms_client_free(ddms_client* client);

/**
 * @brief Sets the client's time-outs for the calls made after it.
 * @param client The client.
 * @param connect_ms The longest wait for the server to accept a connection;
 *        0 or #DDMS_TIMEOUT_DEFAULT: 5000 ms; #DDMS_TIMEOUT_FOREVER: no limit.
 * @param reply_ms The longest wait for each piece of a reply the library
 *        expects (a status, a length, a record: an idle limit); 0 or
 *        #DDMS_TIMEOUT_DEFAULT: 10000 ms; #DDMS_TIMEOUT_FOREVER: no limit.
 *        It is the default of the calls that say "the reply time-out".
 * @return #DDMS_OK, or #DDMS_E_INVALID_ARG for a null client or another
 *         negative value (the time-outs stay as they were then).
 */
DDMS_C_API int32_t ddms_client_set_timeouts(ddms_client* client, int32_t connect_ms, int32_t reply_ms);

/**
 * @brief The server address the client uses, as "HOST:PORT" ("[V6]:PORT" for IPv6).
 * @param client The client.
 * @return A text owned by the client, valid until it is freed; "" for a null client.
 */
DDMS_C_API const char* ddms_client_server(const ddms_client* client);

/**
 * @brief The message of the client's last failed call ("" after a success).
 * @param client The client.
 * @return A text owned by the client, valid until its next call; "" for a null client.
 */
DDMS_C_API const char* ddms_client_errmsg(const ddms_client* client);

/**
 * @brief The code of the client's last call (#DDMS_OK after a success).
 * @param client The client.
 * @return The code; #DDMS_E_INVALID_ARG for a null client.
 */
DDMS_C_API int32_t ddms_client_errcode(const ddms_client* client);

/**
 * @brief Runs one host request and returns its reply text.
 *
 * Sends the framed request (four hex digits of length, then the text) on a
 * new connection: `request` as it is when `device` is null, otherwise with
 * the device's prefix: "host-serial:SERIAL:", "host-transport-id:N:",
 * "host-usb:", "host-local:" (or "host:" for #DDMS_DEVICE_ANY) before it. For
 * example request "get-state" with a serial sends "host-serial:S:get-state".
 * Reads "OKAY" and the length-prefixed reply; a "FAIL" becomes the code that
 * its text names (device not found, offline, ...) with the text as message.
 *
 * @param client The client.
 * @param device The device the request is about, or null for a server request
 *        (then `request` is the whole text, e.g. "host:version").
 * @param request The request text (UTF-8, 1 to 65535 bytes with the prefix).
 * @param[out] reply The reply text, NUL-terminated (it may hold other NULs);
 *        free it with ddms_free().
 * @param[out] reply_length The reply's length without the NUL; may be null.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_host_query(ddms_client* client, const ddms_device* device, const char* request,
                                   char** reply, size_t* reply_length);

/**
 * @brief Runs one host request that answers only with a status ("OKAY"/"FAIL").
 *
 * As ddms_host_query() but reads nothing after "OKAY" (for example
 * "host:kill"). The connection is closed afterwards.
 *
 * @param client The client.
 * @param device The device the request is about, or null for a server request.
 * @param request The request text.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_host_command(ddms_client* client, const ddms_device* device, const char* request);

/**
 * @brief The device's features, as the server reports them ("host-serial:S:features").
 *
 * Kept per device on the client once read (a serial or transport-id
 * selection is the key); other selections ask each time. The area functions
 * use the same cache to choose their protocol.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param refresh Non-zero: ask the server again even if the features are known.
 * @param[out] features The features, comma-separated, NUL-terminated; free it with ddms_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_features(ddms_client* client, const ddms_device* device, int32_t refresh,
                                        char** features);

/**
 * @brief Opens a stream to a device service: switches a new connection to
 * the device's transport and sends the service request (e.g. "exec:ls",
 * "backup:-all", "framebuffer:"). The device's answer follows on the stream.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param service The service text (UTF-8, 1 to 65535 bytes).
 * @param[out] stream The stream; free it with ddms_stream_free().
 * @return #DDMS_OK or a failure code (a refused service gives
 *         #DDMS_E_REFUSED with the device's text).
 */
DDMS_C_API int32_t ddms_stream_new(ddms_client* client, const ddms_device* device, const char* service,
                                     ddms_stream** stream);

/**
 * @brief Reads what has arrived on a stream, waiting up to `timeout_ms` for the first byte.
 * @param stream The stream.
 * @param buffer Where the bytes go.
 * @param capacity The buffer's size (> 0).
 * @param timeout_ms The longest wait for the first byte; 0: only what is there;
 *        #DDMS_TIMEOUT_DEFAULT: the reply time-out of the client that opened
 *        the stream (as it was then); #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] count The bytes stored; 0 means the peer closed the stream (end of data).
 * @return #DDMS_OK; #DDMS_E_TIMEOUT when nothing arrived in time (the stream
 *         stays usable); #DDMS_E_CANCELLED after ddms_stream_cancel();
 *         #DDMS_E_CONNECTION_LOST when the connection broke.
 */
DDMS_C_API int32_t ddms_stream_read(ddms_stream* stream, void* buffer, size_t capacity, int32_t timeout_ms,
                                    size_t* count);

/**
 * @brief Writes all bytes to a stream, waiting up to `timeout_ms` each time the peer does not take more.
 * @param stream The stream.
 * @param data The bytes.
 * @param length Their count (0 does nothing).
 * @param timeout_ms The longest wait each time the peer takes nothing; 0: only
 *        what fits at once; #DDMS_TIMEOUT_DEFAULT: the reply time-out of the
 *        client that opened the stream; #DDMS_TIMEOUT_FOREVER: no limit.
 * @return #DDMS_OK; #DDMS_E_TIMEOUT (some bytes may have been sent);
 *         #DDMS_E_CANCELLED; #DDMS_E_CONNECTION_LOST.
 */
DDMS_C_API int32_t ddms_stream_write(ddms_stream* stream, const void* data, size_t length, int32_t timeout_ms);

/**
 * @brief Ends the sending direction (the peer reads end of data); reading goes on.
 * @param stream The stream.
 * @return #DDMS_OK or #DDMS_E_CONNECTION_LOST.
 */
DDMS_C_API int32_t ddms_stream_close_write(ddms_stream* stream);

/**
 * @brief The stream's socket, for an event loop (poll, select, asio) to wait on.
 *
 * Readable means ddms_stream_read() returns without waiting. The socket
 * stays the stream's: do not read, write or close it.
 *
 * @param stream The stream.
 * @return The socket (a file descriptor on POSIX, a SOCKET on Windows), or -1
 *         (also for a stream of a "direct:" device, which shares its
 *         device's connection: wait with ddms_stream_read() instead).
 */
DDMS_C_API int64_t ddms_stream_socket(const ddms_stream* stream);

/**
 * @brief Makes every wait on the stream end with #DDMS_E_CANCELLED, now and later.
 *
 * Safe from any thread while another thread reads or writes the stream.
 * The stream must still be freed by its owner.
 *
 * @param stream The stream.
 */
DDMS_C_API void ddms_stream_cancel(ddms_stream* stream);

/**
 * @brief The message of the stream's last failed call ("" after a success).
 * @param stream The stream.
 * @return A text owned by the stream, valid until its next call.
 */
DDMS_C_API const char* ddms_stream_errmsg(const ddms_stream* stream);

/**
 * @brief The code of the stream's last call (#DDMS_OK after a success).
 * @param stream The stream.
 * @return The code; #DDMS_E_INVALID_ARG for a null stream.
 */
DDMS_C_API int32_t ddms_stream_errcode(const ddms_stream* stream);

/**
 * @brief Closes the stream's connection and frees it.
 * @param stream The stream; null is ignored.
 */
DDMS_C_API void ddms_stream_free(ddms_stream* stream);

#ifdef __cplusplus
}
#endif

/* The areas: each adds its own functions and handles. */
#include "ddms/c/host.h"
#include "ddms/c/package.h"
#include "ddms/c/shell.h"
#include "ddms/c/sync.h"

#endif /* DDMS_DDMS_C_H */
