// Packages in the new interface: installs (streamed into the package
// manager, in sessions for several files, or staged on the device first),
// uninstall, clear, list. The package manager's verdict is a value
// (api::Verdict with the whole output); a Status failure means the exchange
// itself did not happen (no device, a broken stream, a cancel, a local
// file that cannot be read).
//
// Which way a command travels, by the device's features:
//   abb_exec   "abb_exec:package\0install\0-r\0-S\0SIZE"   argv as it is, no shell
//   cmd        "exec:cmd package install -r -S SIZE -"      words quoted for sh
//   neither    "shell:pm install -r '/data/local/tmp/x'"    (staged), "exec:pm ..." (sessions)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/conn/client.h"
#include "wire/package_output.h"
#include "wire/status.h"

namespace ddms {
namespace platform {
struct File;
}
namespace api {

enum class InstallMode {
  Auto = 0,    // by the features: abb_exec, else exec:cmd, else staged
  Stream = 1,  // streamed even without the cmd feature: abb_exec when advertised, else exec:cmd
  Stage = 2,   // push, pm install, remove (sessions: push, install-write by path, remove)
  Exec = 3,    // streamed through exec:cmd package, whatever the features
  Abb = 4,     // streamed through abb_exec:package, whatever the features
};

// The way a command went; the numbers are the C interface's.
enum class Channel {
  None = 0,
  AbbExec = 1,  // abb_exec:package
  ExecCmd = 2,  // exec:cmd package
  Staged = 3,   // sync push + shell:pm, then rm
  ExecPm = 4,   // exec:pm (sessions on a device without cmd)
  ShellPm = 5,  // shell:pm (commands on a device without cmd)
};

// Called after each piece with the bytes sent so far and the total; false
// cancels the call.
using InstallProgressFn = std::function<bool(uint64_t sent, uint64_t total)>;

struct InstallRequest {
  InstallMode mode = InstallMode::Auto;
  std::vector<std::string> options;  // package-manager words: "-r", "--user", "10", ...
  InstallProgressFn progress;               // may be empty
  int verdictTimeoutMs = 0;          // wait for the verdict; 0: kDefaultVerdictMs; < 0: no limit
};

// The package manager may think for a while after the last byte (a large
// package on a slow phone): its verdict is awaited this long by default.
constexpr int kDefaultVerdictMs = 120000;

struct PackageResult {
  Verdict verdict;
  std::string output;         // the whole output, as it came
  Channel channel = Channel::None;
  int64_t session = -1;       // the install session of installMultiple, once created
};

// One package file (UTF-8 path). On success *out holds the verdict.
Status installPackage(Client& client, const Selector& device, const std::string& apk, const InstallRequest& request,
                      PackageResult* out);

// Several files as one install session: install-create with the total size
// and the options, install-write of each file, install-commit; any failure
// or a cancel after the session was made abandons it.
Status installPackages(Client& client, const Selector& device, const std::vector<std::string>& apks,
                       const InstallRequest& request, PackageResult* out);

Status uninstallPackage(Client& client, const Selector& device, const std::string& name, bool keepData,
                        PackageResult* out);

Status clearPackage(Client& client, const Selector& device, const std::string& name, PackageResult* out);

// `list packages [-f] [--show-versioncode] [FILTER]` (the filter: a part
// of the name, as the package manager takes it; empty for all).
Status listPackages(Client& client, const Selector& device, bool withPaths, bool withVersions,
                    const std::string& filter, std::vector<PackageEntry>* out);

// Whether a package of exactly that name is installed.
Status isInstalled(Client& client, const Selector& device, const std::string& name, bool* installed);

// ---- pieces shared with the staging path (package_stage.cpp) ----

// One word for the device's sh, by the library's one quoting of shell
// words (wire/shell_word.h); an empty word becomes ''.
std::string shellWord(const std::string& word);

// The service text of one package-manager command on `channel`. argv is
// what follows "pm" / "cmd package". DDMS_E_INVALID_ARG for a word with a
// NUL, or a text over the framing limit.
Status serviceText(Channel channel, const std::vector<std::string>& argv, std::string* out);

// Runs one command and reads its whole output.
Status runCommand(Client& client, const Selector& device, Channel channel, const std::vector<std::string>& argv,
                  int verdictMs, PackageResult* out);

// Tracks the bytes of one call for its progress callback.
struct InstallProgress {
  InstallProgressFn fn;
  uint64_t total = 0;
  uint64_t sent = 0;
  // false when the callback asked to cancel.
  bool advance(uint64_t n) {
    sent += n;
    return !fn || fn(sent, total);
  }
};

// An open local file of the staging and streaming paths.
class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  // DDMS_E_LOCAL_FILE with the path and the reason.
  Status open(const std::string& utf8Path);
  uint64_t size() const { return size_; }
  // Up to n bytes; 0 at the end; -1 on an error.
  long read(void* buffer, uint32_t n);
  const std::string& path() const { return path_; }

 private:
  platform::File* file_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
};

// Sends exactly file.size() bytes of the file on conn in pieces, with the
// progress after each. DDMS_E_CANCELLED when the callback said so;
// DDMS_E_LOCAL_FILE when the file came short.
Status streamFile(Conn& conn, LocalFile& file, InstallProgress& progress, int idleMs);

// The staging path of installPackage (package_stage.cpp).
Status installStaged(Client& client, const Selector& device, LocalFile& file, const InstallRequest& request,
                     PackageResult* out);
// A device path under /data/local/tmp that no other call uses.
std::string stagingPath(const std::string& suffix);
// "shell:rm -f PATH..." and its end; best effort, the result is advisory.
Status removeStaged(Client& client, const Selector& device, const std::vector<std::string>& paths);
// Sends a local file to devicePath over sync: (package_stage.cpp).
Status pushFile(Client& client, const Selector& device, LocalFile& file, const std::string& devicePath,
                InstallProgress& progress);

}  // namespace api
}  // namespace ddms
