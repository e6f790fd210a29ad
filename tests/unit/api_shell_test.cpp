// The shell area against a scripted server and as pure functions: the v2
// packet parser fed at every cut, the protocol choice from the features,
// stdin framing, cut and lying packets, the output limit, time-outs,
// cancel, the framebuffer header, quoting for sh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/shell/shell.h"
#include "ddms/ddms.hpp"
#include "scripted_server.h"
#include "wire/shell_packets.h"
#include "wire/shell_word.h"

namespace {

using ddms::api::shellv2::Event;
using ddms::api::shellv2::Parser;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;
using namespace std::chrono_literals;

std::string packet(int id, const std::string& data) {
  std::string p(1, static_cast<char>(id));
  for (int i = 0; i < 4; ++i) p += static_cast<char>((data.size() >> (8 * i)) & 0xff);
  return p + data;
}
std::string exitPacket(int code) { return packet(3, std::string(1, static_cast<char>(code))); }

struct Parsed {
  std::string out, err;
  int exit = -1;
  bool bad = false, midPacket = false;
};

// Feeds `bytes` in pieces of the given sizes (the last one takes the rest).
Parsed parse(const std::string& bytes, std::vector<size_t> cuts) {
  Parser p;
  Parsed r;
  size_t at = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    const size_t end = std::min(cut, bytes.size());
    while (at < end) {
      Event ev;
      const size_t used = p.feed(bytes.data() + at, end - at, &ev);
      at += used;
      if (ev.kind == Event::kStdout) r.out.append(ev.data, ev.size);
      if (ev.kind == Event::kStderr) r.err.append(ev.data, ev.size);
      if (ev.kind == Event::kExit) r.exit = ev.exitCode;
      if (ev.kind == Event::kBad) r.bad = true;
      if (ev.kind == Event::kExit || ev.kind == Event::kBad) {
        r.midPacket = p.midPacket();
        return r;
      }
      if (used == 0) break;
    }
  }
  r.midPacket = p.midPacket();
  return r;
}

TEST(ShellPackets, SameResultAtEveryCutOfTheInput) {
  // Output, ids the device should not send (stdin, window size, unknown),
  // an empty packet, then the exit status and bytes after it.
  const std::string stream = packet(1, "hello ") + packet(2, "oops") + packet(0, "in") + packet(9, "???") +
                             packet(5, "24x80,0x0") + packet(1, "") + packet(1, "world") + exitPacket(3) +
                             packet(1, "after the end");
  for (size_t a = 0; a <= stream.size(); ++a)
    for (size_t b = a; b <= stream.size(); b += 7) {
      const Parsed r = parse(stream, {a, b});
      ASSERT_EQ(r.out, "hello world") << a << "," << b;
      ASSERT_EQ(r.err, "oops");
      ASSERT_EQ(r.exit, 3);
      ASSERT_FALSE(r.midPacket);
    }
  std::vector<size_t> oneByOne;
  for (size_t i = 1; i < stream.size(); ++i) oneByOne.push_back(i);
  EXPECT_EQ(parse(stream, oneByOne).out, "hello world");
}

TEST(ShellPackets, CutAndLyingPackets) {
  struct Case {
    std::string bytes;
    bool bad, midPacket;
    int exit;
  } cases[] = {
      {packet(1, "abc").substr(0, 3), false, true, -1},            // header cut
      {packet(1, "abcdef").substr(0, 8), false, true, -1},         // data cut
      {packet(1, "ab") + std::string("\x01\xff\xff\xff\xff", 5) + "x", false, true, -1},  // claims 4 GiB
      {packet(3, ""), true, true, -1},                             // exit without its byte
      {packet(3, std::string("\x01\x02", 2)), true, true, -1},    // exit of two bytes
      {packet(3, std::string(1, '\xff')), false, false, 255},
      {packet(2, "e"), false, false, -1},                          // ended cleanly between packets
  };
  for (const auto& c : cases) {
    const Parsed r = parse(c.bytes, {});
    EXPECT_EQ(r.bad, c.bad) << ddms_test::escape(c.bytes);
    EXPECT_EQ(r.midPacket, c.midPacket) << ddms_test::escape(c.bytes);
    EXPECT_EQ(r.exit, c.exit) << ddms_test::escape(c.bytes);
  }
  // A stuck parser uses nothing more and keeps saying so.
  Parser p;
  Event ev;
  const std::string bad = packet(3, "");
  p.feed(bad.data(), bad.size(), &ev);
  ASSERT_EQ(ev.kind, Event::kBad);
  EXPECT_EQ(p.feed("\x01\x00", 2, &ev), 0u);
  EXPECT_EQ(ev.kind, Event::kBad);
}

