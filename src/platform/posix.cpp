// POSIX side of the platform layer.
#ifndef _WIN32

#include "platform/platform.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ddms {
namespace platform {
namespace {

thread_local int tLastSocketError = 0;
thread_local int tLastSystemError = 0;

int winsockFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEbadf;
    case EACCES: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE: case ENFILE: return kWsaEmfile;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return kWsaEwouldblock;
    case EINPROGRESS: return kWsaEinprogress;
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EMSGSIZE: return kWsaEmsgsize;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ECONNABORTED: return kWsaEconnaborted;
    case ECONNRESET: case EPIPE: return kWsaEconnreset;
    case ENOBUFS: case ENOMEM: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ESHUTDOWN: return kWsaEshutdown;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTUNREACH: return kWsaEhostunreach;
    default: return e;
  }
}

// A blocking receive or send that gives EAGAIN has run into SO_RCVTIMEO or
// SO_SNDTIMEO: report it as the time-out it is.
int winsockFromTransferErrno(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return kWsaEtimedout;
  return winsockFromErrno(e);
}

int fd(SOCKET s) { return static_cast<int>(s); }

int systemErrorFromErrno(int e) {
  switch (e) {
    case ENOENT: return 2;        // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;       // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EISDIR: return 5;  // ERROR_ACCESS_DENIED
    case EBADF: return 6;         // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;        // ERROR_NOT_ENOUGH_MEMORY
    case EIO: return 30;          // ERROR_READ_FAULT
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;      // ERROR_CANT_RESOLVE_FILENAME
    default: return 31;           // ERROR_GEN_FAILURE
  }
}

void setTimeout(SOCKET s, int option, uint32_t milliseconds) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  (void)setsockopt(fd(s), SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

SOCKET createTcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return INVALID_SOCKET;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return static_cast<SOCKET>(s);
}

bool resolveHost(const std::string& host, uint16_t port, std::vector<SocketAddress>* out, std::string* error) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int r = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (r != 0) {
    *error = r == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(r));
    return false;
  }
  out->clear();
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress sa{};
    std::memcpy(sa.bytes, a->ai_addr, a->ai_addrlen);
    sa.length = static_cast<int>(a->ai_addrlen);
    sa.family = a->ai_family;
    out->push_back(sa);
  }
  ::freeaddrinfo(list);
  if (out->empty()) *error = "no address";
  return !out->empty();
}

SOCKET createStreamSocket(const SocketAddress& address) {
  int s = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return INVALID_SOCKET;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return static_cast<SOCKET>(s);
}

