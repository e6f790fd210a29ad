// ddms wait-for[-TRANSPORT]-STATE [COMMAND...]: waits, without limit as adb
// does, until the device is in STATE (device, recovery, rescue, sideload,
// bootloader, disconnect) on TRANSPORT (usb, local, any; default any); then
// runs COMMAND, as adb runs the rest of its line (`wait-for-device shell`).
#include <cstdio>

#include "cli.h"

namespace {

int runWait(const std::vector<std::string>& args);

// The name ends with '-': the tool hands it every word that starts so.
const cli::Command kWait{"wait-for-", "wait-for[-TRANSPORT]-STATE [COMMAND...]",
                         "wait until the device is in STATE (device, recovery, rescue, sideload, bootloader, "
                         "disconnect) on TRANSPORT (usb, local, any), then run COMMAND",
                         runWait};
cli::Registration reg(kWait);

int runWait(const std::vector<std::string>& args) {
  if (args.empty()) return cli::usage(kWait);
  std::string rest = args[0].substr(sizeof "wait-for-" - 1);
  std::string transport = "any", state = rest;
  const size_t dash = rest.find('-');
  if (dash != std::string::npos) {
    transport = rest.substr(0, dash);
    state = rest.substr(dash + 1);
  }
  static const std::pair<const char*, ddms::Transport> kTransports[] = {
      {"any", ddms::Transport::Any}, {"usb", ddms::Transport::Usb}, {"local", ddms::Transport::Local}};
  static const std::pair<const char*, ddms::WaitState> kStates[] = {
      {"device", ddms::WaitState::Device},         {"recovery", ddms::WaitState::Recovery},
      {"rescue", ddms::WaitState::Rescue},         {"sideload", ddms::WaitState::Sideload},
      {"bootloader", ddms::WaitState::Bootloader}, {"disconnect", ddms::WaitState::Disconnect}};
  const ddms::Transport* t = nullptr;
  const ddms::WaitState* s = nullptr;
  for (const auto& p : kTransports)
    if (transport == p.first) t = &p.second;
  for (const auto& p : kStates)
    if (state == p.first) s = &p.second;
  if (!t) return cli::fail("unknown transport '" + transport + "' in " + args[0], "use any, usb or local");
  if (!s)
    return cli::fail("unknown state '" + state + "' in " + args[0],
                     "use device, recovery, rescue, sideload, bootloader or disconnect");
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto r = ddms::waitFor(*client, cli::globals().device, *s, *t);
  if (!r) return cli::failError("waiting", r.error());
  if (args.size() == 1) return cli::kOk;
  // The rest of the line is a command of its own (global options belong
  // before the wait, as with adb).
  return cli::runCommand(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
