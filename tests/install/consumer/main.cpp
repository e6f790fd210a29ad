#include <ddms.h>

#include <cstdio>

int main() {
  Cddms client;
  std::printf("%d %ld\n", fnddms(), client.getConnectTimeOut());
  return client.getLastError() == S_OK ? 0 : 1;
}
