#include <ddms.h>
#include <ddms/version.h>

#include <cstdio>
#include <cstring>

int main() {
  Cddms client;
  std::printf("%d %ld %s\n", fnddms(), client.getConnectTimeOut(), ddms_version());
  return client.getLastError() == S_OK && std::strcmp(ddms_version(), DDMS_VERSION_STRING) == 0 ? 0 : 1;
}
