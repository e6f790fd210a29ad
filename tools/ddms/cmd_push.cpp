// ddms push SERIAL LOCAL DEVICEPATH: copies a local file to the device and
// reports its size, the time taken and the rate.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli.h"
#include "wide.h"

namespace {

int runPush(const std::vector<std::string>& args);

const cli::Command kPush{"push", "SERIAL LOCAL DEVICEPATH", "copy a local file to a full path on the device", runPush};
cli::Registration reg(kPush);

// -1 unless a readable regular file: only those have a size to send.
long long localSize(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary)) return -1;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(size);
}

int runPush(const std::vector<std::string>& args) {
  if (args.size() != 3) return cli::usage(kPush);
  const std::string& serial = args[0];
  std::wstring local, device;
  if (!cli::widen(args[1], &local)) return cli::fail("the local path is not valid UTF-8");
  if (!cli::widen(args[2], &device)) return cli::fail("the device path is not valid UTF-8");
  if (args[2].empty() || args[2][0] != '/')
    return cli::fail("the device path must be a full path", "for example /sdcard/Download/" + args[1]);

  // Told apart here: the library's "access denied" may also mean that the
  // server refused the serial.
  const long long size = localSize(args[1]);
  if (size < 0) return cli::fail("cannot read " + args[1], "give a readable regular file");

  Cddms client;
  char message[1024];
  int messageLength = static_cast<int>(sizeof message);
  const auto start = std::chrono::steady_clock::now();
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.push(socket.get(), serial.c_str(), local.c_str(), device.c_str(), message, &messageLength);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const uint32_t c = static_cast<uint32_t>(code);
  if (code == E_FAIL) {
    const std::string text = cli::reportedText(message, messageLength, static_cast<int>(sizeof message));
    return cli::fail("the device refused " + args[2] + (text.empty() ? std::string() : ": " + text),
                     "choose a folder the device lets you write, such as /sdcard or /data/local/tmp");
  }
  if (c == 0x80070002u || c == 0x80070003u || c == 0x80070001u)
    return cli::fail("cannot read " + args[1] + " (" + cli::describe(code) + ")", "check the local file");
  if (code == E_OUTOFMEMORY) return cli::fail("the device path is too long", "the limit is 500 bytes in UTF-8");
  if (code < 0) return cli::failCall("pushing " + args[1] + " to " + serial, code);

  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("%s: %lld bytes in %.3f s (%.1f MiB/s)\n", args[2].c_str(), size, seconds,
              seconds > 0 ? mib / seconds : 0.0);
  return cli::kOk;
}

}  // namespace
