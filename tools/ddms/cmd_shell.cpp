// ddms shell SERIAL COMMAND...: runs the command in the device's shell and
// prints its output.
#include <cstdio>
#include <memory>

#include "cli.h"

namespace {

// The output is collected before it is printed; this much is kept.
constexpr int kOutputCapacity = 16 << 20;

int runShell(const std::vector<std::string>& args);

const cli::Command kShell{"shell", "SERIAL COMMAND...",
                          "run a command on the device (up to 501 characters, 16 MiB of output)", runShell};
cli::Registration reg(kShell);

int runShell(const std::vector<std::string>& args) {
  if (args.size() < 2) return cli::usage(kShell);
  std::string command = args[1];
  for (size_t i = 2; i < args.size(); ++i) command += " " + args[i];
  if (command.size() > 501)
    return cli::fail("the command has " + std::to_string(command.size()) + " characters",
                     "the limit is 501; put longer scripts in a file");
  std::unique_ptr<char[]> output(new char[kOutputCapacity]);
  int count = kOutputCapacity;
  Cddms client;
  long code;
  bool socketMade;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    socketMade = socket.get() != INVALID_SOCKET;
    code = socketMade ? client.shellExcute(socket.get(), args[0].c_str(), output.get(), &count, command.c_str(), 5500)
                      : client.getLastError();
  }
  // Without a socket the call would refuse INVALID_SOCKET as an argument.
  if (!socketMade) return cli::failCall("running the command on " + args[0], code);
  if (code == E_INVALIDARG) return cli::fail("running the command: the device's shell refused it");
  if (code < 0) return cli::failCall("running the command on " + args[0], code);
  std::fwrite(output.get(), 1, static_cast<size_t>(count), stdout);
  std::fflush(stdout);
  if (count == kOutputCapacity)
    std::fprintf(stderr, "ddms: output cut at 16 MiB; redirect it to a file on the device and pull that instead\n");
  return cli::kOk;
}

}  // namespace
