// Runs a command on the device and exits with its exit status; stdout and
// stderr stay apart.
//
//   ddms-example-shell [COMMAND]       (default: a command that fails with 3)
#include <ddms/ddms.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "echo to stdout; echo to stderr >&2; exit 3";
  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;

  auto run = ddms::shell(*client, ddms::Device::any(), command);
  if (!run) return std::fprintf(stderr, "shell: %s\n", run.error().message.c_str()), 1;
  std::printf("stdout: %s", run->out.c_str());
  std::printf("stderr: %s", run->err.c_str());
  if (!run->exitCode) {  // a device without shell v2 reports none
    std::printf("exit status unknown (old device)\n");
    return 0;
  }
  std::printf("exit status %d\n", *run->exitCode);
  // The example's own check: the default command must exit 3.
  return argc > 1 || *run->exitCode == 3 ? 0 : 1;
}