TEST(ShellQuote, ShSplitsTheLineIntoTheSameWords) {
  const std::vector<std::string> words = {"plain", "", "two words", "it's", "'", "$HOME", "`id`", "a\"b",
                                          "back\\slash", "new\nline", "*", "semi;colon", "-n", "é"};
  const std::string line = ddms::quoteShellWords(words);
  EXPECT_EQ(ddms::quoteShellWords({"ls", "-l", "/sdcard/a b"}), "ls -l '/sdcard/a b'");
  EXPECT_EQ(ddms::quoteShellWord(""), "''");
  EXPECT_EQ(ddms::quoteShellWord("it's"), "'it'\\''s'");
#ifndef _WIN32
  // The real judge: /bin/sh prints each word it sees on a line of its own.
  FILE* sh = popen(("printf '%s|' " + line).c_str(), "r");
  ASSERT_NE(sh, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, sh)) got.append(buf, n);
  pclose(sh);
  std::string expected;
  for (const auto& w : words) expected += w + "|";
  EXPECT_EQ(got, expected);
#endif
}

TEST(ShellFramebuffer, HeadersOfEachVersion) {
  auto header = [](std::vector<uint32_t> v) {
    std::string s;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) s += static_cast<char>((x >> (8 * i)) & 0xff);
    return s;
  };
  struct Case {
    std::string bytes;
    int32_t code;
    uint32_t width, height, bpp, greenOffset, colorSpace;
  } cases[] = {
      {header({1, 32, 2 * 3 * 4, 2, 3, 0, 8, 16, 8, 8, 8, 24, 8}), DDMS_OK, 2, 3, 32, 8, 0},
      {header({2, 32, 1, 2 * 3 * 4, 2, 3, 0, 8, 16, 8, 8, 8, 24, 8}), DDMS_OK, 2, 3, 32, 8, 1},
      {header({16, 4 * 2 * 2, 4, 2}), DDMS_OK, 4, 2, 16, 5, 0},
      {header({2, 32, 0, 25, 2, 3, 0, 8, 16, 8, 8, 8, 24, 8}), DDMS_E_PROTOCOL, 0, 0, 0, 0, 0},   // size lies
      {header({1, 12, 6, 2, 2, 0, 4, 8, 4, 4, 4, 0, 0}), DDMS_E_PROTOCOL, 0, 0, 0, 0, 0},         // 12 bpp
      {header({2, 32, 0, 0u - 4u, 0x40000000, 1, 0, 8, 16, 8, 8, 8, 24, 8}), DDMS_E_PROTOCOL, 0, 0, 0, 0, 0},
      {header({3, 32}), DDMS_E_PROTOCOL, 0, 0, 0, 0, 0},                                           // version
      {header({2, 32, 0, 24}), DDMS_E_PROTOCOL, 0, 0, 0, 0, 0},                                    // cut
  };
  for (const auto& c : cases) {
    ddms::api::FramebufferImage f;
    auto st = ddms::api::parseFramebufferHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                c.bytes.size(), &f);
    EXPECT_EQ(st.code, c.code) << st.message;
    if (!st.ok()) continue;
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.bpp, c.bpp);
    EXPECT_EQ(f.greenOffset, c.greenOffset);
    EXPECT_EQ(f.colorSpace, c.colorSpace);
  }
}

// ---- through the C++ layer against a scripted server

const std::string kSerial = "emu-1";
const std::string kCloseStdin = packet(4, "");

