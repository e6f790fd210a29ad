#include "wire/adb_message.h"

#include <algorithm>
#include <cstring>

namespace ddms {
namespace api {
namespace adb {

namespace {

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool knownCommand(uint32_t c) {
  return c == kCnxn || c == kAuth || c == kOpen || c == kOkay || c == kClse || c == kWrte || c == kStls ||
         c == kSync;
}

}  // namespace

uint32_t checksum(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += p[i];
  return sum;
}

void putHeader(uint32_t command, uint32_t arg0, uint32_t arg1, const void* payload, size_t size, bool withChecksum,
               unsigned char* out) {
  putLe32(out, command);
  putLe32(out + 4, arg0);
  putLe32(out + 8, arg1);
  putLe32(out + 12, static_cast<uint32_t>(size));
  putLe32(out + 16, withChecksum && size ? checksum(payload, size) : 0);
  putLe32(out + 20, command ^ 0xffffffffu);
}

Header parseHeader(const unsigned char* in) {
  Header h;
  h.command = getLe32(in);
  h.arg0 = getLe32(in + 4);
  h.arg1 = getLe32(in + 8);
  h.length = getLe32(in + 12);
  h.check = getLe32(in + 16);
  h.magic = getLe32(in + 20);
  return h;
}

std::string commandName(uint32_t command) {
  if (knownCommand(command)) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = static_cast<char>((command >> (8 * i)) & 0xff);
    return s;
  }
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int i = 7; i >= 0; --i) s += digits[(command >> (4 * i)) & 0xf];
  return s;
}

bool Reader::checkHeader() {
  const Header& h = message_.header;
  if (h.magic != (h.command ^ 0xffffffffu)) {
    error_ = "a message header with a wrong magic (" + commandName(h.command) + ")";
    return false;
  }
  if (!knownCommand(h.command)) {
    error_ = "a message with an unknown command " + commandName(h.command);
    return false;
  }
  if (h.length > max_) {
    error_ = "a " + commandName(h.command) + " payload of " + std::to_string(h.length) +
             " bytes, over the maximum of " + std::to_string(max_);
    return false;
  }
  return true;
}

size_t Reader::feed(const char* bytes, size_t size, Event* event) {
  *event = kNeedMore;
  if (stuck()) {
    *event = kBad;
    return 0;
  }
  size_t used = 0;
  if (!inPayload_) {
    const size_t n = std::min(size, kHeaderSize - have_);
    std::memcpy(header_ + have_, bytes, n);
    have_ += n;
    used = n;
    if (have_ < kHeaderSize) return used;
    have_ = 0;
    message_.header = parseHeader(header_);
    message_.payload.clear();
    if (!checkHeader()) {
      *event = kBad;
      return used;
    }
    inPayload_ = true;
    // Bounded by checkHeader; taken at once, so that a payload fed in
    // pieces is copied once.
    message_.payload.reserve(message_.header.length);
  }
  const Header& h = message_.header;
  const size_t n = std::min(size - used, size_t(h.length) - message_.payload.size());
  message_.payload.append(bytes + used, n);
  used += n;
  if (message_.payload.size() < h.length) return used;
  inPayload_ = false;
  // A CNXN carries the peer's version: the version in force for it is the
  // lower of the two.
  const uint32_t version = h.command == kCnxn ? std::min(version_, h.arg0) : version_;
  if (checksChecksum(version) && checksum(message_.payload.data(), message_.payload.size()) != h.check) {
    error_ = "a " + commandName(h.command) + " message whose payload does not match its checksum";
    *event = kBad;
    return used;
  }
  *event = kMessage;
  return used;
}

namespace {

bool lowercaseWord(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

bool parseBanner(std::string_view text, Banner* out) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  const size_t c1 = text.find(':');
  if (c1 == std::string_view::npos || !lowercaseWord(text.substr(0, c1))) return false;
  Banner b;
  b.state = std::string(text.substr(0, c1));
  std::string_view rest = text.substr(c1 + 1);
  const size_t c2 = rest.find(':');
  if (c2 == std::string_view::npos) {
    // An old device: "STATE:SERIAL" and nothing more.
    b.serial = std::string(rest);
    *out = std::move(b);
    return true;
  }
  b.serial = std::string(rest.substr(0, c2));
  rest = rest.substr(c2 + 1);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) semi = rest.size();
    const std::string_view item = rest.substr(0, semi);
    rest = semi < rest.size() ? rest.substr(semi + 1) : std::string_view();
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "ro.product.name") b.product = std::string(value);
    else if (key == "ro.product.model") b.model = std::string(value);
    else if (key == "ro.product.device") b.device = std::string(value);
    else if (key == "features") {
      size_t start = 0;
      while (start <= value.size() && b.features.size() < kMaxFeatures) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        if (comma > start) b.features.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }
  *out = std::move(b);
  return true;
}

std::string hostBanner(const std::vector<std::string>& features) {
  std::string b = "host::features=";
  for (size_t i = 0; i < features.size(); ++i) b += (i ? "," : "") + features[i];
  return b;
}

std::string creditPayload(uint32_t bytes) {
  unsigned char p[4];
  putLe32(p, bytes);
  return std::string(reinterpret_cast<const char*>(p), sizeof p);
}

bool parseCredit(std::string_view payload, uint32_t* bytes) {
  if (payload.size() != 4) return false;
  *bytes = getLe32(reinterpret_cast<const unsigned char*>(payload.data()));
  return true;
}

}  // namespace adb
}  // namespace api
}  // namespace ddms
