// ddms forward / ddms reverse, with adb's forms:
//   --list [--json] | [--no-rebind] LOCAL REMOTE | --remove LOCAL | --remove-all
// forward listens on the host and connects on the device; reverse the
// other way round. A port the server or the device picked (tcp:0), or that
// the server reports for a tcp: listener, is printed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "interrupt.h"
#include "json.h"

namespace {

int runForward(const std::vector<std::string>& args);
int runReverse(const std::vector<std::string>& args);

const cli::Command kForward{"forward", "[--no-rebind] LOCAL REMOTE\n--list [--json] | --remove LOCAL | --remove-all",
                            "forward a host socket to a device socket (tcp:PORT, localabstract:NAME, ...)",
                            runForward};
const cli::Command kReverse{"reverse", "[--no-rebind] REMOTE LOCAL\n--list [--json] | --remove REMOTE | --remove-all",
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

// As the adb client, which checks tcp: sockets itself before it asks:
// the source port a number from 0 (0: the server or the device picks one),
// the destination port from 1, both fitting an int; adb's words.
bool portsValid(const Form& f) {
  const std::pair<const std::string*, const char*> sides[] = {{&f.first, "source"}, {&f.second, "destination"}};
  for (const auto& side : sides) {
    if (side.first->rfind("tcp:", 0) != 0) continue;
    const std::string port = side.first->substr(4);
    const long long least = side.second[0] == 's' ? 0 : 1;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(port.c_str(), &end, 10);
    if (errno == 0 && end != port.c_str() && *end == '\0' && n >= least && n <= INT_MAX) continue;
    cli::fail(std::string("Invalid ") + side.second + " port: '" + port + "'",
              "a tcp: socket takes a port number, as in tcp:8080");
    return false;
  }
  return true;
}

int printList(const std::vector<ddms::ForwardInfo>& list, bool json) {
  if (json) {
    std::vector<std::string> items;
    for (const ddms::ForwardInfo& f : list) {
      cli::JsonFields fields;
      cli::jsonText(&fields, "serial", f.serial);
      cli::jsonText(&fields, "local", f.local);
      cli::jsonText(&fields, "remote", f.remote);
      items.push_back(cli::jsonObject(fields));
    }
    std::printf("%s\n", cli::jsonArray(items).c_str());
    return cli::kOk;
  }
  // The server's "SERIAL LOCAL REMOTE" lines and the blank line adb adds.
  for (const ddms::ForwardInfo& f : list) std::printf("%s %s %s\n", cli::shown(f.serial).c_str(), cli::shown(f.local).c_str(), cli::shown(f.remote).c_str());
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
  if (f.kind == Form::Create && !portsValid(f)) return cli::kFailed;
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

bool isDirect(const ddms::Device& d) {
  return d.kind() == DDMS_DEVICE_SERIAL && d.serialText().compare(0, 7, "direct:") == 0;
}

// Straight to a device there is no server to serve a reverse: the tool
// does, in the foreground, until Ctrl-C (the device forgets the reverse
// when the connection ends).
int serveReverse(ddms::Client& client, const ddms::Device& device, const std::string& remote,
                 const std::string& local) {
  std::fprintf(stderr, "ddms: serving %s on the device to %s here; Ctrl-C ends it\n", cli::shown(remote).c_str(),
               cli::shown(local).c_str());
  std::fflush(stdout);
  int status = cli::kOk;
  {
    cli::Interrupt interrupt;
    auto r = ddms::reverseServe(client, device, ddms::kForever, [&] { return !interrupt.interrupted(); });
    if (!r && !interrupt.interrupted()) status = cli::failError("serving the reverse " + remote, r.error());
  }
  return cli::Interrupt::finish(status);
}

int runReverse(const std::vector<std::string>& args) {
  Form f;
  if (!parseForm(args, &f)) return cli::usage(kReverse);
  if (f.kind == Form::Create && !portsValid(f)) return cli::kFailed;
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
    if (!isDirect(device)) return cli::kOk;  // the server serves it from now on
    return serveReverse(*client, device, *port > 0 ? "tcp:" + std::to_string(*port) : f.first, f.second);
  }
  auto r = f.kind == Form::Remove ? ddms::reverseRemove(*client, device, f.first)
                                  : ddms::reverseRemoveAll(*client, device);
  if (!r) return cli::failError(f.kind == Form::Remove ? "removing the reverse " + f.first : "removing the reverses",
                                r.error());
  return cli::kOk;
}

}  // namespace