int startConnectTo(SOCKET s, const SocketAddress& address) {
  int r;
  do {
    r = ::connect(fd(s), reinterpret_cast<const sockaddr*>(address.bytes), static_cast<socklen_t>(address.length));
  } while (r < 0 && errno == EINTR);
  if (r == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return SOCKET_ERROR;
}

void shutdownSocket(SOCKET s) {
  if (s != INVALID_SOCKET) (void)::shutdown(fd(s), SHUT_RDWR);
}

int shutdownSend(SOCKET s) {
  if (::shutdown(fd(s), SHUT_WR) == 0) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return SOCKET_ERROR;
}

void netStartup() {}
void netCleanup() {}

void closeSocket(SOCKET s) {
  if (s != INVALID_SOCKET) ::close(fd(s));
}

int setNonBlocking(SOCKET s, bool on) {
  int flags = fcntl(fd(s), F_GETFL, 0);
  if (flags < 0 || fcntl(fd(s), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int startConnect(SOCKET s, const sockaddr_in& addr) {
  int r;
  do {
    r = ::connect(fd(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return SOCKET_ERROR;
}

int waitConnected(SOCKET s, int milliseconds, int* pendingError) {
  using clock = std::chrono::steady_clock;
  const int limit = milliseconds > 0 ? milliseconds : 1;
  const auto deadline = clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd(s), POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      tLastSocketError = winsockFromErrno(errno);
      return SOCKET_ERROR;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      tLastSocketError = kWsaEnotsock;
      return SOCKET_ERROR;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    *pendingError = winsockFromErrno(err);
    return 1;
  }
}

namespace {
// poll for `events` against a deadline taken at the start; *revents gets
// what happened. 1 ready, 0 time ran out, SOCKET_ERROR.
int pollDeadline(SOCKET s, short events, int milliseconds, short* revents) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    int wait = -1;
    if (milliseconds >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = static_cast<int>(left < 0 ? 0 : left > INT_MAX ? INT_MAX : left);
    }
    pollfd p{fd(s), events, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      tLastSocketError = winsockFromErrno(errno);
      return SOCKET_ERROR;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      tLastSocketError = kWsaEnotsock;
      return SOCKET_ERROR;
    }
    *revents = p.revents;
    return 1;  // ready, or POLLERR/POLLHUP: the next call reports it
  }
}
}  // namespace

int waitSocket(SOCKET s, bool forWrite, int milliseconds) {
  short revents = 0;
  return pollDeadline(s, static_cast<short>(forWrite ? POLLOUT : POLLIN), milliseconds, &revents);
}

int waitSocketEither(SOCKET s, bool alsoWrite, int milliseconds) {
  short revents = 0;
  const int r = pollDeadline(s, static_cast<short>(POLLIN | (alsoWrite ? POLLOUT : 0)), milliseconds, &revents);
  if (r <= 0) return r;
  int mask = 0;
  if (revents & (POLLIN | POLLERR | POLLHUP)) mask |= kReadable;
  if (revents & POLLOUT) mask |= kWritable;
  return mask;
}

int sendSome(SOCKET s, const void* data, int length) {
  if (length < 0) length = 0;
  ssize_t r = ::send(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (r < 0) {
    tLastSocketError = winsockFromTransferErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(r);
}

int recvSome(SOCKET s, void* buffer, int capacity) {
  if (capacity < 0) capacity = 0;
  ssize_t r = ::recv(fd(s), buffer, static_cast<size_t>(capacity), 0);
  if (r < 0) {
    tLastSocketError = winsockFromTransferErrno(errno);
    return SOCKET_ERROR;
  }
  return static_cast<int>(r);
}

void setRecvTimeout(SOCKET s, uint32_t milliseconds) { setTimeout(s, SO_RCVTIMEO, milliseconds); }
void setSendTimeout(SOCKET s, uint32_t milliseconds) { setTimeout(s, SO_SNDTIMEO, milliseconds); }

void setNoDelay(SOCKET s) {
  int one = 1;
  (void)setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int lastSocketError() { return tLastSocketError; }

uint32_t parseIpv4(const char* text) { return inet_addr(text); }
uint16_t hostToNet16(uint16_t v) { return htons(v); }

// ---- files ----

struct File {
  int fd;
};

File* openFileForReading(const wchar_t* path) {
  std::string narrow;
  if (!wideToUtf8(path, &narrow)) {
    tLastSystemError = 123;  // ERROR_INVALID_NAME
    return nullptr;
  }
  int f;
  do {
    f = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    tLastSystemError = systemErrorFromErrno(errno);
    // Windows tells a missing folder on the way (ERROR_PATH_NOT_FOUND) from
    // a missing file; POSIX says ENOENT for both.
    if (errno == ENOENT) {
      const size_t slash = narrow.find_last_of('/');
      struct stat parent;
      if (slash != std::string::npos && slash > 0 && stat(narrow.substr(0, slash).c_str(), &parent) != 0) {
        tLastSystemError = 3;  // ERROR_PATH_NOT_FOUND
      }
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(f);
    tLastSystemError = 5;  // a folder cannot be opened as a file
    return nullptr;
  }
  return new File{f};
}

bool fileSize(File* f, uint64_t* size) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    tLastSystemError = systemErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    tLastSystemError = 1;  // ERROR_INVALID_FUNCTION: a pipe or device has no size
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

long readFile(File* f, void* buffer, uint32_t length) {
  ssize_t r;
  do {
    r = ::read(f->fd, buffer, length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    tLastSystemError = systemErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(r);
}

int lastSystemError() { return tLastSystemError; }

void closeFile(File* f) {
  if (!f) return;
  ::close(f->fd);
  delete f;
}

// ---- time ----

void sleepMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t unixTime() { return static_cast<int64_t>(std::time(nullptr)); }

bool devicePathToUtf8(const wchar_t* path, std::string* out) { return wideToUtf8(path, out); }

WideText::WideText(const char* utf8) : text_(nullptr) {
  std::wstring wide;
  if (!utf8ToWide(utf8, &wide)) return;
  text_ = new wchar_t[wide.size() + 1];
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, text_);
}

WideText::~WideText() { delete[] text_; }

}  // namespace platform
}  // namespace ddms

#endif  // !_WIN32
