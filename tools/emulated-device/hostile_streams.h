// Opt-in hostile sync replies, for the client's bounds: a listing that never
// ends and a file whose DATA keeps coming past its stated size. Chosen by the
// config's "hostile_streams" (see README.md); without it nothing changes.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace emu {

class StreamWriter;

// What the config asks of a request on device_path.
struct HostileStream {
  bool endless_listing = false;  // LIST/LIS2: entries without end, never DONE
  bool endless_data = false;     // RECV: DATA pieces without end, never DONE
  bool corrupt_compressed = false;  // RCV2 with compression: a stream that breaks off in bytes no decoder takes
};
HostileStream find_hostile_stream(const nlohmann::json& cfg, const std::string& device_path);

// Both send until the client goes (the write fails) and return false, which
// ends the session as a device that broke would.
bool send_endless_listing(StreamWriter& w, bool v2);
// With compression flags (SND2/RCV2's), the DATA pieces are an endless
// stream of that algorithm.
bool send_endless_data(StreamWriter& w, uint32_t flags);

}  // namespace emu
