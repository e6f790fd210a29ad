/**
 * @file ddms.h
 * @brief The legacy interface of ddms: the class Cddms and five plain C
 *        functions (DDMS_*), a client library for the ADB server
 *        (127.0.0.1:5037).
 *
 * Every call is synchronous on the caller's thread. A result code is a
 * signed 32-bit value with the meaning of a Windows HRESULT: S_OK (0) is
 * success and every failure is negative, also where `long` has 64 bits (the
 * codes are signed 32-bit constants and arrive sign-extended).
 *
 * Sockets belong to the caller: make one with Cddms::getTempSocket() (or
 * DDMS_Open()), hand it to ONE service call, then close it with
 * Cddms::closeTempSocket() (or DDMS_Close()). Every service connects the
 * socket it is given. Exceptions are stated at the members concerned.
 *
 * Thread rule: an object and a socket must not be used by two threads at
 * once; different objects on different sockets may run in parallel.
 *
 * Time-outs are milliseconds. One given as long beyond the range of int
 * stands for the nearest end of it (LONG_MAX for INT_MAX), never for a
 * wrapped value. A read or write time-out of 0 set on a socket means no
 * limit, and a negative one is taken as the unsigned count it stands for
 * (-1: about 49 days): a server that accepts the connection and then stays
 * silent holds such a call until it closes. A connect time-out of 0 or less
 * allows about 1 ms. Signals never cut a wait short.
 *
 * The library's only output is one diagnostic line on standard error
 * ("[-]fatal error:...") for connection and listing failures.
 */
#ifndef DDMS_H
#define DDMS_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <objidl.h> /* IStream */
#if defined(DDMS_STATIC)
#define DDMS_API
#elif defined(DDMS_BUILDING)
#define DDMS_API __declspec(dllexport)
#else
#define DDMS_API __declspec(dllimport)
#endif
#else /* POSIX */
#include <netinet/in.h> /* sockaddr_in */
/** Exports a function or the class from the shared library (dllexport or
 *  dllimport on Windows, nothing with DDMS_STATIC). */
#define DDMS_API __attribute__((visibility("default")))

/* The few Windows names the interface uses. */
#ifndef DDMS_HAVE_SOCKET_TYPE
/** Defined once SOCKET is: a program that has its own SOCKET type defines it first. */
#define DDMS_HAVE_SOCKET_TYPE
/** A socket: on POSIX systems it holds the file descriptor. */
typedef unsigned int SOCKET; /* holds the file descriptor */
#endif
#ifndef INVALID_SOCKET
/** No socket: what a failed socket creation returns. */
#define INVALID_SOCKET ((SOCKET)(~0u))
#endif
#ifndef SOCKET_ERROR
/** The failure result of the socket layer's calls. */
#define SOCKET_ERROR (-1)
#endif
#ifndef S_OK
/** Success. */
#define S_OK ((int32_t)0)
#endif
#ifndef E_INVALIDARG
/** A bad argument, a request that does not fit, or a request the server refused. */
#define E_INVALIDARG ((int32_t)0x80070057u)
#endif
#ifndef E_ACCESSDENIED
/** The server or the device refused (a device switch, a host command, the sync service), or a local file could not be read. */
#define E_ACCESSDENIED ((int32_t)0x80070005u)
#endif
#ifndef E_FAIL
/** The device did not accept the end of a file push. */
#define E_FAIL ((int32_t)0x80004005u)
#endif
#ifndef E_NOTIMPL
/** Not implemented: getFrameBuffer, pull, pushFolder and log. */
#define E_NOTIMPL ((int32_t)0x80004001u)
#endif
#ifndef E_OUTOFMEMORY
/** A path or a text too long for the record it goes into, or memory ran out. */
#define E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#endif
#ifndef E_ABORT
/** waitforDevice gave up: the device did not come online in its polls. */
#define E_ABORT ((int32_t)0x80004004u)
#endif
#ifdef __cplusplus
struct IStream; /* stands only in the signature of getFrameBuffer */
#endif
#endif /* _WIN32 */

