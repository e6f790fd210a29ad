// Access to the private ADB server and emulated devices started by
// tests/support/with_adb.sh (or adb_harness.sh) for end-to-end tests.
//
//   const auto env = ddms::e2e::Env::from_environment();
//   DDMS_E2E_REQUIRE_ENV(env);              // GTEST_SKIP when not under the harness
//   const auto& dev = env.devices.at(0);
//   ... talk to 127.0.0.1:env.adb_port, use dev.serial ...
//   EXPECT_EQ(dev.read_file("/data/local/tmp/x"), "payload");
//   EXPECT_TRUE(dev.wait_for_log([](const nlohmann::json& j) {
//     return j.value("sync", "") == "DONE" && j.value("path", "") == "/data/local/tmp/x"; }));
//
// Environment (comma-separated lists, one entry per device): DDMS_ADB_PORT,
// DDMS_SERIALS, DDMS_DEVICE_ROOTS, DDMS_DEVICE_LOGS, DDMS_DEVICE_CONFIGS,
// DDMS_DEVICE_PORTS, DDMS_DEVICE_PIDS.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define DDMS_E2E_HAVE_JSON 1
#endif

namespace ddms::e2e {

inline std::vector<std::string> split_list(const std::string& s, char sep = ',') {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

inline std::string env_or(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// A path the harness handed over (native, UTF-8) as this process opens it.
// A narrow string would go through the ANSI code page on Windows, which
// mangles names outside ASCII. The Windows test programs run under Wine
// beside a native harness, whose absolute paths Wine shows on drive Z:
// whatever the current drive is.
inline std::filesystem::path local_path(const std::string& utf8) {
#ifdef _WIN32
  if (!utf8.empty() && utf8[0] == '/') return std::filesystem::u8path("Z:" + utf8);
#endif
  return std::filesystem::u8path(utf8);
}

struct Device {
  std::string serial;  // "127.0.0.1:PORT", as the server names it
  int port = 0;
  int pid = 0;
  std::string root;    // sandbox folder on the host
  std::string log;     // JSON-lines log file
  std::string config;  // JSON config file, re-read by the device per service

  // Host path of a device path: "/data/local/tmp/x" -> ROOT/data/local/tmp/x.
  std::string host_path(const std::string& device_path) const {
    if (device_path.empty() || device_path[0] != '/') return root + "/" + device_path;
    return root + device_path;
  }
  // The same as this process opens it.
  std::filesystem::path host_file(const std::string& device_path) const { return local_path(host_path(device_path)); }
  bool exists(const std::string& device_path) const {
    std::error_code ec;
    return std::filesystem::exists(host_file(device_path), ec);
  }
  std::string read_file(const std::string& device_path) const {
    std::ifstream in(host_file(device_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Creates parent folders as needed.
  bool write_file(const std::string& device_path, const std::string& content) const {
    const std::filesystem::path p = host_file(device_path);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out);
  }
  // Replaces the device config (takes effect for the next service opened).
  bool set_config(const std::string& json_text) const {
    const std::filesystem::path tmp = local_path(config + ".tmp");
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << json_text;
      if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, local_path(config), ec);
    return !ec;
  }

  // All log lines; pass a mark from log_mark() to get only the newer ones.
  std::vector<std::string> log_lines(size_t from = 0) const {
    std::vector<std::string> out;
    std::ifstream in(local_path(log));
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i)
      if (i >= from && !line.empty()) out.push_back(line);
    return out;
  }
  size_t log_mark() const {
    std::ifstream in(local_path(log));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // Polls the log (from line `from`) until a line contains `fragment`.
  bool wait_for_log_text(const std::string& fragment, int timeout_ms = 5000,
                         size_t from = 0) const {
    return poll_until(timeout_ms, [&] {
      for (const auto& l : log_lines(from))
        if (l.find(fragment) != std::string::npos) return true;
      return false;
    });
  }

#ifdef DDMS_E2E_HAVE_JSON
  // Parsed log entries (unparsable lines are skipped).
  std::vector<nlohmann::json> log_entries(size_t from = 0) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : log_lines(from)) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> log_entries_where(
      const std::function<bool(const nlohmann::json&)>& pred, size_t from = 0) const {
    std::vector<nlohmann::json> out;
    for (auto& j : log_entries(from))
      if (pred(j)) out.push_back(std::move(j));
    return out;
  }
  bool wait_for_log(const std::function<bool(const nlohmann::json&)>& pred,
                    int timeout_ms = 5000, size_t from = 0) const {
    return poll_until(timeout_ms, [&] { return !log_entries_where(pred, from).empty(); });
  }
#endif

  static bool poll_until(int timeout_ms, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

struct Env {
  int adb_port = 0;
  std::string harness_dir;
  std::vector<Device> devices;

  bool available() const { return adb_port > 0 && !devices.empty(); }

  const Device* find(const std::string& serial) const {
    for (const auto& d : devices)
      if (d.serial == serial) return &d;
    return nullptr;
  }

  static Env from_environment() {
    Env e;
    e.adb_port = std::atoi(env_or("DDMS_ADB_PORT", "0").c_str());
    e.harness_dir = env_or("DDMS_HARNESS_DIR");
    auto serials = split_list(env_or("DDMS_SERIALS"));
    auto roots = split_list(env_or("DDMS_DEVICE_ROOTS"));
    auto logs = split_list(env_or("DDMS_DEVICE_LOGS"));
    auto configs = split_list(env_or("DDMS_DEVICE_CONFIGS"));
    auto ports = split_list(env_or("DDMS_DEVICE_PORTS"));
    auto pids = split_list(env_or("DDMS_DEVICE_PIDS"));
    auto at = [](const std::vector<std::string>& v, size_t i) {
      return i < v.size() ? v[i] : std::string();
    };
    for (size_t i = 0; i < serials.size(); ++i) {
      Device d;
      d.serial = serials[i];
      d.root = at(roots, i);
      d.log = at(logs, i);
      d.config = at(configs, i);
      d.port = std::atoi(at(ports, i).c_str());
      d.pid = std::atoi(at(pids, i).c_str());
      if (d.port == 0) {
        auto colon = d.serial.rfind(':');
        if (colon != std::string::npos) d.port = std::atoi(d.serial.c_str() + colon + 1);
      }
      e.devices.push_back(std::move(d));
    }
    return e;
  }
};

}  // namespace ddms::e2e

// Skips the current GoogleTest test when not run under with_adb.sh.
#define DDMS_E2E_REQUIRE_ENV(env)                                              \
  do {                                                                         \
    if (!(env).available())                                                    \
      GTEST_SKIP() << "no emulated devices: run under tests/support/with_adb.sh"; \
  } while (0)
