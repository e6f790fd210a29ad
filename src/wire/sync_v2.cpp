#include "wire/sync_v2.h"

namespace ddms {
namespace wire {

namespace {

void putU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string head(const char* id, std::string_view path, size_t setup) {
  std::string r;
  r.reserve(8 + path.size() + setup);
  r.append(id, 4);
  putU32(&r, static_cast<uint32_t>(path.size()));
  r.append(path.data(), path.size());
  r.append(id, 4);
  return r;
}

}  // namespace

std::string syncSend2Request(std::string_view path, uint32_t mode, Codec codec) {
  std::string r = head("SND2", path, kSend2SetupSize);
  putU32(&r, mode);
  putU32(&r, static_cast<uint32_t>(codec));
  return r;
}

std::string syncRecv2Request(std::string_view path, Codec codec) {
  std::string r = head("RCV2", path, kRecv2SetupSize);
  putU32(&r, static_cast<uint32_t>(codec));
  return r;
}

}  // namespace wire
}  // namespace ddms
