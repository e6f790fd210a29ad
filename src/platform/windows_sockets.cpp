// Windows side of the platform layer: the real Winsock, file API and COM
// string support, so the layer stays thin here. The host process has called
// WSAStartup; the library never does.
// Sockets here; the files are in windows_files.cpp.
#ifdef _WIN32

#include "platform/platform.h"

#include <ws2tcpip.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace ddms {
namespace platform {
namespace {

thread_local int tLastSocketError = 0;

int failSocket() {
  tLastSocketError = WSAGetLastError();
  return SOCKET_ERROR;
}

void setTimeout(SOCKET s, int option, uint32_t milliseconds) {
  const DWORD ms = milliseconds;
  (void)setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

// ---- sockets ----

SOCKET createTcpSocket() {
  // Overlapped, as socket() makes them: SO_RCVTIMEO and SO_SNDTIMEO are only
  // honoured on such sockets. Not inheritable, so a child process started by
  // the application cannot keep a connection to the server alive.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Before Windows 7 SP1 the flag is unknown: drop it and clear the
    // inheritance afterwards.
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) tLastSocketError = WSAGetLastError();
  return s;
}

bool resolveHost(const std::string& host, uint16_t port, std::vector<SocketAddress>* out, std::string* error) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int r = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (r != 0) {
    *error = "cannot resolve the name (error " + std::to_string(r) + ")";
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
  freeaddrinfo(list);
  if (out->empty()) *error = "no address";
  return !out->empty();
}

// The host side of a reverse serves TCP sockets only here.
bool localSocketAddress(const std::string&, bool, SocketAddress*) { return false; }

SOCKET createStreamSocket(const SocketAddress& address) {
  SOCKET s = WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) {
    tLastSocketError = WSAGetLastError();
    return s;
  }
  if (setNonBlocking(s, true) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

int startConnectTo(SOCKET s, const SocketAddress& address) {
  if (connect(s, reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0) return 0;
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return 0;
  tLastSocketError = e;
  return SOCKET_ERROR;
}

void shutdownSocket(SOCKET s) {
  if (s != INVALID_SOCKET) (void)shutdown(s, SD_BOTH);
}

int shutdownSend(SOCKET s) { return shutdown(s, SD_SEND) == 0 ? 0 : failSocket(); }

void netStartup() {
  WSADATA data;
  (void)WSAStartup(MAKEWORD(2, 2), &data);
}

void netCleanup() { (void)WSACleanup(); }

void closeSocket(SOCKET s) {
  if (s != INVALID_SOCKET) closesocket(s);
}

int setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0 ? 0 : failSocket();
}

int startConnect(SOCKET s, const sockaddr_in& addr) {
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return 0;
  tLastSocketError = e;
  return SOCKET_ERROR;
}

int waitConnected(SOCKET s, int milliseconds, int* pendingError) {
  // Winsock reports a failed connection attempt (refused, unreachable) only
  // in the exception set; waiting on the write set alone would sit out the
  // whole time-out and could never tell failure from success.
  const int limit = milliseconds > 0 ? milliseconds : 1;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv;
  tv.tv_sec = limit / 1000;
  tv.tv_usec = (limit % 1000) * 1000;
  const int r = select(0, nullptr, &writable, &failed, &tv);
  if (r == SOCKET_ERROR) return failSocket();
  if (r == 0) return 0;
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
  // In the exception set the attempt has failed, whatever SO_ERROR says.
  if (err == 0 && FD_ISSET(s, &failed)) err = WSAENOTCONN;
  *pendingError = err;
  return 1;
}

int waitSocket(SOCKET s, bool forWrite, int milliseconds) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv;
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  const int r = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed,
                       milliseconds < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return failSocket();
  return r == 0 ? 0 : 1;
}

int waitSocketEither(SOCKET s, bool alsoWrite, int milliseconds) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &readable);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv;
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  const int r = select(0, &readable, alsoWrite ? &writable : nullptr, &failed, milliseconds < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return failSocket();
  if (r == 0) return 0;
  int mask = 0;
  if (FD_ISSET(s, &readable) || FD_ISSET(s, &failed)) mask |= kReadable;
  if (alsoWrite && FD_ISSET(s, &writable)) mask |= kWritable;
  return mask;
}

int sendSome(SOCKET s, const void* data, int length) {
  if (length < 0) length = 0;
  const int r = send(s, static_cast<const char*>(data), length, 0);
  return r == SOCKET_ERROR ? failSocket() : r;
}

int recvSome(SOCKET s, void* buffer, int capacity) {
  if (capacity < 0) capacity = 0;
  const int r = recv(s, static_cast<char*>(buffer), capacity, 0);
  return r == SOCKET_ERROR ? failSocket() : r;
}

void setRecvTimeout(SOCKET s, uint32_t milliseconds) { setTimeout(s, SO_RCVTIMEO, milliseconds); }
void setSendTimeout(SOCKET s, uint32_t milliseconds) { setTimeout(s, SO_SNDTIMEO, milliseconds); }

void setNoDelay(SOCKET s) {
  BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int lastSocketError() { return tLastSocketError; }

uint32_t parseIpv4(const char* text) { return inet_addr(text); }
uint16_t hostToNet16(uint16_t v) { return htons(v); }

}  // namespace platform
}  // namespace ddms

#endif  // _WIN32
