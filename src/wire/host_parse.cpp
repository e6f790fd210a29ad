// The host side's parsers: pure functions over the texts the server and the
// device send, so they are tested by feeding and fuzzed.
#include <cstring>
#include <map>

#include "ddms/c/codes.h"
#include "wire/host_records.h"

namespace ddms {
namespace api {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The words of a line, split at blanks and tabs.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

bool parseDecimal(std::string_view text, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int64_t d = c - '0';
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

// "key:value" with a lower-case key: a field of the line, known or not.
bool isFieldWord(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && ((word[i] >= 'a' && word[i] <= 'z') || word[i] == '_')) ++i;
  return i > 0 && i < word.size() && word[i] == ':';
}

}  // namespace

int32_t stateCode(std::string_view state) {
  static const std::map<std::string_view, int32_t> kStates = {
      {"device", DDMS_STATE_DEVICE},          {"offline", DDMS_STATE_OFFLINE},
      {"bootloader", DDMS_STATE_BOOTLOADER},  {"recovery", DDMS_STATE_RECOVERY},
      {"sideload", DDMS_STATE_SIDELOAD},      {"rescue", DDMS_STATE_RESCUE},
      {"unauthorized", DDMS_STATE_UNAUTHORIZED}, {"authorizing", DDMS_STATE_AUTHORIZING},
      {"connecting", DDMS_STATE_CONNECTING},  {"host", DDMS_STATE_HOST},
  };
  auto it = kStates.find(state);
  if (it != kStates.end()) return it->second;
  if (startsWith(state, "no permissions")) return DDMS_STATE_NO_PERMISSIONS;
  return DDMS_STATE_UNKNOWN;
}

std::vector<DeviceRecord> parseDeviceList(std::string_view text) {
  std::vector<DeviceRecord> out;
  forEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) return;
    DeviceRecord r;
    r.serial = std::string(w[0]);
    bool inState = true;
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string_view word = w[i];
      std::string* field = nullptr;
      if (startsWith(word, "product:")) field = &r.product;
      else if (startsWith(word, "model:")) field = &r.model;
      else if (startsWith(word, "device:")) field = &r.device;
      if (field) {
        *field = std::string(word.substr(word.find(':') + 1));
        inState = false;
      } else if (startsWith(word, "transport_id:")) {
        int64_t id = 0;
        if (parseDecimal(word.substr(13), INT64_MAX, &id)) r.transportId = id;
        inState = false;
      } else if (startsWith(word, "usb:") && !r.state.empty() && r.devpath.empty()) {
        r.devpath = std::string(word);
        inState = false;
      } else if (isFieldWord(word) && !r.state.empty()) {
        inState = false;  // a field of a newer server
      } else if (inState) {
        if (!r.state.empty()) r.state += ' ';
        r.state += std::string(word);
      }
    }
    out.push_back(std::move(r));
  });
  return out;
}

std::vector<DeviceChange> diffDeviceLists(const std::vector<DeviceRecord>& before,
                                          const std::vector<DeviceRecord>& now) {
  std::map<std::string, const DeviceRecord*> old;
  for (const DeviceRecord& r : before) old.emplace(r.serial, &r);  // the first of a serial listed twice
  std::vector<DeviceChange> out;
  std::map<std::string, bool> seen;
  for (const DeviceRecord& r : now) {
    if (seen[r.serial]) continue;  // a serial listed twice counts once
    seen[r.serial] = true;
    auto it = old.find(r.serial);
    if (it == old.end()) {
      out.push_back({DeviceChange::Added, r, std::string()});
      continue;
    }
    const DeviceRecord& o = *it->second;
    if (o.state != r.state || o.devpath != r.devpath || o.product != r.product || o.model != r.model ||
        o.device != r.device || o.transportId != r.transportId)
      out.push_back({DeviceChange::Changed, r, o.state});
  }
  for (const DeviceRecord& r : before) {
    if (seen.count(r.serial)) continue;
    seen[r.serial] = true;
    out.push_back({DeviceChange::Removed, r, std::string()});
  }
  return out;
}

std::vector<ForwardRecord> parseForwardList(std::string_view text) {
  std::vector<ForwardRecord> out;
  forEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 3) return;
    out.push_back({std::string(w[0]), std::string(w[1]), std::string(w[2])});
  });
  return out;
}

Status parseConnectReply(std::string_view text, bool* already) {
  *already = false;
  if (startsWith(text, "already connected to ")) {
    *already = true;
    return Status::success();
  }
  if (startsWith(text, "connected to ")) return Status::success();
  const std::string message = text.empty() ? std::string("the server gave no reason") : std::string(text);
  if (startsWith(text, "failed to authenticate to ")) return Status::fail(DDMS_E_DEVICE_UNAUTHORIZED, message);
  return Status::fail(DDMS_E_REFUSED, message);
}

bool parsePortText(std::string_view text, int32_t* port) {
  int64_t v = 0;
  if (!parseDecimal(text, 65535, &v) || v == 0) return false;
  *port = static_cast<int32_t>(v);
  return true;
}

}  // namespace api
}  // namespace ddms
