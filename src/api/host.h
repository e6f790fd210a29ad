// The new interface's host side: listing, tracking, queries, waiting,
// device control, network devices, forward and reverse, server control.
// The parsers of the server's and the device's replies are pure functions
// over text (tested by feeding, fuzzed); the calls below them use the
// client's connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/conn.h"
#include "api/status.h"

namespace ddms {
namespace api {

// ---- records and their parsers ----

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

// ---- calls ----

// "host:devices-l".
Status listDevices(const Client& c, std::vector<DeviceRecord>* out);
// "host:version": the server's protocol version (41 for adb 1.0.41).
Status serverVersion(const Client& c, int32_t* version);
// PREFIX + "get-state" / "get-serialno" / "get-devpath" and the like: one
// length-prefixed text.
Status deviceQuery(const Client& c, const Selector& device, std::string_view what, std::string* out);
// "host:tport:serial:S" (or any/usb/local): the transport id the server
// gives the device; a transport-id selection answers itself.
Status transportId(const Client& c, const Selector& device, int64_t* id);

// PREFIX + "wait-for-TRANSPORT-STATE": the status, then a second one once
// the state is reached, waited for up to timeoutMs (< 0: no limit).
// transport: "any", "usb" or "local"; state: device, recovery, rescue,
// sideload, bootloader or disconnect.
Status waitFor(const Client& c, const Selector& device, std::string_view transport, std::string_view state,
               int timeoutMs);

// "reboot:MODE" on the device; with waitMs != 0 also waits until the device
// has gone and is back in the state the mode leads to (< 0: no limit).
Status reboot(Client& c, const Selector& device, std::string_view mode, int waitMs);

// "backup:" with each argument as one word of the device's shell.
Status backupService(const std::vector<std::string>& args, std::string* service);

// "host:connect:ADDRESS" / "host:disconnect:ADDRESS" (an address is never
// empty: "host:disconnect:" disconnects every network device, which only
// disconnectAll() asks for).
Status connectDevice(const Client& c, std::string_view address, std::string* reply, bool* already);
Status disconnectDevice(const Client& c, std::string_view address, std::string* reply);
Status disconnectAll(const Client& c, std::string* reply);

// PREFIX + "forward:[norebind:]LOCAL;REMOTE". *port: the port the server
// reports for a tcp: LOCAL (the one it picked for tcp:0), else 0.
Status forward(const Client& c, const Selector& device, std::string_view local, std::string_view remote,
               bool noRebind, int32_t* port);
Status forwardList(const Client& c, std::vector<ForwardRecord>* out);
// PREFIX + "killforward:LOCAL" (LOCAL not empty).
Status forwardRemove(const Client& c, const Selector& device, std::string_view local);
// "host:killforward-all": the server removes the forwards of every device,
// whatever device the request names, so it names none.
Status forwardRemoveAll(const Client& c);

// The same on the device: "reverse:forward:[norebind:]REMOTE;LOCAL" (REMOTE
// on the device, LOCAL on the host), "reverse:list-forward",
// "reverse:killforward:REMOTE" (REMOTE not empty) / "reverse:killforward-all".
Status reverse(const Client& c, const Selector& device, std::string_view remote, std::string_view local,
               bool noRebind, int32_t* port);
Status reverseList(const Client& c, const Selector& device, std::vector<ForwardRecord>* out);
Status reverseRemove(const Client& c, const Selector& device, std::string_view remote);
Status reverseRemoveAll(const Client& c, const Selector& device);

// "host:kill".
Status killServer(const Client& c);

}  // namespace api
}  // namespace ddms
