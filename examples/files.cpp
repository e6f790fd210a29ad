// Pushes a file to the device and pulls it back, with a progress line.
//
//   ddms-example-files [LOCAL_FILE]    (default: 8 MiB made here)
#include <ddms/ddms.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// The progress callback runs on the caller's thread; returning false cancels
// the transfer (a cancelled pull deletes its partial file).
static bool show(const ddms::Progress& p) {
  static uint64_t shown = ~0ULL;
  // Percent, or MiB when the size is not known.
  const uint64_t step = p.bytesTotal ? p.bytesDone * 100 / p.bytesTotal : p.bytesDone >> 20;
  if (step != shown)
    std::fprintf(stderr, "\r%.*s %3llu%s", static_cast<int>(p.current.size()), p.current.data(),
                 static_cast<unsigned long long>(step), p.bytesTotal ? "%" : " MiB");
  shown = step;
  return true;
}

int main(int argc, char** argv) {
  fs::path local = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ddms-example.bin";
  if (argc == 1) std::ofstream(local, std::ios::binary) << std::string(8 << 20, 'x');

  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  auto sync = ddms::Sync::open(*client);  // one sync session for every request
  if (!sync) return std::fprintf(stderr, "sync: %s\n", sync.error().message.c_str()), 1;

  ddms::TransferOptions options;
  options.progress = show;
  const std::string remote = "/data/local/tmp/ddms-example.bin";
  if (auto pushed = sync->push(local, remote, options); !pushed)
    return std::fprintf(stderr, "\npush: %s\n", pushed.error().message.c_str()), 1;
  std::fprintf(stderr, "\n");
  auto st = sync->stat(remote);
  if (!st) return std::fprintf(stderr, "stat: %s\n", st.error().message.c_str()), 1;
  std::printf("pushed %s: %llu bytes\n", remote.c_str(), static_cast<unsigned long long>(st->size));

  fs::path back = local;
  back += ".pulled";
  if (auto pulled = sync->pull(remote, back, options); !pulled)
    return std::fprintf(stderr, "\npull: %s\n", pulled.error().message.c_str()), 1;
  std::fprintf(stderr, "\n");
  const bool same = fs::file_size(back) == fs::file_size(local);
  std::printf("pulled back %s: %s\n", back.string().c_str(), same ? "same size" : "DIFFERENT SIZE");
  fs::remove(back);
  if (argc == 1) fs::remove(local);
  return same ? 0 : 1;
}
