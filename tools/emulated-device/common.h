// Shared helpers of the emulated device: settings, JSON-lines log, config,
// device-path mapping and the registry of child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace emu {

// What a current phone advertises: each protocol the device serves.
// "--features none" emulates an old device that advertises nothing.
std::vector<std::string> default_features();

struct Settings {
  std::string root;         // sandbox folder (absolute, no trailing slash)
  std::string log_path;     // JSON-lines log, may be empty
  std::string config_path;  // JSON config, may be empty
  std::string self_exe;     // absolute path of this binary
  // Features advertised in the CNXN banner (--features); the config's
  // "features" (an array or a comma-separated text) overrides it.
  std::vector<std::string> features = default_features();
};

Settings& settings();

int64_t now_ms();

// The features in effect now (the config's "features" if it has them, else
// Settings::features), and whether one of them is on. Services check
// feature_on() so that an old device is emulated exactly.
std::vector<std::string> current_features();
bool feature_on(const std::string& name);
// "a,b,c" -> {"a","b","c"}; "none" or "" -> {}.
std::vector<std::string> split_features(const std::string& list);

// Appends one JSON line (with "t" = ms since the epoch) to the log file.
void log_event(nlohmann::json j);
// Opens the log file; safe to call in the pm/getprop helpers too.
void open_log(const std::string& path);

// The device tools (pm, getprop, logcat...) run inside the shell: they take
// ROOT, the log and the config from the DDMS_EMU_* variables it sets.
void load_env_settings();

// Reads the config file; an empty object when absent or unreadable.
nlohmann::json load_config();

// Device paths understood by the shell rewriting.
const std::vector<std::string>& device_prefixes();

// "/data/local/tmp/x" -> ROOT + "/data/local/tmp/x" (any absolute path;
// ".." cannot climb above ROOT). Relative paths are taken from "/". A
// trailing slash is kept.
std::string to_host_path(const std::string& device_path);
// Inverse of to_host_path for paths inside ROOT, else unchanged.
std::string to_device_path(const std::string& host_path);
// Prefixes ROOT to device paths that start a word in a shell command.
std::string map_shell_command(const std::string& cmd);

// The environment of every command the device's shell runs (NAME=VALUE).
std::vector<std::string> shell_environment();

// mkdir -p; true on success.
bool make_dirs(const std::string& path);

// Child processes (process group leaders) started by shell streams.
void register_child(pid_t pid);
void unregister_child(pid_t pid);
void kill_all_children();

bool write_all(int fd, const void* data, size_t len);

inline uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace emu
