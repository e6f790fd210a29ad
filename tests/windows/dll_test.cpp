// ddms.dll as an application meets it: loaded at start through its import
// library, members of Cddms called across the DLL boundary, the plain
// functions found by name. Runs under with_adb.sh for the listing.
#include <gtest/gtest.h>

#include <string>

#include "ddms.h"
#include "e2e_env.h"
#include "test_peer.h"

namespace {

// A loopback port with nothing listening on it.
uint16_t closedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

TEST(Dll, PlainFunctionsAreFoundByTheirNames) {
  HMODULE dll = GetModuleHandleW(L"ddms.dll");
  ASSERT_NE(dll, nullptr);
  for (const char* name : {"DDMS_Open", "DDMS_Close", "DDMS_SetReadTimeOut", "DDMS_SetWriteTimeOut", "DDMS_GetDevices"}) {
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(dll, name)), nullptr) << name;
  }
  using Open = SOCKET (*)();
  using Close = void (*)(SOCKET);
  using GetDevices = int (*)(SOCKET, int32_t, char*, int);
  auto open = reinterpret_cast<Open>(reinterpret_cast<void*>(GetProcAddress(dll, "DDMS_Open")));
  auto close = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(dll, "DDMS_Close")));
  auto getDevices = reinterpret_cast<GetDevices>(reinterpret_cast<void*>(GetProcAddress(dll, "DDMS_GetDevices")));
  ASSERT_TRUE(open && close && getDevices);
  SOCKET s = open();
  EXPECT_NE(s, INVALID_SOCKET);
  close(s);
  char buffer[16];
  EXPECT_EQ(getDevices(INVALID_SOCKET, 5500, buffer, sizeof buffer), -1);
  close(INVALID_SOCKET);
  EXPECT_EQ(fnddms(), 42);
  EXPECT_EQ(nddms, 0);
}

TEST(Dll, ARefusedConnectionIsReportedAsSuch) {
  Cddms client;
  CddmsTestPeer::pointAt(client, closedPort());  // a private member, exported too
  SOCKET s = client.getTempSocket();
  ASSERT_NE(s, INVALID_SOCKET);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), static_cast<int32_t>(0x8007274Du));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:connect failed!", 0), 0u);
  client.closeTempSocket(s);
}

TEST(Dll, ListsTheDevicesOfTheRealServer) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_E2E_REQUIRE_ENV(env);
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  SOCKET s = client.getTempSocket();
  char buffer[1024];
  const int n = client.getDevicesOnSocket(s, buffer, sizeof buffer);
  client.closeTempSocket(s);
  ASSERT_GT(n, 0) << client.getLastError();
  const std::string list(buffer, static_cast<size_t>(n));
  for (const auto& d : env.devices) EXPECT_NE(list.find(d.serial + "\tdevice\n"), std::string::npos) << list;
  // A copy across the boundary: the copy owns no socket.
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  Cddms copy(client);
  EXPECT_EQ(CddmsTestPeer::ownSocket(copy), INVALID_SOCKET);
  EXPECT_GT(client.getDevices(buffer, sizeof buffer), 0);
}

}  // namespace
