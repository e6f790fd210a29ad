// The new interface's host side: listing, tracking, queries, waiting,
// device control, network devices, forward and reverse, server control.
// The records and the parsers of the server's and the device's replies are
// in wire/host_records.h; the calls here use the client's connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "wire/host_records.h"
#include "wire/status.h"

namespace ddms {
namespace api {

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
// Serves the reverses of a direct:HOST:PORT selection (the device's
// streams towards this host) until timeoutMs or stop(): see
// DirectTransport::serveReverses. Through a server, which serves them
// itself: DDMS_E_NOT_SUPPORTED at once.
Status reverseServe(const Client& c, const Selector& device, int timeoutMs, const std::function<bool()>& stop);

// "host:kill".
Status killServer(const Client& c);

}  // namespace api
}  // namespace ddms
