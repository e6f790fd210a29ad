// Sets up a forward (a host port to a device port) and a reverse (a device
// port to a host port), lists both, and removes them again.
//
//   ddms-example-forward
#include <ddms/ddms.hpp>

#include <cstdio>
#include <string>

int main() {
  auto client = ddms::Client::open();
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  const ddms::Device device = ddms::Device::any();

  // tcp:0: the server picks a free host port and says which.
  auto port = ddms::forward(*client, device, "tcp:0", "tcp:8080");
  if (!port) return std::fprintf(stderr, "forward: %s\n", port.error().message.c_str()), 1;
  std::printf("forward tcp:%d -> device tcp:8080\n", *port);

  auto reversed = ddms::reverse(*client, device, "tcp:9090", "tcp:9091");
  if (!reversed) return std::fprintf(stderr, "reverse: %s\n", reversed.error().message.c_str()), 1;
  std::printf("reverse device tcp:9090 -> tcp:9091\n");

  auto forwards = ddms::forwardList(*client);
  auto reverses = ddms::reverseList(*client, device);
  if (!forwards || !reverses) return std::fprintf(stderr, "listing failed\n"), 1;
  for (const ddms::ForwardInfo& f : *forwards)
    std::printf("forward %s %s %s\n", f.serial.c_str(), f.local.c_str(), f.remote.c_str());
  for (const ddms::ForwardInfo& r : *reverses)
    std::printf("reverse %s %s %s\n", r.serial.c_str(), r.local.c_str(), r.remote.c_str());

  const std::string local = "tcp:" + std::to_string(*port);
  if (auto gone = ddms::forwardRemove(*client, device, local); !gone)
    return std::fprintf(stderr, "forward --remove: %s\n", gone.error().message.c_str()), 1;
  if (auto gone = ddms::reverseRemove(*client, device, "tcp:9090"); !gone)
    return std::fprintf(stderr, "reverse --remove: %s\n", gone.error().message.c_str()), 1;
  std::printf("removed both\n");
  return forwards->size() == 1 && reverses->size() == 1 ? 0 : 1;
}
