// The one time-out rule, call by call, against a scripted server: the
// client's reply time-out is 100 ms; a silent peer never answers, a late
// one answers after 250 ms (both stretched by DDMS_TIME_SLACK). For a
// parameter of a call that waits, DDMS_TIMEOUT_DEFAULT is the reply
// time-out (the call gives up on the silent peer), DDMS_TIMEOUT_FOREVER
// outlasts the late peer, 0 does not wait and 50 ms gives up; for a struct
// field 0 is the default. A negative value other than the two constants is
// refused before any traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ddms/ddms.hpp"
#include "fault_matrix.h"
#include "scripted_server.h"
#include "sync_script.h"

namespace {

using ddms_test::le32;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;
using namespace std::chrono_literals;

const char* const kSerial = "S1";
// Stretched on slow runs (valgrind), as the fault matrix's times are.
const int kReplyMs = 100 * fault::timeSlack();
const int kLateMs = 250 * fault::timeSlack();
const int32_t kValues[] = {DDMS_TIMEOUT_DEFAULT, DDMS_TIMEOUT_FOREVER, 0, 50, -5};

std::string packet(int id, const std::string& data) {
  std::string p(1, static_cast<char>(id));
  for (int i = 0; i < 4; ++i) p += static_cast<char>((data.size() >> (8 * i)) & 0xff);
  return p + data;
}
std::string exitPacket(int code) { return packet(3, std::string(1, static_cast<char>(code))); }
const std::string kCloseStdin = packet(4, "");
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-and-the-rest";

std::string framebuffer1x1() {
  std::string s;
  for (uint32_t x : {1u, 32u, 4u, 1u, 1u, 0u, 8u, 16u, 8u, 8u, 8u, 24u, 8u})
    for (int i = 0; i < 4; ++i) s += static_cast<char>((x >> (8 * i)) & 0xff);
  return s + "RGBA";
}

Script host(const std::string& text) { return Script().expect(lengthPrefixed(text)); }
Script opened(const std::string& service) {
  return Script()
      .expect(lengthPrefixed(std::string("host:transport:") + kSerial))
      .reply("OKAY")
      .expect(lengthPrefixed(service))
      .reply("OKAY");
}
// The get-state that follows the close of an exec stream (which has no end
// marker): the device is still there, so the close was the end.
Script stillThere() {
  return host(std::string("host-serial:") + kSerial + ":get-state").reply("OKAY" + lengthPrefixed("device"));
}
// The peer after the exchange has opened: silent until the client goes, or
// answering `answer` late.
Script& then(Script& s, bool late, const std::string& answer) {
  if (late) return s.stall(kLateMs).reply(answer).holdOpen(3000);
  return s.holdOpen(3000);
}

bool invalid(int32_t ms) { return ms < 0 && ms != DDMS_TIMEOUT_DEFAULT && ms != DDMS_TIMEOUT_FOREVER; }

class CTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ddms_client_new("127.0.0.1", server.port(), &client), DDMS_OK);
    ASSERT_EQ(ddms_client_set_timeouts(client, 3000, kReplyMs), DDMS_OK);
    cacheFeatures();
  }
  // The features in the client's cache, as a first call would read them.
  void cacheFeatures() {
    server.add(host(std::string("host-serial:") + kSerial + ":features").reply("OKAY" + lengthPrefixed("shell_v2,cmd")));
    char* text = nullptr;
    ASSERT_EQ(ddms_device_features(client, &device, 1, &text), DDMS_OK);
    ddms_free(text);
  }
  void TearDown() override { ddms_client_free(client); }
  ddms_device device = [] {
    ddms_device d = DDMS_DEVICE_INIT;
    d.kind = DDMS_DEVICE_SERIAL;
    d.serial = kSerial;
    return d;
  }();
  ScriptedServer server;
  ddms_client* client = nullptr;
};

// What a call that waits gives for each value: the reply time-out, 0 and
// 50 ms give up on a silent peer; no limit waits for a late one.
int32_t waiting(int32_t ms) {
  if (invalid(ms)) return DDMS_E_INVALID_ARG;
  return ms == DDMS_TIMEOUT_FOREVER ? DDMS_OK : DDMS_E_TIMEOUT;
}
// A struct field: 0 and the default are no limit (shell) or far longer than
// the test (the install verdict); only 50 ms gives up.
int32_t field(int32_t ms) {
  if (invalid(ms)) return DDMS_E_INVALID_ARG;
  return ms == 50 ? DDMS_E_TIMEOUT : DDMS_OK;
}

