#include "stdio_pump.h"

#include <chrono>
#include <vector>

#include "cli.h"
#include "terminal.h"

namespace cli {

int pumpToStdio(ddms::Process& process, const std::function<void()>& tick, bool* cancelled) {
  // 64 KiB: what arrives stays in the CPU's cache between the receive and
  // the write out (exec-out of 256 MiB took 84 ms of CPU with 256 KiB
  // pieces, fewer calls but each one slower).
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto chunk = process.read(buf.data(), buf.size(), std::chrono::milliseconds(200));
    if (!chunk) {
      if (chunk.error().code == DDMS_E_TIMEOUT) {
        if (tick) tick();
        continue;
      }
      if (chunk.error().code == DDMS_E_CANCELLED && cancelled) {
        *cancelled = true;
        return kOk;
      }
      return failError("reading the command's output", chunk.error());
    }
    if (chunk->kind == ddms::OutputKind::End) break;
    const int fd = chunk->kind == ddms::OutputKind::Stderr ? 2 : 1;
    // The reader went away (a closed pipe): stop quietly, as a pipe would.
    if (!writeOut(fd, buf.data(), chunk->size)) return kFailed;
  }
  auto code = process.wait(std::chrono::milliseconds(0));
  if (code && *code) return **code;
  return kOk;
}

}  // namespace cli
