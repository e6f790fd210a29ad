// ddms forward / ddms reverse, with adb's forms:
//   --list [--json] | [--no-rebind] LOCAL REMOTE | --remove LOCAL | --remove-all
// forward listens on the host and connects on the device; reverse the
// other way round. A port the server or the device picked (tcp:0), or that
// the server reports for a tcp: listener, is printed.
#include <cstdio>

#include "cli.h"
#include "json.h"

namespace {

int runForward(const std::vector<std::string>& args);
int runReverse(const std::vector<std::string>& args);

const cli::Command kForward{"forward", "--list [--json] | [--no-rebind] LOCAL REMOTE | --remove LOCAL | --remove-all",
                            "forward a host socket to a device socket (tcp:PORT, localabstract:NAME, ...)",
                            runForward};
const cli::Command kReverse{"reverse", "--list [--json] | [--no-rebind] REMOTE LOCAL | --remove REMOTE | --remove-all",
                            "forward a device socket to a host socket", runReverse};
cli::Registration r1(kForward), r2(kReverse);

struct Form {
  enum Kind { List, Create, Remove, RemoveAll } kind = Create;
  bool noRebind = false;
  bool json = false;
  std::string first, second;
};

bool parseForm(std::vector<std::string> args, Form* f) {
  if (args.empty()) return false;
  if (args[0] == "--list") {
    f->kind = Form::List;
    f->json = args.size() == 2 && args[1] == "--json";
    return args.size() == 1 || f->json;
  }
  if (args[0] == "--remove-all") {
    f->kind = Form::RemoveAll;
    return args.size() == 1;
  }
  if (args[0] == "--remove") {
    f->kind = Form::Remove;
    if (args.size() != 2) return false;
    f->first = args[1];
    return true;
  }
  if (args[0] == "--no-rebind") {
    f->noRebind = true;
    args.erase(args.begin());
  }
  if (args.size() != 2) return false;
  f->first = args[0];
  f->second = args[1];
  return true;
}

int printList(const std::vector<ddms::ForwardInfo>& list, bool json) {
  if (json) {
    std::vector<std::string> items;
    for (const ddms::ForwardInfo& f : list)
      items.push_back(cli::jsonObject({{"serial", cli::jsonString(f.serial)},
                                       {"local", cli::jsonString(f.local)},
                                       {"remote", cli::jsonString(f.remote)}}));
    std::printf("%s\n", cli::jsonArray(items).c_str());
    return cli::kOk;
  }
  // The server's "SERIAL LOCAL REMOTE" lines and the blank line adb adds.
  for (const ddms::ForwardInfo& f : list) std::printf("%s %s %s\n", f.serial.c_str(), f.local.c_str(), f.remote.c_str());
  std::printf("\n");
  return cli::kOk;
}

// As adb: with no device option, the only device (several are an error
// even where the server would take the request for all of them).
ddms::Result<ddms::Device> target(ddms::Client& client) {
  const ddms::Device& d = cli::globals().device;
  if (d.kind() != DDMS_DEVICE_ANY) return d;
  auto id = ddms::transportId(client, d);
  if (!id) return id.error();
  return ddms::Device::transportId(*id);
}

int runForward(const std::vector<std::string>& args) {
  Form f;
  if (!parseForm(args, &f)) return cli::usage(kForward);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  if (f.kind == Form::List) {
    auto list = ddms::forwardList(*client);
    if (!list) return cli::failError("listing forwards", list.error());
    return printList(*list, f.json);
  }
  auto device = target(*client);
  if (!device) return cli::failError("forwarding", device.error());
  if (f.kind == Form::RemoveAll) {
    // The device was checked as adb does; the server removes every device's
    // forwards whatever device the request names.
    auto r = ddms::forwardRemoveAll(*client);
    if (!r) return cli::failError("removing the forwards", r.error());
    return cli::kOk;
  }
  if (f.kind == Form::Create) {
    auto port = ddms::forward(*client, *device, f.first, f.second, f.noRebind);
    if (!port) return cli::failError("forwarding " + f.first + " to " + f.second, port.error());
    if (*port > 0) std::printf("%d\n", *port);
    return cli::kOk;
  }
  auto r = ddms::forwardRemove(*client, *device, f.first);
  if (!r) return cli::failError("removing the forward " + f.first, r.error());
  return cli::kOk;
}

int runReverse(const std::vector<std::string>& args) {
  Form f;
  if (!parseForm(args, &f)) return cli::usage(kReverse);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  const ddms::Device& device = cli::globals().device;
  if (f.kind == Form::List) {
    auto list = ddms::reverseList(*client, device);
    if (!list) return cli::failError("listing reverses", list.error());
    return printList(*list, f.json);
  }
  if (f.kind == Form::Create) {
    auto port = ddms::reverse(*client, device, f.first, f.second, f.noRebind);
    if (!port) return cli::failError("reversing " + f.first + " to " + f.second, port.error());
    if (*port > 0) std::printf("%d\n", *port);
    return cli::kOk;
  }
  auto r = f.kind == Form::Remove ? ddms::reverseRemove(*client, device, f.first)
                                  : ddms::reverseRemoveAll(*client, device);
  if (!r) return cli::failError(f.kind == Form::Remove ? "removing the reverse " + f.first : "removing the reverses",
                                r.error());
  return cli::kOk;
}

}  // namespace
