// Walking the device list and waiting for a device.
#include <cstring>

#include "ddms.h"
#include "platform/platform.h"
#include "wire/device_list.h"

namespace {

// Whether the device list text names `serial` on a line of its own with the
// state "device". Only this poll's bytes take part.
bool listsOnline(const char* list, int n, const char* serial) {
  const size_t wanted = std::strlen(serial);
  ddms::ListEntry e;
  for (size_t at = 0; n > 0 && ddms::nextListEntry(list, static_cast<size_t>(n), at, &e); at = e.end) {
    if (e.state == ddms::kStateDevice && e.serialLength == wanted && std::memcmp(list + e.serialAt, serial, wanted) == 0)
      return true;
  }
  return false;
}

constexpr int kWaitPolls = 200;
constexpr int kWaitPauseMs = 99;
// The longest serial the wait takes: its pattern buffer of 64 bytes held
// the serial, a TAB, "device" and a NUL.
constexpr size_t kWaitSerialMax = 56;
// The reply's length field has four hex digits: this holds any list whole.
constexpr int kWaitReplyCapacity = 0xFFFF;

}  // namespace

int Cddms::getNextDevice(const char* text, int* position, int length, char* serial) {
  if (text == nullptr || position == nullptr || serial == nullptr) return -1;
  const int pos = *position;
  if (pos < 0 || pos >= length) return -1;
  ddms::ListEntry e;
  if (!ddms::nextListEntry(text, static_cast<size_t>(length), static_cast<size_t>(pos), &e)) {
    *position = -1;
    return -1;
  }
  std::memcpy(serial, text + e.serialAt, e.serialLength);
  serial[e.serialLength] = '\0';
  *position = static_cast<int>(e.end);
  return e.state;
}

long Cddms::waitforDevice(SOCKET socket, const char* serial, int) {
  if (socket == INVALID_SOCKET || serial == nullptr || std::strlen(serial) > kWaitSerialMax) return E_INVALIDARG;

  // From here on the socket is ours: each failed poll leaves its socket
  // connected (or half-used), so the next poll needs a fresh one.
  long result = E_ABORT;
  SOCKET current = socket;
  char reply[kWaitReplyCapacity];
  for (int poll = 0; poll < kWaitPolls; ++poll) {
    const int n = getDevicesOnSocket(current, reply, kWaitReplyCapacity);
    if (listsOnline(reply, n, serial)) {
      result = S_OK;
      break;
    }
    ddms::platform::sleepMs(kWaitPauseMs);
    if (current != INVALID_SOCKET) close(current);
    current = getTempSocket();
  }
  if (current != INVALID_SOCKET) close(current);
  return result;
}
