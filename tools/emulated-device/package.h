// The device's package manager: the commands that `pm`, `cmd package` and
// `abb_exec:package` take, install sessions included. Its state lives in
// ROOT/data/system so that it survives between the processes that run the
// commands (each `pm` or `cmd` is a process of its own).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// Where one command reads its data and writes its answers.
struct PmIo {
  // Up to n bytes of input into dst; the count, 0 at its end, -1 on error.
  std::function<long(char* dst, size_t n)> read;
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};

// The process's stdin, stdout and stderr.
PmIo stdio_pm_io();

// Runs one command (args without the leading "pm" or "cmd package"); `via`
// says how it came ("pm", "cmd", "abb_exec") for the log. Returns the exit
// status.
int package_command(const std::vector<std::string>& args, PmIo& io, const std::string& via);

}  // namespace emu
