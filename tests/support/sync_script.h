// Helpers for the file tests: local files, the sync records as the device
// should see them, and scripts of a whole push.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unit_fixture.h"

namespace ddms_test {

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline uint32_t readLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Bytes that no text file would hold, every value included.
inline std::string binaryContent(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

inline std::string sendRecord(const std::string& devicePath) {
  return "SEND" + le32(static_cast<uint32_t>(devicePath.size() + 4)) + devicePath + ",436";
}

// One DATA record per piece of at most 65528 bytes; nothing for no content.
inline std::string dataRecords(const std::string& content) {
  std::string out;
  for (size_t at = 0; at < content.size(); at += 65528) {
    const std::string piece = content.substr(at, 65528);
    out += "DATA" + le32(static_cast<uint32_t>(piece.size())) + piece;
  }
  return out;
}

inline size_t dataRecordsSize(size_t contentSize) { return contentSize + 8 * ((contentSize + 65527) / 65528); }

inline std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A local file with the given content, removed when the object goes.
class LocalFile {
 public:
  explicit LocalFile(const std::string& content) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto name = "ddms-file-" + std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                  static_cast<std::streamsize>(content.size()));
    wide_ = widen(path_);
  }
  ~LocalFile() { std::remove(path_.c_str()); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  const std::string& path() const { return path_; }
  const wchar_t* wide() const { return wide_.c_str(); }

 private:
  std::string path_;
  std::wstring wide_;
};

inline Script onSync(const std::string& serial) {
  return Script().expect(transportRequest(serial)).reply("OKAY").expect(lengthPrefixed("sync:")).reply("OKAY");
}

// A whole push of `content` to `devicePath`, answered with `reply`. The
// DONE record's time is taken as it comes (the last 4 bytes received).
inline Script pushSession(const std::string& serial, const std::string& devicePath, const std::string& content,
                          const std::string& reply) {
  return onSync(serial)
      .expect(sendRecord(devicePath))
      .expect(dataRecords(content))
      .expect("DONE")
      .expectBytes(4)
      .reply(reply);
}

// The same when the device path is not known in advance, only its length.
inline Script pushSessionOfLength(const std::string& serial, size_t pathLength, size_t contentSize,
                                  const std::string& reply) {
  return onSync(serial)
      .expectBytes(8 + pathLength + 4)
      .expectBytes(dataRecordsSize(contentSize))
      .expect("DONE")
      .expectBytes(4)
      .reply(reply);
}

// The device path of the first SEND record in what a connection received.
inline std::string sentPath(const std::string& received) {
  const size_t at = received.find("SEND");
  if (at == std::string::npos || at + 8 > received.size()) return std::string();
  const uint32_t length = readLe32(received, at + 4);
  if (length < 4 || at + 8 + length > received.size()) return std::string();
  return received.substr(at + 8, length - 4);
}

inline std::string failReply(const std::string& text) {
  return "FAIL" + le32(static_cast<uint32_t>(text.size())) + text;
}

}  // namespace ddms_test
