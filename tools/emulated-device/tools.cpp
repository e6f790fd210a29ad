#include "tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "package.h"

namespace emu {


int pm_main(int argc, char** argv) {
  load_env_settings();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_device_path(argv[i]));
  log_event({{"kind", "pm"}, {"argv", args}});
  // The package manager maps the paths it is given itself.
  std::vector<std::string> raw(argv + 1, argv + argc);
  PmIo io = stdio_pm_io();
  return package_command(raw, io, "pm");
}

int cmd_main(int argc, char** argv) {
  load_env_settings();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_device_path(argv[i]));
  log_event({{"kind", "cmd"}, {"argv", args}});
  // A device without the feature has no cmd, as the shell would say.
  if (!feature_on("cmd")) {
    std::fprintf(stderr, "/system/bin/sh: cmd: not found\n");
    return 127;
  }
  if (argc > 1 && std::strcmp(argv[1], "-l") == 0) {
    std::puts("Current services:\n  package");
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "package") != 0) {
    std::printf("Can't find service: %s\n", argc > 1 ? argv[1] : "");
    return 20;
  }
  std::vector<std::string> raw(argv + 2, argv + argc);
  PmIo io = stdio_pm_io();
  return package_command(raw, io, "cmd");
}

int getprop_main(int argc, char** argv) {
  load_env_settings();
  std::map<std::string, std::string> props = {{"ro.product.name", "ddms_emu"},
                                              {"ro.product.model", "ddms"},
                                              {"ro.product.device", "emu"},
                                              {"ro.build.version.sdk", "29"},
                                              {"ro.build.version.release", "10"}};
  const nlohmann::json cfg = load_config();
  if (auto it = cfg.find("props"); it != cfg.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) props[k] = v.get<std::string>();
  if (argc > 1) {
    auto it = props.find(argv[1]);
    std::puts(it != props.end() ? it->second.c_str() : (argc > 2 ? argv[2] : ""));
    return 0;
  }
  for (const auto& [k, v] : props) std::printf("[%s]: [%s]\n", k.c_str(), v.c_str());
  return 0;
}

}  // namespace emu
