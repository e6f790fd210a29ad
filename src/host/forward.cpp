// Port forwarding and host commands. These requests go to the server
// itself: the forwarding requests name the device inside the text, so no
// connection is switched to a device.
#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"

namespace ddms {
namespace {

constexpr int kForwardTextCapacity = 256;
constexpr int kForwardFrameCapacity = 256;
constexpr int kHostCommandCapacity = 32;  // at most 31 characters and a NUL
constexpr int kHostFrameCapacity = 64;

enum class Forward { Add, Remove };

// One forwarding request on the caller's socket; the socket stays theirs.
//
// The server answers a new forwarding with OKAY, OKAY and the port it
// bound, a repeated one with OKAY, OKAY, and any refusal as the first status
// (FAIL and its text); the first status alone decides, and the rest is left
// on the socket for the caller to close.
//
// Removal names only the host end ("killforward:tcp:A"): the server looks
// listeners up by that end and refuses the "A;B" pair form with "bad
// killforward". The device port is still checked so both forms of the call
// accept the same arguments.
long forward(Cddms& client, SOCKET socket, const char* serial, const char* protocol, Forward kind, int hostPort,
             int devicePort, int connectTimeOut) {
  if (socket == INVALID_SOCKET || serial == nullptr || hostPort <= 0 || devicePort <= 0) return E_INVALIDARG;
  long r = openService(client, socket, nullptr, connectTimeOut);
  if (r < 0) return r;
  char text[kForwardTextCapacity];
  const int n = kind == Forward::Add
                    ? boundedFormat(text, sizeof text, "host-serial:%s:forward:%s:%d;%s:%d", serial, protocol, hostPort,
                                    protocol, devicePort)
                    : boundedFormat(text, sizeof text, "host-serial:%s:killforward:%s:%d", serial, protocol, hostPort);
  if (n < 0) return E_INVALIDARG;
  return exchange(socket, text, kForwardFrameCapacity, E_INVALIDARG);
}

}  // namespace
}  // namespace ddms

using namespace ddms;

long Cddms::tcpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut) {
  return forward(*this, socket, serial, "tcp", Forward::Add, hostPort, devicePort, connectTimeOut);
}

long Cddms::udpForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut) {
  return forward(*this, socket, serial, "udp", Forward::Add, hostPort, devicePort, connectTimeOut);
}

long Cddms::tcpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut) {
  return forward(*this, socket, serial, "tcp", Forward::Remove, hostPort, devicePort, connectTimeOut);
}

long Cddms::udpKillForward(SOCKET socket, const char* serial, int hostPort, int devicePort, int connectTimeOut) {
  return forward(*this, socket, serial, "udp", Forward::Remove, hostPort, devicePort, connectTimeOut);
}

long Cddms::killserver(SOCKET socket, const char* command) {
  if (socket == INVALID_SOCKET || command == nullptr) return E_INVALIDARG;
  // An unreachable server counts as stopped already; connectToADB has
  // recorded and printed the reason.
  if (openService(*this, socket, nullptr, kServiceTimeOut) < 0) return S_OK;
  char text[kHostCommandCapacity];
  // "%s": the caller's command goes out byte for byte, percent signs included.
  if (boundedFormat(text, sizeof text, "%s", command) < 0) return E_INVALIDARG;
  return exchange(socket, text, kHostFrameCapacity, E_ACCESSDENIED);
}
