// POSIX side of the platform layer: sockets (the files are in
// posix_files.cpp).
#ifndef _WIN32

#include "platform/platform.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ddms {
namespace platform {
namespace {

thread_local int tLastSocketError = 0;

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

int fd(Socket s) { return static_cast<int>(s); }

void setTimeout(Socket s, int option, uint32_t milliseconds) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  (void)setsockopt(fd(s), SOL_SOCKET, option, &tv, sizeof tv);
}


}  // namespace

Socket createTcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return kInvalidSocket;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return static_cast<Socket>(s);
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

bool localSocketAddress(const std::string& name, bool abstract, SocketAddress* out) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name starts with a NUL and is not terminated; a path is.
  const size_t start = abstract ? 1 : 0;
  if (name.empty() || name.find('\0') != std::string::npos ||
      start + name.size() + (abstract ? 0 : 1) > sizeof a.sun_path)
    return false;
  std::memcpy(a.sun_path + start, name.data(), name.size());
  const size_t length = offsetof(sockaddr_un, sun_path) + start + name.size() + (abstract ? 0 : 1);
  static_assert(sizeof a <= sizeof(SocketAddress::bytes), "a local address fits");
  *out = SocketAddress{};
  std::memcpy(out->bytes, &a, sizeof a);
  out->length = static_cast<int>(length);
  out->family = AF_UNIX;
  return true;
}

Socket createStreamSocket(const SocketAddress& address) {
  const int protocol = address.family == AF_UNIX ? 0 : IPPROTO_TCP;
  int s = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (s < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return kInvalidSocket;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return static_cast<Socket>(s);
}

int startConnectTo(Socket s, const SocketAddress& address) {
  int r;
  do {
    r = ::connect(fd(s), reinterpret_cast<const sockaddr*>(address.bytes), static_cast<socklen_t>(address.length));
  } while (r < 0 && errno == EINTR);
  if (r == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return kSocketError;
}

void shutdownSocket(Socket s) {
  if (s != kInvalidSocket) (void)::shutdown(fd(s), SHUT_RDWR);
}

int shutdownSend(Socket s) {
  if (::shutdown(fd(s), SHUT_WR) == 0) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return kSocketError;
}

void netStartup() {}
void netCleanup() {}

void closeSocket(Socket s) {
  if (s != kInvalidSocket) ::close(fd(s));
}

int setNonBlocking(Socket s, bool on) {
  int flags = fcntl(fd(s), F_GETFL, 0);
  if (flags < 0 || fcntl(fd(s), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
    tLastSocketError = winsockFromErrno(errno);
    return kSocketError;
  }
  return 0;
}

int startConnect(Socket s, const sockaddr_in& addr) {
  int r;
  do {
    r = ::connect(fd(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r == 0 || errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) return 0;
  tLastSocketError = winsockFromErrno(errno);
  return kSocketError;
}

int waitConnected(Socket s, int milliseconds, int* pendingError) {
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
      return kSocketError;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      tLastSocketError = kWsaEnotsock;
      return kSocketError;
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
// what happened. 1 ready, 0 time ran out, kSocketError.
int pollDeadline(Socket s, short events, int milliseconds, short* revents) {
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
      return kSocketError;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      tLastSocketError = kWsaEnotsock;
      return kSocketError;
    }
    *revents = p.revents;
    return 1;  // ready, or POLLERR/POLLHUP: the next call reports it
  }
}
}  // namespace

int waitSocket(Socket s, bool forWrite, int milliseconds) {
  short revents = 0;
  return pollDeadline(s, static_cast<short>(forWrite ? POLLOUT : POLLIN), milliseconds, &revents);
}

int waitSocketEither(Socket s, bool alsoWrite, int milliseconds) {
  short revents = 0;
  const int r = pollDeadline(s, static_cast<short>(POLLIN | (alsoWrite ? POLLOUT : 0)), milliseconds, &revents);
  if (r <= 0) return r;
  int mask = 0;
  if (revents & (POLLIN | POLLERR | POLLHUP)) mask |= kReadable;
  if (revents & POLLOUT) mask |= kWritable;
  return mask;
}

namespace {

// What an interrupted send or receive may still wait, in ms, of the socket's
// time-out counted from `start`: -1 when the socket has none, 0 when it has
// run out.
int timeLeftMs(Socket s, int option, std::chrono::steady_clock::time_point start) {
  timeval tv{};
  socklen_t length = sizeof tv;
  if (getsockopt(fd(s), SOL_SOCKET, option, &tv, &length) != 0) return -1;
  const long long limit = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (limit <= 0) return -1;
  const long long spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long long left = limit - spent;
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One blocking send or receive (`attempt` with the flags to add) that
// signals do not cut short. A signal handler ends such a call with EINTR,
// and the kernel never restarts one on a socket with a time-out, SA_RESTART
// or not. So an interrupted call waits with waitSocket for what is left of
// the time-out, counted from before the first attempt, and tries again
// without blocking: the signal spends neither an attempt of the caller's
// loop nor time beyond the socket's time-out.
template <typename Attempt>
int throughSignals(Socket s, bool forWrite, Attempt attempt) {
  const auto start = std::chrono::steady_clock::now();
  ssize_t r = attempt(0);
  while (r < 0 && errno == EINTR) {
    const int left = timeLeftMs(s, forWrite ? SO_SNDTIMEO : SO_RCVTIMEO, start);
    const int ready = left == 0 ? 0 : waitSocket(s, forWrite, left);
    if (ready == kSocketError) return kSocketError;  // waitSocket has said why
    if (ready == 0) {
      tLastSocketError = kWsaEtimedout;
      return kSocketError;
    }
    r = attempt(MSG_DONTWAIT);
    // Ready, yet nothing to take or no room after all: wait again.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = EINTR;
  }
  if (r < 0) {
    tLastSocketError = winsockFromTransferErrno(errno);
    return kSocketError;
  }
  return static_cast<int>(r);
}

}  // namespace

int sendSome(Socket s, const void* data, int length) {
  const size_t n = static_cast<size_t>(length < 0 ? 0 : length);
  return throughSignals(s, true, [&](int flags) { return ::send(fd(s), data, n, MSG_NOSIGNAL | flags); });
}

int recvSome(Socket s, void* buffer, int capacity) {
  const size_t n = static_cast<size_t>(capacity < 0 ? 0 : capacity);
  const int r = throughSignals(s, false, [&](int flags) { return ::recv(fd(s), buffer, n, flags); });
#ifdef TCP_QUICKACK
  // What was read is acknowledged now rather than up to 40 ms later. The
  // adb server writes to its clients with Nagle's algorithm on: when a
  // client has no request left to send (the end of a pipelined pull), the
  // server holds its last small write until the ACK of the one before, and
  // Linux delays that ACK by its minimum of 40 ms. The kernel drops the
  // option again as it sees fit, so it is set after every read.
  if (r > 0) {
    int one = 1;
    (void)setsockopt(fd(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#endif
  return r;
}

void setRecvTimeout(Socket s, uint32_t milliseconds) { setTimeout(s, SO_RCVTIMEO, milliseconds); }
void setSendTimeout(Socket s, uint32_t milliseconds) { setTimeout(s, SO_SNDTIMEO, milliseconds); }

void setNoDelay(Socket s) {
  int one = 1;
  (void)setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int lastSocketError() { return tLastSocketError; }

uint32_t parseIpv4(const char* text) { return inet_addr(text); }
uint16_t hostToNet16(uint16_t v) { return htons(v); }

}  // namespace platform
}  // namespace ddms

#endif  // !_WIN32
