// ddms version, get-state, get-serialno, get-devpath, features [--json],
// host-features [--json]: one answer each, printed as adb prints it.
#include <cstdio>
#include <unordered_set>

#include "cli.h"
#include "json.h"

namespace {

int runVersion(const std::vector<std::string>& args);
int runGetState(const std::vector<std::string>& args);
int runGetSerialNo(const std::vector<std::string>& args);
int runGetDevPath(const std::vector<std::string>& args);
int runFeatures(const std::vector<std::string>& args);
int runHostFeatures(const std::vector<std::string>& args);

const cli::Command kVersion{"version", "", "the version of ddms", runVersion};
const cli::Command kGetState{"get-state", "", "the device's state (device, offline, bootloader, ...)", runGetState};
const cli::Command kGetSerialNo{"get-serialno", "", "the device's serial", runGetSerialNo};
const cli::Command kGetDevPath{"get-devpath", "", "the device's USB path", runGetDevPath};
const cli::Command kFeatures{"features", "[--json]", "the device's features, one a line", runFeatures};
const cli::Command kHostFeatures{"host-features", "[--json]", "the server's features", runHostFeatures};
cli::Registration r1(kVersion), r2(kGetState), r3(kGetSerialNo), r4(kGetDevPath), r5(kFeatures), r6(kHostFeatures);

int runVersion(const std::vector<std::string>&) { return cli::printVersion(); }

// A text query about the selected device, printed on one line.
template <class Query>
int printQuery(const cli::Command& c, const std::vector<std::string>& args, const char* what, Query query) {
  if (!args.empty()) return cli::usage(c);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto text = query(*client, cli::globals().device);
  if (!text) return cli::failError(what, text.error());
  std::printf("%s\n", cli::shown(*text).c_str());
  return cli::kOk;
}

int runGetState(const std::vector<std::string>& args) {
  return printQuery(kGetState, args, "getting the state",
                    [](ddms::Client& c, const ddms::Device& d) { return ddms::getState(c, d); });
}

int runGetSerialNo(const std::vector<std::string>& args) {
  return printQuery(kGetSerialNo, args, "getting the serial",
                    [](ddms::Client& c, const ddms::Device& d) { return ddms::getSerialNo(c, d); });
}

int runGetDevPath(const std::vector<std::string>& args) {
  return printQuery(kGetDevPath, args, "getting the device path",
                    [](ddms::Client& c, const ddms::Device& d) { return ddms::getDevPath(c, d); });
}

bool jsonFlag(const std::vector<std::string>& args, bool* json) {
  *json = args.size() == 1 && args[0] == "--json";
  return args.empty() || *json;
}

int runFeatures(const std::vector<std::string>& args) {
  bool json;
  if (!jsonFlag(args, &json)) return cli::usage(kFeatures);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto list = client->features(cli::globals().device);
  if (!list) return cli::failError("getting the device's features", list.error());
  if (json) {
    std::printf("%s\n", cli::jsonStrings(*list).c_str());
  } else {
    // adb prints the features in the order of its hash set; the same
    // container built the same way gives the same order, line for line.
    const std::unordered_set<std::string> set(list->begin(), list->end());
    for (const std::string& f : set) std::printf("%s\n", cli::shown(f).c_str());
  }
  return cli::kOk;
}

int runHostFeatures(const std::vector<std::string>& args) {
  bool json;
  if (!jsonFlag(args, &json)) return cli::usage(kHostFeatures);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto list = ddms::hostFeatures(*client);
  if (!list) return cli::failError("getting the server's features", list.error());
  if (json) {
    std::printf("%s\n", cli::jsonStrings(*list).c_str());
    return cli::kOk;
  }
  std::string joined;
  for (const std::string& f : *list) joined += (joined.empty() ? "" : ",") + f;
  std::printf("%s\n", cli::shown(joined).c_str());
  return cli::kOk;
}

}  // namespace
