/*
 * ddms: a client library for the ADB server (127.0.0.1:5037).
 *
 * One class, Cddms, and five plain C functions (DDMS_*). Every call is
 * synchronous on the caller's thread. A result code is a signed 32-bit value
 * with the meaning of a Windows HRESULT: S_OK (0) is success and every
 * failure is negative, also where `long` has 64 bits (the codes are signed
 * 32-bit constants and arrive sign-extended).
 *
 * Sockets belong to the caller: make one with getTempSocket() (or
 * DDMS_Open()), hand it to ONE service call, then close it with
 * closeTempSocket() (or DDMS_Close()). Every service connects the socket it
 * is given. Exceptions are stated at the members concerned.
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
#define DDMS_API __attribute__((visibility("default")))

/* The few Windows names the interface uses. */
#ifndef DDMS_HAVE_SOCKET_TYPE
#define DDMS_HAVE_SOCKET_TYPE
typedef unsigned int SOCKET; /* holds the file descriptor */
#endif
#ifndef INVALID_SOCKET
#define INVALID_SOCKET ((SOCKET)(~0u))
#endif
#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif
#ifndef S_OK
#define S_OK ((int32_t)0)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((int32_t)0x80070057u)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((int32_t)0x80070005u)
#endif
#ifndef E_FAIL
#define E_FAIL ((int32_t)0x80004005u)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((int32_t)0x80004001u)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#endif
#ifndef E_ABORT
#define E_ABORT ((int32_t)0x80004004u)
#endif
#ifdef __cplusplus
struct IStream; /* stands only in the signature of getFrameBuffer */
#endif
#endif /* _WIN32 */

/* Transport failure (short send or short reply) and expired connect wait. */
#define DDMS_E_TRANSPORT ((int32_t)0x80072746u)
#define DDMS_E_CONNECT_TIMEOUT ((int32_t)0x8007274Cu)

#ifdef __cplusplus

namespace ddms {
struct Internal; /* the library's own access to private members */
}
struct CddmsTestPeer; /* test-only seam: points an object at a scripted server */

class DDMS_API Cddms {
  friend struct ddms::Internal;
  friend struct CddmsTestPeer;

 public:
  /* 127.0.0.1:5037, no socket, time-outs 5500 ms, last error S_OK. */
  Cddms();
  /* Closes the object's own socket (as close()). */
  ~Cddms();
  /*
   * Copying never shares a socket: the target closes the socket it holds,
   * takes every other field of the source and holds no socket afterwards.
   * The source keeps its socket. So each socket has exactly one owner.
   */
  Cddms(const Cddms& source);
  Cddms& operator=(const Cddms& source);

  /* Creates and connects the object's own socket (closing any previous
   * one); stores connectTimeOut. Returns the socket or INVALID_SOCKET. */
  SOCKET open(long connectTimeOut);
  void close();
  void close(SOCKET socket);
  void closeTempSocket(SOCKET socket);
  /* A new unconnected TCP socket, owned by the caller, or INVALID_SOCKET. */
  SOCKET getTempSocket();
  long getLastError();

  /* Stored as they are (0 and negative values included), only brought into
   * the range of int; getDevicesOnSocket applies the read and write
   * time-outs to its socket when they are above 0 and leaves the socket's
   * own setting otherwise. */
  void setConnectTimeOut(long timeOut);
  void setReadTimeOut(long timeOut);
  void setWriteTimeOut(long timeOut);
  long getConnectTimeOut();
  long getReadTimeOut();
  long getWriteTimeOut();

  /* SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0: no limit); nothing for
   * INVALID_SOCKET. */
  void setSocketReadTimeOut(SOCKET socket, int milliseconds);
  void setSocketWriteTimeOut(SOCKET socket, int milliseconds);

  /* ---- device listing ("host:devices") ----
   * Both return the number of list bytes stored (no NUL added) or -1 with
   * the reason in getLastError(). getDevices works on the object's socket
   * (call open() first) and closes it after a failure; getDevicesOnSocket
   * never closes the caller's socket. A capacity of 0 or less gives -1 with
   * E_INVALIDARG before any traffic. */
  int getDevices(char* buffer, int capacity);
  int getDevicesOnSocket(SOCKET socket, char* buffer, int capacity);

  /* ---- walking and waiting ----
   * getNextDevice: walks "serial\tstate\n" text from *position (start at 0),
   * one entry per line: the serial is the line's text before its TAB, the
   * state the text after it up to the line end. Writes the serial
   * (NUL-terminated, at most length - *position bytes), moves *position to
   * the end of the state and returns 0 device, 1 offline, 2 recovery,
   * 3 bootloader, 4 any other state (unauthorized, no permissions,
   * authorizing, connecting, host, sideload, ...), or -1 at the end (then
   * *position is -1); -1 with *position untouched when it is outside
   * 0..length-1. Never reads past `length` bytes, nor past a NUL.
   * waitforDevice takes over `socket` (closes it itself, except on the
   * E_INVALIDARG returns) and polls up to 200 times until the whole list
   * has a line whose serial is exactly `serial` (at most 56 characters) and
   * whose state is "device"; S_OK or E_ABORT. */
  static int getNextDevice(const char* text, int* position, int length, char* serial);
  long waitforDevice(SOCKET socket, const char* serial, int unused);

