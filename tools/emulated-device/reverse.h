// "reverse:" requests: the device side of `adb reverse`.
#pragma once

#include <string>

#include "services.h"

namespace emu {

// The runner for "reverse:REQUEST" (REQUEST: forward:[norebind:]REMOTE;LOCAL,
// list-forward, killforward:REMOTE, killforward-all). It answers on the
// stream; the listeners it starts live until removed or until the
// connection to the server that asked for them ends.
ServiceRunner reverse_service(const std::string& request);

}  // namespace emu
