#include "api/package/package.h"

#include <algorithm>
#include <set>

#include "api/conn/protocol.h"
#include "platform/platform.h"
#include "wire/shell_word.h"

namespace ddms {
namespace api {

namespace {

// One piece of a streamed file. 64 KiB stays in the CPU's cache between
// the file's read and the socket's write: with 256 KiB pieces each read
// took ten times as long (159 against 15 us, strace -c of a 32 MiB install)
// and the client used 27 ms of CPU instead of 16.
constexpr uint32_t kPiece = 64 * 1024;
// The longest output kept from one command (list packages of a full phone
// is about 100 KiB).
constexpr size_t kMaxOutput = 16u << 20;

Status readOutput(Conn& conn, int idleMs, std::string* out) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t got = 0;
    Status st = conn.readSome(buffer.data(), buffer.size(), idleMs, &got);
    if (!st.ok()) return st.context("reading the package manager's answer");
    if (got == 0) return Status::success();
    if (out->size() + got > kMaxOutput)
      return Status::fail(DDMS_E_LIMIT, "the package manager's answer is over " + std::to_string(kMaxOutput) + " bytes");
    out->append(buffer.data(), got);
  }
}

int verdictMs(const Client& client, const InstallRequest& request) {
  if (request.verdictTimeoutMs < 0) return -1;  // no limit
  const int wanted = request.verdictTimeoutMs > 0 ? request.verdictTimeoutMs : kDefaultVerdictMs;
  return std::max(wanted, client.replyTimeoutMs);
}

struct Features {
  bool abb = false;
  bool cmd = false;
};

Status featuresOf(Client& client, const Selector& device, Features* out) {
  Status st = client.hasFeature(device, "abb_exec", &out->abb);
  if (st.ok()) st = client.hasFeature(device, "cmd", &out->cmd);
  return st;
}

// The channel of an install of one file.
Status installChannel(Client& client, const Selector& device, InstallMode mode, Channel* out) {
  if (mode == InstallMode::Exec || mode == InstallMode::Abb || mode == InstallMode::Stage) {
    *out = mode == InstallMode::Exec ? Channel::ExecCmd : mode == InstallMode::Abb ? Channel::AbbExec : Channel::Staged;
    return Status::success();
  }
  Features f;
  Status st = featuresOf(client, device, &f);
  if (!st.ok()) return st;
  *out = f.abb ? Channel::AbbExec : (f.cmd || mode == InstallMode::Stream) ? Channel::ExecCmd : Channel::Staged;
  return st;
}

// The channel of the other commands (uninstall, clear, list, sessions).
// `old` is the channel of a device without cmd.
Status commandChannel(Client& client, const Selector& device, Channel old, Channel* out) {
  Features f;
  Status st = featuresOf(client, device, &f);
  if (!st.ok()) return st;
  *out = f.abb ? Channel::AbbExec : f.cmd ? Channel::ExecCmd : old;
  return st;
}

// A streamed command: the service, the file's bytes, the answer. A device
// that stops reading and closes may have said why: its answer is read
// before the write's failure is reported.
// An install command always answers: a stream that closes with nothing
// said was cut (the device or the server went away).
Status noAnswer() {
  return Status::fail(DDMS_E_CONNECTION_LOST, "the device's stream closed before the package manager's answer");
}

// runCommand for a command whose answer is due.
Status runAnswered(Client& client, const Selector& device, Channel channel, const std::vector<std::string>& argv,
                   int verdictMs, PackageResult* out) {
  Status st = runCommand(client, device, channel, argv, verdictMs, out);
  if (st.ok() && out->output.empty()) return noAnswer();
  return st;
}

Status streamCommand(Client& client, const Selector& device, Channel channel, const std::vector<std::string>& argv,
                     LocalFile& file, InstallProgress& progress, int verdictMs, PackageResult* out) {
  std::string service;
  Status st = serviceText(channel, argv, &service);
  Conn conn;
  if (st.ok()) st = client.deviceService(device, service, &conn);
  if (!st.ok()) return st;
  st = streamFile(conn, file, progress, client.replyTimeoutMs);
  if (st.code == DDMS_E_CANCELLED || st.code == DDMS_E_LOCAL_FILE) return st;
  std::string output;
  const Status read = readOutput(conn, st.ok() ? verdictMs : client.replyTimeoutMs, &output);
  Verdict verdict = parseVerdict(output);
  if (!st.ok() && verdict.success) return st;
  if (!st.ok() && output.empty()) return st.context("sending " + file.path());
  if (st.ok() && !read.ok()) return read;
  if (st.ok() && output.empty()) return noAnswer();
  out->output = std::move(output);
  out->verdict = std::move(verdict);
  out->channel = channel;
  return Status::success();
}

Status needName(const std::string& name, const char* what) {
  if (name.empty()) return Status::fail(DDMS_E_INVALID_ARG, std::string("empty ") + what);
  return Status::success();
}

// The name of each file in the session: its base name, made unique.
std::vector<std::string> splitNames(const std::vector<std::string>& apks) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (size_t i = 0; i < apks.size(); ++i) {
    const size_t cut = apks[i].find_last_of("/\\");
    std::string name = cut == std::string::npos ? apks[i] : apks[i].substr(cut + 1);
    if (name.empty()) name = "split.apk";
    if (!seen.insert(name).second) name = std::to_string(i) + "_" + name;
    seen.insert(name);
    names.push_back(name);
  }
  return names;
}

