// The framebuffer header (wire/framebuffer.h).
#include "wire/framebuffer.h"

namespace ddms {
namespace api {

size_t framebufferHeaderSize(uint32_t version) {
  switch (version) {
    case 1: return 13 * 4;
    case 2: return 14 * 4;
    case 16: return 4 * 4;
    default: return 0;
  }
}

Status parseFramebufferHeader(const unsigned char* b, size_t n, FramebufferImage* image) {
  auto u32 = [&](size_t i) {
    return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  };
  if (n < 4) return Status::fail(DDMS_E_PROTOCOL, "framebuffer header cut short");
  FramebufferImage f;
  f.version = u32(0);
  const size_t need = framebufferHeaderSize(f.version);
  if (need == 0) return Status::fail(DDMS_E_PROTOCOL, "framebuffer header version " + std::to_string(f.version) +
                                                          " is not one of 1, 2, 16");
  if (n < need) return Status::fail(DDMS_E_PROTOCOL, "framebuffer header cut short");
  if (f.version == 16) {  // the oldest devices: RGB565, size, width, height
    f.bpp = 16;
    f.size = u32(1);
    f.width = u32(2);
    f.height = u32(3);
    f.redOffset = 11, f.redLength = 5, f.greenOffset = 5, f.greenLength = 6, f.blueOffset = 0, f.blueLength = 5;
  } else {
    size_t i = 1;
    f.bpp = u32(i++);
    if (f.version == 2) f.colorSpace = u32(i++);
    f.size = u32(i++);
    f.width = u32(i++);
    f.height = u32(i++);
    f.redOffset = u32(i++), f.redLength = u32(i++);
    f.blueOffset = u32(i++), f.blueLength = u32(i++);
    f.greenOffset = u32(i++), f.greenLength = u32(i++);
    f.alphaOffset = u32(i++), f.alphaLength = u32(i++);
  }
  if (f.bpp != 16 && f.bpp != 24 && f.bpp != 32)
    return Status::fail(DDMS_E_PROTOCOL, "framebuffer of " + std::to_string(f.bpp) + " bits per pixel");
  const uint64_t expected = uint64_t(f.width) * f.height * (f.bpp / 8);
  if (expected != f.size || f.size > kMaxFramebufferBytes)
    return Status::fail(DDMS_E_PROTOCOL, "framebuffer header says " + std::to_string(f.size) + " bytes for " +
                                             std::to_string(f.width) + "x" + std::to_string(f.height) + " at " +
                                             std::to_string(f.bpp) + " bits per pixel");
  *image = std::move(f);
  return Status::success();
}

}  // namespace api
}  // namespace ddms
