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
#include <comdef.h>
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
