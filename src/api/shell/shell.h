// Shell commands of the new interface: the process handle (streaming), the
// collected form on top of it, and the helpers built on both (logcat,
// screenshots, adbd's root/unroot/remount, getprop).
//
// Protocols: with the device's shell_v2 feature a command runs as
// "shell,v2,raw:CMD" (or pty), whose packets carry stdout, stderr and the
// exit status apart; without it as "shell:CMD" (v1: one byte stream,
// stderr mixed in, no exit status, no end of input); "exec:CMD" is raw
// bytes both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "wire/framebuffer.h"
#include "wire/shell_packets.h"
#include "wire/status.h"

namespace ddms {
namespace api {

enum class ShellMode { Auto = 0, V1 = 1, Exec = 2 };
enum class ShellProtocol { V1 = 1, V2 = 2, Exec = 3 };
enum class Output { End = 0, Stdout = 1, Stderr = 2 };

constexpr int kExitUnknown = -1;

// The collected form without an output limit keeps each stream whole, up to
// this much: a device that writes more (a command that does not stop, a v2
// packet that claims 4 GiB) fails the run with DDMS_E_LIMIT, never a cut
// result reported as whole. The C header states it (DDMS_SHELL_OUTPUT_MAX).
constexpr size_t kCollectedOutputMax = size_t(1) << 30;

struct ShellOptions {
  ShellMode mode = ShellMode::Auto;
  int pty = -1;              // 1 a pty, 0 none, -1 a pty only for an interactive shell (no command)
  std::string term;          // TERM for the device (v2); empty: not sent
  size_t outputLimit = 0;    // collected form: bytes kept of each stream (the rest dropped); 0: all
  size_t outputMax = kCollectedOutputMax;  // collected form with outputLimit 0: more is DDMS_E_LIMIT
  int totalTimeoutMs = -1;   // collected form: the whole run; < 0: no limit
  int idleTimeoutMs = -1;    // collected form: the longest silence; < 0: no limit
};

// The service request for a protocol: "shell,v2,[TERM=x,]raw:CMD" or
// pty, "shell:CMD", "exec:CMD".
std::string shellService(ShellProtocol protocol, bool pty, std::string_view term, std::string_view command);

// One running command. Reads and writes may come from two threads at once
// (one reading, one writing stdin); everything else from one thread.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Picks the protocol (the feature cache decides for ShellMode::Auto),
  // opens the service and returns with the command running.
  Status start(Client& client, const Selector& device, std::string_view command, const ShellOptions& options);
  // Adopts an opened stream (tests, and services that answer like exec:).
  void adopt(Conn conn, ShellProtocol protocol);

  ShellProtocol protocol() const { return protocol_; }
  // The next piece of output: *which is Stdout or Stderr with *got bytes,
  // or End (with *got 0) once the command ended. Waits up to timeoutMs
  // (< 0: no limit) for something to arrive; DDMS_E_TIMEOUT when nothing
  // did (the process stays usable). A v2 stream that closes before its
  // exit packet (between packets or inside one) is DDMS_E_CONNECTION_LOST;
  // an exit packet of a wrong length is DDMS_E_PROTOCOL. An exec or v1
  // stream has no end marker: when it closes, one get-state query tells a
  // device that went away (DDMS_E_CONNECTION_LOST) from a command that
  // ended (an adopted stream's close is its end).
  Status read(void* buffer, size_t capacity, int timeoutMs, Output* which, size_t* got);
  // True when read() would return at once from what is already buffered.
  bool buffered() const { return pendingSize_ > 0 || pos_ < end_; }
  // stdin bytes (v2: in stdin packets), waiting up to timeoutMs for progress.
  Status write(const void* data, size_t n, int timeoutMs);
  // v2 only: the command reads the end of its input.
  Status closeStdin(int timeoutMs);
  // v2 only: the pty's new size.
  Status resize(int rows, int cols, int xPixels, int yPixels, int timeoutMs);
  // Reads and drops the output left until the end; the exit status then
  // (kExitUnknown without v2).
  Status wait(int timeoutMs, int* exitCode);
  bool ended() const { return ended_; }
  int exitCode() const { return exitCode_; }
  void cancel() { conn_.cancel(); }
  Conn& conn() { return conn_; }
  const Conn& conn() const { return conn_; }

 private:
  Status sendPacket(shellv2::PacketId id, const void* data, size_t n, int timeoutMs);
  Status deviceStillThere();
  Status endOfStream();
  Status handOut(void* buffer, size_t capacity, Output* which, size_t* got);

  Conn conn_;
  // Where to ask about the device when a stream without an end marker
  // closes: a client of its own, as the process may outlive its client
  // (none for an adopted stream).
  std::unique_ptr<Client> probe_;
  Selector device_;
  ShellProtocol protocol_ = ShellProtocol::V1;
  shellv2::Parser parser_;
  std::vector<char> buf_;     // v2: bytes received and not yet parsed
  size_t pos_ = 0, end_ = 0;
  const char* pending_ = nullptr;  // output piece not yet handed out (in buf_)
  size_t pendingSize_ = 0;
  Output pendingWhich_ = Output::Stdout;
  bool ended_ = false;
  int exitCode_ = kExitUnknown;
};

struct ShellResult {
  ShellProtocol protocol = ShellProtocol::V1;
  int exitCode = kExitUnknown;
  std::string out, err;
  bool cut = false;          // output past the limit was read and dropped
  uint64_t outTotal = 0, errTotal = 0;  // bytes the command wrote, kept or not
};

// Runs a command to its end: `input` is its stdin (v2: then closed; v1 and
// exec: sent, with no end of input), the output collected within the
// options' limit and time-outs. On a time-out the connection is closed
// (which ends the command on the device) and DDMS_E_TIMEOUT returned.
Status runShell(Client& client, const Selector& device, std::string_view command, const ShellOptions& options,
                std::string_view input, ShellResult* out);

// ---- helpers

struct LogcatOptions {
  bool dump = false;         // -d: what the buffer holds, then the end
  int tail = 0;              // > 0: the last N lines (-t N with dump, -T N without)
  std::string format;        // -v FORMAT
  std::string buffers;       // -b LIST
  std::vector<std::string> filters;  // TAG:PRIORITY specs
  std::vector<std::string> extra;    // any further arguments
};
// The device command for the options: "exec logcat -d -v brief ...", each
// argument quoted.
std::string logcatCommand(const LogcatOptions& options);

// The PNG of "exec:screencap -p". DDMS_E_NOT_SUPPORTED with the device's
// text when the answer is not a PNG.
Status screencapPng(Client& client, const Selector& device, int timeoutMs, std::string* png);

// "framebuffer:": the header parsed, then the pixels.
Status readFramebuffer(Client& client, const Selector& device, int timeoutMs, FramebufferImage* image);

// "root:", "unroot:", "remount:", "usb:", "tcpip:PORT": adbd's text.
// *restarting is true when adbd said it restarts (the device drops off for
// a moment).
Status adbdCommand(Client& client, const Selector& device, std::string_view service, std::string* text,
                   bool* restarting);

// "getprop NAME" (quoted), the value without its line end.
Status getprop(Client& client, const Selector& device, std::string_view name, std::string* value);

}  // namespace api
}  // namespace ddms