/** Transport failure: a short send, or a reply cut short or closed early. */
#define DDMS_E_TRANSPORT ((int32_t)0x80072746u)
/** The connection to the server was not made within the connect time-out. */
#define DDMS_E_CONNECT_TIMEOUT ((int32_t)0x8007274Cu)

#ifdef __cplusplus

namespace ddms {
struct Internal; /* the library's own access to private members */
}
struct CddmsTestPeer; /* test-only seam: points an object at a scripted server */

/**
 * @brief A client of the ADB server at 127.0.0.1:5037.
 *
 * An object holds the server's address, an optional socket of its own (used
 * by open() and getDevices() only), three time-outs and the last recorded
 * result code (getLastError()). Every other service works on a socket the
 * caller makes with getTempSocket(), hands to one call and closes with
 * closeTempSocket(). The services that name a device switch the connection
 * to it ("host:transport:SERIAL") before their request.
 */
class DDMS_API Cddms {
  friend struct ddms::Internal;
  friend struct CddmsTestPeer;

 public:
  /** @brief 127.0.0.1:5037, no socket, time-outs 5500 ms, last error S_OK. */
  Cddms();
  /** @brief Closes the object's own socket (as close()). */
  ~Cddms();
  /**
   * @brief Copying never shares a socket: the target closes the socket it
   * holds, takes every other field of the source and holds no socket
   * afterwards. The source keeps its socket. So each socket has exactly one
   * owner.
   * @param source The object copied.
   */
  Cddms(const Cddms& source);
  /**
   * @brief Copies as the copy constructor does; the socket this object held
   * is closed first.
   * @param source The object copied.
   * @return This object.
   */
  Cddms& operator=(const Cddms& source);

  /**
   * @brief Creates and connects the object's own socket (closing any
   * previous one) and stores connectTimeOut. Records the result (S_OK too).
   * @param connectTimeOut The connect time-out in milliseconds, kept by the
   *        object whatever happens.
   * @return The connected socket, owned by the object; INVALID_SOCKET when it
   *         could not be made or connected (the reason in getLastError()).
   */
  SOCKET open(long connectTimeOut);
  /** @brief Closes the object's own socket, if it has one. */
  void close();
  /**
   * @brief Closes a socket; nothing for INVALID_SOCKET. Same as closeTempSocket().
   * @param socket The socket to close.
   */
  void close(SOCKET socket);
  /**
   * @brief Closes a socket made by getTempSocket(); nothing for INVALID_SOCKET.
   * @param socket The socket to close.
   */
  void closeTempSocket(SOCKET socket);
  /**
   * @brief A new unconnected TCP socket for one service call.
   * @return The socket, owned by the caller (close it with
   *         closeTempSocket()), or INVALID_SOCKET with the reason recorded.
   */
  SOCKET getTempSocket();
  /**
   * @brief The code most recently recorded. A successful call does not reset
   * it; only a successful open() does.
   * @return The result code.
   */
  long getLastError();

  /**
   * @name Time-outs of the object
   * Stored as they are (0 and negative values included), only brought into
   * the range of int; getDevicesOnSocket applies the read and write
   * time-outs to its socket when they are above 0 and leaves the socket's
   * own setting otherwise.
   * @{
   */
  /** @brief Sets the connect time-out of the device listing. @param timeOut Milliseconds. */
  void setConnectTimeOut(long timeOut);
  /** @brief Sets the read time-out of the device listing. @param timeOut Milliseconds. */
  void setReadTimeOut(long timeOut);
  /** @brief Sets the write time-out of the device listing. @param timeOut Milliseconds. */
  void setWriteTimeOut(long timeOut);
  /** @brief The connect time-out. @return Milliseconds. */
  long getConnectTimeOut();
  /** @brief The read time-out. @return Milliseconds. */
  long getReadTimeOut();
  /** @brief The write time-out. @return Milliseconds. */
  long getWriteTimeOut();
  /** @} */

