// e2e-devices: 2
// The shell area through the real adb server: exit statuses, stderr apart,
// 10 MiB of stdin echoed back, binary exec: output, a pty's CR/LF and
// window size, cancel while output flows, idle and total time-outs, a
// device without shell_v2, logcat, screenshots, root/unroot/remount,
// getprop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "ddms/ddms.hpp"
#include "e2e_env.h"

namespace {

using namespace std::chrono_literals;

class ApiShell : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    dev = &env.devices.at(0);
    device = ddms::Device::serial(dev->serial);
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env.adb_port).value(); }
  ddms::ShellResult run(const std::string& command, ddms::ShellOptions o = {}, std::string_view input = {}) {
    auto c = client();
    if (o.idleTimeout == 0ms) o.idleTimeout = 30s;
    auto r = ddms::shell(c, device, command, o, input);
    EXPECT_TRUE(r) << command << ": " << r.error().message;
    return r ? *r : ddms::ShellResult();
  }
  // Waits until the server lists the device as "device" again.
  bool backOnline(const ddms::e2e::Device& d) {
    auto c = client();
    return ddms::e2e::Device::poll_until(20000, [&] {
      auto s = c.hostQuery(ddms::Device::serial(d.serial), "get-state");
      return s && *s == "device";
    });
  }
  ddms::e2e::Env env;
  const ddms::e2e::Device* dev = nullptr;
  ddms::Device device;
};

TEST_F(ApiShell, ExitStatusesAndStreamsApart) {
  struct Case {
    const char* command;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {"true", 0, "", ""},
      {"echo out; exit 3", 3, "out\n", ""},
      {"exit 255", 255, "", ""},
      {"echo before; kill -9 $$", 128 + 9, "before\n", ""},
      {"echo only >&2", 0, "", "only\n"},
      {"echo a; echo b >&2; echo c", 0, "a\nc\n", "b\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.command);
    EXPECT_EQ(r.protocol, ddms::ShellProtocol::V2) << c.command;
    EXPECT_EQ(r.exitCode, c.exit) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

TEST_F(ApiShell, TenMiBOfStdinComeBackByteForByte) {
  std::string input(10 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : input) ch = static_cast<char>(rng());
  const auto r = run("cat", {}, input);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  // The command reads the end of its input: wc counts exactly what was sent.
  EXPECT_EQ(run("wc -c", {}, input.substr(0, 12345)).out.find("12345"), 0u);
}

TEST_F(ApiShell, ExecOutputIsBinarySafe) {
  std::string bytes;
  for (int i = 0; i < 256 * 64; ++i) bytes += static_cast<char>(i & 0xff);
  bytes += "\r\n\n\r";
  ASSERT_TRUE(dev->write_file("/data/local/tmp/binary.bin", bytes));
  ddms::ShellOptions exec;
  exec.mode = ddms::ShellMode::Exec;
  const auto r = run("cat /data/local/tmp/binary.bin", exec);
  EXPECT_EQ(r.protocol, ddms::ShellProtocol::Exec);
  EXPECT_FALSE(r.exitCode.has_value());
  EXPECT_TRUE(r.out == bytes);
}

TEST_F(ApiShell, APtyRewritesLineEndsAndTakesTheWindowSize) {
  ddms::ShellOptions pty;
  pty.pty = ddms::Pty::Yes;
  pty.term = "xterm";
  const auto r = run("echo a; echo b >&2; echo $TERM", pty);
  EXPECT_EQ(r.out, "a\r\nb\r\nxterm\r\n");  // stderr shares the pty
  EXPECT_EQ(r.err, "");
  auto c = client();
  auto p = ddms::startProcess(c, device, "sleep 1; stty size", pty);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->resize(33, 77));
  std::string out;
  auto code = p->pump([&](ddms::OutputKind, std::string_view d) {
    out += d;
    return true;
  }, 20s);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(out, "33 77\r\n");
}

TEST_F(ApiShell, CancelWhileOutputFlowsEndsTheCommandOnTheDevice) {
  const size_t mark = dev->log_mark();
  auto c = client();
  auto p = ddms::startProcess(c, device, "yes flowing");
  ASSERT_TRUE(p) << p.error().message;
  std::atomic<uint64_t> seen{0};
  std::thread canceller([&] {
    ddms::e2e::Device::poll_until(20000, [&] { return seen.load() > (4u << 20); });
    p->cancel();
  });
  char buf[65536];
  ddms::Error last;
  for (;;) {
    auto chunk = p->read(buf, sizeof buf, 20s);
    if (!chunk) {
      last = chunk.error();
      break;
    }
    ASSERT_NE(chunk->kind, ddms::OutputKind::End);
    seen += chunk->size;
  }
  canceller.join();
  EXPECT_EQ(last.code, DDMS_E_CANCELLED) << last.message;
  EXPECT_GT(seen.load(), 4u << 20);
  EXPECT_TRUE(dev->wait_for_log([](const nlohmann::json& j) {
    return j.value("kind", "") == "shell" && j.value("command", "") == "yes flowing" && !j.value("whole", true);
  }, 10000, mark));
}

TEST_F(ApiShell, IdleAndTotalTimeOutsEndTheCommand) {
  const size_t mark = dev->log_mark();
  auto c = client();
  ddms::ShellOptions idle;
  idle.idleTimeout = 300ms;
  auto a = ddms::shell(c, device, "sleep 30", idle);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, DDMS_E_TIMEOUT) << a.error().message;
  ddms::ShellOptions total;
  total.idleTimeout = 10s;
  total.totalTimeout = 700ms;
  auto b = ddms::shell(c, device, "while true; do echo tick; sleep 0.05; done", total);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, DDMS_E_TIMEOUT) << b.error().message;
  EXPECT_NE(b.error().message.find("longer than 700 ms"), std::string::npos) << b.error().message;
  for (const char* command : {"sleep 30", "while true; do echo tick; sleep 0.05; done"})
    EXPECT_TRUE(dev->wait_for_log([&](const nlohmann::json& j) {
      return j.value("kind", "") == "shell" && j.value("command", "") == command && !j.value("whole", true);
    }, 10000, mark)) << command;
}

