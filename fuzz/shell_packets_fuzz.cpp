// The shell v2 packet parser and the framebuffer header parser over
// arbitrary bytes. The input is copied into a heap block of exactly its
// length, so a read past it is caught by AddressSanitizer. The parser is
// fed once whole and once in pieces whose sizes come from the first byte;
// both must give the same output, exit status and end state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wire/framebuffer.h"
#include "wire/shell_packets.h"

namespace {

using ddms::api::shellv2::Event;
using ddms::api::shellv2::Parser;

struct Outcome {
  std::string out, err;
  int exit = -1;
  bool bad = false, mid = false;
  bool operator==(const Outcome& o) const {
    return out == o.out && err == o.err && exit == o.exit && bad == o.bad && mid == o.mid;
  }
};

Outcome run(const char* data, size_t size, size_t piece) {
  Parser p;
  Outcome o;
  size_t at = 0;
  while (at < size && !p.ended()) {
    const size_t n = std::min(piece, size - at);
    Event ev;
    const size_t used = p.feed(data + at, n, &ev);
    if (used > n) std::abort();
    if (ev.kind != Event::kNone && ev.kind != Event::kBad && ev.kind != Event::kExit) {
      if (ev.data < data + at || ev.data + ev.size > data + at + used) std::abort();
    }
    if (ev.kind == Event::kNone && used != n) std::abort();  // no event: every byte used
    if (ev.kind == Event::kStdout) o.out.append(ev.data, ev.size);
    if (ev.kind == Event::kStderr) o.err.append(ev.data, ev.size);
    if (ev.kind == Event::kExit) {
      if (ev.exitCode < 0 || ev.exitCode > 255) std::abort();
      o.exit = ev.exitCode;
    }
    if (ev.kind == Event::kBad) o.bad = true;
    at += used;
  }
  o.mid = p.midPacket() && !o.bad;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  std::unique_ptr<char[]> block(new char[size - 1 ? size - 1 : 1]);
  std::memcpy(block.get(), data + 1, size - 1);
  const Outcome whole = run(block.get(), size - 1, size);
  const Outcome pieces = run(block.get(), size - 1, piece);
  if (!(whole == pieces)) std::abort();

  ddms::api::FramebufferImage f;
  auto st = ddms::api::parseFramebufferHeader(reinterpret_cast<const unsigned char*>(block.get()), size - 1, &f);
  if (st.ok() && (uint64_t(f.width) * f.height * (f.bpp / 8) != f.size || f.size > ddms::api::kMaxFramebufferBytes))
    std::abort();
  return 0;
}
