#include "abb_exec.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "package.h"
#include "transport.h"

namespace emu {

namespace {

// The stream as the package manager's input and output.
PmIo stream_io(const std::shared_ptr<Stream>& s) {
  auto pending = std::make_shared<std::string>();
  auto offset = std::make_shared<size_t>(0);
  PmIo io;
  io.read = [s, pending, offset](char* dst, size_t n) -> long {
    while (*offset == pending->size()) {
      pending->clear();
      *offset = 0;
      if (!s->read_chunk(*pending)) return 0;
    }
    const size_t k = std::min(n, pending->size() - *offset);
    std::memcpy(dst, pending->data() + *offset, k);
    *offset += k;
    return long(k);
  };
  io.out = [s](const std::string& t) { s->write(t); };
  io.err = [s](const std::string& t) { s->write(t); };
  return io;
}

}  // namespace

ServiceRunner open_abb_exec(const std::string& args) {
  if (!feature_on("abb_exec")) return nullptr;
  std::vector<std::string> argv;
  size_t start = 0;
  for (;;) {
    size_t nul = args.find('\0', start);
    argv.push_back(args.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (argv.empty() || argv[0] != "package") return nullptr;
  argv.erase(argv.begin());
  return [argv](std::shared_ptr<Stream> s) {
    log_event({{"kind", "abb_exec"}, {"argv", argv}});
    PmIo io = stream_io(s);
    package_command(argv, io, "abb_exec");
    s->close();
  };
}

}  // namespace emu
