// exec:CMD (a raw command: no pty, stdin from the stream, stdout to it) and
// abb_exec:SERVICE\0ARG... (the package manager run in the device itself,
// NUL-separated argv, no shell).
#pragma once

#include <string>

#include "services.h"

namespace emu {

// The environment every command the device runs gets (PATH with the fake
// tools first, the DDMS_EMU_* settings, ...), as NAME=VALUE texts.
std::vector<std::string> child_environment();

// The runner for "exec:" + cmd.
ServiceRunner open_exec(const std::string& cmd);

// The runner for "abb_exec:" + args, or an empty one when the device does
// not advertise abb_exec or serves no such service.
ServiceRunner open_abb_exec(const std::string& args);

}  // namespace emu