// What one session needs to know about its files and its way.
struct Session {
  Client& client;
  const Selector& device;
  Channel channel;       // of the commands
  bool staged;           // the files are on the device already
  int verdictMs;
  int64_t id = -1;
};

// Best effort: a session left behind holds the device's storage.
void abandon(Session& s) {
  if (s.id < 0) return;
  PackageResult ignored;
  runCommand(s.client, s.device, s.channel, {"install-abandon", std::to_string(s.id)}, s.client.replyTimeoutMs,
             &ignored);
}

Status runSession(Session& s, std::vector<LocalFile>& files, const std::vector<std::string>& names,
                  const std::vector<std::string>& stagedPaths, const InstallRequest& request, InstallProgress& progress,
                  PackageResult* out) {
  std::vector<std::string> create = {"install-create", "-S", std::to_string(progress.total)};
  create.insert(create.end(), request.options.begin(), request.options.end());
  Status st = runAnswered(s.client, s.device, s.channel, create, s.verdictMs, out);
  if (!st.ok()) return st;
  if (!parseSessionId(out->output, &s.id)) {
    // "Success" without an id is no session either.
    if (out->verdict.success) out->verdict = Verdict{false, "", "no install session id in the answer"};
    return st;
  }
  out->session = s.id;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<std::string> write = {"install-write", "-S", std::to_string(files[i].size()),
                                            std::to_string(s.id), names[i], s.staged ? stagedPaths[i] : "-"};
    st = s.staged ? runAnswered(s.client, s.device, s.channel, write, s.verdictMs, out)
                  : streamCommand(s.client, s.device, s.channel, write, files[i], progress, s.verdictMs, out);
    if (!st.ok() || !out->verdict.success) {
      abandon(s);
      return st;
    }
  }
  return runAnswered(s.client, s.device, s.channel, {"install-commit", std::to_string(s.id)}, s.verdictMs, out);
}

}  // namespace

std::string shellWord(const std::string& word) { return quoteShellWord(word); }

Status serviceText(Channel channel, const std::vector<std::string>& argv, std::string* out) {
  std::string text;
  switch (channel) {
    case Channel::AbbExec: text = "abb_exec:package"; break;
    case Channel::ExecCmd: text = "exec:cmd package"; break;
    case Channel::ExecPm: text = "exec:pm"; break;
    case Channel::Staged:
    case Channel::ShellPm: text = "shell:pm"; break;
    case Channel::None: return Status::fail(DDMS_E_INVALID_ARG, "no channel");
  }
  for (const std::string& w : argv) {
    if (w.find('\0') != std::string::npos)
      return Status::fail(DDMS_E_INVALID_ARG, "a package-manager word holds a NUL");
    // abb_exec takes the words as they are: nothing on the device parses them.
    text += channel == Channel::AbbExec ? std::string(1, '\0') + w : " " + shellWord(w);
  }
  if (text.size() > kMaxFramed)
    return Status::fail(DDMS_E_INVALID_ARG, "the package-manager command is " + std::to_string(text.size()) +
                                                " bytes (at most 65535)");
  *out = std::move(text);
  return Status::success();
}

