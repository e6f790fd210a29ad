#include "png.h"

#include <cstdint>
#include <vector>

#include <zlib.h>

namespace cli {

namespace {

void putBe32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.append(type, 4);
  png += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + start), static_cast<uInt>(png.size() - start));
  putBe32(png, static_cast<uint32_t>(crc));
}

// One channel of a pixel value, scaled to 8 bits; `missing` when it has none.
uint8_t channel(uint32_t pixel, uint32_t offset, uint32_t length, uint8_t missing) {
  if (length == 0 || length > 16 || offset + length > 32) return missing;
  const uint32_t max = (1u << length) - 1;
  return static_cast<uint8_t>(((pixel >> offset) & max) * 255 / max);
}

}  // namespace

bool encodePng(const ddms::Image& img, std::string* png, std::string* error) {
  const size_t bytesPerPixel = img.bpp / 8;
  if (bytesPerPixel < 2 || bytesPerPixel > 4 || img.width == 0 || img.height == 0 ||
      img.pixels.size() < size_t(img.width) * img.height * bytesPerPixel) {
    *error = "the image's header does not match its pixels";
    return false;
  }
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) {
    *error = "zlib could not start";
    return false;
  }
  std::string idat;
  std::vector<unsigned char> row(1 + size_t(img.width) * 4), out(1 << 16);
  const unsigned char* src = reinterpret_cast<const unsigned char*>(img.pixels.data());
  for (uint32_t y = 0; y < img.height; ++y) {
    row[0] = 0;  // filter: none
    for (uint32_t x = 0; x < img.width; ++x, src += bytesPerPixel) {
      uint32_t v = 0;
      for (size_t b = 0; b < bytesPerPixel; ++b) v |= uint32_t(src[b]) << (8 * b);
      unsigned char* p = &row[1 + size_t(x) * 4];
      p[0] = channel(v, img.redOffset, img.redLength, 0);
      p[1] = channel(v, img.greenOffset, img.greenLength, 0);
      p[2] = channel(v, img.blueOffset, img.blueLength, 0);
      p[3] = channel(v, img.alphaOffset, img.alphaLength, 255);
    }
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == img.height ? Z_FINISH : Z_NO_FLUSH;
    int r;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::string ihdr;
  putBe32(ihdr, img.width);
  putBe32(ihdr, img.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits per channel, RGBA
  std::string file = "\x89PNG\r\n\x1a\n";
  chunk(file, "IHDR", ihdr);
  chunk(file, "IDAT", idat);
  chunk(file, "IEND", std::string());
  *png = std::move(file);
  return true;
}

}  // namespace cli