class ApiShell : public ::testing::Test {
 protected:
  // The features, read into the client's cache before the calls: a first
  // call asks for them on a second connection while its own waits for the
  // transport switch, which a server serving one connection at a time
  // cannot answer.
  void features(const std::string& list) {
    server.add(Script().expect(lengthPrefixed("host-serial:" + kSerial + ":features")).reply("OKAY" + lengthPrefixed(list)));
    ASSERT_TRUE(client.features(device));
  }
  // The transport switch and the service request, accepted.
  Script opened(const std::string& service) {
    return Script().expect(lengthPrefixed("host:transport:" + kSerial)).reply("OKAY").expect(lengthPrefixed(service)).reply("OKAY");
  }
  // The get-state that follows the close of an exec or v1 stream (which has
  // no end marker): the device is still there, so the close was the end.
  Script stillThere() {
    return Script().expect(lengthPrefixed("host-serial:" + kSerial + ":get-state")).reply("OKAY" + lengthPrefixed("device"));
  }
  void done() {
    ASSERT_TRUE(server.waitDone());
    EXPECT_EQ(server.errors(), "");
  }
  ScriptedServer server;
  ddms::Client client = ddms::Client::open("127.0.0.1", server.port()).value();
  ddms::Device device = ddms::Device::serial(kSerial);
};

TEST_F(ApiShell, V2KeepsStreamsApartAndReportsTheExitStatus) {
  features("cmd,shell_v2,stat_v2");
  server.add(opened("shell,v2,raw:ls /x").expect(kCloseStdin).reply(
      packet(1, "a\n") + packet(2, "ls: /x: No such file\n") + packet(7, "future") + packet(1, "b\n") + exitPacket(1),
      1));
  auto r = ddms::shell(client, device, "ls /x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->protocol, ddms::ShellProtocol::V2);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "a\nb\n");
  EXPECT_EQ(r->err, "ls: /x: No such file\n");
  EXPECT_FALSE(r->cut);
  done();
}

TEST_F(ApiShell, WithoutTheFeatureV1RunsAndTheExitStatusIsUnknown) {
  features("cmd,stat_v2");
  server.add(opened("shell:ls").reply("a\nerr\n", 2));
  server.add(stillThere());
  // The cached features decide the next call too: one query only.
  server.add(opened("shell:true"));
  server.add(stillThere());
  auto r = ddms::shell(client, device, "ls");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->protocol, ddms::ShellProtocol::V1);
  EXPECT_FALSE(r->exitCode.has_value());
  EXPECT_EQ(r->out, "a\nerr\n");
  auto t = ddms::shell(client, device, "true");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->out, "");
  done();
}

TEST_F(ApiShell, ServiceTextsOfTheModes) {
  features("shell_v2");
  ddms::ShellOptions pty;
  pty.pty = ddms::Pty::Yes;
  pty.term = "xterm-256color";
  ddms::ShellOptions v1;
  v1.mode = ddms::ShellMode::V1;
  ddms::ShellOptions exec;
  exec.mode = ddms::ShellMode::Exec;
  server.add(opened("shell,v2,TERM=xterm-256color,pty:top").expect(kCloseStdin).reply(exitPacket(0)));
  server.add(opened("shell:id").reply("uid=0\n"));
  server.add(stillThere());
  server.add(opened("exec:cat /x").reply(std::string("\0\r\n\x89", 4)));
  server.add(stillThere());
  EXPECT_EQ(ddms::shell(client, device, "top", pty).value().exitCode, 0);
  EXPECT_EQ(ddms::shell(client, device, "id", v1).value().out, "uid=0\n");
  auto e = ddms::shell(client, device, "cat /x", exec).value();
  EXPECT_EQ(e.protocol, ddms::ShellProtocol::Exec);
  EXPECT_EQ(e.out, std::string("\0\r\n\x89", 4));
  ddms::ShellOptions badTerm;
  badTerm.term = "a,b";
  EXPECT_EQ(ddms::shell(client, device, "x", badTerm).error().code, DDMS_E_INVALID_ARG);
  done();
}

