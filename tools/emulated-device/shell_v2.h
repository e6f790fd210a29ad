// Services of a current device beside the plain `shell:` stream:
//   shell,ARG...:CMD  (ARGs v2, raw, pty, TERM=x; only with the shell_v2 feature)
//   exec:CMD          (raw bytes both ways, stderr joined to stdout)
//   framebuffer:      (header + raw RGBA pixels)
//   root: unroot: remount:
#pragma once

#include <string>

#include "services.h"

namespace emu {

// True when `service` is one of the names above; *runner is then the service
// to run, or empty when the device refuses it (CLSE), e.g. `shell,v2:` with
// the shell_v2 feature off.
bool open_shell_service(const std::string& service, ServiceRunner* runner);

}  // namespace emu
