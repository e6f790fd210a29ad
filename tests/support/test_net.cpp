#include "test_net.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <chrono>

#ifndef _WIN32
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace ddms_test {
namespace net {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

Fd tcpSocket(bool nonBlocking) {
#ifdef _WIN32
  Fd fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd != kNoFd && nonBlocking && !setNonBlocking(fd, true)) {
    closeFd(fd);
    return kNoFd;
  }
  return fd;
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
#endif
}

void closeFd(Fd fd) {
  if (fd == kNoFd) return;
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

bool setNonBlocking(Fd fd, bool on) {
#ifdef _WIN32
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(fd, FIONBIO, &mode) == 0;
#else
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
#endif
}

void setNoDelay(Fd fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setResetOnClose(Fd fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

bool shutdownSend(Fd fd) {
#ifdef _WIN32
  return ::shutdown(fd, SD_SEND) == 0;
#else
  return ::shutdown(fd, SHUT_WR) == 0;
#endif
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool bindLoopback(Fd fd, uint16_t port) {
  sockaddr_in a = loopback(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

uint16_t localPort(Fd fd) {
  sockaddr_in a{};
  SockLen len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool connectLoopback(Fd fd, uint16_t port) {
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  int e = lastError();
#ifdef _WIN32
  return e == WSAEWOULDBLOCK;
#else
  return e == EINPROGRESS;
#endif
}

Fd listenLoopback(int backlog, uint16_t port) {
  Fd fd = tcpSocket();
  if (fd == kNoFd) return kNoFd;
  if (!bindLoopback(fd, port) || ::listen(fd, backlog) != 0) {
    closeFd(fd);
    return kNoFd;
  }
  return fd;
}

uint16_t privatePort(int n) {
  const char* privateNet = std::getenv("DDMS_PRIVATE_NET");
  if (!privateNet || std::strcmp(privateNet, "1") != 0 || n < 0 || n > 99) return 0;
  return static_cast<uint16_t>(20000 + n);
}

uint16_t closedPort() {
  // One socket bound for the whole run and never listening: a connection to
  // its port is refused, and no other listener (a scripted server of this
  // process or of a test program running beside it) can take the port, as
  // it could once a probe socket was closed; a test's client would then
  // have eaten that server's script.
  static const uint16_t port = [] {
    Fd fd = tcpSocket();
    bindLoopback(fd);
    return localPort(fd);  // fd stays open until the process ends
  }();
  return port;
}

Fd connectTo(uint16_t port, int receiveTimeOutMs) {
  Fd fd = tcpSocket();
  if (fd == kNoFd) return kNoFd;
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(receiveTimeOutMs);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{receiveTimeOutMs / 1000, (receiveTimeOutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeFd(fd);
    return kNoFd;
  }
  return fd;
}

long sendSome(Fd fd, const void* data, size_t length) {
#ifdef _WIN32
  return ::send(fd, static_cast<const char*>(data), static_cast<int>(length), 0);
#else
  return static_cast<long>(::send(fd, data, length, MSG_NOSIGNAL));
#endif
}

long recvSome(Fd fd, void* buffer, size_t capacity) {
#ifdef _WIN32
  return ::recv(fd, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
#else
  return static_cast<long>(::recv(fd, buffer, capacity, 0));
#endif
}

int pollFds(PollFd* fds, unsigned count, int milliseconds) {
#ifdef _WIN32
  return ::WSAPoll(fds, count, milliseconds);
#else
  return ::poll(fds, count, milliseconds);
#endif
}

int lastError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

bool isRetry(int error) {
#ifdef _WIN32
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
#else
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
#endif
}

bool isConnectionReset(int error) {
#ifdef _WIN32
  return error == WSAECONNRESET;
#else
  return error == ECONNRESET;
#endif
}

std::string errorText(int error) {
#ifdef _WIN32
  return "Winsock error " + std::to_string(error);
#else
  return std::strerror(error);
#endif
}

void sleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace {

int timeOutMs(uint64_t socket, int option) {
  const Fd fd = static_cast<Fd>(socket);
#ifdef _WIN32
  DWORD ms = 0;
  int len = sizeof ms;
  ::getsockopt(fd, SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &len);
  return static_cast<int>(ms);
#else
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, option, &tv, &len);
  return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
#endif
}

}  // namespace

int receiveTimeOutMs(uint64_t socket) { return timeOutMs(socket, SO_RCVTIMEO); }
int sendTimeOutMs(uint64_t socket) { return timeOutMs(socket, SO_SNDTIMEO); }

bool isOpenSocket(uint64_t socket) {
  const Fd fd = static_cast<Fd>(socket);
#ifdef _WIN32
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
#else
  return ::fcntl(fd, F_GETFD) != -1;
#endif
}

int isNonBlocking(uint64_t socket) {
  const Fd fd = static_cast<Fd>(socket);
#ifdef _WIN32
  // A peek with a short receive time-out: a non-blocking socket answers at
  // once with WSAEWOULDBLOCK, a blocking one waits and then times out.
  DWORD saved = 0;
  int len = sizeof saved;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&saved), &len);
  DWORD brief = 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&brief), sizeof brief);
  char b;
  const int r = ::recv(fd, &b, 1, MSG_PEEK);
  const int e = ::WSAGetLastError();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&saved), sizeof saved);
  if (r == SOCKET_ERROR && e == WSAEWOULDBLOCK) return 1;
  if (r == SOCKET_ERROR && e == WSAETIMEDOUT) return 0;
  return -1;
#else
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags < 0 ? -1 : (flags & O_NONBLOCK) != 0;
#endif
}

bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

int openHandles() {
#ifdef _WIN32
  // Sockets and files only: Winsock (and Wine's ntdll) create events and
  // other helper handles of their own at moments of their choosing, which
  // would make a total count drift. Handle values are small and reused, so
  // the valid ones below 8192 stand for the whole table of a test process.
  int n = 0;
  DWORD flags;
  for (ULONG_PTR value = 4; value < 8192; value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    if (::GetHandleInformation(h, &flags) && ::GetFileType(h) != FILE_TYPE_UNKNOWN) ++n;
  }
  return n;
#else
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
#endif
}

}  // namespace net
}  // namespace ddms_test