  /**
   * @brief Sets a socket's receive time-out (SO_RCVTIMEO); nothing for INVALID_SOCKET.
   * @param socket The socket.
   * @param milliseconds The time-out (0: no limit).
   */
  void setSocketReadTimeOut(SOCKET socket, int milliseconds);
  /**
   * @brief Sets a socket's send time-out (SO_SNDTIMEO); nothing for INVALID_SOCKET.
   * @param socket The socket.
   * @param milliseconds The time-out (0: no limit).
   */
  void setSocketWriteTimeOut(SOCKET socket, int milliseconds);

  /**
   * @brief The device list ("host:devices") on the object's socket.
   *
   * Call open() first; a failure closes the object's socket. The list is
   * "SERIAL\tSTATE\n" lines; of a list longer than capacity only the first
   * capacity bytes are stored. No NUL is added.
   * @param buffer Receives the list.
   * @param capacity The buffer's size in bytes; 0 or less gives -1 with
   *        E_INVALIDARG before any traffic.
   * @return The number of bytes stored, or -1 with the reason in
   *         getLastError() (an empty list, announced with length 0, is -1
   *         with E_INVALIDARG).
   */
  int getDevices(char* buffer, int capacity);
  /**
   * @brief The device list ("host:devices") on the caller's socket, which it
   * connects and never closes. Applies the object's read and write
   * time-outs to the socket when they are above 0.
   * @param socket A fresh socket from getTempSocket().
   * @param buffer Receives the list (no NUL added).
   * @param capacity The buffer's size in bytes.
   * @return The number of bytes stored, or -1 with the reason in getLastError().
   */
  int getDevicesOnSocket(SOCKET socket, char* buffer, int capacity);

  /**
   * @brief Walks a device list, one entry per call.
   *
   * One entry per line: the serial is the line's text before its TAB, the
   * state the text after it up to the line end. Never reads past `length`
   * bytes, nor past a NUL.
   * @param text The list, NUL-terminated at or before index `length`.
   * @param[in,out] position Where to go on from: 0 for the first call; moved
   *        to the end of the state; -1 at the end of the list.
   * @param length The list's length in bytes.
   * @param serial Receives the serial, NUL-terminated (at most
   *        length - *position bytes).
   * @return 0 device, 1 offline, 2 recovery, 3 bootloader, 4 any other state
   *         (unauthorized, no permissions, authorizing, connecting, host,
   *         sideload, ...), or -1 at the end (then *position is -1); -1 with
   *         *position untouched when it is outside 0..length-1.
   */
  static int getNextDevice(const char* text, int* position, int length, char* serial);
  /**
   * @brief Waits until a device is online: polls the device list up to 200
   * times until it has a line whose serial is exactly `serial` and whose
   * state is "device".
   * @param socket A fresh socket; the call takes it over and closes it
   *        itself, except on the E_INVALIDARG returns.
   * @param serial The device's serial (at most 56 characters).
   * @param unused Has no effect.
   * @return S_OK when the device was seen online, E_ABORT when the polls ran
   *         out, E_INVALIDARG for bad arguments.
   */
  long waitforDevice(SOCKET socket, const char* serial, int unused);

  /**
   * @name Forwarding and host commands
   * The socket stays the caller's: it is connected by the call, serves no
   * further request and is closed by the caller.
   * Each forwarding member sends "host-serial:SERIAL:forward:..." (or
   * "...:killforward:...") with tcp: or udp: ports and reads the status.
   * @{
   */
  /**
   * @brief Forwards TCP host port hostPort to TCP device port devicePort.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param hostPort The port on this computer.
   * @param devicePort The port on the device.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a request the server refused; a connection failure's code.
   */
  long tcpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  /**
   * @brief Forwards UDP host port hostPort to UDP device port devicePort.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param hostPort The port on this computer.
   * @param devicePort The port on the device.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a request the server refused; a connection failure's code.
   */
  long udpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  /**
   * @brief Removes the TCP forward of hostPort.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param hostPort The port on this computer.
   * @param devicePort The port on the device.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a request the server refused; a connection failure's code.
   */
  long tcpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  /**
   * @brief Removes the UDP forward of hostPort.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param hostPort The port on this computer.
   * @param devicePort The port on the device.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a request the server refused; a connection failure's code.
   */
  long udpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  /** @} */
  /**
   * @brief Sends a host command, e.g. "host:kill", and reads its status.
   * @param socket A fresh socket; it stays the caller's.
   * @param command The command text.
   * @return S_OK; E_ACCESSDENIED when the server refused it; E_INVALIDARG for
   *         bad arguments; a connection failure's code.
   */
  long killserver(SOCKET socket, const char* command);

