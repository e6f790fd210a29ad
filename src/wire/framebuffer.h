// The header of "framebuffer:", the device's raw screen image: a pure
// parser over bytes, fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/status.h"

namespace ddms {
namespace api {

struct FramebufferImage {
  uint32_t version = 0, bpp = 0, colorSpace = 0, width = 0, height = 0, size = 0;
  uint32_t redOffset = 0, redLength = 0, greenOffset = 0, greenLength = 0;
  uint32_t blueOffset = 0, blueLength = 0, alphaOffset = 0, alphaLength = 0;
  std::string pixels;
};
// The largest image accepted (a header claiming more is DDMS_E_PROTOCOL).
constexpr uint32_t kMaxFramebufferBytes = 512u << 20;
// The header size of a version (1: 52 bytes, 2: 56, 16: 16), 0 for others.
size_t framebufferHeaderSize(uint32_t version);
// Parses a whole header (framebufferHeaderSize of its version); checks
// that the size matches width x height x bpp and stays within the limit.
Status parseFramebufferHeader(const unsigned char* bytes, size_t n, FramebufferImage* image);

}  // namespace api
}  // namespace ddms
