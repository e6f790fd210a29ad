// Lists the attached devices, then prints each change of the list as it
// happens, for a few seconds.
//
//   ddms-example-devices [SECONDS]     (default 1)
#include <ddms/ddms.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const auto watch = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 1);
  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;

  auto devices = ddms::devices(*client);
  if (!devices) return std::fprintf(stderr, "listing: %s\n", devices.error().message.c_str()), 1;
  std::printf("%zu attached\n", devices->size());
  for (const ddms::DeviceInfo& d : *devices)
    std::printf("  %s\t%s\tmodel %s, transport %lld\n", d.serial.c_str(), d.state.c_str(), d.model.c_str(),
                static_cast<long long>(d.transportId));

  // The tracker starts with the current list (events marked initial), then
  // reports changes. next() waits at most until the deadline.
  auto tracker = ddms::Tracker::open(*client);
  if (!tracker) return std::fprintf(stderr, "tracking: %s\n", tracker.error().message.c_str()), 1;
  const auto deadline = std::chrono::steady_clock::now() + watch;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto event = tracker->next(left);
    if (!event) {
      if (event.error().code == DDMS_E_TIMEOUT) break;
      return std::fprintf(stderr, "tracking: %s\n", event.error().message.c_str()), 1;
    }
    const char* what = event->kind == ddms::DeviceEvent::Kind::Added     ? "added"
                       : event->kind == ddms::DeviceEvent::Kind::Removed ? "removed"
                       : event->kind == ddms::DeviceEvent::Kind::Changed ? "changed"
                                                                         : "server back";
    std::printf("%s %s %s%s\n", what, event->device.serial.c_str(), event->device.state.c_str(),
                event->initial ? " (already attached)" : "");
  }
  return 0;
}