TEST_F(CTimeouts, EveryCallThatWaitsFollowsTheOneRule) {
  const auto apk = std::filesystem::temp_directory_path() / ("ddms-timeouts-" + std::to_string(::getpid()) + ".apk");
  std::ofstream(apk, std::ios::binary) << "APK";
  struct Call {
    const char* name;
    std::function<int32_t(int32_t)> expected;
    // Adds the scripts of one run for the code it should give: the peer
    // answers late when the value should outlast it, and is silent otherwise.
    std::function<void(int32_t want)> script;
    std::function<int32_t(int32_t ms)> run;
  };
  const Call calls[] = {
      {"ddms_stream_read", waiting, [&](int32_t want) {
         const bool late = want == DDMS_OK; Script s = opened("exec:cat"); server.add(then(s, late, "x")); },
       [&](int32_t ms) {
         ddms_stream* st = nullptr;
         EXPECT_EQ(ddms_stream_new(client, &device, "exec:cat", &st), DDMS_OK);
         char b[8];
         size_t n = 0;
         const int32_t code = ddms_stream_read(st, b, sizeof b, ms, &n);
         EXPECT_EQ(ddms_stream_errcode(st), code);
         ddms_stream_free(st);
         return code;
       }},
      {"ddms_restore_finish", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("restore:");
         if (want == DDMS_E_INVALID_ARG) return server.add(s.holdOpen(3000));  // the end blocks are not sent
         s.expect(std::string(1024, '\0'));
         server.add(late ? s.stall(kLateMs).close() : s.holdOpen(3000));
       },
       [&](int32_t ms) {
         ddms_stream* st = nullptr;
         EXPECT_EQ(ddms_restore_start(client, &device, &st), DDMS_OK);
         const int32_t code = ddms_restore_finish(st, ms);
         ddms_stream_free(st);
         return code;
       }},
      {"ddms_device_wait", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = host(std::string("host-serial:") + kSerial + ":wait-for-any-device").reply("OKAY");
         server.add(then(s, late, "OKAY"));
       },
       [&](int32_t ms) { return ddms_device_wait(client, &device, DDMS_TRANSPORT_ANY, DDMS_WAIT_DEVICE, ms); }},
      {"ddms_tracker_next", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = host("host:track-devices-l").reply("OKAY");
         server.add(then(s, late, lengthPrefixed("S1\tdevice\n")));
       },
       [&](int32_t ms) {
         ddms_tracker* t = nullptr;
         EXPECT_EQ(ddms_tracker_new(client, 0, &t), DDMS_OK);
         ddms_device_event e = DDMS_DEVICE_EVENT_INIT;
         const int32_t code = ddms_tracker_next(t, ms, &e);
         ddms_tracker_free(t);
         return code;
       }},
      {"ddms_process_read", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("shell,v2,raw:cat");
         server.add(then(s, late, packet(1, "x") + exitPacket(0)));
       },
       [&](int32_t ms) {
         ddms_process* p = nullptr;
         EXPECT_EQ(ddms_process_new(client, &device, "cat", nullptr, &p), DDMS_OK);
         char b[8];
         int32_t which = 0;
         size_t n = 0;
         const int32_t code = ddms_process_read(p, b, sizeof b, ms, &which, &n);
         EXPECT_EQ(ddms_process_errcode(p), code);
         ddms_process_free(p);
         return code;
       }},
      {"ddms_process_pump", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("shell,v2,raw:cat");
         server.add(then(s, late, packet(1, "x") + exitPacket(0)));
       },
       [&](int32_t ms) {
         ddms_process* p = nullptr;
         EXPECT_EQ(ddms_process_new(client, &device, "cat", nullptr, &p), DDMS_OK);
         auto ignore = [](void*, int32_t, const void*, size_t) { return 0; };
         const int32_t code = ddms_process_pump(p, ignore, nullptr, ms, nullptr);
         ddms_process_free(p);
         return code;
       }},
      {"ddms_process_wait", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("shell,v2,raw:cat");
         server.add(then(s, late, exitPacket(0)));
       },
       [&](int32_t ms) {
         ddms_process* p = nullptr;
         EXPECT_EQ(ddms_process_new(client, &device, "cat", nullptr, &p), DDMS_OK);
         int32_t exit = -1;
         const int32_t code = ddms_process_wait(p, ms, &exit);
         ddms_process_free(p);
         return code;
       }},
      {"ddms_screencap_png", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("exec:screencap -p");
         server.add(late ? s.stall(kLateMs).reply(kPng).close() : s.holdOpen(3000));
         if (late) server.add(stillThere());
       },
       [&](int32_t ms) {
         uint8_t* png = nullptr;
         size_t n = 0;
         const int32_t code = ddms_screencap_png(client, &device, ms, &png, &n);
         ddms_free(png);
         return code;
       }},
      {"ddms_framebuffer", waiting,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("framebuffer:");
         server.add(late ? s.stall(kLateMs).reply(framebuffer1x1()).close() : s.holdOpen(3000));
       },
       [&](int32_t ms) {
         ddms_image i = DDMS_IMAGE_INIT;
         const int32_t code = ddms_framebuffer(client, &device, ms, &i);
         ddms_free(i.pixels);
         return code;
       }},
      // A reboot waits only when asked: its default and 0 return once the
      // device took the request.
      {"ddms_device_reboot",
       [](int32_t ms) {
         if (invalid(ms)) return DDMS_E_INVALID_ARG;
         return ms == 50 ? DDMS_E_TIMEOUT : DDMS_OK;
       },
       [&](int32_t want) {
         (void)want;
         server.add(opened("reboot:").close());
       },
       nullptr},  // run below: its scripts depend on the value
      // Writes wait only when the peer takes nothing; it takes a few bytes at once.
      {"ddms_process_write",
       [](int32_t ms) { return invalid(ms) ? DDMS_E_INVALID_ARG : DDMS_OK; },
       [&](int32_t want) {
         Script s = opened("shell,v2,raw:cat");
         if (want == DDMS_OK) s.expect(packet(0, "x"));
         server.add(s.holdOpen(3000));
       },
       [&](int32_t ms) {
         ddms_process* p = nullptr;
         EXPECT_EQ(ddms_process_new(client, &device, "cat", nullptr, &p), DDMS_OK);
         const int32_t code = ddms_process_write(p, "x", 1, ms);
         EXPECT_EQ(ddms_process_input_errcode(p), code);
         ddms_process_free(p);
         return code;
       }},
      {"ddms_stream_write",
       [](int32_t ms) { return invalid(ms) ? DDMS_E_INVALID_ARG : DDMS_OK; },
       [&](int32_t want) {
         Script s = opened("exec:cat");
         if (want == DDMS_OK) s.expect("x");
         server.add(s.holdOpen(3000));
       },
       [&](int32_t ms) {
         ddms_stream* st = nullptr;
         EXPECT_EQ(ddms_stream_new(client, &device, "exec:cat", &st), DDMS_OK);
         const int32_t code = ddms_stream_write(st, "x", 1, ms);
         ddms_stream_free(st);
         return code;
       }},
      // Struct fields.
      {"ddms_shell_options::idle_timeout_ms", field,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("shell,v2,raw:sleep").expect(kCloseStdin);
         server.add(then(s, late, packet(1, "x") + exitPacket(0)));
       },
       [&](int32_t ms) {
         ddms_shell_options o = DDMS_SHELL_OPTIONS_INIT;
         o.idle_timeout_ms = ms;
         ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
         const int32_t code = ddms_shell_run(client, &device, "sleep", &o, nullptr, 0, &r);
         ddms_shell_result_clear(&r);
         return code;
       }},
      {"ddms_shell_options::total_timeout_ms", field,
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("shell,v2,raw:sleep").expect(kCloseStdin);
         server.add(then(s, late, packet(1, "x") + exitPacket(0)));
       },
       [&](int32_t ms) {
         ddms_shell_options o = DDMS_SHELL_OPTIONS_INIT;
         o.total_timeout_ms = ms;
         ddms_shell_result r = DDMS_SHELL_RESULT_INIT;
         const int32_t code = ddms_shell_run(client, &device, "sleep", &o, nullptr, 0, &r);
         ddms_shell_result_clear(&r);
         return code;
       }},
      // The verdict's own default (120 s) and never less than the reply time-out.
      {"ddms_install_options::verdict_timeout_ms",
       [](int32_t ms) {
         if (invalid(ms)) return DDMS_E_INVALID_ARG;
         return ms == 50 ? DDMS_E_TIMEOUT : DDMS_OK;
       },
       [&](int32_t want) {
         const bool late = want == DDMS_OK;
         Script s = opened("exec:cmd package install -S 3 -").expect("APK");
         server.add(late ? s.stall(kLateMs).reply("Success\n").close() : s.holdOpen(3000));
       },
       [&](int32_t ms) {
         ddms_install_options o = DDMS_INSTALL_OPTIONS_INIT;
         o.verdict_timeout_ms = ms;
         ddms_package_result r = DDMS_PACKAGE_RESULT_INIT;
         const int32_t code = ddms_package_install(client, &device, apk.string().c_str(), &o, &r);
         ddms_package_result_clear(&r);
         return code;
       }},
  };
  for (const Call& c : calls)
    for (int32_t ms : kValues) {
      const int32_t want = c.expected(ms);
      const int before = server.connections();
      if (std::string(c.name) == "ddms_device_reboot") {
        if (want != DDMS_E_INVALID_ARG) c.script(want);
        if (ms == 50) {  // the wait for the drop gives up, then the wait for the return
          server.add(host(std::string("host-serial:") + kSerial + ":wait-for-any-disconnect").reply("OKAY").holdOpen(3000));
          server.add(host(std::string("host-serial:") + kSerial + ":wait-for-any-device").reply("OKAY").holdOpen(3000));
        } else if (ms == DDMS_TIMEOUT_FOREVER) {
          server.add(host(std::string("host-serial:") + kSerial + ":wait-for-any-disconnect").reply("OKAYOKAY"));
          server.add(host(std::string("host-serial:") + kSerial + ":wait-for-any-device")
                         .reply("OKAY")
                         .stall(kLateMs)
                         .reply("OKAY"));
        }
        EXPECT_EQ(ddms_device_reboot(client, &device, "", ms), want) << c.name << " " << ms << ": " << ddms_client_errmsg(client);
        ASSERT_TRUE(server.waitDone()) << c.name << " " << ms;
        if (want != DDMS_E_INVALID_ARG) cacheFeatures();  // a reboot forgets them
      } else {
        // The late peer only for a value that should outlast it. A value
        // refused is refused before the call sends anything; the calls on a
        // handle (stream, process, tracker) still have its opening.
        const std::string name = c.name;
        const bool onHandle = name.rfind("ddms_stream", 0) == 0 || name.rfind("ddms_process", 0) == 0 ||
                              name.rfind("ddms_tracker", 0) == 0 || name.rfind("ddms_restore", 0) == 0;
        if (want != DDMS_E_INVALID_ARG || onHandle) c.script(want);
        EXPECT_EQ(c.run(ms), want) << c.name << " " << ms << ": " << ddms_client_errmsg(client);
        if (want == DDMS_E_INVALID_ARG && !onHandle) {
          EXPECT_EQ(server.connections(), before) << c.name << ": a refused value sends nothing";
        }
      }
      ASSERT_TRUE(server.waitDone()) << c.name << " " << ms;
      ASSERT_EQ(server.errors(), "") << c.name << " " << ms;
    }
  std::filesystem::remove(apk);
}

