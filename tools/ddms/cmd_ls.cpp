// ddms ls [-l] [--json] REMOTE and ddms stat [--json] REMOTE: a device
// folder's entries and a device path's stat, from the sync service (LIS2 and
// STA2 where the device has them).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli.h"
#include "json.h"

namespace {

int runLs(const std::vector<std::string>& args);
int runStat(const std::vector<std::string>& args);

const cli::Command kLs{"ls", "[-l] [--json] REMOTE", "list a device folder (-l: long form)", runLs};
const cli::Command kStat{"stat", "[--json] REMOTE", "what a device path is: type, size, mode, times", runStat};
cli::Registration regLs(kLs);
cli::Registration regStat(kStat);

const char* typeName(uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return "directory";
    case 0100000: return "regular file";
    case 0120000: return "symbolic link";
    case 0010000: return "fifo";
    case 0020000: return "character device";
    case 0060000: return "block device";
    case 0140000: return "socket";
    default: return "unknown";
  }
}

// "drwxr-xr-x"
std::string modeText(uint32_t mode) {
  static const char kTypes[] = "?pc?d?b?-?l?s???";
  std::string s(1, kTypes[(mode >> 12) & 15]);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

std::string timeText(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::string statJson(const ddms::FileStat& s) {
  char b[512];
  std::snprintf(b, sizeof b,
                "\"type\":%s,\"mode\":%u,\"permissions\":\"%04o\",\"size\":%llu,\"mtime\":%lld",
                cli::jsonString(typeName(s.mode)).c_str(), s.mode, s.mode & 07777, static_cast<unsigned long long>(s.size),
                static_cast<long long>(s.mtime));
  std::string out = b;
  if (s.v2) {
    std::snprintf(b, sizeof b, ",\"atime\":%lld,\"ctime\":%lld,\"uid\":%u,\"gid\":%u,\"nlink\":%u,\"dev\":%llu,\"ino\":%llu",
                  static_cast<long long>(s.atime), static_cast<long long>(s.ctime), s.uid, s.gid, s.nlink,
                  static_cast<unsigned long long>(s.dev), static_cast<unsigned long long>(s.ino));
    out += b;
  }
  return out;
}

// Parses [-l] [--json] REMOTE. false on a usage error.
bool parse(const std::vector<std::string>& args, bool allowLong, bool* longForm, bool* json, std::string* path) {
  for (const std::string& a : args) {
    if (allowLong && a == "-l") {
      *longForm = true;
    } else if (a == "--json") {
      *json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return false;
    } else if (path->empty()) {
      *path = a;
    } else {
      return false;
    }
  }
  return !path->empty();
}

int runLs(const std::vector<std::string>& args) {
  bool longForm = false, json = false;
  std::string path;
  if (!parse(args, true, &longForm, &json, &path)) return cli::usage(kLs);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto sync = ddms::Sync::open(*client, cli::globals().device);
  if (!sync) return cli::failError("ls", sync.error());
  auto entries = sync->list(path);
  if (!entries) return cli::failError("ls", entries.error());
  std::sort(entries->begin(), entries->end(), [](const ddms::DirEntry& a, const ddms::DirEntry& b) { return a.name < b.name; });
  if (json) {
    std::printf("[");
    for (size_t i = 0; i < entries->size(); ++i) {
      const auto& e = (*entries)[i];
      cli::JsonFields name;
      cli::jsonText(&name, "name", e.name);
      const std::string head = cli::jsonObject(name);  // {"name":...}, and its bytes when not UTF-8
      std::printf("%s%s,%s%s}", i ? "," : "", head.substr(0, head.size() - 1).c_str(), statJson(e.stat).c_str(),
                  e.stat.error ? (",\"error\":" + std::to_string(e.stat.error)).c_str() : "");
    }
    std::printf("]\n");
    return cli::kOk;
  }
  for (const auto& e : *entries) {
    if (!longForm) {
      std::printf("%s\n", cli::shown(e.name).c_str());
    } else if (e.stat.error) {
      std::printf("?????????? %12s %19s %s (%s)\n", "?", "?", cli::shown(e.name).c_str(), e.stat.errorText().c_str());
    } else {
      std::printf("%s %12llu %s %s\n", modeText(e.stat.mode).c_str(), static_cast<unsigned long long>(e.stat.size),
                  timeText(e.stat.mtime).c_str(), cli::shown(e.name).c_str());
    }
  }
  return cli::kOk;
}

int runStat(const std::vector<std::string>& args) {
  bool unused = false, json = false;
  std::string path;
  if (!parse(args, false, &unused, &json, &path)) return cli::usage(kStat);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto sync = ddms::Sync::open(*client, cli::globals().device);
  if (!sync) return cli::failError("stat", sync.error());
  auto st = sync->stat(path, false);
  if (!st) return cli::failError("stat", st.error());
  if (!st->exists()) return cli::fail("stat " + path + ": " + st->errorText());
  if (json) {
    cli::JsonFields f;
    cli::jsonText(&f, "path", path);
    const std::string head = cli::jsonObject(f);
    std::printf("%s,%s}\n", head.substr(0, head.size() - 1).c_str(), statJson(*st).c_str());
    return cli::kOk;
  }
  std::printf("  File: %s\n  Type: %s\n  Size: %llu\n  Mode: %04o (%s)\n", cli::shown(path).c_str(), typeName(st->mode),
              static_cast<unsigned long long>(st->size), st->mode & 07777, modeText(st->mode).c_str());
  if (st->v2)
    std::printf("   Uid: %u  Gid: %u  Links: %u  Inode: %llu\nAccess: %s\n", st->uid, st->gid, st->nlink,
                static_cast<unsigned long long>(st->ino), timeText(st->atime).c_str());
  std::printf("Modify: %s\n", timeText(st->mtime).c_str());
  if (st->v2) std::printf("Change: %s\n", timeText(st->ctime).c_str());
  return cli::kOk;
}

}  // namespace
