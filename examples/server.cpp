// The server and its device: which server the client talks to, its protocol
// version, and the features of the one attached device.
//
//   ddms-example-server          (the server as adb finds it: -P and -H are
//                                 ANDROID_ADB_SERVER_PORT/_ADDRESS here)
#include <ddms/ddms.hpp>
#include <ddms/version.h>

#include <cstdio>

int main() {
  auto client = ddms::Client::open();
  if (!client) {
    std::fprintf(stderr, "cannot make a client: %s\n", client.error().message.c_str());
    return 1;
  }
  std::printf("ddms %s, server %s\n", ddms_version(), client->server().c_str());

  auto version = client->hostQuery("host:version");  // four hex digits
  if (!version) {
    std::fprintf(stderr, "no answer from the server: %s\n", version.error().message.c_str());
    return 1;
  }
  std::printf("server protocol version %lu\n", std::stoul(*version, nullptr, 16));

  auto features = client->features(ddms::Device::any());
  if (!features) {
    std::fprintf(stderr, "features: %s\n", features.error().message.c_str());
    return 1;
  }
  std::printf("the device has %zu features:", features->size());
  for (const std::string& f : *features) std::printf(" %s", f.c_str());
  std::printf("\n");
  return 0;
}
