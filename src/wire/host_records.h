// The host side's records and the parsers of the server's and the device's
// replies: pure functions over text, tested by feeding and fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/status.h"

namespace ddms {
namespace api {

// One line of "host:devices-l". A field the server left out is empty (0 for
// the transport id).
struct DeviceRecord {
  std::string serial;
  std::string state;    // the server's words, e.g. "device", "no permissions (...)"
  std::string devpath;  // "usb:1-1.2" for USB devices, else empty
  std::string product;
  std::string model;
  std::string device;
  int64_t transportId = 0;
};

// The state word as a DDMS_STATE_* value (DDMS_STATE_UNKNOWN for words it
// does not know; the text stays in the record).
int32_t stateCode(std::string_view state);

// "SERIAL  STATE [DEVPATH] [product:P] [model:M] [device:D] [transport_id:N]"
// lines; also the plain "SERIAL\tSTATE" lines of "host:devices". The state
// is every word before the first field (several for "no permissions (...)");
// fields the parser does not know are skipped. Empty lines are skipped.
std::vector<DeviceRecord> parseDeviceList(std::string_view text);

// What changed between two lists, keyed by serial, in the order of `now`
// (added and changed) and then of `before` (removed).
struct DeviceChange {
  enum Kind { Added = 1, Removed = 2, Changed = 3 };
  Kind kind;
  DeviceRecord record;     // the device now (the last known record for Removed)
  std::string oldState;    // for Changed: the state before
};
std::vector<DeviceChange> diffDeviceLists(const std::vector<DeviceRecord>& before,
                                          const std::vector<DeviceRecord>& now);

// "SERIAL LOCAL REMOTE" lines of "host:list-forward" and of the device's
// "reverse:list-forward" (whose serial is the device's name for the host
// connection, e.g. "host-7"). Lines with fewer than three words are skipped.
struct ForwardRecord {
  std::string serial;
  std::string local;
  std::string remote;
};
std::vector<ForwardRecord> parseForwardList(std::string_view text);

// "host:connect:" answers OKAY and a text even when it failed: "connected
// to X" and "already connected to X" are successes (the latter sets
// *already), "failed to authenticate to X" is DDMS_E_DEVICE_UNAUTHORIZED,
// anything else DDMS_E_REFUSED with the text as message.
Status parseConnectReply(std::string_view text, bool* already);

// A decimal port of 1..65535, the whole text.
bool parsePortText(std::string_view text, int32_t* port);

}  // namespace api
}  // namespace ddms