  /**
   * @name Shell ("shell:COMMAND")
   * No member closes the socket. The collecting members store the output at
   * the start of `output` and its count in *capacity; both are untouched on
   * failure.
   * @{
   */
  /**
   * @brief Runs a command and collects its output until the device closes the stream or the buffer is full.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param output Receives the command's output (no NUL added).
   * @param[in,out] capacity The buffer's size in bytes on entry, the number of bytes stored on return.
   * @param command The command text for the device's shell.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a shell request the server refused; E_ACCESSDENIED when the device switch was refused; a connection failure's code.
   */
  long shellExcute(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                   int connectTimeOut);
  /**
   * @brief Sends only the shell request, on a connection the caller already prepared, and collects the output.
   * @param socket A socket the caller connected and prepared; it stays the caller's.
   * @param serial Ignored.
   * @param output Receives the command's output (no NUL added).
   * @param[in,out] capacity The buffer's size in bytes on entry, the number of bytes stored on return.
   * @param command The command text for the device's shell.
   * @param connectTimeOut Ignored.
   * @return S_OK; E_INVALIDARG for bad arguments or a shell request the server refused; E_ACCESSDENIED when the device switch was refused; a connection failure's code.
   */
  long shellExcuteNoConnect(SOCKET socket, const char* serial, char* output, int* capacity,
                            const char* command, int connectTimeOut);
  /**
   * @brief Runs a command and collects its output for at most `budget` milliseconds.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param output Receives the command's output (no NUL added).
   * @param[in,out] capacity The buffer's size in bytes on entry, the number of bytes stored on return.
   * @param command The command text for the device's shell.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @param budget How long to read, in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a shell request the server refused; E_ACCESSDENIED when the device switch was refused; a connection failure's code.
   */
  long shellExcuteInTime(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                         int connectTimeOut, int budget);
  /**
   * @brief As shellExcuteInTime, but a longer output keeps its tail (the latest bytes) in the buffer.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param output Receives the command's output (no NUL added).
   * @param[in,out] capacity The buffer's size in bytes on entry, the number of bytes stored on return.
   * @param command The command text for the device's shell.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @param budget How long to read, in milliseconds.
   * @return S_OK; E_INVALIDARG for bad arguments or a shell request the server refused; E_ACCESSDENIED when the device switch was refused; a connection failure's code.
   */
  long shellExcuteInTimeFlow(SOCKET socket, const char* serial, char* output, int* capacity,
                             const char* command, int connectTimeOut, int budget);
  /** @} */
  /**
   * @brief Stream form: starts a command and returns after the server's
   * status; the output stays on the socket for the caller to read.
   * @param socket A fresh socket; it stays the caller's.
   * @param serial The device's serial.
   * @param command The command text.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @param readTimeOut The socket's receive time-out, set as it is (0: no limit).
   * @param writeTimeOut The socket's send time-out, set as it is (0: no limit).
   * @return S_OK once the shell request was accepted; the failure's code otherwise.
   */
  long shellExcute(SOCKET socket, const char* serial, const char* command, int connectTimeOut,
                   int readTimeOut, int writeTimeOut);

