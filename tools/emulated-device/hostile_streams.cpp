#include "hostile_streams.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "compress.h"
#include "stream_io.h"

namespace emu {

namespace {

std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The request's path itself, or a path under it.
bool covers(const std::string& dir, const std::string& path) {
  const std::string d = trimmed(dir), p = trimmed(path);
  if (p == d) return true;
  const std::string prefix = d == "/" ? d : d + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

bool listed(const nlohmann::json& h, const char* key, const std::string& path) {
  auto it = h.find(key);
  if (it == h.end() || !it->is_array()) return false;
  for (const auto& d : *it)
    if (d.is_string() && covers(d.get<std::string>(), path)) return true;
  return false;
}

}  // namespace

HostileStream find_hostile_stream(const nlohmann::json& cfg, const std::string& device_path) {
  HostileStream h;
  auto it = cfg.find("hostile_streams");
  if (it == cfg.end() || !it->is_object()) return h;
  h.endless_listing = listed(*it, "endless_listing", device_path);
  h.endless_data = listed(*it, "endless_data", device_path);
  h.corrupt_compressed = listed(*it, "corrupt_compressed", device_path);
  return h;
}

bool send_endless_listing(StreamWriter& w, bool v2) {
  log_event({{"kind", "hostile"}, {"stream", v2 ? "LIS2" : "LIST"}});
  static const char zeros[24] = {};
  char name[32];
  for (uint64_t i = 0;; ++i) {
    // A regular file 0644 of 10 bytes, each with a name of its own, so that
    // a client that drops repeats still grows.
    const int n = std::snprintf(name, sizeof name, "endless_%llu", static_cast<unsigned long long>(i));
    // v2: error, dev, ino (its own), mode, nlink, uid, gid, size, then the
    // three times.
    bool ok = v2 ? w.put("DNT2", 4) && w.put_u32(0) && w.put_u64(1) && w.put_u64(i + 2) && w.put_u32(0100644) &&
                       w.put_u32(1) && w.put_u32(0) && w.put_u32(0) && w.put_u64(10) && w.put(zeros, 24)
                 : w.put_id("DENT", 0100644) && w.put_u32(10) && w.put_u32(0);
    if (!(ok && w.put_u32(uint32_t(n)) && w.put(name, size_t(n)))) return false;
  }
}

bool send_endless_data(StreamWriter& w, uint32_t flags) {
  log_event({{"kind", "hostile"}, {"stream", flags ? "RCV2" : "RECV"}, {"compression", algorithm_name(flags)}});
  static char piece[64 * 1024];
  std::unique_ptr<Compressor> c = Compressor::make(flags);
  std::string z;
  for (;;) {
    if (!c) {
      if (!w.put_id("DATA", sizeof piece) || !w.put(piece, sizeof piece)) return false;
      continue;
    }
    if (!c->add(piece, sizeof piece, &z)) return false;
    for (size_t at = 0; at < z.size(); at += sizeof piece) {
      const size_t k = std::min(sizeof piece, z.size() - at);
      if (!w.put_id("DATA", uint32_t(k)) || !w.put(z.data() + at, k)) return false;
    }
    // What the zeros compressed to leaves at once: gathered until a packet
    // is full it would be gigabytes of zeros late, and a busy machine would
    // take that for a device that went silent.
    if (!z.empty() && !w.flush()) return false;
    z.clear();
  }
}

}  // namespace emu
