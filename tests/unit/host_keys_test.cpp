// The host's adb keys: made when absent, read as adb writes them, and the
// public half in the very format adb gives it.
#include <gtest/gtest.h>

// POSIX only: this file checks POSIX file modes (key_format_test.cpp holds the
// key tests that run on Windows too).
#ifndef _WIN32

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "api/transport/keys.h"
#include "platform/platform.h"

namespace {

using ddms::api::transport::HostKeys;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempFolder() {
  char pattern[] = "/tmp/ddms-keys-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

TEST(HostKeys, MadeWhenAbsentAndReadAgain) {
  if (!ddms::api::transport::cryptoAvailable()) {
    HostKeys keys;
    EXPECT_EQ(HostKeys::load("/nonexistent", &keys).code, DDMS_E_NOT_SUPPORTED);
    return;
  }
  const std::string base = tempFolder(), dir = base + "/.android";
  HostKeys first;
  ASSERT_TRUE(HostKeys::load(dir, &first).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir + "/adbkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds what is sent, with a newline in place of the NUL.
  std::string sent = first.publicKey();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), '\0');
  sent.back() = '\n';
  EXPECT_EQ(slurp(dir + "/adbkey.pub"), sent);
  EXPECT_NE(sent.find(" " + ddms::platform::userAtHost()), std::string::npos);

  HostKeys again;
  ASSERT_TRUE(HostKeys::load(dir, &again).ok());
  EXPECT_EQ(again.publicKey(), first.publicKey());
  std::string s1, s2;
  ASSERT_TRUE(first.sign(0, std::string(20, 'a'), &s1).ok());
  ASSERT_TRUE(again.sign(0, std::string(20, 'a'), &s2).ok());
  EXPECT_EQ(s1.size(), 256u);
  EXPECT_EQ(s1, s2);  // PKCS#1 v1.5 is deterministic: the same key signed
  EXPECT_EQ(first.sign(0, "short", &s1).code, DDMS_E_PROTOCOL);
  std::system(("rm -rf '" + base + "'").c_str());
}

// A pair that adb itself made: the public key we derive from its private
// half is the one adb wrote.
TEST(HostKeys, ReadsAdbsOwnKeys) {
  if (!ddms::api::transport::cryptoAvailable()) GTEST_SKIP() << "built without OpenSSL";
  const std::string dir = tempFolder();
  if (std::system(("adb keygen '" + dir + "/adbkey' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no adb here";
  HostKeys keys;
  ASSERT_TRUE(HostKeys::load(dir, &keys).ok());
  const std::string ours = keys.publicKey(), theirs = slurp(dir + "/adbkey.pub");
  const size_t space = ours.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(theirs.substr(0, space + 1), ours.substr(0, space + 1));
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

#endif  // _WIN32