Status runCommand(Client& client, const Selector& device, Channel channel, const std::vector<std::string>& argv,
                  int verdictMs, PackageResult* out) {
  std::string service;
  Status st = serviceText(channel, argv, &service);
  Conn conn;
  if (st.ok()) st = client.deviceService(device, service, &conn);
  std::string output;
  if (st.ok()) st = readOutput(conn, verdictMs, &output);
  if (!st.ok()) return st;
  out->verdict = parseVerdict(output);
  out->output = std::move(output);
  out->channel = channel;
  return st;
}

LocalFile::~LocalFile() {
  if (file_) platform::closeFile(file_);
}

Status LocalFile::open(const std::string& utf8Path) {
  path_ = utf8Path;
  std::wstring wide;
  if (utf8Path.empty() || !platform::utf8ToWide(utf8Path.c_str(), &wide))
    return Status::fail(DDMS_E_INVALID_ARG, "the package path '" + utf8Path + "' is empty or not UTF-8");
  file_ = platform::openFileForReading(wide.c_str());
  if (!file_) {
    const int e = platform::lastSystemError();
    const char* why = e == 2 ? "no such file" : e == 3 ? "no such folder" : e == 5 ? "permission denied" : nullptr;
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot open " + utf8Path + ": " +
                                               (why ? std::string(why) : "system error " + std::to_string(e)));
  }
  // The package manager is told the size before the bytes: the size is
  // what counts here, also for a file without blocks.
  bool untilEnd = false;
  if (!platform::fileSize(file_, &size_, &untilEnd))
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot tell the size of " + utf8Path + " (not a regular file)");
  return Status::success();
}

long LocalFile::read(void* buffer, uint32_t n) { return platform::readFile(file_, buffer, n); }

Status streamFile(Conn& conn, LocalFile& file, InstallProgress& progress, int idleMs) {
  std::vector<char> buffer(kPiece);
  uint64_t sent = 0;
  while (sent < file.size()) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, file.size() - sent));
    const long n = file.read(buffer.data(), want);
    if (n <= 0)
      return Status::fail(DDMS_E_LOCAL_FILE, file.path() + " became shorter while it was sent (" +
                                                 std::to_string(sent) + " of " + std::to_string(file.size()) +
                                                 " bytes)");
    Status st = conn.writeAll(buffer.data(), static_cast<size_t>(n), idleMs);
    if (!st.ok()) return st;
    sent += static_cast<uint64_t>(n);
    if (!progress.advance(static_cast<uint64_t>(n)))
      return Status::fail(DDMS_E_CANCELLED, "cancelled after " + std::to_string(progress.sent) + " of " +
                                                std::to_string(progress.total) + " bytes");
  }
  return Status::success();
}

Status installPackage(Client& client, const Selector& device, const std::string& apk, const InstallRequest& request,
                      PackageResult* out) {
  LocalFile file;
  Status st = file.open(apk);
  Channel channel = Channel::None;
  if (st.ok()) st = installChannel(client, device, request.mode, &channel);
  if (!st.ok()) return st;
  if (channel == Channel::Staged) return installStaged(client, device, file, request, out);
  std::vector<std::string> argv = {"install", "-S", std::to_string(file.size())};
  argv.insert(argv.end(), request.options.begin(), request.options.end());
  argv.push_back("-");
  InstallProgress progress{request.progress, file.size(), 0};
  return streamCommand(client, device, channel, argv, file, progress, verdictMs(client, request), out)
      .context("installing " + apk);
}

