// Device listing: "host:devices" and its length-prefixed reply.
#include <cstdlib>
#include <cstring>

#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"

namespace ddms {

namespace {

// The two listings differ only in these points.
struct ListingKind {
  bool ownSocket;   // the object's socket: failures close it
  int lengthBudget; // budget of the length read
};

int failListing(Cddms& client, const ListingKind& kind, long code, const char* message) {
  Internal::onError(client, code, message);
  if (kind.ownSocket) client.close();
  return -1;
}

// Steps from the time-outs on; the socket is connected (or its connection
// failed and a later step will report).
int runListing(Cddms& client, SOCKET socket, char* buffer, int capacity, const ListingKind& kind) {
  const int readTimeOut = Internal::readTimeOut(client);
  const int writeTimeOut = Internal::writeTimeOut(client);
  if (readTimeOut > 0) client.setSocketReadTimeOut(socket, readTimeOut);
  if (writeTimeOut > 0) client.setSocketWriteTimeOut(socket, writeTimeOut);

  char work[256];
  const int n = formatRequest(work, sizeof work, "host:devices");
  if (writeBytes(socket, work, n) < n) return failListing(client, kind, kTransportFailure, "send failed");
  if (readFully(4, socket, work, kStatusBudget) < 4)
    return failListing(client, kind, kTransportFailure, "read response header failed");
  if (!isOkay(work)) return failListing(client, kind, E_ACCESSDENIED, " not okay in getDevices");
  if (readFully(4, socket, work, kind.lengthBudget) < 4)
    return failListing(client, kind, kTransportFailure, "read response length failed");
  const long announced = parseReplyLength(work);
  if (announced <= 0) return failListing(client, kind, E_INVALIDARG, " bad reply length");
  const int wanted = announced < capacity ? static_cast<int>(announced) : capacity;
  // The object's listing takes the list in one receive; the caller's
  // socket gathers up to three.
  const int got = kind.ownSocket ? readBytes(socket, buffer, wanted) : readFully(wanted, socket, buffer, kStatusBudget);
  if (got >= wanted) return got;
  return failListing(client, kind, kTransportFailure, "read data failed");
}

}  // namespace
}  // namespace ddms

using namespace ddms;

int Cddms::getDevicesOnSocket(SOCKET socket, char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) {
    onError(E_INVALIDARG, nullptr);
    return -1;
  }
  if (socket == INVALID_SOCKET) return -1;
  (void)connectToADB(socket, mConnectTimeOut);  // a failed connection shows in a later step
  return runListing(*this, socket, buffer, capacity, ListingKind{false, kStatusBudget});
}

int Cddms::getDevices(char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) {
    onError(E_INVALIDARG, nullptr);
    return -1;
  }
  if (mSocket == INVALID_SOCKET) return -1;
  if (open(mConnectTimeOut) == INVALID_SOCKET) return -1;
  return runListing(*this, mSocket, buffer, capacity, ListingKind{true, 11000});
}
