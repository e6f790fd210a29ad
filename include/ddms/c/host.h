/**
 * @file host.h
 * @brief The host side of the C entry points: device listing and tracking,
 * queries, waiting, reboot, backup and restore, network devices, forward
 * and reverse, server control. Included by ddms/ddms_c.h; the conventions
 * stated there hold (codes, out-parameters untouched on failure, messages
 * on the handle, ddms_free() for what the library hands out).
 *
 * Device selection: every `const ddms_device* device` parameter may be
 * null for "the only device"; the request then carries the prefix that the
 * selection gives ("host-serial:S:", "host-transport-id:N:", "host-usb:",
 * "host-local:", "host:") or, for device services, the transport switch
 * ("host:transport:S", ...) first.
 */
#ifndef DDMS_C_HOST_H
#define DDMS_C_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "ddms/c/codes.h" /* ddms_state */

#ifdef __cplusplus
extern "C" {
#endif

/** One device as the server lists it ("host:devices-l"). Every text is
 *  NUL-terminated and never null; a field the server left out is "". */
typedef struct ddms_device_info {
  uint32_t size;        /**< the record size the caller gave (see the record arrays in ddms_c.h) */
  const char* serial;   /**< the serial, e.g. "emulator-5554", "10.0.0.5:5555" */
  const char* state;    /**< the server's state words, e.g. "device" */
  int32_t state_code;   /**< a ddms_state */
  const char* devpath;  /**< the USB path ("usb:1-1.2") or "" */
  const char* product;  /**< "product:" field */
  const char* model;    /**< "model:" field */
  const char* device;   /**< "device:" field */
  int64_t transport_id; /**< "transport_id:" field, 0 when absent */
} ddms_device_info;

/** One forward (host to device) or reverse (device to host) connection. */
typedef struct ddms_forward_info {
  uint32_t size;      /**< the record size the caller gave */
  const char* serial; /**< the device's serial; for reverses the device's name of the host ("host-7") */
  const char* local;  /**< forward: the host socket ("tcp:6100"); reverse: the device socket */
  const char* remote; /**< forward: the device socket; reverse: the host socket */
} ddms_forward_info;

/**
 * @brief Lists the devices the server knows ("host:devices-l").
 *
 * @param client The client.
 * @param record_size sizeof(ddms_device_info): the stride of the array.
 * @param[out] devices An array of `*count` records in ONE allocation (the
 *        texts are inside it); free it with ddms_free(). Null when the count is 0.
 * @param[out] count The number of devices; 0 is a success (no device).
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_list(ddms_client* client, size_t record_size, ddms_device_info** devices, size_t* count);

/**
 * @brief The server's protocol version ("host:version"): 41 for adb 1.0.41.
 * @param client The client.
 * @param[out] version The version.
 * @return #DDMS_OK, or a failure code (#DDMS_E_PROTOCOL for a reply that is not hexadecimal).
 */
DDMS_C_API int32_t ddms_server_version(ddms_client* client, int32_t* version);

/**
 * @brief The server's own features ("host:host-features"), comma-separated.
 * @param client The client.
 * @param[out] features The text; free it with ddms_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_server_features(ddms_client* client, char** features);

/**
 * @brief The device's state as the server sees it (PREFIX + "get-state").
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] state The state words (e.g. "device", "bootloader"); free it with ddms_free().
 * @param[out] state_code The state as a ddms_state; may be null.
 * @return #DDMS_OK or a failure code (device not found, more than one, ...).
 */
DDMS_C_API int32_t ddms_device_state(ddms_client* client, const ddms_device* device, char** state,
                                  int32_t* state_code);

/**
 * @brief The device's serial (PREFIX + "get-serialno"); with -t or "the only
 *        device" this says which one the selection found.
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] serial The serial; free it with ddms_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_serialno(ddms_client* client, const ddms_device* device, char** serial);

/**
 * @brief The device's USB path (PREFIX + "get-devpath"): "usb:1-1.2", or
 *        "unknown" for devices that are not on USB.
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] devpath The path; free it with ddms_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_devpath(ddms_client* client, const ddms_device* device, char** devpath);

/**
 * @brief The server's transport id of the device: "host:tport:serial:S"
 *        ("host:tport:any", "-usb", "-local" for the other selections), read
 *        as 8 bytes little-endian; the connection is closed afterwards. A
 *        transport-id selection is checked the same way.
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] transport_id The id (> 0).
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_transport_id(ddms_client* client, const ddms_device* device, int64_t* transport_id);

/** Which transports a wait accepts. */
typedef enum ddms_transport {
  DDMS_TRANSPORT_ANY = 0,  /**< "any" */
  DDMS_TRANSPORT_USB = 1,  /**< "usb" */
  DDMS_TRANSPORT_LOCAL = 2 /**< "local": TCP devices and emulators */
} ddms_transport;

/** The states a wait can wait for. */
typedef enum ddms_wait_state {
  DDMS_WAIT_DEVICE = 0,     /**< "device" */
  DDMS_WAIT_RECOVERY = 1,   /**< "recovery" */
  DDMS_WAIT_RESCUE = 2,     /**< "rescue" */
  DDMS_WAIT_SIDELOAD = 3,   /**< "sideload" */
  DDMS_WAIT_BOOTLOADER = 4, /**< "bootloader" */
  DDMS_WAIT_DISCONNECT = 5  /**< "disconnect": until the server no longer lists the device */
} ddms_wait_state;

/**
 * @brief Waits until the device is in a state on a transport
 *        (PREFIX + "wait-for-TRANSPORT-STATE", e.g. "host-serial:S:wait-for-any-device").
 *
 * The server answers OKAY at once and a second OKAY when the state is
 * reached; closing the connection ends its wait.
 *
 * @param client The client.
 * @param device The device, or null for any (the only one once it appears).
 * @param transport A ddms_transport.
 * @param state A ddms_wait_state.
 * @param timeout_ms The longest wait for the state; 0: no wait (only an
 *        answer that is there at once counts); #DDMS_TIMEOUT_DEFAULT: the client's reply time-out;
 *        #DDMS_TIMEOUT_FOREVER: no limit.
 * @return #DDMS_OK when the state was reached; #DDMS_E_TIMEOUT; another failure code.
 */
DDMS_C_API int32_t ddms_device_wait(ddms_client* client, const ddms_device* device, int32_t transport,
                                 int32_t state, int32_t timeout_ms);

/**
 * @brief Reboots the device ("reboot:MODE" on the device) and, when asked,
 *        waits until it is back.
 *
 * With a `wait_ms` other than 0 the call then waits (up to 10 s of it) for the server to
 * drop the device and for it to come back in the state the mode leads to
 * ("device" for a normal reboot, "recovery", "sideload" for "sideload" and
 * "sideload-auto-reboot", "bootloader" for "bootloader" and "fastboot"). The
 * device's cached features are forgotten.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param mode Null or "" for a normal reboot, else the mode ("bootloader", "recovery", ...).
 * @param wait_ms 0 or #DDMS_TIMEOUT_DEFAULT: return once the device took the
 *        request (no wait); > 0: the longest wait until it is back;
 *        #DDMS_TIMEOUT_FOREVER: wait without limit.
 * @return #DDMS_OK, #DDMS_E_TIMEOUT when it was not back in time, or a failure code.
 */
DDMS_C_API int32_t ddms_device_reboot(ddms_client* client, const ddms_device* device, const char* mode, int32_t wait_ms);

/**
 * @brief Starts a backup on the device and returns the archive as a stream.
 *
 * Sends "backup:" and the arguments, each as one word of the device's shell
 * (for example {"-apk", "-all"} or {"com.example.app"}). The user confirms
 * on the device; then the archive arrives: read the stream until it ends
 * (ddms_stream_read() gives 0). An argument holding a NUL or a ':' is
 * refused with #DDMS_E_INVALID_ARG before any traffic (devices turn every
 * ':' of the request into a blank, so it would split the word); other
 * arguments are not checked here: the device refuses what it does not know.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param args The arguments (UTF-8); may be null when `count` is 0.
 * @param count Their number.
 * @param[out] stream The archive stream; free it with ddms_stream_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_backup_start(ddms_client* client, const ddms_device* device, const char* const* args,
                               size_t count, ddms_stream** stream);

/**
 * @brief Starts a restore on the device ("restore:"): write the archive to
 *        the stream, then call ddms_restore_finish().
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param[out] stream The stream to write the archive to; free it with ddms_stream_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_restore_start(ddms_client* client, const ddms_device* device, ddms_stream** stream);

/**
 * @brief Ends a restore: sends the two zero blocks that end an archive (in
 *        case the archive lacked them) and waits until the device closes the
 *        stream, which it does once it has taken everything.
 * @param stream A stream from ddms_restore_start().
 * @param timeout_ms The longest wait in all for the device; 0: only what is
 *        there already; #DDMS_TIMEOUT_DEFAULT: the reply time-out of the
 *        client that opened the stream; #DDMS_TIMEOUT_FOREVER: no limit.
 * @return #DDMS_OK, #DDMS_E_TIMEOUT, or a failure code (on the stream's message).
 */
DDMS_C_API int32_t ddms_restore_finish(ddms_stream* stream, int32_t timeout_ms);

/**
 * @brief Connects the server to a network device ("host:connect:ADDRESS").
 *
 * The server answers OKAY and a text even when it failed; the text decides:
 * "connected to X" and "already connected to X" succeed, "failed to
 * authenticate to X" is #DDMS_E_DEVICE_UNAUTHORIZED (the device is listed
 * as unauthorized until allowed), anything else ("failed to connect to
 * 'X': Connection refused") is #DDMS_E_REFUSED with the text as message.
 *
 * @param client The client.
 * @param address "HOST" or "HOST:PORT" (the server's default port is 5555).
 * @param[out] reply The server's text on success; may be null; free it with ddms_free().
 * @param[out] already 1 when the device was connected before, else 0; may be null.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_connect(ddms_client* client, const char* address, char** reply, int32_t* already);

/**
 * @brief Disconnects a network device ("host:disconnect:ADDRESS").
 * @param client The client.
 * @param address "HOST[:PORT]" (not null, not empty: see ddms_device_disconnect_all()).
 * @param[out] reply The server's text ("disconnected X"); may be null; free it with ddms_free().
 * @return #DDMS_OK, or #DDMS_E_REFUSED ("no such device 'X'") or another failure code.
 */
DDMS_C_API int32_t ddms_device_disconnect(ddms_client* client, const char* address, char** reply);

/**
 * @brief Disconnects every network device of the server ("host:disconnect:").
 * @param client The client.
 * @param[out] reply The server's text ("disconnected everything"); may be null; free it with ddms_free().
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_device_disconnect_all(ddms_client* client, char** reply);

/**
 * @brief Forwards a host socket to a device socket
 *        (PREFIX + "forward:[norebind:]LOCAL;REMOTE").
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param local The host socket: "tcp:PORT" ("tcp:0": the server picks a port),
 *        "localabstract:NAME", "localfilesystem:PATH", ...
 * @param remote The device socket: "tcp:PORT", "localabstract:NAME", "jdwp:PID", ...
 * @param no_rebind Non-zero: fail ("cannot rebind existing socket") when `local` is forwarded already.
 * @param[out] port For a tcp: local, the port the server listens on (the one it
 *        picked for "tcp:0"); 0 otherwise. May be null.
 * @return #DDMS_OK or a failure code (#DDMS_E_REFUSED with the server's text).
 */
DDMS_C_API int32_t ddms_forward_add(ddms_client* client, const ddms_device* device, const char* local,
                                const char* remote, int32_t no_rebind, int32_t* port);

/**
 * @brief Lists the server's forwards of every device ("host:list-forward").
 * @param client The client.
 * @param record_size sizeof(ddms_forward_info): the stride of the array.
 * @param[out] forwards An array of `*count` records in one allocation; free it
 *        with ddms_free(). Null when the count is 0.
 * @param[out] count The number of forwards.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_forward_list(ddms_client* client, size_t record_size, ddms_forward_info** forwards,
                                     size_t* count);

/**
 * @brief Removes one forward (PREFIX + "killforward:LOCAL").
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param local The host socket of the forward (not null, not empty: see ddms_forward_remove_all()).
 * @return #DDMS_OK, or #DDMS_E_REFUSED ("listener 'tcp:X' not found") or another failure code.
 */
DDMS_C_API int32_t ddms_forward_remove(ddms_client* client, const ddms_device* device, const char* local);

/**
 * @brief Removes every forward of the server, of every device
 *        ("host:killforward-all").
 *
 * It takes no device: the server removes the forwards of all devices
 * whatever device a killforward-all request names (server 29 does so), so a
 * per-device form would promise what the server does not keep.
 *
 * @param client The client.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_forward_remove_all(ddms_client* client);

/**
 * @brief Makes the device forward one of its sockets to a host socket:
 *        "reverse:forward:[norebind:]REMOTE;LOCAL" on the device.
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param remote The device socket ("tcp:PORT", "tcp:0": the device picks one, "localabstract:NAME", ...).
 * @param local The host socket connections go to ("tcp:PORT", ...).
 * @param no_rebind Non-zero: fail when `remote` is reversed already.
 * @param[out] port For "tcp:0", the port the device picked; 0 otherwise. May be null.
 * @return #DDMS_OK or a failure code (#DDMS_E_REFUSED with the device's text).
 */
DDMS_C_API int32_t ddms_reverse_add(ddms_client* client, const ddms_device* device, const char* remote,
                                const char* local, int32_t no_rebind, int32_t* port);

/**
 * @brief Lists the device's reverses ("reverse:list-forward" on the device).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param record_size sizeof(ddms_forward_info): the stride of the array.
 * @param[out] reverses An array of `*count` records (`local` is the device
 *        socket, `remote` the host socket) in one allocation; free it with
 *        ddms_free(). Null when the count is 0.
 * @param[out] count The number of reverses.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_reverse_list(ddms_client* client, const ddms_device* device, size_t record_size,
                                     ddms_forward_info** reverses, size_t* count);

/**
 * @brief Removes one reverse ("reverse:killforward:REMOTE" on the device).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param remote The device socket of the reverse (not null, not empty: see ddms_reverse_remove_all()).
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_reverse_remove(ddms_client* client, const ddms_device* device, const char* remote);

/**
 * @brief Removes every reverse of one device ("reverse:killforward-all" on
 *        the device; reverses belong to their device, so others keep theirs).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_reverse_remove_all(ddms_client* client, const ddms_device* device);

/**
 * @brief Asked between the rounds of ddms_reverse_serve(), on the caller's
 *        thread.
 * @param user The pointer given to ddms_reverse_serve().
 * @return 0 to go on serving; any other value ends the call with #DDMS_E_CANCELLED.
 */
typedef int32_t (*ddms_serve_check_fn)(void* user);

/**
 * @brief Serves the reverses of a device reached directly ("direct:HOST:PORT"):
 *        the streams the device opens towards this host.
 *
 * Through a server there is nothing to do here: the server serves the
 * reverses itself. Straight to a device, this client is that server: when
 * the device opens a stream naming the host socket of a reverse asked
 * through this client (ddms_reverse_add() on this connection: "tcp:PORT"
 * on 127.0.0.1, "localabstract:NAME" or "localfilesystem:PATH" on Linux),
 * the library connects to it and relays the bytes both ways with the
 * transport's flow control; an OPEN naming any other host socket is
 * refused, so a device cannot make this host connect where it likes. The
 * library starts no thread: any call that waits on the connection accepts
 * or refuses the device's streams as it goes, but bytes are relayed only
 * while this call runs (until then the device's bytes wait, up to the
 * transport's window). Either end closing closes the other.
 *
 * @param client The client.
 * @param device A "direct:HOST:PORT" selection.
 * @param timeout_ms How long to serve; 0: one round without waiting
 *        (what is there moves); #DDMS_TIMEOUT_DEFAULT and #DDMS_TIMEOUT_FOREVER:
 *        until `check` stops it or the connection ends.
 * @param check Asked at least every 10 ms (and between rounds); may be null.
 * @param user Passed to `check`.
 * @return #DDMS_OK when the time ran out; #DDMS_E_CANCELLED when `check`
 *         stopped it; #DDMS_E_NOT_SUPPORTED at once for a device reached
 *         through a server; #DDMS_E_INVALID_ARG while another call serves
 *         the same device; the connection's failure (#DDMS_E_CONNECTION_LOST,
 *         #DDMS_E_PROTOCOL), after which every relayed host socket is closed.
 */
DDMS_C_API int32_t ddms_reverse_serve(ddms_client* client, const ddms_device* device, int32_t timeout_ms,
                                      ddms_serve_check_fn check, void* user);

/**
 * @brief Stops the server ("host:kill"). Connections of other clients end.
 * @param client The client.
 * @return #DDMS_OK, or #DDMS_E_NO_SERVER when none answers, or another failure code.
 */
DDMS_C_API int32_t ddms_server_kill(ddms_client* client);

/** A device list tracker ("host:track-devices-l"), pulled with ddms_tracker_next(). */
typedef struct ddms_tracker ddms_tracker;

/** What a tracker event says. */
typedef enum ddms_event_kind {
  DDMS_EVENT_ADDED = 1,      /**< a device appeared (also each device of the first list) */
  DDMS_EVENT_REMOVED = 2,    /**< a device left the list (the record is its last one) */
  DDMS_EVENT_CHANGED = 3,    /**< a listed device changed (its state, mostly) */
  DDMS_EVENT_RECONNECTED = 4 /**< the tracker lost the server and found one again; the
                                  events that follow bring the list up to date */
} ddms_event_kind;

/** One change. What it points to belongs to the tracker and stays valid until its next call. */
typedef struct ddms_device_event {
  uint32_t size;                  /**< sizeof(ddms_device_event), set by #DDMS_DEVICE_EVENT_INIT */
  int32_t kind;                   /**< a ddms_event_kind */
  const ddms_device_info* device; /**< the device, the library's whole record (all texts "" for
                                       #DDMS_EVENT_RECONNECTED); never null */
  const char* old_state;          /**< for #DDMS_EVENT_CHANGED the state before, else "" */
  int32_t initial;                /**< 1 for the events of the first list after a (re)connect */
} ddms_device_event;

/** An event to be filled by ddms_tracker_next(). */
#define DDMS_DEVICE_EVENT_INIT DDMS_STRUCT_INIT_(ddms_device_event)

/**
 * @brief Starts tracking the device list: connects, sends
 *        "host:track-devices-l" and reads the status. The server then sends the
 *        whole list at once and again after every change; the tracker turns
 *        the lists into events.
 *
 * @param client The client (its endpoint and time-outs are copied; the
 *        client may be freed before the tracker).
 * @param reconnect 0: a lost server ends the tracker (ddms_tracker_next()
 *        fails with #DDMS_E_CONNECTION_LOST); non-zero: the tracker connects
 *        again within the waits of ddms_tracker_next() (every 250 ms while
 *        none answers) and reports #DDMS_EVENT_RECONNECTED.
 * @param[out] tracker The tracker; free it with ddms_tracker_free().
 * @return #DDMS_OK or a failure code (on the client's message).
 */
DDMS_C_API int32_t ddms_tracker_new(ddms_client* client, int32_t reconnect, ddms_tracker** tracker);

/**
 * @brief The next change, waiting up to `timeout_ms` for it.
 *
 * One list may give several events; they are queued and the next calls
 * return them without waiting. With an event loop, call this with a time-out
 * of 0 until it gives #DDMS_E_TIMEOUT, then wait on ddms_tracker_socket().
 *
 * @param tracker The tracker.
 * @param timeout_ms The longest wait; 0: only what is there;
 *        #DDMS_TIMEOUT_DEFAULT: the reply time-out of the client it was made
 *        from; #DDMS_TIMEOUT_FOREVER: no limit.
 * @param[out] event The event, its `size` set (#DDMS_DEVICE_EVENT_INIT); what
 *        it points to stays valid until the next call on the tracker.
 * @return #DDMS_OK; #DDMS_E_TIMEOUT (nothing changed; the tracker goes on);
 *         #DDMS_E_CANCELLED after ddms_tracker_cancel(); #DDMS_E_CONNECTION_LOST
 *         when the server went away and `reconnect` was 0; #DDMS_E_PROTOCOL.
 */
DDMS_C_API int32_t ddms_tracker_next(ddms_tracker* tracker, int32_t timeout_ms, ddms_device_event* event);

/**
 * @brief The tracker's socket, for an event loop to wait on (readable: a list
 *        arrived or the server went). Do not read, write or close it. It
 *        changes after a reconnect.
 * @param tracker The tracker.
 * @return The socket, or -1 while the tracker has no connection.
 */
DDMS_C_API int64_t ddms_tracker_socket(const ddms_tracker* tracker);

/**
 * @brief Ends every wait of the tracker with #DDMS_E_CANCELLED, now and later.
 *        Safe from any thread while another thread is in ddms_tracker_next()
 *        (a reconnect attempt in progress ends within the client's connect time-out).
 * @param tracker The tracker.
 */
DDMS_C_API void ddms_tracker_cancel(ddms_tracker* tracker);

/**
 * @brief The message of the tracker's last failed call ("" after a success).
 * @param tracker The tracker.
 * @return A text owned by the tracker, valid until its next call.
 */
DDMS_C_API const char* ddms_tracker_errmsg(const ddms_tracker* tracker);

/**
 * @brief The code of the tracker's last call (#DDMS_OK after a success).
 * @param tracker The tracker.
 * @return The code; #DDMS_E_INVALID_ARG for a null tracker.
 */
DDMS_C_API int32_t ddms_tracker_errcode(const ddms_tracker* tracker);

/**
 * @brief Closes the tracker's connection and frees it.
 * @param tracker The tracker; null is ignored.
 */
DDMS_C_API void ddms_tracker_free(ddms_tracker* tracker);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_C_HOST_H */
