#include <ddms.h>
#include <ddms/ddms.hpp>
#include <ddms/version.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

// The C++ layer needs C++17; the package's cxx_std_17 gets it here although
// the project asks for C++14.
static_assert(__cplusplus >= 201703L, "ddms::ddms did not raise the C++ standard to 17");
static_assert(!std::is_copy_constructible<ddms::Client>::value, "a handle is move-only");

int main() {
  Cddms client;
  std::printf("%d %ld %s\n", fnddms(), client.getConnectTimeOut(), ddms_version());
  return client.getLastError() == S_OK && std::strcmp(ddms_version(), DDMS_VERSION_STRING) == 0 ? 0 : 1;
}
