#include <ddms.h>
#include <ddms/version.h>

#include <cstdio>

#ifndef DDMS_STATIC
#error "a static ddms::ddms must define DDMS_STATIC for its users"
#endif

int main() {
  Cddms client;
  std::printf("%d %s\n", fnddms(), ddms_version());
  return 0;
}
