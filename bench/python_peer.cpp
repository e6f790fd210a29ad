// The C++ side of bench/python_binding.py: the same operations through the
// public C++ layer, in this process, timed here so that neither side pays
// for a process start. Reads one command a line on stdin and answers each
// with its seconds (or "error MESSAGE") on stdout:
//
//   pull-tree REMOTE LOCAL    a folder pull (Sync::open, pullMany)
//   pull-file REMOTE LOCAL    one file (Sync::open, pull)
//   shell N                   N calls of shell("true")
//
//   ddms-bench-python-peer SERIAL    (the server from the environment, as the binding finds it)
#include <ddms/ddms.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string run(ddms::Client& client, const ddms::Device& device, const std::string& line) {
  std::istringstream in(line);
  std::string what, a, b;
  in >> what >> a >> b;
  const auto start = Clock::now();
  if (what == "pull-tree" || what == "pull-file") {
    auto sync = ddms::Sync::open(client, device);
    if (!sync) return "error " + sync.error().message;
    if (what == "pull-tree") {
      auto report = sync->pullMany({a}, b);
      if (!report) return "error " + report.error().message;
    } else if (auto pulled = sync->pull(a, b); !pulled) {
      return "error " + pulled.error().message;
    }
  } else if (what == "shell") {
    const long n = std::stol(a);
    for (long i = 0; i < n; ++i) {
      auto r = ddms::shell(client, device, "true");
      if (!r) return "error " + r.error().message;
    }
  } else {
    return "error unknown command " + what;
  }
  return std::to_string(std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: ddms-bench-python-peer SERIAL\n"), 2;
  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  const ddms::Device device = ddms::Device::serial(argv[1]);
  for (std::string line; std::getline(std::cin, line);) std::cout << run(*client, device, line) << std::endl;
  return 0;
}
