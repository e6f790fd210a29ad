#include "tools.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common.h"

namespace emu {

namespace {
// The shell already rewrote device paths; map leftovers (e.g. built at run
// time) too.
std::string host_of(const std::string& p) {
  const std::string& root = settings().root;
  if (p.empty() || p[0] != '/') return p;
  if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
    return p;
  return to_host_path(p);
}

bool listed(const nlohmann::json& cfg, const char* key, const std::string& name) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_string() && e.get<std::string>() == name) return true;
  return false;
}
}  // namespace

int pm_main(int argc, char** argv) {
  load_env_settings();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_device_path(argv[i]));
  log_event({{"kind", "pm"}, {"argv", args}});
  const nlohmann::json cfg = load_config();
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "install") {
    std::string path = args.size() > 1 ? args.back() : "";
    struct stat st;
    if (args.size() > 1 && ::stat(host_of(argv[argc - 1]).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      std::puts("Success");
      return 0;
    }
    std::puts("Failure [INSTALL_FAILED_INVALID_URI]");
    return 1;
  }
  if (sub == "uninstall") {
    std::string name = args.size() > 1 ? args.back() : "";
    if (name.empty() || listed(cfg, "unknown_packages", name)) {
      std::puts("Failure [DELETE_FAILED_INTERNAL_ERROR]");
      return 1;
    }
    std::puts("Success");
    return 0;
  }
  if (sub == "list" && args.size() > 1 && args[1] == "packages") {
    if (auto it = cfg.find("packages"); it != cfg.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) std::printf("package:%s\n", e.get<std::string>().c_str());
    return 0;
  }
  std::fprintf(stderr, "Unknown command: %s\n", sub.c_str());
  return 1;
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