TEST_F(ApiShell, InputGoesInStdinPacketsThenCloseStdin) {
  features("shell_v2");
  const std::string big(150000, 'z');  // more than one stdin packet
  server.add(opened("shell,v2,raw:cat")
                 .expect(packet(0, big.substr(0, 65536)) + packet(0, big.substr(65536, 65536)) +
                         packet(0, big.substr(131072)) + kCloseStdin)
                 .reply(packet(1, "done") + exitPacket(0)));
  auto r = ddms::shell(client, device, "cat", ddms::ShellOptions(), big);
  ASSERT_TRUE(r) << r.error().message << server.errors();
  EXPECT_EQ(r->out, "done");
  done();
}

// A stream that closes early was cut (the device or the server went away):
// DDMS_E_CONNECTION_LOST, which a caller may retry. Bytes that break the
// protocol are DDMS_E_PROTOCOL. Neither is ever an exit status.
TEST_F(ApiShell, ACutStreamIsALostConnectionAndBadBytesAProtocolError) {
  struct Case {
    std::string reply;
    int32_t code;
    std::string message;
  } cases[] = {
      {"", DDMS_E_CONNECTION_LOST, "closed before the command's exit status"},
      {packet(1, "no exit"), DDMS_E_CONNECTION_LOST, "closed before the command's exit status"},
      {packet(1, "abc").substr(0, 6), DDMS_E_CONNECTION_LOST, "closed inside a packet"},
      {packet(3, "").substr(0, 3), DDMS_E_CONNECTION_LOST, "closed inside a packet"},
      {packet(1, "partial") + std::string("\x01\x64\x00\x00\x00", 5) + "only ten..", DDMS_E_CONNECTION_LOST,
       "closed inside a packet"},
      {packet(3, std::string("\x02\x00", 2)), DDMS_E_PROTOCOL, "length is not 1"},
      {packet(1, "out") + packet(3, ""), DDMS_E_PROTOCOL, "length is not 1"},
  };
  features("shell_v2");
  for (const auto& c : cases) server.add(opened("shell,v2,raw:x").expect(kCloseStdin).reply(c.reply, 3));
  for (const auto& c : cases) {
    auto r = ddms::shell(client, device, "x");
    ASSERT_FALSE(r) << c.message << " " << r->out << server.errors();
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  done();
}

// An exec or v1 stream ends with its close, which is also what the server
// does when the device goes: the device's state after the close tells which.
TEST_F(ApiShell, AnExecStreamThatClosesAsksWhetherTheDeviceIsStillThere) {
  struct Case {
    std::string state;  // the get-state reply after the close
    int32_t code;
  } cases[] = {
      {"OKAY" + lengthPrefixed("device"), DDMS_OK},
      {"OKAY" + lengthPrefixed("recovery"), DDMS_OK},
      {"FAIL" + lengthPrefixed("device offline"), DDMS_E_CONNECTION_LOST},
      {"FAIL" + lengthPrefixed("device '" + kSerial + "' not found"), DDMS_E_CONNECTION_LOST},
  };
  ddms::ShellOptions exec;
  exec.mode = ddms::ShellMode::Exec;
  for (const auto& c : cases) {
    server.add(opened("exec:cat /x").reply("part"));
    server.add(Script().expect(lengthPrefixed("host-serial:" + kSerial + ":get-state")).reply(c.state));
    auto r = ddms::shell(client, device, "cat /x", exec);
    if (c.code == DDMS_OK) {
      ASSERT_TRUE(r) << c.state << ": " << r.error().message;
      EXPECT_EQ(r->out, "part");
    } else {
      ASSERT_FALSE(r) << c.state;
      EXPECT_EQ(r.error().code, c.code) << c.state;
      EXPECT_NE(r.error().message.find("may be cut short"), std::string::npos) << r.error().message;
    }
    ASSERT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ApiShell, OutputPastTheLimitIsReadAndDroppedAndTheExitStatusStillComes) {
  features("shell_v2");
  server.add(opened("shell,v2,raw:yes").expect(kCloseStdin).reply(
      packet(1, std::string(100, 'y')) + packet(2, std::string(30, 'e')) + packet(1, "tail") + exitPacket(0)));
  ddms::ShellOptions o;
  o.outputLimit = 10;
  auto r = ddms::shell(client, device, "yes", o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, std::string(10, 'y'));
  EXPECT_EQ(r->err, std::string(10, 'e'));
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->outTotal, 104u);
  EXPECT_EQ(r->errTotal, 30u);
  EXPECT_EQ(r->exitCode, 0);
  done();
}

TEST_F(ApiShell, IdleAndTotalTimeOuts) {
  features("shell_v2");
  // Idle: silence longer than the limit. Total: output keeps coming, but
  // the run takes longer than the limit.
  server.add(opened("shell,v2,raw:sleep").expect(kCloseStdin).stall(3000));
  std::string drip;
  for (int i = 0; i < 30; ++i) drip += packet(1, ".");
  server.add(opened("shell,v2,raw:drip").expect(kCloseStdin).reply(drip, 6, 100));
  ddms::ShellOptions idle;
  idle.idleTimeout = 300ms;
  auto a = ddms::shell(client, device, "sleep", idle);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, DDMS_E_TIMEOUT);
  EXPECT_NE(a.error().message.find("wrote nothing for 300 ms"), std::string::npos) << a.error().message;
  ddms::ShellOptions total;
  total.idleTimeout = 2000ms;
  total.totalTimeout = 600ms;
  auto b = ddms::shell(client, device, "drip", total);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, DDMS_E_TIMEOUT);
  EXPECT_NE(b.error().message.find("longer than 600 ms"), std::string::npos) << b.error().message;
  ASSERT_TRUE(server.waitDone(10000));
}

