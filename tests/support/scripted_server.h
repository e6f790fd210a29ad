// Scripted TCP peer for unit tests: a loopback server that plays a fixed
// sequence of reads and writes on each accepted connection and records what
// it read and what went wrong.
//
// Usage:
//   ddms_test::ScriptedServer server;
//   server.add(ddms_test::Script()
//                  .expect("000chost:devices")
//                  .reply("OKAY0004abcd", 1, 2));
//   ... connect to 127.0.0.1:server.port() and talk ...
//   ASSERT_TRUE(server.waitDone());
//   EXPECT_EQ(server.errors(), "");
//
// Each script serves exactly one connection, in the order the scripts were
// added. Connections are served one at a time; a second client connecting
// while a script runs waits in the listen backlog.
#ifndef DDMS_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define DDMS_TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ddms_test {

// How long an expect()/expectBytes() waits for its bytes, and how long a
// single reply() may take to be accepted by the kernel, before an error is
// recorded and the connection closed.
constexpr int kStepTimeoutMs = 10000;

// What the server does on ONE accepted connection, in order. When the last
// step finishes the connection is closed. The first failing step (mismatch,
// timeout, client close before an expect is met, send failure) records an
// error, closes the connection and skips the remaining steps.
class Script {
 public:
  struct Step {
    enum class Kind { Expect, ExpectBytes, Reply, Stall, Close, Reset, Drain, HoldOpen };
    Kind kind;
    std::string bytes;  // Expect, Reply
    size_t count = 0;   // ExpectBytes: byte count; Reply: piece size (0 = whole)
    int ms = 0;         // Stall/Drain/HoldOpen: duration; Reply: pause between pieces
  };

  // Read exactly bytes.size() bytes and compare them. Bytes are compared as
  // they arrive, so a wrong byte fails the step at once (after a short grace
  // read so the message shows a little more context).
  Script& expect(std::string bytes);
  // Read exactly n bytes, whatever they are (they end up in received()).
  Script& expectBytes(size_t n);
  // Send bytes. piece > 0: in pieces of that size, each its own send(), with
  // pauseMs between pieces; with a pause, on Linux, each piece goes only
  // once the client has read the one before, so each is one receive of the
  // client's however slowly it runs. TCP_NODELAY is set on every accepted
  // socket.
  Script& reply(std::string bytes, size_t piece = 0, int pauseMs = 0);
  // Do nothing (read nothing) for ms.
  Script& stall(int ms);
  // Close the connection now (FIN). Later steps are ignored.
  Script& close();
  // Close with RST (SO_LINGER 0). Later steps are ignored.
  Script& reset();
  // Read and record everything until the client closes (or resets) or maxMs
  // passes; neither outcome is an error. The script then continues.
  Script& drain(int maxMs = 2000);
  // Keep the connection open, reading and recording, until the client closes
  // or maxMs passes; neither outcome is an error. The script then continues.
  Script& holdOpen(int maxMs);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and starts the serving thread.
  // Throws std::runtime_error if the socket cannot be set up.
  ScriptedServer();
  explicit ScriptedServer(std::vector<Script> scripts);
  // Stops the thread (interrupting any step in progress), closes every
  // socket and joins. Bounded: returns within a few milliseconds.
  ~ScriptedServer();

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const;

  // Queue a script for the next connection that has none yet. A connection
  // that arrives when no script is queued is accepted and closed at once and
  // recorded as an "unexpected connection" error.
  void add(Script s);

  // True once every added script has finished (run to its end, or stopped by
  // a recorded error) within ms; false on timeout.
  bool waitDone(int ms = 5000);

  // One entry per accepted connection (index = accept order, including
  // unexpected connections, whose entry is empty): every byte the server read
  // on it.
  std::vector<std::string> received() const;

  // Empty when nothing went wrong; otherwise one message per line, naming the
  // connection index and step index (both 0-based) with bytes escaped.
  std::string errors() const;

  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Printable rendering of bytes for messages: printable ASCII as is, a
// backslash doubled, everything else as \xNN.
std::string escape(const std::string& bytes);

// "%04x" length prefix followed by payload: the framing of ADB host requests
// and of length-prefixed replies.
std::string lengthPrefixed(const std::string& payload);

}  // namespace ddms_test

#endif  // DDMS_TESTS_SUPPORT_SCRIPTED_SERVER_H
