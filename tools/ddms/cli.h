// The ddms tool's command registry and the helpers every command shares.
// Each command lives in its own cmd_*.cpp and registers itself with a
// static Registration, so adding a command touches no other file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ddms.h"
#include "ddms/ddms.hpp"
#include "text.h"

namespace cli {

enum Exit : int { kOk = 0, kFailed = 1, kUsage = 2 };

struct Command {
  // A name ending in '-' (e.g. "wait-for-") takes every command word that
  // starts with it; run() then gets that word as args[0].
  const char* name;
  const char* usage;    // arguments after the name, e.g. "SERIAL COMMAND..."
  const char* summary;  // one line for --help
  int (*run)(const std::vector<std::string>& args);
};

struct Registration {
  explicit Registration(const Command& c);
};

const std::vector<Command>& commands();

// Prints "ddms: usage: ddms NAME USAGE" and returns kFailed (adb exits 1).
int usage(const Command& c);

// Splits a command's words into flags and operands: a word of more than
// "-" that starts with '-' is a flag until "--". `flag` takes each flag and
// says whether it knows it. 0, or usage()'s status after naming an unknown
// flag.
int operands(const Command& c, const std::vector<std::string>& args, const std::function<bool(const std::string&)>& flag,
             std::vector<std::string>* out);

// Says what failed and what to do, on standard error, each shown() (a
// failure text may carry a device's or a server's words); returns kFailed.
int fail(const std::string& what, const std::string& hint = std::string());

// "0x80070057 (invalid argument)": a result code with its meaning.
std::string describe(long code);

// Reports a failed service call: an unreachable server gets the hint to
// start it, other codes their meaning. Returns kFailed.
int failCall(const std::string& what, long code);

// The text a call reported in a buffer of `capacity` bytes: its first
// `count` bytes, none for a count below 0, never more than the buffer holds.
// Messages show device and server text through this and nothing else.
inline std::string reportedText(const char* buffer, int count, int capacity) {
  if (buffer == nullptr || count <= 0 || capacity <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(count < capacity ? count : capacity));
}

// The library's own "[-]fatal error" lines are diagnostics for developers;
// the tool keeps them off the terminal unless --verbose is given.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};
extern bool gVerbose;

// A fresh socket for one service call, closed when it goes out of scope.
class TempSocket {
 public:
  explicit TempSocket(Cddms& client) : client_(client), s_(client.getTempSocket()) {}
  ~TempSocket() { client_.closeTempSocket(s_); }
  TempSocket(const TempSocket&) = delete;
  TempSocket& operator=(const TempSocket&) = delete;
  SOCKET get() const { return s_; }
  // Hands the socket over to a call that closes it itself.
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  Cddms& client_;
  SOCKET s_;
};

bool parseInt(const std::string& text, int* value);

// The global options, as the adb client takes them before the command:
// -s SERIAL (else ANDROID_SERIAL), -t ID, -d, -e, -H HOST, -P PORT.
struct Globals {
  std::string host;      // -H; empty: the environment, else 127.0.0.1
  int port = 0;          // -P; 0: the environment, else 5037
  ddms::Device device;   // the selection; Device::any() without an option
};
Globals& globals();

// A client for the server the options name. On failure the message has
// been printed and the result holds the error.
ddms::Result<ddms::Client> openClient();

// Reports a failed call of the new interface: what failed, the library's
// message, and what to do about it. Returns kFailed.
int failError(const std::string& what, const ddms::Error& error);

}  // namespace cli
