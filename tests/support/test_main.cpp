// main() of every test program: GoogleTest's, plus the socket layer's start
// on Windows, which an application owes the library (it never calls
// WSAStartup itself) and the test peers need as well.
#include <gtest/gtest.h>

#include "test_net.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
#endif
  // Held for the whole run; taken now, before any test counts descriptors.
  (void)ddms_test::net::closedPort();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef _WIN32
  WSACleanup();
#endif
  return result;
}
