// Services a stream can be opened for: shell:, sync:, reboot:, backup:,
// restore:, tcp:. open_service() returns an empty runner for unknown ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace emu {

class Stream;
using ServiceRunner = std::function<void(std::shared_ptr<Stream>)>;

ServiceRunner open_service(const std::string& service);

// Relays between a stream and a connected socket until either side ends;
// closes both.
void relay_socket(std::shared_ptr<Stream> s, int sock);

// Until this time (ms since the epoch) new server connections are refused.
std::atomic<int64_t>& refuse_until_ms();

}  // namespace emu
