// The platform layer's text conversions and local files, on POSIX and on
// Windows (where the files go through CreateFileW and the failed conversion
// is the one exception that leaves the library).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include <aclapi.h>
#include <comdef.h>
#include <windows.h>

#include <vector>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "signal_timer.h"
#endif

namespace platform = ddms::platform;

namespace {

// Wide text from code points, surrogate pairs where wchar_t has 16 bits.
std::wstring wide(std::initializer_list<uint32_t> points) {
  std::wstring out;
  for (uint32_t c : points) {
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// devicePathToUtf8 with the failure in one form: false (POSIX) or the
// _com_error's code (Windows); 0 when converted.
long convertPath(const std::wstring& path, std::string* out) {
#ifdef _WIN32
  try {
    EXPECT_TRUE(platform::devicePathToUtf8(path.c_str(), out));
    return 0;
  } catch (const _com_error& e) {
    return e.Error();
  }
#else
  return platform::devicePathToUtf8(path.c_str(), out) ? 0 : -1;
#endif
}

}  // namespace

TEST(PlatformText, DevicePathsBecomeUtf8WhateverTheLocale) {
  struct {
    std::wstring path;
    std::string utf8;
  } cases[] = {
      {L"/data/local/tmp/zt_1.apk", "/data/local/tmp/zt_1.apk"},
      {wide({'/', 's', 'd', 0xE9, '/', 0x65E5, 0x672C}), "/sd\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
      {wide({'/', 0x1F600}), "/\xF0\x9F\x98\x80"},
      {L"", ""},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(convertPath(c.path, &out), 0);
    EXPECT_EQ(out, c.utf8);
    std::wstring back;
    ASSERT_TRUE(platform::utf8ToWide(c.utf8.c_str(), &back));
    EXPECT_TRUE(back == c.path);
  }
}

TEST(PlatformText, AnUnconvertiblePathFailsAndNeverPassesAsText) {
  // A lone high surrogate: no character at all.
  std::string out;
  const long failure = convertPath(wide({'/', 'a', 0xD800, 'b'}), &out);
#ifdef _WIN32
  EXPECT_EQ(failure, static_cast<long>(0x80070459u));  // HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
#else
  EXPECT_EQ(failure, -1);
#endif
  std::wstring back;
  EXPECT_FALSE(platform::utf8ToWide("/\xC3(", &back));   // cut sequence
  EXPECT_FALSE(platform::utf8ToWide("/\xC0\xAF", &back));  // overlong '/'
}

TEST(PlatformText, StagingPathsAsSystemStrings) {
  platform::WideText path("/data/local/tmp/zt_42.apk");
  ASSERT_NE(path.get(), nullptr);
  EXPECT_TRUE(std::wstring(path.get()) == L"/data/local/tmp/zt_42.apk");
}

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("ddms-platform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

TEST_F(PlatformFiles, OpensSizesAndReadsAFile) {
  const std::string content(70000, 'x');
  const auto path = dir / "payload.bin";
  std::ofstream(path, std::ios::binary) << content;
  platform::File* f = platform::openFileForReading(path.wstring().c_str());
  ASSERT_NE(f, nullptr) << platform::lastSystemError();
  uint64_t size = 0;
  bool untilEnd = true;
  EXPECT_TRUE(platform::fileSize(f, &size, &untilEnd));
  EXPECT_FALSE(untilEnd);
  EXPECT_EQ(size, content.size());
  std::string read;
  std::string piece(65528, '\0');
  long n;
  while ((n = platform::readFile(f, &piece[0], static_cast<uint32_t>(piece.size()))) > 0) {
    read.append(piece, 0, static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0) << platform::lastSystemError();
  EXPECT_EQ(read.size(), content.size());
  EXPECT_TRUE(read == content);
  platform::closeFile(f);
}

TEST_F(PlatformFiles, FailuresCarryWindowsErrorNumbers) {
  EXPECT_EQ(platform::openFileForReading((dir / "missing.apk").wstring().c_str()), nullptr);
  EXPECT_EQ(platform::lastSystemError(), 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(platform::openFileForReading((dir / "no" / "such.apk").wstring().c_str()), nullptr);
  EXPECT_EQ(platform::lastSystemError(), 3);  // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(platform::openFileForReading(dir.wstring().c_str()), nullptr);
  EXPECT_EQ(platform::lastSystemError(), 5);  // a folder: ERROR_ACCESS_DENIED
}

// Writing over an existing file keeps its bytes until they are written
// over, and endFile cuts it there; only a regular file is opened.
TEST_F(PlatformFiles, OverwriteWritesFromTheStartAndEndFileCuts) {
  const auto path = dir / "old.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  platform::File* f = platform::overwriteFile(path.string());
  ASSERT_NE(f, nullptr) << platform::lastSystemError();
  EXPECT_TRUE(platform::writeFile(f, "abc", 3));
  platform::closeFile(f);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc3456789");
  in.close();
  f = platform::overwriteFile(path.string());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(platform::writeFile(f, "xy", 2));
  EXPECT_TRUE(platform::endFile(f, 2));
  platform::closeFile(f);
  EXPECT_EQ(std::filesystem::file_size(path), 2u);

  EXPECT_EQ(platform::overwriteFile((dir / "missing").string()), nullptr);
  EXPECT_EQ(platform::lastSystemError(), 2);  // nothing is created
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_EQ(platform::overwriteFile(dir.string()), nullptr);
  EXPECT_EQ(platform::lastSystemError(), 5);
#ifndef _WIN32
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::overwriteFile(fifo.string()), nullptr) << "a FIFO with no reader must not hold the open";
  // Writing in place must not reach a file that another name stands for.
  std::filesystem::create_symlink(path, dir / "link");
  EXPECT_EQ(platform::overwriteFile((dir / "link").string()), nullptr);
  std::filesystem::create_hard_link(path, dir / "hard");
  EXPECT_EQ(platform::overwriteFile(path.string()), nullptr);
#endif
}

#ifdef _WIN32
// Whether the file's access list lets in no one but the process's user (and
// SYSTEM, which Wine always lists: it shows a file's Unix mode as the list).
bool forItsOwnerAlone(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  bool alone = dacl && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
               GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size);
  if (token) CloseHandle(token);
  unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  alone = alone && CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize);
  bool theUser = false;
  for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const bool isUser = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    theUser = theUser || isUser;
    alone = isUser || EqualSid(sid, system);
  }
  LocalFree(sd);
  return alone && theUser;
}
#endif

// A file made for its owner alone (mode 0600, a private key): its mode on
// POSIX; on Windows an access list of the user's alone, also in place of a
// file that was there, while other modes leave the folder's defaults.
TEST_F(PlatformFiles, AFileForItsOwnerAlone) {
  const auto fresh = dir / "fresh", old = dir / "old", shared = dir / "shared";
  std::ofstream(old, std::ios::binary) << "was here";
  for (const auto* path : {&fresh, &old, &shared}) {
    platform::File* f = platform::createFile(path->string(), path == &shared ? 0644 : 0600);
    ASSERT_NE(f, nullptr) << platform::lastSystemError();
    EXPECT_TRUE(platform::writeFile(f, "key", 3));
    platform::closeFile(f);
  }
  EXPECT_EQ(std::filesystem::file_size(old), 3u);
#ifdef _WIN32
  EXPECT_TRUE(forItsOwnerAlone(fresh));
  EXPECT_TRUE(forItsOwnerAlone(old));
  EXPECT_FALSE(forItsOwnerAlone(shared));
#else
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
#endif
}

// Files and folders made inside a folder never go through a link in their
// place, whichever call meets it (the pull checks first; these are what
// hold when a link appears after that check).
TEST_F(PlatformFiles, NamesInsideAFolderNeverFollowALink) {
  const auto outside = dir / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "victim") << "mine";
  std::filesystem::create_directories(dir / "top");
  std::error_code ec;
  std::filesystem::create_symlink(outside / "victim", dir / "top" / "file", ec);
  if (ec) GTEST_SKIP() << "no symlinks here: " << ec.message();
  std::filesystem::create_directory_symlink(outside, dir / "top" / "sub");
  platform::Folder* top = platform::openFolder((dir / "top").string());
  ASSERT_NE(top, nullptr) << platform::lastSystemError();

  platform::LocalInfo info;
  ASSERT_TRUE(platform::localInfoAt(top, "file", &info));
  EXPECT_EQ(info.type, platform::LocalType::Symlink);
  EXPECT_EQ(platform::createFileAt(top, "file", 0644), nullptr);
  EXPECT_EQ(platform::lastSystemError(), platform::kLinkInTheWay);
  EXPECT_EQ(platform::overwriteFileAt(top, "file"), nullptr);
  for (const bool create : {false, true}) {
    EXPECT_EQ(platform::openSubfolder(top, "sub", create), nullptr) << create;
    EXPECT_EQ(platform::lastSystemError(), platform::kLinkInTheWay) << create;
  }
  std::ifstream in(outside / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);

  // A folder made there, and a file in it, replaced by a rename.
  platform::Folder* made = platform::openSubfolder(top, "new", true);
  ASSERT_NE(made, nullptr) << platform::lastSystemError();
  platform::File* f = platform::createFileAt(made, ".part", 0644);
  ASSERT_NE(f, nullptr) << platform::lastSystemError();
  EXPECT_TRUE(platform::writeFile(f, "abc", 3));
  platform::closeFile(f);
  EXPECT_TRUE(platform::replaceFileAt(made, ".part", "done"));
  EXPECT_EQ(std::filesystem::file_size(dir / "top" / "new" / "done"), 3u);
  EXPECT_TRUE(platform::removeFileAt(made, "done"));
  EXPECT_TRUE(platform::removeFileAt(made, "done"));  // gone already
  platform::closeFolder(made);
  platform::closeFolder(top);
}

#ifndef _WIN32
// A connected pair on loopback: `ours` made by the platform layer, `peer`
// the other end, which sends only when told.
struct LoopbackPair {
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    ours = platform::createTcpSocket();
    if (::connect(static_cast<int>(ours), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    peer = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    platform::closeSocket(ours);
    ::close(peer);
    ::close(listener);
  }
  int listener = -1;
  int peer = -1;
  platform::Socket ours = platform::kInvalidSocket;
};

static long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

TEST(PlatformSockets, SignalsNeitherEndAWaitNorStretchItsTimeOut) {
  // A timer every millisecond, with and without SA_RESTART: a receive or a
  // send still gives what the peer does, or the time-out once it has passed.
  for (bool restart : {false, true}) {
    LoopbackPair pair;
    ASSERT_GE(pair.peer, 0);
    platform::setRecvTimeout(pair.ours, 400);
    platform::setSendTimeout(pair.ours, 400);
    ddms_test::SignalTimer timer(1000, restart);
    ASSERT_TRUE(timer.available());
    std::thread late([&pair] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      (void)::send(pair.peer, "x", 1, MSG_NOSIGNAL);
    });
    char byte = 0;
    EXPECT_EQ(platform::recvSome(pair.ours, &byte, 1), 1) << restart << " error " << platform::lastSocketError();
    late.join();
    EXPECT_EQ(byte, 'x');

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::recvSome(pair.ours, &byte, 1), platform::kSocketError);
    EXPECT_EQ(platform::lastSocketError(), platform::kWsaEtimedout) << restart;
    EXPECT_GE(msSince(start), 350);

    // The peer reads nothing: fill its window, then one more send waits.
    const std::string block(1 << 20, 'b');
    while (::send(static_cast<int>(pair.ours), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    const auto full = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::sendSome(pair.ours, block.data(), static_cast<int>(block.size())), platform::kSocketError);
    EXPECT_EQ(platform::lastSocketError(), platform::kWsaEtimedout) << restart;
    EXPECT_GE(msSince(full), 350);
    EXPECT_GT(ddms_test::SignalTimer::delivered(), 100);
  }
}
#endif