// The client's own time-outs take the same values: the reply time-out
// without limit outlasts a late server, a small one gives up.
TEST_F(CTimeouts, TheClientsTimeOutsTakeTheSameValues) {
  EXPECT_EQ(ddms_client_set_timeouts(client, -5, kReplyMs), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_client_set_timeouts(client, DDMS_TIMEOUT_FOREVER, DDMS_TIMEOUT_FOREVER), DDMS_OK);
  server.add(host("host:version").stall(kLateMs).reply("OKAY00040029"));
  int32_t version = 0;
  EXPECT_EQ(ddms_server_version(client, &version), DDMS_OK) << ddms_client_errmsg(client);
  EXPECT_EQ(ddms_client_set_timeouts(client, DDMS_TIMEOUT_DEFAULT, 50), DDMS_OK);
  server.add(host("host:version").holdOpen(3000));
  EXPECT_EQ(ddms_server_version(client, &version), DDMS_E_TIMEOUT);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

// The C++ layer passes its two constants through: a screenshot asked to
// wait for ever outlasts the client's reply time-out (it used to be taken as
// "the reply time-out" and gave up on every slow piece).
TEST_F(CTimeouts, ACxxScreenshotWithoutLimitOutlastsTheReplyTimeOut) {
  ddms::Client cxx = ddms::Client::open("127.0.0.1", server.port()).value();
  ASSERT_TRUE(cxx.setTimeouts(3000ms, std::chrono::milliseconds(kReplyMs)));
  server.add(host(std::string("host-serial:") + kSerial + ":features").reply("OKAY" + lengthPrefixed("shell_v2")));
  const ddms::Device s1 = ddms::Device::serial(kSerial);
  ASSERT_TRUE(cxx.features(s1));
  server.add(opened("exec:screencap -p").stall(kLateMs).reply(kPng).close());
  server.add(stillThere());
  auto png = ddms::screencapPng(cxx, s1, ddms::kForever);
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(*png, kPng);
  server.add(opened("exec:screencap -p").holdOpen(3000));
  EXPECT_EQ(ddms::screencapPng(cxx, s1, ddms::kDefault).error().code, DDMS_E_TIMEOUT);
  // A duration that went negative (a deadline passed) does not wait, and never means "for ever".
  server.add(opened("exec:screencap -p").holdOpen(3000));
  EXPECT_EQ(ddms::screencapPng(cxx, s1, -1ms).error().code, DDMS_E_TIMEOUT);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

}  // namespace
