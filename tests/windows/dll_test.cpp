// ddms.dll as an application meets it: loaded at start through its import
// library, members of Cddms called across the DLL boundary, the plain
// functions found by name, the one exception that leaves the library. Runs
// under with_adb.sh for the listing and the push.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ddms.h"

#include <comdef.h>  // _com_error, after ddms.h's winsock2.h
#include "e2e_env.h"
#include "test_peer.h"

namespace {

// A loopback port with nothing listening on it: its socket stays bound and
// never listens until the process ends, so no listener of a test running
// beside can take the port (as it could a port freed again).
uint16_t closedPort() {
  static const uint16_t port = [] {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);  // s stays open
  }();
  return port;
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

TEST(Dll, AnUnconvertibleDevicePathThrowsToTheCallerAndClosesTheFile) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_E2E_REQUIRE_ENV(env);
  const std::filesystem::path local = std::filesystem::temp_directory_path() / "ddms-dll-unconvertible.bin";
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "payload";
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  SOCKET s = client.getTempSocket();
  ASSERT_NE(s, INVALID_SOCKET);
  char message[64];
  int messageLength = sizeof message;
  long code = 0;
  bool thrown = false;
  try {
    // A lone high surrogate: the path has no UTF-8 form.
    (void)client.push(s, env.devices.at(0).serial.c_str(), local.c_str(), L"/data/local/tmp/\xD800x", message,
                      &messageLength);
  } catch (const _com_error& e) {
    thrown = true;
    code = e.Error();
  }
  client.closeTempSocket(s);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(code, static_cast<long>(0x80070459u));  // HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
  EXPECT_EQ(messageLength, static_cast<int>(sizeof message));
  // Only a file nobody holds opens without sharing.
  HANDLE h = CreateFileW(local.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::error_code ec;
  std::filesystem::remove(local, ec);
}

}  // namespace
