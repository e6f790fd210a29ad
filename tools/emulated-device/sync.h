// The sync: service: file transfer, stat and listing in the device's
// sandbox, v1 always and v2 (STA2, LST2, LIS2) when its features are on.
#pragma once

#include <memory>

namespace emu {

class Stream;

// Serves one sync: stream until QUIT, a failure that ends the session (as
// a device ends it) or the stream's close.
void run_sync(std::shared_ptr<Stream> s);

}  // namespace emu
