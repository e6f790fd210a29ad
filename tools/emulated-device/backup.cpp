// backup: and restore:, as a phone answers them once the user confirmed.
// backup:ARGS sends a small archive (the backup header, one manifest line
// per package named in ARGS, the end-of-archive blocks) and closes, so the
// client's copy ends as it does with a phone. restore: takes the archive
// and closes once the end-of-archive blocks (1024 zero bytes) arrive, which
// the adb client sends after the file and then waits for the close.
#include "backup.h"

#include <algorithm>
#include <cstdint>

#include "common.h"
#include "transport.h"

namespace emu {

namespace {

constexpr size_t kEndOfArchive = 1024;

// ARGS come as "-apk:p1:p2" or, from the adb client, as " '-apk' 'p1' 'p2'".
std::string archive_for(const std::string& args) {
  std::string a = "ANDROID BACKUP\n5\n0\nnone\n";
  size_t start = 0;
  while (start <= args.size()) {
    size_t end = args.find_first_of(": ", start);
    if (end == std::string::npos) end = args.size();
    std::string word = args.substr(start, end - start);
    word.erase(std::remove(word.begin(), word.end(), '\''), word.end());
    if (!word.empty() && word[0] != '-') a += "apps/" + word + "/_manifest\n";
    start = end + 1;
  }
  a.append(kEndOfArchive, '\0');
  return a;
}

void run_backup(std::shared_ptr<Stream> s, const std::string& service) {
  const std::string archive = archive_for(service.substr(7));
  const bool sent = s->write(archive);
  log_event({{"kind", "backup"}, {"service", service}, {"bytes_to_client", archive.size()},
             {"sent", sent}});
}

void run_restore(std::shared_ptr<Stream> s, const std::string& service) {
  std::string chunk, tail;
  int64_t bytes = 0;
  bool ended = false;
  while (!ended && s->read_chunk(chunk)) {
    bytes += int64_t(chunk.size());
    tail += chunk;
    if (tail.size() > kEndOfArchive) tail.erase(0, tail.size() - kEndOfArchive);
    ended = tail.size() == kEndOfArchive &&
            std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0'; });
  }
  log_event({{"kind", "stream_closed"}, {"service", service}, {"bytes_from_client", bytes},
             {"end_of_archive", ended}});
}

}  // namespace

ServiceRunner backup_service(const std::string& service) {
  if (service.rfind("backup:", 0) == 0)
    return [service](std::shared_ptr<Stream> s) { run_backup(std::move(s), service); };
  return [service](std::shared_ptr<Stream> s) { run_restore(std::move(s), service); };
}

}  // namespace emu