  /**
   * @name Reboot ("reboot:" or "reboot:MODE")
   * reboot and rebootTo read no status; the InTime forms read it within
   * `budget`. No member closes the socket.
   * @{
   */
  /**
   * @brief Reboots the device.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK once the request was sent (or, for the InTime forms, accepted); the failure's code otherwise.
   */
  long reboot(SOCKET socket, const char* serial, int connectTimeOut);
  /**
   * @brief Reboots the device into a mode.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param mode The mode, e.g. "bootloader" or "recovery".
   * @param connectTimeOut The connect time-out in milliseconds.
   * @return S_OK once the request was sent (or, for the InTime forms, accepted); the failure's code otherwise.
   */
  long rebootTo(SOCKET socket, const char* serial, const char* mode, int connectTimeOut);
  /**
   * @brief Reboots the device and reads the status within `budget`.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param connectTimeOut The connect time-out in milliseconds.
   * @param budget How long to wait for the status, in milliseconds.
   * @return S_OK once the request was sent (or, for the InTime forms, accepted); the failure's code otherwise.
   */
  long rebootInTime(SOCKET socket, const char* serial, int connectTimeOut, int budget);
  /**
   * @brief Reboots the device into a mode and reads the status within `budget`.
   * @param socket A fresh socket from getTempSocket(); it stays the caller's.
   * @param serial The device's serial.
   * @param mode The mode, e.g. "bootloader" or "recovery".
   * @param connectTimeOut The connect time-out in milliseconds.
   * @param budget How long to wait for the status, in milliseconds.
   * @return S_OK once the request was sent (or, for the InTime forms, accepted); the failure's code otherwise.
   */
  long rebootToInTime(SOCKET socket, const char* serial, const char* mode, int connectTimeOut, int budget);
  /** @} */

  /**
   * @brief Starts a backup ("backup:" with its options and package names).
   * On S_OK the connection is bound to the device, just after the status:
   * the caller reads the backup from it and closes it.
   * @param socket A fresh socket; it stays the caller's.
   * @param serial The device's serial.
   * @param apk Non-zero adds "-apk".
   * @param shared Non-zero adds "-shared".
   * @param systemMode 1 adds "-system", 2 "-nosystem", other values nothing.
   * @param count The number of names, 1 to 128.
   * @param names The package names. The device runs the request through its
   *        shell with each ":" turned into a blank, so each name must be a
   *        plain shell word (letters, digits and _ @ % + = , . / -) without
   *        ":"; any other name gives E_INVALIDARG before any traffic.
   * @return S_OK; E_INVALIDARG for bad arguments; E_ACCESSDENIED when refused.
   */
  long backup(SOCKET socket, const char* serial, unsigned char apk, unsigned char shared, int systemMode,
              int count, const char* const* names);
  /**
   * @brief Starts a restore ("restore:"). On S_OK the caller writes the
   * backup to the connection and closes it.
   * @param socket A fresh socket; it stays the caller's.
   * @param serial The device's serial.
   * @return S_OK; E_INVALIDARG for bad arguments; E_ACCESSDENIED when refused.
   */
  long restore(SOCKET socket, const char* serial);

  /**
   * @brief Copies a local file to the device over "sync:" (SEND, DATA, DONE).
   * The socket stays the caller's.
   *
   * The size taken at the start is what is sent (a file that shrinks while
   * it is read fails with E_ACCESSDENIED); a file that occupies no blocks on
   * its file system (procfs, sysfs) is sent as what it holds up to its end.
   * @param socket A fresh socket from getTempSocket().
   * @param serial The device's serial.
   * @param localPath The file on this computer: a regular file. Anything
   *        else (a FIFO, a device) gives 0x80070001 at once; opening it never
   *        blocks.
   * @param devicePath The full path of the file on the device (sent as UTF-8).
   * @param message Receives the device's failure text on a refusal; E_FAIL
   *        is the only result that touches it.
   * @param[in,out] messageLength The message buffer's capacity on entry; the
   *        failure text's length after a refusal (0 when the device gave
   *        none), unchanged otherwise.
   * @return S_OK; E_ACCESSDENIED when the local file cannot be read or the
   *         sync service is refused; E_FAIL when the device refuses the
   *         file; E_OUTOFMEMORY for a device path too long; a connection
   *         failure's code. A path that cannot be converted to device text
   *         throws `_com_error` on Windows.
   */
  long push(SOCKET socket, const char* serial, const wchar_t* localPath, const wchar_t* devicePath,
            char* message, int* messageLength);
  /**
   * @name Not implemented
   * These read, write and connect nothing, and look at no argument.
   * @{
   */
  /**
   * @brief Not implemented.
   * @param socket Not used.
   * @param serial Not used.
   * @param stream Not used.
   * @return E_NOTIMPL.
   */
  long getFrameBuffer(SOCKET socket, char* serial, IStream** stream);
  /**
   * @brief Not implemented (the new interface copies files both ways).
   * @param socket Not used.
   * @param serial Not used.
   * @param localPath Not used.
   * @param devicePath Not used.
   * @param message Not used.
   * @param messageLength Not used.
   * @return E_NOTIMPL.
   */
  long pull(SOCKET socket, char* serial, wchar_t* localPath, wchar_t* devicePath, char* message,
            int* messageLength);
  /**
   * @brief Not implemented.
   * @param socket Not used.
   * @param serial Not used.
   * @param localPath Not used.
   * @param devicePath Not used.
   * @return E_NOTIMPL.
   */
  long pushFolder(SOCKET socket, char* serial, wchar_t* localPath, wchar_t* devicePath);
  /**
   * @brief Not implemented.
   * @param socket Not used.
   * @param serial Not used.
   * @param buffer Not used.
   * @param length Not used.
   * @return E_NOTIMPL.
   */
  long log(SOCKET socket, char* serial, char* buffer, int length);
  /** @} */

