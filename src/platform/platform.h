// The only part of the library that knows the operating system.
//
// Sockets keep Winsock semantics everywhere: error numbers are Winsock's
// (WSAETIMEDOUT, WSAECONNRESET, ...), a receive or send that runs into its
// time-out reports WSAETIMEDOUT, sends never raise SIGPIPE. Local files
// report Windows system error numbers (2 = file not found, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <netinet/in.h>  // sockaddr_in
#endif

namespace ddms {
namespace platform {

// A socket: Winsock's SOCKET on Windows, the file descriptor in an unsigned
// integer elsewhere. The legacy interface's SOCKET is the same type (the
// legacy layer asserts it), so its sockets pass through unchanged.
#ifdef _WIN32
using Socket = ::SOCKET;
#else
using Socket = unsigned int;
#endif
// No socket (all bits set), and the failure result of the socket calls.
constexpr Socket kInvalidSocket = static_cast<Socket>(~static_cast<Socket>(0));
constexpr int kSocketError = -1;

// Winsock error numbers the library tests for.
enum : int {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEmsgsize = 10040,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostunreach = 10065,
};

// ---- sockets ----

// An address the new interface connects to: IPv4 or IPv6, as the system's
// resolver gave it (the bytes of a sockaddr_storage).
struct SocketAddress {
  alignas(8) unsigned char bytes[128];
  int length;
  int family;
};

// Resolves a host (a name, an IPv4 literal, an IPv6 literal with or without
// brackets) and a port. true with at least one address; false with the
// resolver's own text in *error.
bool resolveHost(const std::string& host, uint16_t port, std::vector<SocketAddress>* out, std::string* error);
// A local (Unix domain) socket's address: a path, or with `abstract` a
// name in Linux's abstract namespace. false where the system has none, or
// for a name too long for the address.
bool localSocketAddress(const std::string& name, bool abstract, SocketAddress* out);
// A new stream socket of the address's family (TCP, or local), non-blocking,
// close-on-exec, never raising SIGPIPE. kInvalidSocket on failure.
Socket createStreamSocket(const SocketAddress& address);
// Starts a connection; as startConnect.
int startConnectTo(Socket s, const SocketAddress& address);
// Shuts both directions down, so that a wait on the socket in another
// thread ends at once. The socket stays open (its owner closes it).
void shutdownSocket(Socket s);
// Ends the sending direction only (the peer reads the end of the data).
// 0 or kSocketError.
int shutdownSend(Socket s);
// The socket layer's start and end for the new interface's handles (Winsock
// needs WSAStartup before getaddrinfo; nothing elsewhere). Counted: every
// netStartup() is paired with one netCleanup().
void netStartup();
void netCleanup();

// A new IPv4 TCP stream socket, blocking, close-on-exec, never raising
// SIGPIPE. kInvalidSocket on failure (lastSocketError() tells why).
Socket createTcpSocket();
void closeSocket(Socket s);
// 0 on success, kSocketError on failure.
int setNonBlocking(Socket s, bool on);
// Starts a connection. 0 when connected or under way (non-blocking), else
// kSocketError with the reason in lastSocketError().
int startConnect(Socket s, const sockaddr_in& addr);
// Waits up to `milliseconds` (at least about 1 ms) for a connection under
// way to finish. Returns 1 when it finished, with its outcome (0 or a
// Winsock error) in *pendingError; 0 when the time ran out; kSocketError
// when the wait itself failed.
int waitConnected(Socket s, int milliseconds, int* pendingError);
// Waits until the socket is readable (forWrite false: data, end of stream
// or an error is pending) or writable, for at most `milliseconds` (< 0: no
// limit). A signal does not end the wait: it goes on for the time that is
// left of a deadline taken at the start. Returns 1 when ready, 0 when the
// time ran out, kSocketError when the wait failed (lastSocketError()).
int waitSocket(Socket s, bool forWrite, int milliseconds);
// As waitSocket, for reading and (when alsoWrite) writing at once: returns
// kReadable | kWritable for what is ready, 0 when the time ran out,
// kSocketError when the wait failed. An error or end pending counts as
// readable.
enum : int { kReadable = 1, kWritable = 2 };
int waitSocketEither(Socket s, bool alsoWrite, int milliseconds);
// One send / one receive; byte count, 0 (receive: peer closed) or
// kSocketError. A signal never ends one early: it goes on for what is left
// of the socket's time-out (SO_SNDTIMEO / SO_RCVTIMEO) counted from its
// start, and only that time-out gives WSAETIMEDOUT.
int sendSome(Socket s, const void* data, int length);
int recvSome(Socket s, void* buffer, int capacity);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0 means no limit).
void setRecvTimeout(Socket s, uint32_t milliseconds);
void setSendTimeout(Socket s, uint32_t milliseconds);
// Latency matters more than coalescing for the small request frames.
void setNoDelay(Socket s);
// The Winsock error number of the last failed socket call on this thread.
int lastSocketError();

// WSAEINTR, WSAEWOULDBLOCK, WSAEINPROGRESS, WSAETIMEDOUT: a call failing
// with one of these spends one attempt and its loop goes on. The library's
// one rule for a failure worth another try.
bool isTransient(int winsockError);

// Exactly one send. -1 for kInvalidSocket or null data; otherwise the
// send's result (bytes accepted or kSocketError). No repeat, no mapping.
int writeBytes(Socket socket, const void* data, int length);

// Exactly one receive. -1 for kInvalidSocket or a null buffer; otherwise
// the byte count, 0 when the peer closed, or kSocketError.
int readBytes(Socket socket, void* buffer, int capacity);

// HRESULT_FROM_WIN32: n <= 0 stays n, otherwise (n & 0xFFFF) | 0x80070000,
// always as a signed 32-bit value.
constexpr int32_t hresultFromWin32(int32_t n) {
  return n <= 0 ? n : static_cast<int32_t>((static_cast<uint32_t>(n) & 0xFFFFu) | 0x80070000u);
}
// IPv4 address in network byte order from dotted text.
uint32_t parseIpv4(const char* text);
uint16_t hostToNet16(uint16_t v);

// ---- local files (Windows system error numbers) ----

struct File;  // opaque
// Failures leave a Windows system error number in lastSystemError().
// nullptr on failure. The open never blocks (a FIFO without a writer is
// opened at once, and then has no size).
File* openFileForReading(const wchar_t* path);
// Size in bytes; false when it cannot be told (not a regular file: error 1,
// ERROR_INVALID_FUNCTION). *untilEnd is true for a file whose size says
// nothing of its content: one that occupies no blocks on its file system
// (procfs, sysfs report 0 or 4096 for what they generate when read), to be
// read up to its end instead.
bool fileSize(File* f, uint64_t* size, bool* untilEnd);
// Bytes read (0 at the end), or -1.
long readFile(File* f, void* buffer, uint32_t length);
void closeFile(File* f);
int lastSystemError();

// ---- local files of the transfers (UTF-8 paths; Windows error numbers) ----

enum class LocalType { Missing, Regular, Directory, Symlink, Other };

struct LocalInfo {
  LocalType type = LocalType::Missing;
  uint64_t size = 0;
  uint32_t mode = 0;   // permission bits (07777); on Windows 0644, 0444 (read-only) or 0755 (folders)
  int64_t mtime = 0;   // seconds since 1970
  // A regular file that occupies no blocks on its file system (procfs,
  // sysfs): its size says nothing, so it is read to its end. A sparse file
  // that is all holes looks the same and reads the same.
  bool noBlocks = false;
};

// What the path is, following a final symlink or not. A path that does not
// exist (or has a file where a folder should be) is Missing, with true.
// false for other failures (lastSystemError()).
bool localInfo(const std::string& path, bool follow, LocalInfo* info);
// Opens a regular file for reading. Anything else fails at once and is never
// opened: a folder with 5 (ERROR_ACCESS_DENIED), a FIFO, device or socket
// with 1 (ERROR_INVALID_FUNCTION), so no open can block. *info describes the
// open file. nullptr on failure (lastSystemError()).
File* openRegularFile(const std::string& path, LocalInfo* info);
// Creates or truncates a file for writing, with permission bits `mode`
// (then limited by the process's umask; 0 means 0666). nullptr on failure.
// On Windows a mode that gives group and others nothing (0600) makes a new
// file whose access list grants the user alone, nothing inherited.
File* createFile(const std::string& path, uint32_t mode);
// Opens an existing regular file for writing from its start, keeping its
// content (nothing is truncated; endFile() cuts it where the writes ended).
// Anything but a regular file fails, as do a symlink and a file that other
// hard links also name, and no open can block. nullptr on failure.
File* overwriteFile(const std::string& path);
// Ends the file at `size` bytes. false on failure.
bool endFile(File* f, uint64_t size);
// Writes all `length` bytes. false on failure (lastSystemError()).
bool writeFile(File* f, const void* data, uint32_t length);
// Sets the open file's modification (and access) time, and its permission
// bits (ignored on Windows beyond read-only). false on failure.
bool setFileTime(File* f, int64_t mtime);
bool setFileMode(File* f, uint32_t mode);
// Removes a file (not a folder). true when it is gone or was never there.
bool removeFile(const std::string& path);
// Renames a file over another, which is replaced at once (its old content
// stays whole until then). false on failure.
bool replaceFile(const std::string& from, const std::string& to);
// Creates one folder; true when it exists as a folder afterwards.
bool makeDirectory(const std::string& path);
// The names in a folder, without "." and "..". false on failure.
bool listDirectory(const std::string& path, std::vector<std::string>* names);
// ---- folders that files are made in, without following links ----
//
// A pull makes its files and folders relative to the folder they belong
// in, so that a link left below its destination (by an earlier run, or
// planted) is never followed out of it. POSIX holds the folder open
// (openat, O_NOFOLLOW); Windows checks each name for a reparse point.

struct Folder;  // opaque
// Whether local names follow Windows' rules (see wire/names.h).
bool windowsFileNames();
// Opens a folder the user named; links on its path are followed.
// nullptr on failure (lastSystemError(): 3 when it is missing).
Folder* openFolder(const std::string& path);
// Opens the folder `name` inside `parent`, first creating it when `create`
// and it is missing. A symlink (a reparse point) there is never followed:
// it fails with kLinkInTheWay. nullptr on failure.
Folder* openSubfolder(Folder* parent, const std::string& name, bool create);
void closeFolder(Folder* folder);
// lastSystemError() for a symlink where a file or folder is to be made.
enum : int { kLinkInTheWay = 681 };  // ERROR_STOPPED_ON_SYMLINK
// What `name` inside the folder is, a final symlink not followed (Symlink).
bool localInfoAt(Folder* folder, const std::string& name, LocalInfo* info);
// Creates `name` inside the folder for writing (truncated if it is a
// regular file), never through a symlink (kLinkInTheWay). As createFile.
File* createFileAt(Folder* folder, const std::string& name, uint32_t mode);
// As overwriteFile, for `name` inside the folder.
File* overwriteFileAt(Folder* folder, const std::string& name);
// As removeFile and replaceFile, for names inside the folder; a symlink
// named is removed or replaced itself, never what it points to.
bool removeFileAt(Folder* folder, const std::string& name);
bool replaceFileAt(Folder* folder, const std::string& from, const std::string& to);

// A symlink's target. false on failure or where there are no symlinks.
bool readSymlink(const std::string& path, std::string* target);
// Words for a Windows system error number, e.g. "no such file or directory".
std::string systemErrorText(int code);

// ---- time and text ----

void sleepMs(int milliseconds);
// Seconds since 1970-01-01 UTC.
int64_t unixTime();
// This process's id: with the time and a counter it names what one call
// leaves on a device, apart from what other processes leave there.
uint32_t processId();
// The user's home folder (HOME, else the password database; USERPROFILE on
// Windows); empty when none is known.
std::string homeDirectory();
// "user@host" for the comment of a public key, as adb writes it.
std::string userAtHost();
// Whether `c` separates the parts of a local path: '/', and '\\' too on
// Windows.
bool isPathSeparator(char c);
// Wide text (UTF-16 on Windows, UTF-32 elsewhere) to UTF-8 and back,
// independent of the process's locale. false on invalid input.
bool wideToUtf8(const wchar_t* text, std::string* out);
bool utf8ToWide(const char* text, std::wstring* out);

// A device path given by the caller, as device text (UTF-8). The one place
// where the library lets an exception out: on Windows a path that cannot be
// converted (an unpaired surrogate) throws _com_error with
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), a null path
// E_INVALIDARG and an exhausted heap E_OUTOFMEMORY, as COM string code does;
// elsewhere the same failures return false. true on success.
bool devicePathToUtf8(const wchar_t* path, std::string* out);

// A wide string made from device text, in the form the system's string API
// hands around: an OLE Automation string (SysAllocString, released with
// SysFreeString) on Windows, an owned copy elsewhere. The staging paths of an
// installation travel in this form to push. A failed conversion throws
// _com_error on Windows (as devicePathToUtf8); elsewhere get() is nullptr.
class WideText {
 public:
  explicit WideText(const char* utf8);
  ~WideText();
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  const wchar_t* get() const { return text_; }

 private:
  wchar_t* text_;
};

}  // namespace platform
}  // namespace ddms
