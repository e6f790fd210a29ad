// abb_exec:SERVICE\0ARG... : the package manager run in the device itself
// with that argv (NUL-separated, no shell), its input and output on the
// stream. Only "package" is served, and only with the abb_exec feature.
#pragma once

#include <string>

#include "services.h"

namespace emu {

// The runner for "abb_exec:" + args, or an empty one when the device does
// not advertise abb_exec or serves no such service.
ServiceRunner open_abb_exec(const std::string& args);

}  // namespace emu
