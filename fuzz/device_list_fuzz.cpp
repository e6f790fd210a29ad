// The device list parser and the list difference over arbitrary bytes: no
// crash, no read past the text, and the invariants the tracker relies on.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ddms/ddms_c.h"
#include "wire/host_records.h"

namespace {
bool hasBlank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;  // a list is at most one length-prefixed reply
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto list = ddms::api::parseDeviceList(text);
  std::set<std::string> serials;
  for (const auto& r : list) {
    if (r.serial.empty() || hasBlank(r.serial) || hasBlank(r.devpath) || hasBlank(r.product) || hasBlank(r.model) ||
        hasBlank(r.device) || r.transportId < 0)
      std::abort();
    if (r.state.find_first_of("\t\r\n") != std::string::npos) std::abort();
    const int32_t code = ddms::api::stateCode(r.state);
    if (code < DDMS_STATE_UNKNOWN || code > DDMS_STATE_NO_PERMISSIONS) std::abort();
    serials.insert(r.serial);
  }
  // A list against itself changes nothing; against nothing, each serial is added once.
  if (!ddms::api::diffDeviceLists(list, list).empty()) std::abort();
  const auto added = ddms::api::diffDeviceLists({}, list);
  if (added.size() != serials.size()) std::abort();
  for (const auto& c : added)
    if (c.kind != ddms::api::DeviceChange::Added) std::abort();
  const auto removed = ddms::api::diffDeviceLists(list, {});
  if (removed.size() != serials.size()) std::abort();
  return 0;
}
