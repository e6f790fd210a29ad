// The ddms tool's command registry and the helpers every command shares.
// Each command lives in its own cmd_*.cpp and registers itself with a
// static Registration, so adding a command touches no other file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ddms.h"
#include "ddms/ddms.hpp"
#include "text.h"

namespace cli {

// As adb 29: a usage error exits 1, as a failure does.
enum Exit : int { kOk = 0, kFailed = 1, kUsage = 1 };

struct Command {
  // A name ending in '-' (e.g. "wait-for-") takes every command word that
  // starts with it; run() then gets that word as args[0].
  const char* name;
  const char* usage;    // arguments after the name, e.g. "SERIAL COMMAND..."; a line
                        // for each form; a name ending in '-': the whole synopsis
  const char* summary;  // one line for --help
  int (*run)(const std::vector<std::string>& args);
};

struct Registration {
  explicit Registration(const Command& c);
};

const std::vector<Command>& commands();

// The command a command word names (a prefix command takes the words that
// start with its name), or nullptr.
const Command* findCommand(const std::string& word);

// Runs the command line that starts with a command word (args[0]): its
// help for a first argument of --help or -h, before any server traffic.
int runCommand(const std::vector<std::string>& args);

// "NAME USAGE" for each form of the command.
std::vector<std::string> synopses(const Command& c);

// The tool's help: the commands and options (help.cpp), or a command's
// entry of the manual page. Both return kOk.
int printHelp(std::FILE* out);
int printCommandHelp(const Command& c);

// "ddms 0.9.0", for --version and the version command alike.
int printVersion();

// Prints "ddms: usage: ddms NAME USAGE" (a line for each form) and returns
// kUsage.
int usage(const Command& c);

// Splits a command's words into flags and operands: a word of more than
// "-" that starts with '-' is a flag until "--". `flag` takes each flag and
// says whether it knows it. 0, or usage()'s status after naming an unknown
// flag.
int operands(const Command& c, const std::vector<std::string>& args, const std::function<bool(const std::string&)>& flag,
             std::vector<std::string>* out);

// Says what failed and what to do, on standard error, each shownLines() (a
// failure text may carry a device's or a server's words); returns kFailed.
int fail(const std::string& what, const std::string& hint = std::string());

// A failure's text with what to do: "TEXT; HINT" for a phrase, and the
// hint as a sentence of its own after a text of sentences or of several
// lines (a server's text often is). Trailing line ends are dropped.
std::string withHint(std::string text, const std::string& hint);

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