TEST_F(ApiShell, ProcessReadsWithATimeOutPerReadAndCancelsFromAnotherThread) {
  features("shell_v2");
  server.add(opened("shell,v2,raw:log").stall(400).reply(packet(1, "line\n")).holdOpen(5000));
  auto p = ddms::startProcess(client, device, "log");
  ASSERT_TRUE(p) << p.error().message;
  char buf[64];
  auto early = p->read(buf, sizeof buf, 50ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, DDMS_E_TIMEOUT);
  auto line = p->read(buf, sizeof buf, 5000ms);  // still usable after the time-out
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(std::string(buf, line->size), "line\n");
  EXPECT_EQ(line->kind, ddms::OutputKind::Stdout);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    p->cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto blocked = p->read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, DDMS_E_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
  done();
}

TEST_F(ApiShell, ProcessInputSideFramesPacketsAndRefusesWhatV1CannotDo) {
  features("shell_v2");
  server.add(opened("shell,v2,TERM=vt100,pty:")
                 .expect(packet(5, std::string("24x80,0x0\0", 10)) + packet(0, "ls\r") + kCloseStdin)
                 .reply(packet(1, "emu:/ # ") + exitPacket(130)));
  ddms::ShellOptions o;
  o.term = "vt100";
  auto p = ddms::startProcess(client, device, "", o);  // no command: an interactive shell on a pty
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->resize(24, 80));
  ASSERT_TRUE(p->write("ls\r"));
  ASSERT_TRUE(p->closeStdin());
  std::string out;
  auto code = p->pump([&](ddms::OutputKind, std::string_view d) {
    out += d;
    return true;
  });
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 130);
  EXPECT_EQ(out, "emu:/ # ");
  done();

  ddms::ShellOptions v1;
  v1.mode = ddms::ShellMode::V1;
  server.add(opened("shell:cat").holdOpen(2000));
  auto q = ddms::startProcess(client, device, "cat", v1);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->closeStdin().error().code, DDMS_E_NOT_SUPPORTED);
  EXPECT_EQ(q->resize(1, 1).error().code, DDMS_E_NOT_SUPPORTED);
  EXPECT_NE(std::string(ddms_process_input_errmsg(q->handle())).find("shell v2"), std::string::npos);
  EXPECT_STREQ(ddms_process_errmsg(q->handle()), "");
}

