// The client object: construction, copying, time-outs, sockets, failure
// reports, the connection to the server and the switch to a device.
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/result.h"
#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"
#include "platform/platform.h"

namespace ddms {

int32_t hresultFromLastSocketError() { return hresultFromWin32(platform::lastSocketError()); }
int32_t hresultFromLastError() { return hresultFromWin32(platform::lastSystemError()); }

}  // namespace ddms

namespace {

// Time-outs arrive as long and are kept in int: a value beyond int's range
// stands for its nearest end (LONG_MAX for the longest wait), not for what
// the truncation would wrap it to.
int clampToInt(long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

using namespace ddms;

Cddms::Cddms()
    : mSocket(INVALID_SOCKET), mConnectTimeOut(5500), mReadTimeOut(5500), mWriteTimeOut(5500), mLastError(S_OK) {
  std::memset(&mAddr, 0, sizeof mAddr);
  init("127.0.0.1", 5037);
}

Cddms::~Cddms() { close(); }

Cddms::Cddms(const Cddms& source)
    : mAddr(source.mAddr),
      mSocket(INVALID_SOCKET),
      mConnectTimeOut(source.mConnectTimeOut),
      mReadTimeOut(source.mReadTimeOut),
      mWriteTimeOut(source.mWriteTimeOut),
      mLastError(source.mLastError) {}

Cddms& Cddms::operator=(const Cddms& source) {
  if (this == &source) return *this;
  close();  // a plain copy of the handle would give the socket two owners
  mAddr = source.mAddr;
  mConnectTimeOut = source.mConnectTimeOut;
  mReadTimeOut = source.mReadTimeOut;
  mWriteTimeOut = source.mWriteTimeOut;
  mLastError = source.mLastError;
  return *this;
}

void Cddms::init(const char* host, int port) {
  if (host == nullptr || host[0] == '\0') {
    onError(E_INVALIDARG, "bad host!");
    return;
  }
  if (port <= 0) {
    onError(E_INVALIDARG, "bad port!");
    return;
  }
  mAddr.sin_family = AF_INET;
  mAddr.sin_addr.s_addr = platform::parseIpv4(host);
  mAddr.sin_port = platform::hostToNet16(static_cast<uint16_t>(port));
}

SOCKET Cddms::open(long connectTimeOut) {
  mConnectTimeOut = clampToInt(connectTimeOut);
  close();
  mSocket = platform::createTcpSocket();
  if (mSocket == INVALID_SOCKET) {
    onError(hresultFromLastSocketError(), "create mSocket in open");
  } else {
    mLastError = static_cast<int>(connectToADB(mSocket, mConnectTimeOut));
    if (mLastError < 0) close();
  }
  return mSocket;
}

void Cddms::close() {
  if (mSocket != INVALID_SOCKET) {
    platform::closeSocket(mSocket);
    mSocket = INVALID_SOCKET;
  }
}

void Cddms::close(SOCKET socket) {
  if (socket != INVALID_SOCKET) platform::closeSocket(socket);
}

void Cddms::closeTempSocket(SOCKET socket) { close(socket); }

SOCKET Cddms::getTempSocket() {
  SOCKET s = platform::createTcpSocket();
  if (s == INVALID_SOCKET) onError(hresultFromLastSocketError(), "getTempSocket");
  return s;
}

long Cddms::getLastError() { return mLastError; }

void Cddms::setConnectTimeOut(long timeOut) { mConnectTimeOut = clampToInt(timeOut); }
void Cddms::setReadTimeOut(long timeOut) { mReadTimeOut = clampToInt(timeOut); }
void Cddms::setWriteTimeOut(long timeOut) { mWriteTimeOut = clampToInt(timeOut); }
long Cddms::getConnectTimeOut() { return mConnectTimeOut; }
long Cddms::getReadTimeOut() { return mReadTimeOut; }
long Cddms::getWriteTimeOut() { return mWriteTimeOut; }

void Cddms::setSocketReadTimeOut(SOCKET socket, int milliseconds) {
  if (socket != INVALID_SOCKET) platform::setRecvTimeout(socket, static_cast<uint32_t>(milliseconds));
}

void Cddms::setSocketWriteTimeOut(SOCKET socket, int milliseconds) {
  if (socket != INVALID_SOCKET) platform::setSendTimeout(socket, static_cast<uint32_t>(milliseconds));
}

void Cddms::onError(long code, const char* message) {
  mLastError = static_cast<int>(code);
  if (message != nullptr) {
    char line[1024];
    std::snprintf(line, sizeof line, "[-]fatal error:%s", message);
    std::perror(line);
  } else {
    std::perror("[-]fatal error!");
  }
}

long Cddms::connectToADB(SOCKET socket, long connectTimeOut) {
  if (socket == INVALID_SOCKET) {
    onError(E_INVALIDARG, "INVALID_SOCKET");
    return mLastError;
  }
  if (platform::setNonBlocking(socket, true) == SOCKET_ERROR) {
    onError(hresultFromLastSocketError(), "ioctlsocket");
    return mLastError;
  }
  // A refused connection is reported as such, at once: an error from the
  // connect call itself or the socket's pending error after the wait.
  if (platform::startConnect(socket, mAddr) == SOCKET_ERROR) {
    onError(hresultFromLastSocketError(), "connect failed!");
    return mLastError;
  }
  int pending = 0;
  const int ready = platform::waitConnected(socket, clampToInt(connectTimeOut), &pending);
  if (ready == SOCKET_ERROR) {
    onError(hresultFromLastSocketError(), "select failed!");
    return mLastError;
  }
  if (ready == 0) {
    onError(kConnectTimeout, "select timeout!");
    return mLastError;
  }
  if (pending != 0) {
    onError(hresultFromWin32(pending), "connect failed!");
    return mLastError;
  }
  if (platform::setNonBlocking(socket, false) == SOCKET_ERROR) {
    onError(hresultFromLastSocketError(), "select failed!");
    return mLastError;
  }
  // Requests are small frames answered by small statuses; no coalescing.
  platform::setNoDelay(socket);
  return S_OK;
}

long Cddms::setDevice(SOCKET socket, const char* serial) {
  if (socket == INVALID_SOCKET || serial == nullptr) return E_INVALIDARG;
  char text[256];
  if (boundedFormat(text, sizeof text, "host:transport:%s", serial) < 0) return E_INVALIDARG;
  return exchange(socket, text, 256, E_ACCESSDENIED);
}
