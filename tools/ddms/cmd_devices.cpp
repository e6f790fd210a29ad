// ddms devices: the server's device list, one "SERIAL<TAB>STATE" per line.
#include <cstdio>

#include "cli.h"

namespace {

const char* stateWord(int state) {
  switch (state) {
    case 0: return "device";
    case 1: return "offline";
    case 2: return "recovery";
    case 3: return "bootloader";
    default: return "unknown";
  }
}

int runDevices(const std::vector<std::string>& args);

const cli::Command kDevices{"devices", "", "list attached devices and their states", runDevices};
cli::Registration reg(kDevices);

int runDevices(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kDevices);
  Cddms client;
  static char list[65536];
  int n = -1;
  long code;
  bool connected;
  {
    cli::QuietStderr quiet;
    connected = client.open(5500) != INVALID_SOCKET;
    if (connected) n = client.getDevices(list, static_cast<int>(sizeof list) - 1);
    code = client.getLastError();
  }
  if (!connected) return cli::failCall("listing devices", code);
  if (n < 0) {
    // The server announces an empty list with the length 0000, which the
    // listing reports as an unusable length.
    if (code == E_INVALIDARG) {
      std::printf("no devices attached\n");
      return cli::kOk;
    }
    return cli::failCall("listing devices", code);
  }
  list[n] = '\0';
  int position = 0;
  static char serial[65536];
  int state;
  while ((state = Cddms::getNextDevice(list, &position, n, serial)) >= 0)
    std::printf("%s\t%s\n", serial, stateWord(state));
  return cli::kOk;
}

}  // namespace