TEST_F(ApiShell, ADeviceWithoutShellV2RunsV1AndTheExitStatusIsUnknown) {
  const auto& old = env.devices.at(1);
  auto c = client();
  // The banner is read when the server connects: reconnect with no features.
  auto reconnect = [&](const char* config) {
    ASSERT_TRUE(old.set_config(config));
    c.hostQuery("host:disconnect:" + old.serial);
    ddms::e2e::Device::poll_until(5000, [&] {
      auto s = c.hostQuery(ddms::Device::serial(old.serial), "get-state");
      return !s;
    });
    auto r = c.hostQuery("host:connect:" + old.serial);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(backOnline(old));
  };
  reconnect(R"({"features": []})");
  auto fresh = client();  // its feature cache is empty
  const ddms::Device oldDevice = ddms::Device::serial(old.serial);
  ddms::ShellOptions o;
  o.idleTimeout = 20s;
  auto r = ddms::shell(fresh, oldDevice, "echo out; echo err >&2; exit 3", o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->protocol, ddms::ShellProtocol::V1);
  EXPECT_FALSE(r->exitCode.has_value());
  EXPECT_EQ(r->out, "out\nerr\n");
  EXPECT_EQ(r->err, "");
  auto p = ddms::startProcess(fresh, oldDevice, "cat");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->closeStdin().error().code, DDMS_E_NOT_SUPPORTED);
  p = ddms::Process();
  reconnect("{}");
}

TEST_F(ApiShell, LogcatFollowsTheBufferAndDumpEnds) {
  auto c = client();
  ddms::LogcatOptions dump;
  dump.dump = true;
  auto d = ddms::logcat(c, device, dump);
  ASSERT_TRUE(d) << d.error().message;
  std::string all;
  auto code = d->pump([&](ddms::OutputKind, std::string_view s) {
    all += s;
    return true;
  }, 20s);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_NE(all.find(" I init    : "), std::string::npos) << all;

  auto follow = ddms::logcat(c, device);
  ASSERT_TRUE(follow) << follow.error().message;
  ASSERT_EQ(run("log -t e2e 'written while followed'").exitCode, 0);
  std::string seen;
  char buf[4096];
  const bool arrived = ddms::e2e::Device::poll_until(20000, [&] {
    auto chunk = follow->read(buf, sizeof buf, 1s);
    if (chunk && chunk->kind == ddms::OutputKind::Stdout) seen.append(buf, chunk->size);
    return seen.find("I e2e     : written while followed") != std::string::npos;
  });
  EXPECT_TRUE(arrived) << seen;
  follow->cancel();
}

