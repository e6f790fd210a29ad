// Device tools the shell runs beside pm and getprop (the binary is
// symlinked as ROOT/system/bin/logcat, log and screencap), and the screen
// they show.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// The device's screen: a fixed gradient, so tests can check every pixel.
struct Image {
  uint32_t width = 0, height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
};
Image screen_image();

// The log buffer that `log` appends to and `logcat` reads:
// ROOT/data/misc/logd/main, one threadtime line each.
std::string log_buffer_path();

int logcat_main(int argc, char** argv);
int log_main(int argc, char** argv);
int screencap_main(int argc, char** argv);

}  // namespace emu
