// Copies a running command's output to the tool's stdout and stderr.
#pragma once

#include <functional>

#include "ddms/ddms.hpp"

namespace cli {

// Reads the process's output until it ends: stdout pieces to fd 1, stderr
// pieces to fd 2, each written at once (no buffering: a prompt or a log
// line shows as soon as it comes). `tick` (may be empty) runs about every
// 200 ms while nothing arrives. Returns the tool's exit status: the remote
// one with v2, 0 without; kFailed after a failure, reported on stderr,
// except a cancel when `cancelled` is given (then *cancelled is set, 0).
int pumpToStdio(ddms::Process& process, const std::function<void()>& tick, bool* cancelled = nullptr);

}  // namespace cli