TEST_F(ApiShell, ScreenshotsAsPngAndAsRawFramebuffer) {
  auto c = client();
  auto png = ddms::screencapPng(c, device);
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x60\0\0\0\x40", 8));  // 96 x 64
  for (uint32_t version : {2u, 1u}) {
    ASSERT_TRUE(dev->set_config(R"({"framebuffer_version": )" + std::to_string(version) + "}"));
    auto img = ddms::framebuffer(c, device);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->version, version);
    EXPECT_EQ(img->width, 96u);
    EXPECT_EQ(img->height, 64u);
    EXPECT_EQ(img->bpp, 32u);
    ASSERT_EQ(img->pixels.size(), 96u * 64 * 4);
    const size_t at = (7 * 96 + 5) * 4;  // x 5, y 7
    EXPECT_EQ(static_cast<unsigned char>(img->pixels[at + img->redOffset / 8]), 5 * 255 / 95);
    EXPECT_EQ(static_cast<unsigned char>(img->pixels[at + img->greenOffset / 8]), 7 * 255 / 63);
    EXPECT_EQ(static_cast<unsigned char>(img->pixels[at + img->blueOffset / 8]), 0x80);
  }
  ASSERT_TRUE(dev->set_config("{}"));
}

TEST_F(ApiShell, AdbdRestartsRemountAndGetprop) {
  const auto& d1 = env.devices.at(1);
  const ddms::Device other = ddms::Device::serial(d1.serial);
  auto c = client();
  auto root = ddms::root(c, other);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->text, "adbd is already running as root\n");
  EXPECT_FALSE(root->restarting);
  EXPECT_EQ(ddms::remount(c, other).value(), "remount succeeded\n");
  auto unroot = ddms::unroot(c, other);
  ASSERT_TRUE(unroot) << unroot.error().message;
  EXPECT_EQ(unroot->text, "restarting adbd as non root\n");
  EXPECT_TRUE(unroot->restarting);
  ddms::e2e::Device::poll_until(3000, [&] { return !c.hostQuery(other, "get-state"); });
  ASSERT_TRUE(backOnline(d1));
  EXPECT_EQ(ddms::remount(c, other).value(), "Not running as root. Try \"adb root\" first.\n");
  auto again = ddms::root(c, other);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->restarting);
  ddms::e2e::Device::poll_until(3000, [&] { return !c.hostQuery(other, "get-state"); });
  ASSERT_TRUE(backOnline(d1));
  EXPECT_EQ(ddms::getprop(c, device, "ro.product.model").value(), "ddms");
  EXPECT_EQ(ddms::getprop(c, device, "no.such.prop").value(), "");

  // tcpip and usb: adbd answers and restarts; a port out of range never
  // reaches the device.
  for (int bad : {0, -1, 65536}) EXPECT_EQ(ddms::tcpip(c, other, bad).error().code, DDMS_E_INVALID_ARG) << bad;
  auto tcp = ddms::tcpip(c, other, 5555);
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_EQ(tcp->text, "restarting in TCP mode port: 5555\n");
  EXPECT_TRUE(tcp->restarting);
  ddms::e2e::Device::poll_until(3000, [&] { return !c.hostQuery(other, "get-state"); });
  ASSERT_TRUE(backOnline(d1));
  auto usb = ddms::usb(c, other);
  ASSERT_TRUE(usb) << usb.error().message;
  EXPECT_EQ(usb->text, "restarting in USB mode\n");
  EXPECT_TRUE(usb->restarting);
  ddms::e2e::Device::poll_until(3000, [&] { return !c.hostQuery(other, "get-state"); });
  ASSERT_TRUE(backOnline(d1));
}

}  // namespace
