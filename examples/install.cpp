// Installs a package, streamed straight into the device's package manager
// when the device can take it that way, with a progress line; then removes
// it again.
//
//   ddms-example-install [APK PACKAGE]  (default: a test file made here)
#include <ddms/ddms.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path apk = argc > 2 ? fs::path(argv[1]) : fs::temp_directory_path() / "ddms-example.apk";
  std::string package = argc > 2 ? argv[2] : "com.example.ddms";
  if (argc <= 2) std::ofstream(apk, std::ios::binary) << std::string(4 << 20, 'a');

  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;

  ddms::InstallOptions options;
  options.replace = true;  // "-r"
  options.progress = [last = -1](uint64_t sent, uint64_t total) mutable {
    const int percent = total ? static_cast<int>(sent * 100 / total) : 100;
    if (percent != last) std::fprintf(stderr, "\rsent %3d%% of %llu bytes", percent, static_cast<unsigned long long>(total));
    last = percent;
    return true;  // false would cancel (and abandon the install)
  };
  auto installed = ddms::install(*client, ddms::Device::any(), apk, options);
  std::fprintf(stderr, "\n");
  if (argc <= 2) fs::remove(apk);
  if (!installed) return std::fprintf(stderr, "install: %s\n", installed.error().message.c_str()), 1;
  const ddms::PackageChannel way = installed->channel;
  std::printf("%s\n", way == ddms::PackageChannel::AbbExec   ? "streamed (abb_exec)"
                      : way == ddms::PackageChannel::ExecCmd ? "streamed (exec:cmd package install)"
                      : way == ddms::PackageChannel::Staged  ? "staged (copied, then pm install)"
                                                             : "other");
  if (!installed->success) {
    // The package manager's verdict: e.g. INSTALL_FAILED_VERSION_DOWNGRADE.
    std::printf("Failure [%s: %s]\n", installed->code.c_str(), installed->text.c_str());
    return 1;
  }
  std::printf("Success\n");

  auto removed = ddms::uninstall(*client, ddms::Device::any(), package);
  if (!removed) return std::fprintf(stderr, "uninstall: %s\n", removed.error().message.c_str()), 1;
  std::printf("uninstall %s: %s\n", package.c_str(), removed->success ? "Success" : removed->output.c_str());
  return 0;
}
