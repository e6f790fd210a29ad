// Times whole processes, the way a user meets them: fork, exec, wait.
//
//   ddms-bench-timeit [--runs N] [--warmup W] [--log FILE]
//                     NAME -- ARGV... [::: NAME -- ARGV...]...
//
// Runs the commands in turn (A, B, A, B, ...) so that a drift of the machine
// (another job, the page cache, a server warming up) reaches every command
// alike, after W untimed rounds. Prints one line per command:
//
//   NAME <TAB> median_s <TAB> min_s <TAB> max_s <TAB> peak_rss_kib <TAB> failed_runs <TAB> cpu_s
//
// peak_rss_kib is the largest ru_maxrss of the command's runs and cpu_s the
// median of user + system time (wait4's rusage of that child alone). The commands' own output goes to FILE
// (default /dev/null). Exit status: 0, or 1 when any timed run failed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> seconds;
  std::vector<double> cpu;
  long peakKib = 0;
  int failed = 0;
};

int usage() {
  std::fprintf(stderr, "usage: ddms-bench-timeit [--runs N] [--warmup W] [--log FILE] NAME -- ARGV... [::: NAME -- ARGV...]...\n");
  return 2;
}

// One run: seconds of wall time, the child's peak RSS, success.
bool runOnce(const Command& c, int logFd, double* seconds, long* peakKib, double* cpu) {
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "ddms-bench-timeit: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  const auto end = std::chrono::steady_clock::now();
  *seconds = std::chrono::duration<double>(end - start).count();
  *peakKib = usage.ru_maxrss;
  *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, warmup = 1;
  std::string logPath = "/dev/null";
  std::vector<Command> commands;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--warmup" && i + 1 < argc) warmup = std::atoi(argv[++i]);
    else if (a == "--log" && i + 1 < argc) logPath = argv[++i];
    else break;
  }
  while (i < argc) {
    Command c;
    c.name = argv[i++];
    if (i >= argc || std::strcmp(argv[i], "--") != 0) return usage();
    for (++i; i < argc && std::strcmp(argv[i], ":::") != 0; ++i) c.argv.push_back(argv[i]);
    if (c.argv.empty()) return usage();
    if (i < argc) ++i;  // skip ":::"
    commands.push_back(c);
  }
  if (commands.empty() || runs < 1) return usage();
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::perror(logPath.c_str());
    return 2;
  }
  for (int round = 0; round < warmup + runs; ++round) {
    for (Command& c : commands) {
      double s = 0, cpu = 0;
      long kib = 0;
      bool ok = runOnce(c, logFd, &s, &kib, &cpu);
      if (round < warmup) continue;
      c.seconds.push_back(s);
      c.cpu.push_back(cpu);
      c.peakKib = std::max(c.peakKib, kib);
      if (!ok) ++c.failed;
    }
  }
  int rc = 0;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  for (Command& c : commands) {
    const auto range = std::minmax_element(c.seconds.begin(), c.seconds.end());
    std::printf("%s\t%.6f\t%.6f\t%.6f\t%ld\t%d\t%.6f\n", c.name.c_str(), median(c.seconds), *range.first,
                *range.second, c.peakKib, c.failed, median(c.cpu));
    if (c.failed) rc = 1;
  }
  return rc;
}
