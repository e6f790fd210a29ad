// The test-only seam: points a client object at a scripted server and
// reaches the private members. The shipped library has no such switch.
#pragma once

#include <cstdint>

#include "ddms.h"

struct CddmsTestPeer {
  static void pointAt(Cddms& c, uint16_t port) { c.init("127.0.0.1", port); }
  static void init(Cddms& c, const char* host, int port) { c.init(host, port); }
  static long connectToADB(Cddms& c, SOCKET s, long timeOut) { return c.connectToADB(s, timeOut); }
  static long setDevice(Cddms& c, SOCKET s, const char* serial) { return c.setDevice(s, serial); }
  static long shellNoStatusCheck(Cddms& c, SOCKET s, const char* serial, const char* command) {
    return c._shellExcute(s, serial, command);
  }
  static long openSync(Cddms& c, SOCKET s) { return c.openSync(s); }
  static void onError(Cddms& c, long code, const char* message) { c.onError(code, message); }
  static SOCKET ownSocket(const Cddms& c) { return c.mSocket; }
  static uint16_t port(const Cddms& c) { return ntohs(c.mAddr.sin_port); }
};
