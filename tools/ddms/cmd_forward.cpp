// ddms forward: sets up or removes a port forwarding from the host to a
// device.
#include <cstdio>

#include "cli.h"

namespace {

int runForward(const std::vector<std::string>& args);

const cli::Command kForward{"forward", "[--remove] SERIAL tcp|udp HOSTPORT DEVICEPORT",
                            "forward a host port to a device port, or remove that forwarding", runForward};
cli::Registration reg(kForward);

int runForward(const std::vector<std::string>& raw) {
  std::vector<std::string> args = raw;
  const bool remove = !args.empty() && args[0] == "--remove";
  if (remove) args.erase(args.begin());
  // Removal names the host end only; the device port may be left out.
  if (args.size() != 4 && !(remove && args.size() == 3)) return cli::usage(kForward);
  const std::string& serial = args[0];
  const std::string& protocol = args[1];
  int hostPort = 0;
  int devicePort = 1;
  if (protocol != "tcp" && protocol != "udp") return cli::usage(kForward);
  if (!cli::parseInt(args[2], &hostPort) || hostPort <= 0 ||
      (args.size() == 4 && (!cli::parseInt(args[3], &devicePort) || devicePort <= 0)))
    return cli::fail("the ports must be positive numbers");

  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    const bool tcp = protocol == "tcp";
    if (remove)
      code = tcp ? client.tcpKillForward(socket.get(), serial.c_str(), hostPort, devicePort, 5500)
                 : client.udpKillForward(socket.get(), serial.c_str(), hostPort, devicePort, 5500);
    else
      code = tcp ? client.tcpForward(socket.get(), serial.c_str(), hostPort, devicePort, 5500)
                 : client.udpForward(socket.get(), serial.c_str(), hostPort, devicePort, 5500);
  }
  const std::string what = (remove ? "removing the forwarding of " : "forwarding ") + protocol + ":" + args[2];
  if (code == E_INVALIDARG)
    return cli::fail(what + ": refused by the server",
                     remove ? "list the forwardings with `adb forward --list`"
                            : "check the serial with `ddms devices`, that the host port is free, and that the "
                              "server supports " +
                                  protocol);
  if (code < 0) return cli::failCall(what, code);
  if (remove)
    std::printf("removed %s:%d\n", protocol.c_str(), hostPort);
  else
    std::printf("%s:%d -> %s %s:%d\n", protocol.c_str(), hostPort, serial.c_str(), protocol.c_str(), devicePort);
  return cli::kOk;
}

}  // namespace
