// PNG files from raw screen images (zlib's deflate): the tool's own, for
// devices whose screencap gives no PNG.
#pragma once

#include <string>

#include "ddms/ddms.hpp"

namespace cli {

// An 8-bit RGBA PNG of the image, its channels taken from the header's bit
// offsets and lengths (any of 16, 24, 32 bits per pixel). false with the
// reason in *error.
bool encodePng(const ddms::Image& image, std::string* png, std::string* error);

}  // namespace cli
