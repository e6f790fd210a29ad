// ddms devices: the server's device list as `adb devices` prints it: a
// header line, one "SERIAL<TAB>STATE" line per device, an empty line.
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

// The state of the entry that ends at `end`: the four words the walk names
// by their codes, any other state (4) as the list spells it, which is the
// text after the line's TAB.
std::string stateText(int state, const char* list, int end) {
  switch (state) {
    case 0: return "device";
    case 1: return "offline";
    case 2: return "recovery";
    case 3: return "bootloader";
    default: break;
  }
  int start = end;
  while (start > 0 && list[start - 1] != '\t') --start;
  return std::string(list + start, static_cast<size_t>(end - start));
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
  // The server announces an empty list with the length 0000, which the
  // listing reports as an unusable length.
  if (n < 0 && code != E_INVALIDARG) return cli::failCall("listing devices", code);
  if (n < 0) n = 0;
  list[n] = '\0';
  std::printf("List of devices attached\n");
  int position = 0;
  static char serial[65536];
  int state;
  while ((state = Cddms::getNextDevice(list, &position, n, serial)) >= 0)
    std::printf("%s\t%s\n", serial, stateText(state, list, position).c_str());
  std::printf("\n");
  return cli::kOk;
}

}  // namespace
