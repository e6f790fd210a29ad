/**
 * @file shell.h
 * @brief Shell commands: exit codes, stdout and stderr apart, stdin, streams,
 * logcat, screenshots, adbd's root/unroot/remount and properties.
 *
 * Included by ddms_c.h; the conventions stated there hold here.
 *
 * Protocols. With the device's `shell_v2` feature (read once per device and
 * cached on the client) a command runs as "shell,v2,raw:CMD" (or with a
 * pty, "shell,v2,TERM=x,pty:CMD"): stdout, stderr and the exit status come
 * apart and the command's input can be closed. Without the feature it runs
 * as "shell:CMD" (v1): one byte stream with stderr mixed into stdout, no
 * exit status (reported as #DDMS_EXIT_UNKNOWN, never guessed) and no end of
 * input. "exec:CMD" is raw bytes both ways (no pty, no line-end rewriting),
 * for binary output; it too has no exit status. Every result says which
 * protocol ran.
 */
#ifndef DDMS_C_SHELL_H
#define DDMS_C_SHELL_H

#include <stddef.h>
#include <stdint.h>

#include "ddms/ddms_c.h" /* the types and conventions this area builds on */

#ifdef __cplusplus
extern "C" {
#endif

/** The exit status when the protocol has none (v1, exec:). */
#define DDMS_EXIT_UNKNOWN ((int32_t)-1)

/** Which protocol a command asks for. */
typedef enum ddms_shell_mode {
  DDMS_SHELL_AUTO = 0, /**< v2 when the device has shell_v2, else v1 */
  DDMS_SHELL_V1 = 1,   /**< "shell:CMD" whatever the device has (as `adb shell -x`) */
  DDMS_SHELL_EXEC = 2  /**< "exec:CMD": raw bytes both ways */
} ddms_shell_mode;

/** Which protocol ran. */
typedef enum ddms_shell_protocol {
  DDMS_PROTOCOL_V1 = 1,  /**< "shell:": stderr in stdout, no exit status */
  DDMS_PROTOCOL_V2 = 2,  /**< "shell,v2,...": streams apart, exit status */
  DDMS_PROTOCOL_EXEC = 3 /**< "exec:": raw bytes, no exit status */
} ddms_shell_protocol;

/** Where a piece of output came from. */
typedef enum ddms_output {
  DDMS_OUTPUT_END = 0,    /**< the command ended: no more output */
  DDMS_OUTPUT_STDOUT = 1, /**< stdout (with v1 and exec: everything) */
  DDMS_OUTPUT_STDERR = 2  /**< stderr (v2 without a pty only) */
} ddms_output;

/**
 * How to run a command. #DDMS_SHELL_OPTIONS_INIT (or a null pointer) is the
 * default: the protocol picked by the device's features, no pty for a
 * command (a pty for an interactive shell), no TERM, no limits.
 */
typedef struct ddms_shell_options {
  uint32_t size;             /**< sizeof(ddms_shell_options), set by #DDMS_SHELL_OPTIONS_INIT */
  int32_t mode;              /**< a ddms_shell_mode */
  int32_t pty;               /**< 0: a pty only for an interactive shell (empty command); 1: a pty; 2: no pty. v2 only */
  const char* term;          /**< TERM for the device's pty (v2), e.g. "xterm-256color"; null: not sent */
  uint64_t output_limit;     /**< collected form: bytes kept of stdout and of stderr each; 0: all, up to #DDMS_SHELL_OUTPUT_MAX */
  int32_t total_timeout_ms;  /**< collected form: the longest run; 0 or #DDMS_TIMEOUT_DEFAULT: no limit
                                  (as #DDMS_TIMEOUT_FOREVER) */
  int32_t idle_timeout_ms;   /**< collected form: the longest time without output; 0 or
                                  #DDMS_TIMEOUT_DEFAULT: no limit (as #DDMS_TIMEOUT_FOREVER) */
} ddms_shell_options;

/** The default shell options. */
#define DDMS_SHELL_OPTIONS_INIT DDMS_STRUCT_INIT_(ddms_shell_options)

/** The most bytes of one stream the collected form keeps when its
 *  `output_limit` is 0 (all): 1 GiB. A device that writes more fails the
 *  call with #DDMS_E_LIMIT rather than a result cut short. */
#define DDMS_SHELL_OUTPUT_MAX ((uint64_t)1 << 30)

/** What a collected command gave. Free its texts with ddms_shell_result_clear(). */
typedef struct ddms_shell_result {
  uint32_t size;        /**< sizeof(ddms_shell_result), set by #DDMS_SHELL_RESULT_INIT */
  int32_t protocol;     /**< a ddms_shell_protocol: which protocol ran */
  int32_t exit_code;    /**< 0..255 (128 + N after signal N), or #DDMS_EXIT_UNKNOWN without v2 */
  int32_t cut;          /**< non-zero: output past output_limit was read and dropped */
  char* out;            /**< stdout, NUL-terminated (it may hold other NULs); allocated by the library */
  size_t out_length;    /**< bytes in `out` (without the NUL) */
  char* err;            /**< stderr, NUL-terminated; "" with v1, exec: or a pty; allocated by the library */
  size_t err_length;    /**< bytes in `err` */
  uint64_t out_total;   /**< bytes the command wrote to stdout, kept or not */
  uint64_t err_total;   /**< bytes the command wrote to stderr, kept or not */
} ddms_shell_result;

/** A result to be filled by ddms_shell_run(). */
#define DDMS_SHELL_RESULT_INIT DDMS_STRUCT_INIT_(ddms_shell_result)

/** A running command: its output is read as it comes, its input written. */
typedef struct ddms_process ddms_process;

/**
 * @brief Runs a command to its end and collects its output.
 *
 * Sends the service request of the protocol (see the file comment), then
 * `input` as the command's stdin: with v2 in stdin packets followed by
 * close-stdin (so the command reads the end of its input, also when `input`
 * is empty); with v1 and exec: as raw bytes and no end. Reads stdout and
 * stderr while it writes, so a command that echoes a large input does not
 * stall. Output past `output_limit` is read and dropped (the exit status
 * still comes, `cut` says so). On a time-out the connection is closed,
 * which ends the command on the device.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param command The command line for the device's sh (UTF-8; may be empty
 *        only with a pty). Quote words with ddms_shell_quote().
 * @param options How to run it, or null for the defaults.
 * @param input The command's stdin, or null.
 * @param input_length Bytes of `input`.
 * @param[out] result The outcome, its `size` set (#DDMS_SHELL_RESULT_INIT);
 *        `out` and `err` are allocated by the library, free them with
 *        ddms_shell_result_clear().
 * @return #DDMS_OK (whatever the exit status); #DDMS_E_TIMEOUT with the
 *         limit in the message; #DDMS_E_CONNECTION_LOST for a stream that closed early,
 *         #DDMS_E_PROTOCOL for bytes that break the v2 protocol;
 *         #DDMS_E_LIMIT when, without `output_limit`, a stream went past
 *         #DDMS_SHELL_OUTPUT_MAX; the connection and selection codes.
 */
DDMS_C_API int32_t ddms_shell_run(ddms_client* client, const ddms_device* device, const char* command,
                              const ddms_shell_options* options, const void* input, size_t input_length,
                              ddms_shell_result* result);

/**
 * @brief Frees the texts of a result and zeroes it, keeping its `size`.
 * @param result The result; null is ignored, and so is one of an unknown size.
 */
DDMS_C_API void ddms_shell_result_clear(ddms_shell_result* result);

/**
 * @brief Starts a command and returns at once with it running.
 *
 * Sends the service request as ddms_shell_run() does; nothing of stdin. The
 * output is then pulled with ddms_process_read() or ddms_process_pump(). The
 * library starts no thread and keeps one fixed buffer (64 KiB), so memory
 * stays flat however much output flows.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param command The command line (UTF-8); empty: an interactive shell (a
 *        pty unless the options say otherwise; not with exec:).
 * @param options How to run it, or null for the defaults (the limits and
 *        time-outs of the collected form are not used).
 * @param[out] process The running command; free it with ddms_process_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_process_new(ddms_client* client, const ddms_device* device, const char* command,
                                      const ddms_shell_options* options, ddms_process** process);

/**
 * @brief Which protocol the process runs.
 * @param process The process.
 * @return A ddms_shell_protocol, or 0 for a null process.
 */
DDMS_C_API int32_t ddms_process_protocol(const ddms_process* process);

/**
 * @brief Reads the next piece of output.
 *
 * Waits up to `timeout_ms` for output to arrive. One piece comes from one
 * stream: `*which` says which. At the end of the command `*which` is
 * #DDMS_OUTPUT_END with `*count` 0, and the exit status is known.
 *
 * @param process The process.
 * @param buffer Where the bytes go.
 * @param capacity Its size (> 0).
 * @param timeout_ms The longest wait; 0: only what is there;
 *        #DDMS_TIMEOUT_DEFAULT: the reply time-out of the client that started
 *        the process; #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] which A ddms_output.
 * @param[out] count The bytes stored.
 * @return #DDMS_OK; #DDMS_E_TIMEOUT when nothing came in time (the process
 *         stays usable); #DDMS_E_CANCELLED after ddms_process_cancel();
 *         #DDMS_E_CONNECTION_LOST for a stream cut inside a packet or ended
 *         without an exit status (or an exec: or v1 stream whose device went
 *         away); #DDMS_E_PROTOCOL for bytes that break the v2 protocol.
 */
DDMS_C_API int32_t ddms_process_read(ddms_process* process, void* buffer, size_t capacity, int32_t timeout_ms,
                                     int32_t* which, size_t* count);

/**
 * @brief Called by ddms_process_pump() for each piece of output.
 * @param user The pointer given to ddms_process_pump().
 * @param which #DDMS_OUTPUT_STDOUT or #DDMS_OUTPUT_STDERR.
 * @param data The bytes, valid during the call only.
 * @param length Their count (> 0).
 * @return 0 to go on; anything else stops the pump, which then returns
 *         #DDMS_E_CANCELLED (the process stays usable).
 */
typedef int32_t (*ddms_output_fn)(void* user, int32_t which, const void* data, size_t length);

/**
 * @brief Reads all output until the command ends, handing each piece to a callback.
 *
 * On the caller's thread; the callback runs on it too.
 *
 * @param process The process.
 * @param callback Called for each piece.
 * @param user Passed to the callback.
 * @param idle_timeout_ms The longest wait for each piece; 0: only what is
 *        there (#DDMS_E_TIMEOUT once the process has nothing more at hand);
 *        #DDMS_TIMEOUT_DEFAULT: the reply time-out of the client that started
 *        the process; #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] exit_code The exit status, or #DDMS_EXIT_UNKNOWN without v2; may be null.
 * @return #DDMS_OK at the end of the command; #DDMS_E_CANCELLED when the
 *         callback stopped it or ddms_process_cancel() was called; the codes
 *         of ddms_process_read().
 */
DDMS_C_API int32_t ddms_process_pump(ddms_process* process, ddms_output_fn callback, void* user,
                                     int32_t idle_timeout_ms, int32_t* exit_code);

/**
 * @brief Writes bytes to the command's stdin.
 *
 * With v2 they go in stdin packets; with v1 and exec: as they are. May be
 * called from one other thread while a thread reads the process: the
 * calls on the input side (this one, ddms_process_close_stdin(),
 * ddms_process_resize()) keep their message apart, in
 * ddms_process_input_errmsg(), so the two threads never share one.
 *
 * @param process The process.
 * @param data The bytes.
 * @param length Their count (0 does nothing).
 * @param timeout_ms The longest wait each time the device takes nothing; 0:
 *        only what fits at once; #DDMS_TIMEOUT_DEFAULT: the reply time-out of
 *        the client that started the process; #DDMS_TIMEOUT_FOREVER: no limit.
 * @return #DDMS_OK; #DDMS_E_TIMEOUT (part may have been sent);
 *         #DDMS_E_CANCELLED; #DDMS_E_CONNECTION_LOST.
 */
DDMS_C_API int32_t ddms_process_write(ddms_process* process, const void* data, size_t length, int32_t timeout_ms);

/**
 * @brief Ends the command's stdin (it reads end of file). v2 only.
 *
 * Sends a close-stdin packet. A pty has no such thing: the device ignores
 * it there (send the terminal's end-of-file byte, 4, instead). May be
 * called from one other thread while a thread reads the process.
 *
 * @param process The process.
 * @return #DDMS_OK; #DDMS_E_NOT_SUPPORTED with v1 and exec: (they cannot
 *         end the input without ending the command).
 */
DDMS_C_API int32_t ddms_process_close_stdin(ddms_process* process);

/**
 * @brief Tells the device's pty its new size (a window-size packet). v2 only.
 * @param process The process.
 * @param rows Rows of text.
 * @param cols Columns of text.
 * @param x_pixels Width in pixels (0 when unknown).
 * @param y_pixels Height in pixels (0 when unknown).
 * @return #DDMS_OK; #DDMS_E_NOT_SUPPORTED with v1 and exec:.
 */
DDMS_C_API int32_t ddms_process_resize(ddms_process* process, int32_t rows, int32_t cols, int32_t x_pixels,
                                       int32_t y_pixels);

/**
 * @brief Waits for the command to end and gives its exit status.
 *
 * Output not read yet is read and dropped.
 *
 * @param process The process.
 * @param timeout_ms The longest wait in all; 0: only what is there (a check
 *        whether it ended); #DDMS_TIMEOUT_DEFAULT: the reply time-out of the
 *        client that started the process; #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] exit_code The exit status, or #DDMS_EXIT_UNKNOWN without v2.
 * @return #DDMS_OK; #DDMS_E_TIMEOUT (the process stays usable); the codes of
 *         ddms_process_read().
 */
DDMS_C_API int32_t ddms_process_wait(ddms_process* process, int32_t timeout_ms, int32_t* exit_code);

/**
 * @brief The process's socket, for an event loop to wait on.
 *
 * Readable means output (or the end) has arrived; ddms_process_read() with
 * a time-out of 0 then takes it. Data may also sit in the process's buffer
 * after a read that filled `capacity`: read until #DDMS_E_TIMEOUT before
 * waiting on the socket again. Do not read, write or close the socket.
 *
 * @param process The process.
 * @return The socket (a file descriptor on POSIX, a SOCKET on Windows), or -1
 *         (also for a process on a "direct:" device, whose streams share one
 *         connection: wait with ddms_process_read() instead).
 */
DDMS_C_API int64_t ddms_process_socket(const ddms_process* process);

/**
 * @brief Makes every wait on the process end with #DDMS_E_CANCELLED, now and later.
 *
 * Safe from any thread. The connection is shut, which ends the command on
 * the device. The process must still be freed by its owner.
 *
 * @param process The process.
 */
DDMS_C_API void ddms_process_cancel(ddms_process* process);

/**
 * @brief The message of the process's last failed call other than the
 * input side's ("" after a success).
 * @param process The process.
 * @return A text owned by the process, valid until its next call.
 */
DDMS_C_API const char* ddms_process_errmsg(const ddms_process* process);

/**
 * @brief The code of the process's last call other than the input side's
 * (#DDMS_OK after a success).
 * @param process The process.
 * @return The code; #DDMS_E_INVALID_ARG for a null process.
 */
DDMS_C_API int32_t ddms_process_errcode(const ddms_process* process);

/**
 * @brief The message of the last failed call on the input side (write,
 * close_stdin, resize), "" after a success there.
 * @param process The process.
 * @return A text owned by the process, valid until its next input-side call.
 */
DDMS_C_API const char* ddms_process_input_errmsg(const ddms_process* process);

/**
 * @brief The code of the last call on the input side (#DDMS_OK after a success there).
 * @param process The process.
 * @return The code; #DDMS_E_INVALID_ARG for a null process.
 */
DDMS_C_API int32_t ddms_process_input_errcode(const ddms_process* process);

/**
 * @brief Closes the connection (ending the command if it still runs) and frees the process.
 * @param process The process; null is ignored.
 */
DDMS_C_API void ddms_process_free(ddms_process* process);

/**
 * @brief Quotes words for the device's sh and joins them with blanks.
 *
 * Each word stays as it is when it holds only letters, digits and
 * `_ @ % + = : , . / -`; otherwise it goes between single quotes, with
 * `'\''` for a quote inside; an empty word becomes `''`. The result, given
 * as a command, makes sh see exactly these words. Sends nothing.
 *
 * @param words The words (UTF-8).
 * @param count How many.
 * @param[out] line The command line, NUL-terminated; free it with ddms_free().
 * @return #DDMS_OK; #DDMS_E_INVALID_ARG for a null word; #DDMS_E_OUT_OF_MEMORY.
 */
DDMS_C_API int32_t ddms_shell_quote(const char* const* words, size_t count, char** line);

/** What logcat to run. #DDMS_LOGCAT_OPTIONS_INIT (or null) is plain `logcat`, which runs until it is stopped. */
typedef struct ddms_logcat_options {
  uint32_t size;              /**< sizeof(ddms_logcat_options), set by #DDMS_LOGCAT_OPTIONS_INIT */
  int32_t dump;               /**< non-zero: -d, print what the buffer holds and end */
  int32_t tail;               /**< > 0: only the last N lines (-t N with dump, -T N without) */
  const char* format;         /**< -v FORMAT (e.g. "threadtime", "brief"); null: the device's default */
  const char* buffers;        /**< -b LIST (e.g. "main,crash"); null: the default buffers */
  const char* const* filters; /**< filter specs such as "ActivityManager:I", "*:S"; may be null */
  size_t filter_count;        /**< how many filters */
  const char* const* args;    /**< further logcat arguments (each quoted), before the filters; may be null */
  size_t arg_count;           /**< how many args */
} ddms_logcat_options;

/** The default logcat options. */
#define DDMS_LOGCAT_OPTIONS_INIT DDMS_STRUCT_INIT_(ddms_logcat_options)

/**
 * @brief Starts logcat on the device as a process whose stdout is the log.
 *
 * Runs "exec logcat ARGS" (arguments quoted) as ddms_process_new() with
 * the default options: v2 without a pty when the device has it. Without
 * dump the stream goes on until ddms_process_cancel() or
 * ddms_process_free(), which end logcat on the device.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param options What logcat to run, or null.
 * @param[out] process The process; free it with ddms_process_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_logcat_start(ddms_client* client, const ddms_device* device,
                                     const ddms_logcat_options* options, ddms_process** process);

/**
 * @brief A screenshot as PNG bytes, from "exec:screencap -p".
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param timeout_ms The longest wait for each piece of the image; 0: only what
 *        is there (in practice #DDMS_E_TIMEOUT unless the device already
 *        sent it); #DDMS_TIMEOUT_DEFAULT: the client's reply time-out;
 *        #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] png The PNG file's bytes; free them with ddms_free().
 * @param[out] length Their count.
 * @return #DDMS_OK; #DDMS_E_NOT_SUPPORTED with the device's text when it
 *         answered with no PNG (use ddms_framebuffer() then).
 */
DDMS_C_API int32_t ddms_screencap_png(ddms_client* client, const ddms_device* device, int32_t timeout_ms,
                                      uint8_t** png, size_t* length);

/** A raw screen image from "framebuffer:", its header parsed. */
typedef struct ddms_image {
  uint32_t size;          /**< sizeof(ddms_image), set by #DDMS_IMAGE_INIT */
  uint32_t version;       /**< the header version: 1, 2 (with colour space) or 16 (oldest, RGB565) */
  uint32_t bpp;           /**< bits per pixel: 16, 24 or 32 */
  uint32_t color_space;   /**< version 2: the colour space (0 unknown, 1 sRGB, 2 Display P3) */
  uint32_t width;         /**< pixels per row */
  uint32_t height;        /**< rows, top first */
  uint32_t red_offset;    /**< bit offset of red in a pixel (little-endian) */
  uint32_t red_length;    /**< bits of red */
  uint32_t green_offset;  /**< bit offset of green */
  uint32_t green_length;  /**< bits of green */
  uint32_t blue_offset;   /**< bit offset of blue */
  uint32_t blue_length;   /**< bits of blue */
  uint32_t alpha_offset;  /**< bit offset of alpha */
  uint32_t alpha_length;  /**< bits of alpha (0: none) */
  uint8_t* pixels;        /**< width x height x bpp/8 bytes; allocated by the library, free with ddms_free() */
  size_t pixels_size;     /**< bytes in `pixels` */
} ddms_image;

/** An image to be filled by ddms_framebuffer(). */
#define DDMS_IMAGE_INIT DDMS_STRUCT_INIT_(ddms_image)

/**
 * @brief Reads the screen as a raw image from the "framebuffer:" service.
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param timeout_ms The longest wait for each piece; 0: only what is there;
 *        #DDMS_TIMEOUT_DEFAULT: the client's reply time-out;
 *        #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] image The image, its `size` set (#DDMS_IMAGE_INIT); free
 *        `image->pixels` with ddms_free().
 * @return #DDMS_OK; #DDMS_E_PROTOCOL for a header of an unknown version or
 *         whose size does not match its dimensions (at most 512 MiB).
 */
DDMS_C_API int32_t ddms_framebuffer(ddms_client* client, const ddms_device* device, int32_t timeout_ms,
                                    ddms_image* image);

/**
 * @brief Asks adbd to restart as root ("root:") and gives its answer.
 *
 * "adbd is already running as root", "restarting adbd as root" or the
 * device's refusal ("adbd cannot run as root in production builds"). When
 * adbd restarts the device leaves the server's list for a moment; wait for
 * it (e.g. "wait-for-device" with ddms_host_command()) before the next call.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] text adbd's answer, NUL-terminated; free it with ddms_free().
 * @param[out] restarting Non-zero when adbd restarts; may be null.
 * @return #DDMS_OK (whatever adbd answered); #DDMS_E_LIMIT for an answer
 *         over 64 KiB (adbd's are one line; the same for unroot:, tcpip:,
 *         usb: and remount:); or a failure code.
 */
DDMS_C_API int32_t ddms_device_root(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting);

/**
 * @brief Asks adbd to restart without root ("unroot:"); as ddms_device_root().
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] text adbd's answer ("restarting adbd as non root", "adbd not running as root"); free it with ddms_free().
 * @param[out] restarting Non-zero when adbd restarts; may be null.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_unroot(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting);

/**
 * @brief Asks adbd to restart listening on a TCP port ("tcpip:PORT").
 *
 * adbd answers "restarting in TCP mode port: PORT" and restarts; the device
 * then leaves the server's list and is reached again with ddms_device_connect() to
 * its address and PORT.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param port 1 to 65535 (#DDMS_E_INVALID_ARG otherwise, before any traffic).
 * @param[out] text adbd's answer; free it with ddms_free().
 * @param[out] restarting Non-zero when adbd restarts; may be null.
 * @return #DDMS_OK (whatever adbd answered) or a failure code.
 */
DDMS_C_API int32_t ddms_device_tcpip(ddms_client* client, const ddms_device* device, int32_t port, char** text,
                              int32_t* restarting);

/**
 * @brief Asks adbd to restart listening on USB only ("usb:"); as ddms_device_tcpip().
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] text adbd's answer ("restarting in USB mode"); free it with ddms_free().
 * @param[out] restarting Non-zero when adbd restarts; may be null.
 * @return #DDMS_OK (whatever adbd answered) or a failure code.
 */
DDMS_C_API int32_t ddms_device_usb(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting);

/**
 * @brief Remounts the system partitions writable ("remount:").
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] text The device's answer ("remount succeeded", or why not); free it with ddms_free().
 * @return #DDMS_OK (whatever the device answered) or a failure code.
 */
DDMS_C_API int32_t ddms_device_remount(ddms_client* client, const ddms_device* device, char** text);

/**
 * @brief Reads a system property: runs "getprop NAME" (NAME quoted).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param name The property, e.g. "ro.build.version.sdk".
 * @param[out] value Its value without the line end ("" when unset); free it with ddms_free().
 * @return #DDMS_OK; #DDMS_E_LIMIT for an output over 64 KiB; or a failure code.
 */
DDMS_C_API int32_t ddms_device_property(ddms_client* client, const ddms_device* device, const char* name, char** value);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_C_SHELL_H */