  /* ---- forwarding and host commands (socket stays the caller's) ---- */
  long tcpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  long udpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  long tcpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  long udpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut);
  long killserver(SOCKET socket, const char* command);

  /* ---- shell ("shell:CMD"; no member closes the socket) ----
   * The collecting members store output at the start of `output` and its
   * count in *capacity (capacity on entry); both untouched on failure. */
  long shellExcute(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                   int connectTimeOut);
  long shellExcuteNoConnect(SOCKET socket, const char* serial, char* output, int* capacity,
                            const char* command, int connectTimeOut);
  long shellExcuteInTime(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                         int connectTimeOut, int budget);
  long shellExcuteInTimeFlow(SOCKET socket, const char* serial, char* output, int* capacity,
                             const char* command, int connectTimeOut, int budget);
  /* Stream form: returns after the status; the output stays on the socket.
   * readTimeOut and writeTimeOut go to the socket as they are (0: no limit). */
  long shellExcute(SOCKET socket, const char* serial, const char* command, int connectTimeOut,
                   int readTimeOut, int writeTimeOut);

  /* ---- reboot (no status is read by reboot/rebootTo) ---- */
  long reboot(SOCKET socket, const char* serial, int connectTimeOut);
  long rebootTo(SOCKET socket, const char* serial, const char* mode, int connectTimeOut);
  long rebootInTime(SOCKET socket, const char* serial, int connectTimeOut, int budget);
  long rebootToInTime(SOCKET socket, const char* serial, const char* mode, int connectTimeOut, int budget);

  /* ---- backup and restore (on S_OK the connection is the caller's) ----
   * backup: each name must be a plain shell word (letters, digits and
   * _ @ % + = , . / -) without ":", since the device runs the request through
   * its shell with ":" turned into blanks; any other name gives E_INVALIDARG
   * before any traffic. */
  long backup(SOCKET socket, const char* serial, unsigned char apk, unsigned char shared, int systemMode,
              int count, const char* const* names);
  long restore(SOCKET socket, const char* serial);

  /* ---- files ----
   * push: copies localPath to devicePath (sent as UTF-8) over "sync:".
   * E_FAIL is the device's refusal, the only one that touches message: its
   * failure text goes into message and its length into *messageLength
   * (capacity on entry), 0 when it gave none. The socket stays the caller's.
   * The local file must be a regular file (anything else gives 0x80070001
   * at once; opening it never blocks). Its size taken at the start is what
   * is sent; a file that occupies no blocks on its file system (procfs,
   * sysfs) is sent as what it holds up to its end. */
  long push(SOCKET socket, const char* serial, const wchar_t* localPath, const wchar_t* devicePath,
            char* message, int* messageLength);
  long getFrameBuffer(SOCKET socket, char* serial, IStream** stream);
  long pull(SOCKET socket, char* serial, wchar_t* localPath, wchar_t* devicePath, char* message,
            int* messageLength);
  long pushFolder(SOCKET socket, char* serial, wchar_t* localPath, wchar_t* devicePath);
  long log(SOCKET socket, char* serial, char* buffer, int length);

  /* ---- package manager ---- */
  long installFromDevice(SOCKET socket, const char* serial, const char* devicePath, char* output,
                         int* capacity, unsigned char flag, int kind, int budget);
  long uninstall(SOCKET socket, const char* serial, const char* packageName, char* output, int* capacity,
                 unsigned char keepData, int budget);
  /*
   * Installation from the host. Socket rule: install never closes a socket
   * that the caller passed in, and closes every socket it made itself
   * exactly once. The caller closes all of its own sockets afterwards.
   * The package is staged as zt_SECONDS_PID_N.apk (PID and N, the call's
   * number in the process, in eight hex digits), a name no other call uses,
   * in /data/local/tmp, then /data/local and /sdcard/tmp while the device
   * refuses it with a text of its own (only the text push reports for that
   * copy counts, never what the output held before). A copy that fails
   * without such a text ends staging at once, in both forms. After a failed
   * staging the result is that copy's code and the output holds
   * "failed to copy[ PATH ] !" (cut to the capacity).
   */
  long install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, const char* serial,
               const wchar_t* localPath, char* output, int* outputLength, unsigned char flag, int kind,
               int budget);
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

DDMS_API int fnddms(void);
extern DDMS_API int nddms;

extern "C" {
#endif /* __cplusplus */

DDMS_API SOCKET DDMS_Open(void);
DDMS_API void DDMS_Close(SOCKET socket);
/* The read and write time-outs of the listings that start after the call,
 * for the whole process (-1: the default, 5500 ms; 0 or less: the socket's
 * own setting, none for a socket from DDMS_Open). Safe to call while
 * listings run on other threads. */
DDMS_API void DDMS_SetReadTimeOut(int32_t milliseconds);
DDMS_API void DDMS_SetWriteTimeOut(int32_t milliseconds);
DDMS_API int DDMS_GetDevices(SOCKET socket, int32_t connectTimeOut, char* buffer, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_H */
