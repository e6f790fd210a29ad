// The ADB transport's messages, as a device's adbd speaks them over TCP or
// USB: a 24-byte header of six little-endian words (command, arg0, arg1,
// payload length, payload checksum, magic = command ^ 0xFFFFFFFF) and a
// payload of at most the maximum the peers agreed on. Pure code over bytes:
// the engine's direct transport (api/transport/) sends what these lay out
// and feeds what it receives to a Reader.
//
// The checksum is the sum of the payload's bytes. From protocol version
// 0x01000001 on it is neither computed nor checked: a message is checked
// exactly when the version in force (the lower of both sides' versions) is
// older. Until the peer's CNXN says its version, a message is checked when
// our own version is the older one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ddms {
namespace api {
namespace adb {

constexpr uint32_t kCnxn = 0x4e584e43;
constexpr uint32_t kAuth = 0x48545541;
constexpr uint32_t kOpen = 0x4e45504f;
constexpr uint32_t kOkay = 0x59414b4f;
constexpr uint32_t kClse = 0x45534c43;
constexpr uint32_t kWrte = 0x45545257;
constexpr uint32_t kStls = 0x534c5453;
constexpr uint32_t kSync = 0x434e5953;

constexpr uint32_t kVersionMin = 0x01000000;
constexpr uint32_t kVersionSkipChecksum = 0x01000001;
// What this host announces: the newest version, so checksums are skipped
// with a device that knows it.
constexpr uint32_t kVersion = kVersionSkipChecksum;
// The payload maximum this host offers and the most it ever accepts.
constexpr uint32_t kMaxPayload = 1024 * 1024;
// A device older than version 0x01000001 may announce nothing usable; its
// payloads are bounded by the original 4 KiB.
constexpr uint32_t kMaxPayloadV1 = 4096;

// AUTH's arg0.
constexpr uint32_t kAuthToken = 1;         // device -> host: 20 bytes to sign
constexpr uint32_t kAuthSignature = 2;     // host -> device: the signed token
constexpr uint32_t kAuthRsaPublicKey = 3;  // host -> device: a key to accept
constexpr size_t kAuthTokenSize = 20;

constexpr size_t kHeaderSize = 24;

struct Header {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t length = 0;
  uint32_t check = 0;
  uint32_t magic = 0;
};

// The sum of the bytes (the version-1 checksum).
uint32_t checksum(const void* data, size_t size);

// Lays out the header of a message carrying `size` payload bytes into
// out[24]; the checksum is computed when `withChecksum` (a version older
// than kVersionSkipChecksum is in force, or the version is not known yet).
void putHeader(uint32_t command, uint32_t arg0, uint32_t arg1, const void* payload, size_t size,
               bool withChecksum, unsigned char* out);

// Reads a header from in[24] (no check).
Header parseHeader(const unsigned char* in);

// "CNXN", or "0x12345678" for bytes that are not a known command.
std::string commandName(uint32_t command);

// Whether a version checks checksums.
inline bool checksChecksum(uint32_t version) { return version < kVersionSkipChecksum; }

struct Message {
  Header header;
  std::string payload;
};

// An incremental reader of the peer's messages, fed from memory in pieces
// of any size. Every header is checked before its payload is taken: the
// magic, a known command, the length against the bound in force, then the
// checksum when the version asks for it. A bad message leaves the reader
// stuck with its reason (the connection must then be closed).
class Reader {
 public:
  enum Event { kNeedMore, kMessage, kBad };

  // maxPayload: the most a payload may hold; version: the version in force
  // (kVersion until the peer's CNXN is known).
  explicit Reader(uint32_t maxPayload = kMaxPayload, uint32_t version = kVersion)
      : max_(maxPayload), version_(version) {}

  // After the peer's CNXN: the agreed bound and version.
  void setMaxPayload(uint32_t maxPayload) { max_ = maxPayload; }
  void setVersion(uint32_t version) { version_ = version; }
  uint32_t maxPayload() const { return max_; }

  // Uses bytes[0..size) up to the end of the first complete message and
  // returns how many it used; *event says what the input completed. After
  // kMessage, message() holds it until the next feed; after kBad, the
  // reader uses nothing more and error() says why.
  size_t feed(const char* bytes, size_t size, Event* event);
  Message& message() { return message_; }
  const std::string& error() const { return error_; }
  bool stuck() const { return !error_.empty(); }
  // True between a header and the end of its payload, or inside a header.
  bool midMessage() const { return have_ != 0 || inPayload_; }

 private:
  bool checkHeader();

  uint32_t max_;
  uint32_t version_;
  unsigned char header_[kHeaderSize] = {};
  size_t have_ = 0;
  bool inPayload_ = false;
  Message message_;
  std::string error_;
};

// The CNXN payload: "STATE:SERIAL:key=value;key=value;...", where the
// device's keys are ro.product.name, ro.product.model, ro.product.device and
// features (comma-separated).
struct Banner {
  std::string state;  // "device", "recovery", "bootloader", "sideload", "host", ...
  std::string serial;
  std::string product;
  std::string model;
  std::string device;
  std::vector<std::string> features;
};

// Parses a banner (a trailing NUL is allowed). False for one with no
// "STATE:" part, a state that is not one lowercase word, or a control
// character anywhere (the fields reach listings and terminals). At most
// kMaxFeatures features are kept.
bool parseBanner(std::string_view text, Banner* out);
constexpr size_t kMaxFeatures = 256;

// The host's banner: "host::features=a,b,c".
std::string hostBanner(const std::vector<std::string>& features);

// delayed_ack: an OKAY's payload, one little-endian 32-bit count of bytes
// (the answer to an OPEN: the opener's peer's window; later: the bytes of
// WRTE it acknowledges). parseCredit is false for any other payload size.
std::string creditPayload(uint32_t bytes);
bool parseCredit(std::string_view payload, uint32_t* bytes);

}  // namespace adb
}  // namespace api
}  // namespace ddms