  /**
   * @brief Installs a package file that is on the device ("pm install").
   * The socket stays the caller's.
   * @param socket A fresh socket from getTempSocket().
   * @param serial The device's serial.
   * @param devicePath The package file on the device.
   * @param output Receives the package manager's output.
   * @param[in,out] capacity The buffer's size on entry, the bytes stored on return.
   * @param flag Has no effect.
   * @param kind 1 internal storage ("pm install -r -f"), 2 the SD card ("-r -s"), other values "-r" alone.
   * @param budget How long to read the output, in milliseconds.
   * @return S_OK when the command ran (read "Success" or "Failure [...]" in
   *         the output); the failure's code otherwise.
   */
  long installFromDevice(SOCKET socket, const char* serial, const char* devicePath, char* output,
                         int* capacity, unsigned char flag, int kind, int budget);
  /**
   * @brief Removes a package ("pm uninstall [-k]"). The socket stays the caller's.
   * @param socket A fresh socket from getTempSocket().
   * @param serial The device's serial.
   * @param packageName The package's name.
   * @param output Receives the package manager's output.
   * @param[in,out] capacity The buffer's size on entry, the bytes stored on return.
   * @param keepData Non-zero keeps the package's data and caches ("-k").
   * @param budget How long to read the output, in milliseconds.
   * @return S_OK when the command ran; the failure's code otherwise.
   */
  long uninstall(SOCKET socket, const char* serial, const char* packageName, char* output, int* capacity,
                 unsigned char keepData, int budget);
  /**
   * @brief Installs a package file from this computer: copies it to a
   * staging path on the device, runs "pm install" on it and removes the
   * staged copy.
   *
   * Socket rule: install never closes a socket that the caller passed in,
   * and closes every socket it made itself exactly once. The caller closes
   * all of its own sockets afterwards.
   *
   * The package is staged as zt_SECONDS_PID_N.apk (PID and N, the call's
   * number in the process, in eight hex digits), a name no other call uses,
   * in /data/local/tmp, then /data/local and /sdcard/tmp while the device
   * refuses the copy with a text of its own; a text that speaks of missing
   * permission or space first empties the folder. Only the text that push
   * reports for that copy counts, never what the output held before. A copy
   * that fails without such a text ends staging at once, in both forms.
   * After a failed staging the result is that copy's code and the output
   * holds "failed to copy[ PATH ] !" (cut to the capacity).
   * @param pushSocket A fresh socket for the copy.
   * @param shellSocket A fresh socket for the install command (not pushSocket).
   * @param removalSocket A fresh socket for the removal, or INVALID_SOCKET to
   *        leave the staged file on the device.
   * @param serial The device's serial.
   * @param localPath The package file on this computer.
   * @param output Receives the device's failure text while staging, or the
   *        package manager's output.
   * @param[in,out] outputLength The buffer's size on entry, the bytes stored on return.
   * @param flag Has no effect.
   * @param kind 1 internal storage, 2 the SD card, other values no option.
   * @param budget How long to read the package manager's output, in milliseconds.
   * @return S_OK when the install command ran (read its verdict in the
   *         output); the failure's code otherwise.
   */
  long install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, const char* serial,
               const wchar_t* localPath, char* output, int* outputLength, unsigned char flag, int kind,
               int budget);
  /**
   * @brief As the three-socket install, with sockets of the caller's for the
   * clean-up and the further copies; for kind 2 the SD card is tried first.
   * Staging follows the same rules (see the three-socket form).
   * @param pushSocket A fresh socket for the first copy.
   * @param shellSocket A fresh socket for the install command.
   * @param removalSocket A fresh socket for the removal, or INVALID_SOCKET.
   * @param cleanupSocket A socket for the clean-up, or INVALID_SOCKET to let
   *        the call make one.
   * @param secondPushSocket A socket for the second copy, or INVALID_SOCKET.
   * @param thirdPushSocket A socket for the third copy, or INVALID_SOCKET.
   * @param serial The device's serial.
   * @param localPath The package file on this computer.
   * @param output Receives the failure texts or the package manager's output.
   * @param[in,out] outputLength The buffer's size on entry, the bytes stored on return.
   * @param flag Has no effect.
   * @param kind The install location (1 internal, 2 SD card); also picks the staging order.
   * @param budget How long to read the package manager's output, in milliseconds.
   * @return S_OK when the install command ran; the failure's code otherwise.
   */
  long install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, SOCKET cleanupSocket,
               SOCKET secondPushSocket, SOCKET thirdPushSocket, const char* serial, const wchar_t* localPath,
               char* output, int* outputLength, unsigned char flag, int kind, int budget);

 private:
  void onError(long code, const char* message);
  void init(const char* host, int port);
  long connectToADB(SOCKET socket, long connectTimeOut);
  long setDevice(SOCKET socket, const char* serial);
  long _shellExcute(SOCKET socket, const char* serial, const char* command);
  long openSync(SOCKET socket);

  sockaddr_in mAddr;
  SOCKET mSocket;
  int mConnectTimeOut;
  int mReadTimeOut;
  int mWriteTimeOut;
  int mLastError;
};

