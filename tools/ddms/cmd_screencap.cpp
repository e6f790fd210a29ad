// ddms screencap [--framebuffer] FILE.png: a screenshot into a file (beyond
// adb, which pipes `exec-out screencap -p`). The device's own PNG when its
// screencap gives one; otherwise, or with --framebuffer, the raw
// framebuffer made into a PNG here.
#include <cstdio>

#include "cli.h"
#include "png.h"

namespace {

int runScreencap(const std::vector<std::string>& args);

const cli::Command kScreencap{"screencap", "[--framebuffer] FILE.png", "save a screenshot as a PNG file",
                              runScreencap};
cli::Registration reg(kScreencap);

int runScreencap(const std::vector<std::string>& args) {
  bool raw = false;
  std::string file;
  for (const std::string& a : args) {
    if (a == "--framebuffer")
      raw = true;
    else if (file.empty() && !a.empty() && a[0] != '-')
      file = a;
    else
      return cli::usage(kScreencap);
  }
  if (file.empty()) return cli::usage(kScreencap);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  std::string png, how = "screencap -p";
  uint32_t width = 0, height = 0;
  if (!raw) {
    auto shot = ddms::screencapPng(*client, cli::globals().device);
    if (shot) png = std::move(*shot);
    else if (shot.error().code != DDMS_E_NOT_SUPPORTED) return cli::failError("taking the screenshot", shot.error());
  }
  if (png.empty()) {
    auto image = ddms::framebuffer(*client, cli::globals().device);
    if (!image) return cli::failError("reading the framebuffer", image.error());
    std::string error;
    if (!cli::encodePng(*image, &png, &error)) return cli::fail("making the PNG: " + error);
    how = "framebuffer";
  }
  // The size from the IHDR chunk, whichever way the PNG came.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  if (png.size() >= 24) width = be32(16), height = be32(20);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return cli::fail("cannot create " + file, "check the folder exists and is writable");
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  if (std::fclose(f) != 0 || !ok) return cli::fail("writing " + file + " failed", "check the free space");
  std::printf("%s: %ux%u PNG, %zu bytes (%s)\n", file.c_str(), width, height, png.size(), how.c_str());
  return cli::kOk;
}

}  // namespace
