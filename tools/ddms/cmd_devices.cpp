// ddms devices [-l] [--json]: the server's device list, as adb prints it.
// ddms track-devices [--json] [--reconnect]: one line per change.
#include <cstdio>

#include "cli.h"
#include "json.h"

namespace {

int runDevices(const std::vector<std::string>& args);
int runTrack(const std::vector<std::string>& args);

const cli::Command kDevices{"devices", "[-l] [--json]", "list attached devices (-l: with their details)", runDevices};
const cli::Command kTrack{"track-devices", "[--json] [--reconnect]",
                          "print each change of the device list as it happens", runTrack};
cli::Registration devicesReg(kDevices);
cli::Registration trackReg(kTrack);

std::string deviceJson(const ddms::DeviceInfo& d) {
  cli::JsonFields f;
  cli::jsonText(&f, "serial", d.serial);
  cli::jsonText(&f, "state", d.state);
  cli::jsonText(&f, "devpath", d.devpath);
  cli::jsonText(&f, "product", d.product);
  cli::jsonText(&f, "model", d.model);
  cli::jsonText(&f, "device", d.device);
  f.emplace_back("transport_id", std::to_string(d.transportId));
  return cli::jsonObject(f);
}

int runDevices(const std::vector<std::string>& args) {
  bool longForm = false, json = false;
  for (const std::string& a : args) {
    if (a == "-l") longForm = true;
    else if (a == "--json") json = true;
    else return cli::usage(kDevices);
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  if (json) {
    auto list = ddms::devices(*client);
    if (!list) return cli::failError("listing devices", list.error());
    std::vector<std::string> items;
    for (const ddms::DeviceInfo& d : *list) items.push_back(deviceJson(d));
    std::printf("%s\n", cli::jsonArray(items).c_str());
    return cli::kOk;
  }
  // The server's own lines, as the adb client prints them.
  auto text = client->hostQuery(longForm ? "host:devices-l" : "host:devices");
  if (!text) return cli::failError("listing devices", text.error());
  std::printf("List of devices attached\n%s\n", cli::shownLines(*text).c_str());
  return cli::kOk;
}

const char* kindWord(ddms::DeviceEvent::Kind k) {
  switch (k) {
    case ddms::DeviceEvent::Kind::Added: return "added";
    case ddms::DeviceEvent::Kind::Removed: return "removed";
    case ddms::DeviceEvent::Kind::Changed: return "changed";
    case ddms::DeviceEvent::Kind::Reconnected: return "reconnected";
  }
  return "?";
}

int runTrack(const std::vector<std::string>& args) {
  bool json = false, reconnect = false;
  for (const std::string& a : args) {
    if (a == "--json") json = true;
    else if (a == "--reconnect") reconnect = true;
    else return cli::usage(kTrack);
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto tracker = ddms::Tracker::open(*client, reconnect);
  if (!tracker) return cli::failError("tracking devices", tracker.error());
  for (;;) {
    auto e = tracker->next();
    if (!e) return cli::failError("tracking devices", e.error());
    const ddms::DeviceInfo& d = e->device;
    if (json) {
      cli::JsonFields f{{"event", cli::jsonString(kindWord(e->kind))}, {"device", deviceJson(d)}};
      cli::jsonText(&f, "old_state", e->oldState);
      std::printf("%s\n", cli::jsonObject(f).c_str());
    } else if (e->kind == ddms::DeviceEvent::Kind::Reconnected) {
      std::printf("reconnected\n");
    } else if (e->kind == ddms::DeviceEvent::Kind::Changed) {
      std::printf("changed\t%s\t%s\t(was %s)\n", cli::shown(d.serial).c_str(), cli::shown(d.state).c_str(),
                  cli::shown(e->oldState).c_str());
    } else {
      std::printf("%s\t%s\t%s\n", kindWord(e->kind), cli::shown(d.serial).c_str(), cli::shown(d.state).c_str());
    }
    std::fflush(stdout);
  }
}

}  // namespace
