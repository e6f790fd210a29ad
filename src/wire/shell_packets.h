// Shell protocol v2 packets: id (1 byte), length (4 bytes LE), data.
// Pure functions over bytes: no socket, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ddms {
namespace api {
namespace shellv2 {

enum PacketId : uint8_t {
  kStdin = 0,
  kStdout = 1,
  kStderr = 2,
  kExit = 3,        // data: one byte, the exit status
  kCloseStdin = 4,  // no data
  kWindowSize = 5,  // data: "ROWSxCOLS,XPIXELSxYPIXELS"
};
constexpr size_t kHeaderSize = 5;

// Writes the header of a packet of `length` data bytes into out[5].
void putHeader(PacketId id, uint32_t length, unsigned char* out);

// What a piece of input completed.
struct Event {
  enum Kind {
    kNone,    // every byte was used; feed more
    kStdout,  // data[0..size) of a stdout packet (a packet may come in pieces)
    kStderr,  // likewise for stderr
    kExit,    // exitCode holds the status; the parser takes no more input
    kBad,     // an exit packet whose length is not 1; the parser is stuck
  };
  Kind kind = kNone;
  const char* data = nullptr;
  size_t size = 0;
  int exitCode = -1;
};

// Incremental parser of the device's side of the stream. Output data is
// handed out as pointers into the input, in as many pieces as the input
// came in, so a packet of any length needs no buffer of its size. Packets
// with ids the device should not send (stdin, window size, unknown ones)
// are skipped with their data.
class Parser {
 public:
  // Reads from bytes[0..size) up to the first event. Returns the number of
  // bytes used (all of them when event->kind is kNone). After kExit or kBad
  // it uses nothing and returns the same event again.
  size_t feed(const char* bytes, size_t size, Event* event);

  // True when input stopped in the middle of a packet: the stream was cut.
  bool midPacket() const { return have_ != 0 || left_ != 0; }
  bool ended() const { return state_ != kRunning; }

 private:
  enum State { kRunning, kExited, kStuck };
  State state_ = kRunning;
  unsigned char header_[kHeaderSize] = {};
  size_t have_ = 0;     // header bytes collected
  uint32_t left_ = 0;   // data bytes of the current packet still to come
  int exitCode_ = -1;
};

}  // namespace shellv2
}  // namespace api
}  // namespace ddms
