// backup: and restore: streams.
#pragma once

#include <string>

#include "services.h"

namespace emu {

// The runner for "backup:ARGS" or "restore:..." (see backup.cpp).
ServiceRunner backup_service(const std::string& service);

}  // namespace emu
