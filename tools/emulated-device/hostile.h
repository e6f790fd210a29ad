// A hostile device's folders, for the tests of what a client lets a device
// do to its disk: off unless the config's "hostile_names" asks for it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "stream_io.h"

namespace emu {

// Serves a sync request on one of the config's hostile folders (see
// README.md, "Hostile names"): true when it did, with *ok false when the
// stream broke. `stat_v2` / `ls_v2` say which requests the device knows;
// `recv_flags` are an RCV2's compression (its RECV is "RECV" here).
bool serve_hostile_names(const nlohmann::json& cfg, const std::string& id, const std::string& path, bool stat_v2,
                         bool ls_v2, StreamWriter& w, bool* ok, uint32_t recv_flags = 0);

}  // namespace emu