TEST_F(ApiShell, HelpersSendTheirRequests) {
  features("shell_v2");
  server.add(opened("shell,v2,raw:getprop ro.build.version.sdk").expect(kCloseStdin).reply(packet(1, "29\n") + exitPacket(0)));
  server.add(opened("shell,v2,raw:exec logcat -d -t 5 -v brief -b main,crash 'Tag With Space:I' '*:S'")
                 .reply(packet(1, "I/x: y\n") + exitPacket(0)));
  server.add(opened("exec:screencap -p").reply("sh: screencap: not found\n"));
  server.add(stillThere());
  server.add(opened("root:").reply("restarting adbd as root\n"));
  EXPECT_EQ(ddms::getprop(client, device, "ro.build.version.sdk").value(), "29");
  ddms::LogcatOptions lo;
  lo.dump = true;
  lo.tail = 5;
  lo.format = "brief";
  lo.buffers = "main,crash";
  lo.filters = {"Tag With Space:I", "*:S"};
  auto log = ddms::logcat(client, device, lo);
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(log->wait(5000ms).value(), 0);
  auto png = ddms::screencapPng(client, device);
  EXPECT_EQ(png.error().code, DDMS_E_NOT_SUPPORTED);
  EXPECT_NE(png.error().message.find("screencap: not found"), std::string::npos) << png.error().message;
  auto root = ddms::root(client, device);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(root->restarting);
  done();
}

// A property or an adbd answer is a line: past 64 KiB the helper fails with
// DDMS_E_LIMIT rather than wait for more or hand out a part as the whole.
TEST_F(ApiShell, HelpersWhoseAnswerDoesNotEndStopAtTheirBound) {
  features("shell_v2");
  const std::string flood(70000, 'x');
  server.add(opened("shell,v2,raw:getprop ro.x").reply(packet(1, flood)).holdOpen(5000));
  server.add(opened("root:").reply(flood).holdOpen(5000));
  auto prop = ddms::getprop(client, device, "ro.x");
  ASSERT_FALSE(prop) << prop->size() << " bytes";
  EXPECT_EQ(prop.error().code, DDMS_E_LIMIT) << prop.error().message;
  auto root = ddms::root(client, device);
  ASSERT_FALSE(root) << root->text.size() << " bytes";
  EXPECT_EQ(root.error().code, DDMS_E_LIMIT) << root.error().message;
  ASSERT_TRUE(server.waitDone());
}

}  // namespace

// The collected form without an output limit keeps each stream whole up to
// its bound: a v2 packet that claims 4 GiB, or a v1 stream that goes on,
// fails with DDMS_E_LIMIT once past it, without waiting for the rest (the
// server keeps the connection open: without the bound the call would wait
// for the packet's end, then report a cut stream).
TEST(ShellCollected, OutputPastTheBoundFailsWithoutWaitingForTheRest) {
  namespace api = ddms::api;
  struct Case {
    const char* features;
    std::string service, reply;
  } cases[] = {
      {"shell_v2", "shell,v2,raw:x", std::string("\x01\xf0\xff\xff\xff", 5) + std::string(5000, 'y')},
      {"", "shell:x", std::string(5000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ScriptedServer server;
    server.add(Script().expect(lengthPrefixed("host-serial:" + kSerial + ":features")).reply("OKAY" + lengthPrefixed(c.features)));
    server.add(Script()
                   .expect(lengthPrefixed("host:transport:" + kSerial))
                   .reply("OKAY")
                   .expect(lengthPrefixed(c.service))
                   .reply("OKAY" + c.reply)
                   .holdOpen(5000));
    api::Client client;
    client.endpoint.port = server.port();
    api::Selector device;
    device.kind = api::SelectKind::Serial;
    device.serial = kSerial;
    std::vector<std::string> features;
    ASSERT_TRUE(client.features(device, false, &features).ok());
    api::ShellOptions o;
    o.outputMax = 1000;
    api::ShellResult r;
    const auto st = api::runShell(client, device, "x", o, std::string_view(), &r);
    EXPECT_EQ(st.code, DDMS_E_LIMIT) << st.message;
    EXPECT_NE(st.message.find("more than 1000 bytes"), std::string::npos) << st.message;
    ASSERT_TRUE(server.waitDone());
  }
}