Status installPackages(Client& client, const Selector& device, const std::vector<std::string>& apks,
                       const InstallRequest& request, PackageResult* out) {
  if (apks.empty()) return Status::fail(DDMS_E_INVALID_ARG, "no package files");
  std::vector<LocalFile> files(apks.size());
  InstallProgress progress{request.progress, 0, 0};
  for (size_t i = 0; i < apks.size(); ++i) {
    Status st = files[i].open(apks[i]);
    if (!st.ok()) return st;
    progress.total += files[i].size();
  }
  const bool staged = request.mode == InstallMode::Stage;
  Channel channel = staged ? Channel::ShellPm : request.mode == InstallMode::Exec ? Channel::ExecCmd
                                            : request.mode == InstallMode::Abb  ? Channel::AbbExec
                                                                                : Channel::None;
  Status st;
  if (channel == Channel::None) {
    st = commandChannel(client, device, request.mode == InstallMode::Stream ? Channel::ExecCmd : Channel::ExecPm,
                        &channel);
    if (!st.ok()) return st;
  }
  std::vector<std::string> stagedPaths;
  if (staged) {
    for (size_t i = 0; i < files.size() && st.ok(); ++i) {
      stagedPaths.push_back(stagingPath(".apk"));
      st = pushFile(client, device, files[i], stagedPaths.back(), progress);
    }
  }
  Session session{client, device, channel, staged, verdictMs(client, request)};
  PackageResult result;
  if (st.ok()) st = runSession(session, files, splitNames(apks), stagedPaths, request, progress, &result);
  removeStaged(client, device, stagedPaths);
  if (!st.ok()) return st.context("installing " + std::to_string(apks.size()) + " package files");
  *out = std::move(result);
  if (staged) out->channel = Channel::Staged;
  return st;
}

Status uninstallPackage(Client& client, const Selector& device, const std::string& name, bool keepData,
                        PackageResult* out) {
  Channel channel = Channel::None;
  Status st = needName(name, "package name");
  if (st.ok()) st = commandChannel(client, device, Channel::ShellPm, &channel);
  if (!st.ok()) return st;
  std::vector<std::string> argv = {"uninstall"};
  if (keepData) argv.push_back("-k");
  argv.push_back(name);
  return runCommand(client, device, channel, argv, client.replyTimeoutMs * 6, out).context("uninstalling " + name);
}

Status clearPackage(Client& client, const Selector& device, const std::string& name, PackageResult* out) {
  Channel channel = Channel::None;
  Status st = needName(name, "package name");
  if (st.ok()) st = commandChannel(client, device, Channel::ShellPm, &channel);
  if (!st.ok()) return st;
  return runCommand(client, device, channel, {"clear", name}, client.replyTimeoutMs * 6, out)
      .context("clearing the data of " + name);
}

Status listPackages(Client& client, const Selector& device, bool withPaths, bool withVersions,
                    const std::string& filter, std::vector<PackageEntry>* out) {
  Channel channel = Channel::None;
  Status st = commandChannel(client, device, Channel::ShellPm, &channel);
  if (!st.ok()) return st;
  std::vector<std::string> argv = {"list", "packages"};
  if (withPaths) argv.push_back("-f");
  if (withVersions) argv.push_back("--show-versioncode");
  if (!filter.empty()) argv.push_back(filter);
  PackageResult result;
  st = runCommand(client, device, channel, argv, client.replyTimeoutMs, &result);
  if (!st.ok()) return st.context("listing the packages");
  *out = parsePackageList(result.output, withPaths);
  return st;
}

Status isInstalled(Client& client, const Selector& device, const std::string& name, bool* installed) {
  std::vector<PackageEntry> list;
  Status st = needName(name, "package name");
  if (st.ok()) st = listPackages(client, device, false, false, name, &list);
  if (!st.ok()) return st;
  *installed = std::any_of(list.begin(), list.end(), [&](const PackageEntry& e) { return e.name == name; });
  return st;
}

}  // namespace api
}  // namespace ddms