/** @brief A fixed value, for a loader's smoke test. @return 42. */
DDMS_API int fnddms(void);
/** A fixed value, for a loader's smoke test: 0. */
extern DDMS_API int nddms;

extern "C" {
#endif /* __cplusplus */

/**
 * @brief A new unconnected socket for one DDMS_GetDevices() call.
 * @return The socket, owned by the caller (close it with DDMS_Close()), or INVALID_SOCKET.
 */
DDMS_API SOCKET DDMS_Open(void);
/**
 * @brief Closes a socket from DDMS_Open(); nothing for INVALID_SOCKET.
 * @param socket The socket.
 */
DDMS_API void DDMS_Close(SOCKET socket);
/**
 * @brief The read time-out of the listings that start after the call, for
 * the whole process (-1: the default, 5500 ms; 0 or less: the socket's own
 * setting, none for a socket from DDMS_Open). Safe to call while listings
 * run on other threads.
 * @param milliseconds The time-out.
 */
DDMS_API void DDMS_SetReadTimeOut(int32_t milliseconds);
/**
 * @brief The write time-out of the listings that start after the call, as
 * DDMS_SetReadTimeOut() does for the read time-out.
 * @param milliseconds The time-out.
 */
DDMS_API void DDMS_SetWriteTimeOut(int32_t milliseconds);
/**
 * @brief The device list ("host:devices"), as Cddms::getDevicesOnSocket()
 * gives it; connects the socket and leaves it to the caller.
 * @param socket A fresh socket from DDMS_Open().
 * @param connectTimeOut The connect time-out in milliseconds.
 * @param buffer Receives the list (no NUL added).
 * @param capacity The buffer's size in bytes.
 * @return The number of bytes stored, or -1.
 */
DDMS_API int DDMS_GetDevices(SOCKET socket, int32_t connectTimeOut, char* buffer, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_H */
