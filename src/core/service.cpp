#include "core/service.h"

#include <cstring>

namespace ddms {

long openService(Cddms& client, SOCKET socket, const char* serial, long connectTimeOut, ServiceTimeOuts timeOuts) {
  long r = Internal::connectToADB(client, socket, connectTimeOut);
  if (r < 0) return r;
  client.setSocketReadTimeOut(socket, timeOuts.read);
  client.setSocketWriteTimeOut(socket, timeOuts.write);
  if (serial != nullptr) {
    r = Internal::setDevice(client, socket, serial);
    if (r < 0) return r;
  }
  return S_OK;
}

long exchange(SOCKET socket, const char* text, int frameCapacity, long refused, Status status) {
  // Large enough for the largest framing buffer of any service (the backup
  // request); `frameCapacity` is the limit that applies.
  char frame[16384];
  if (frameCapacity > static_cast<int>(sizeof frame)) frameCapacity = static_cast<int>(sizeof frame);
  const int n = formatRequest(frame, frameCapacity, text);
  if (n <= 0) return E_INVALIDARG;
  if (writeBytes(socket, frame, n) < n) return kTransportFailure;
  if (status == Status::Skip) return S_OK;
  char reply[4];
  if (readFully(4, socket, reply, kStatusBudget) < 4) return kTransportFailure;
  return isOkay(reply) ? S_OK : refused;
}

}  // namespace ddms
