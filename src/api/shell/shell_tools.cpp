// The helpers on top of the shell: logcat's command line, screenshots,
// adbd's root/unroot/remount and getprop.
#include <algorithm>
#include <cstring>

#include "api/shell/shell.h"
#include "wire/shell_word.h"

namespace ddms {
namespace api {

std::string logcatCommand(const LogcatOptions& o) {
  // exec: the shell makes way for logcat, so closing the stream ends it.
  std::vector<std::string> args = {"logcat"};
  if (o.dump) args.push_back("-d");
  if (o.tail > 0) {
    args.push_back(o.dump ? "-t" : "-T");
    args.push_back(std::to_string(o.tail));
  }
  if (!o.format.empty()) {
    args.push_back("-v");
    args.push_back(o.format);
  }
  if (!o.buffers.empty()) {
    args.push_back("-b");
    args.push_back(o.buffers);
  }
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  args.insert(args.end(), o.filters.begin(), o.filters.end());
  return "exec " + quoteShellWords(args);
}

Status screencapPng(Client& client, const Selector& device, int timeoutMs, std::string* png) {
  ShellOptions o;
  o.mode = ShellMode::Exec;  // binary-safe: no pty, no line-end rewriting
  o.idleTimeoutMs = timeoutMs;
  ShellResult r;
  Status st = runShell(client, device, "screencap -p", o, std::string_view(), &r);
  if (!st.ok()) return st;
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (r.out.size() < 8 || std::memcmp(r.out.data(), kSignature, 8) != 0) {
    std::string text = r.out.substr(0, 200);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Status::fail(DDMS_E_NOT_SUPPORTED,
                        "the device's screencap -p gave no PNG" + (text.empty() ? std::string() : ": " + text));
  }
  *png = std::move(r.out);
  return st;
}

Status readFramebuffer(Client& client, const Selector& device, int timeoutMs, FramebufferImage* image) {
  Conn conn;
  Status st = client.deviceService(device, "framebuffer:", &conn);
  if (!st.ok()) return st;
  unsigned char header[14 * 4];
  st = conn.readExact(header, 4, timeoutMs);
  if (!st.ok()) return st.context("reading the framebuffer header");
  const uint32_t version =
      uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
  const size_t need = framebufferHeaderSize(version);
  if (need > 4) st = conn.readExact(header + 4, need - 4, timeoutMs);
  if (!st.ok()) return st.context("reading the framebuffer header");
  FramebufferImage f;
  st = parseFramebufferHeader(header, need ? need : 4, &f);
  if (!st.ok()) return st;
  f.pixels.resize(f.size);
  if (f.size) st = conn.readExact(&f.pixels[0], f.size, timeoutMs);
  if (!st.ok()) return st.context("reading the framebuffer pixels");
  *image = std::move(f);
  return st;
}

constexpr size_t kAdbdAnswerMax = 64 * 1024;

Status adbdCommand(Client& client, const Selector& device, std::string_view service, std::string* text,
                   bool* restarting) {
  const bool tcpip = service.substr(0, 6) == "tcpip:";
  if (tcpip) {
    // A port of 1 to 65535 in decimal, nothing else after "tcpip:".
    const std::string_view port = service.substr(6);
    bool digits = !port.empty() && port.size() <= 5 && port[0] != '0';
    long value = 0;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) value = value * 10 + (c - '0');
    }
    if (!digits || value > 65535) return Status::fail(DDMS_E_INVALID_ARG, "not a port from 1 to 65535");
  } else if (service != "root:" && service != "unroot:" && service != "remount:" && service != "usb:") {
    return Status::fail(DDMS_E_INVALID_ARG, "not one of root:, unroot:, remount:, usb:, tcpip:PORT");
  }
  Conn conn;
  Status st = client.deviceService(device, service, &conn);
  if (!st.ok()) return st;
  std::string all;
  char buf[4096];
  for (;;) {
    size_t n = 0;
    st = conn.readSome(buf, sizeof buf, client.replyTimeoutMs, &n);
    if (!st.ok()) return st.context(std::string("reading the answer to ") + std::string(service));
    if (n == 0) break;
    // adbd's answers are one line: more is not an answer, and a part of it
    // would be taken for the whole.
    if (all.size() + n > kAdbdAnswerMax)
      return Status::fail(DDMS_E_LIMIT, "the answer to " + std::string(service) + " is over " +
                                            std::to_string(kAdbdAnswerMax) + " bytes");
    all.append(buf, n);
  }
  // The device goes away after a restart: forget what was known about it.
  *restarting = all.find("restarting") != std::string::npos;
  if (*restarting) client.forget(device);
  *text = std::move(all);
  return st;
}

// A property's value is at most 92 bytes (PROP_VALUE_MAX), read-only ones
// a few KiB; more is not a value.
constexpr size_t kGetpropOutputMax = 64 * 1024;

Status getprop(Client& client, const Selector& device, std::string_view name, std::string* value) {
  if (name.empty()) return Status::fail(DDMS_E_INVALID_ARG, "empty property name");
  ShellOptions o;
  o.pty = 0;
  o.idleTimeoutMs = client.replyTimeoutMs;
  o.outputMax = kGetpropOutputMax;
  ShellResult r;
  Status st = runShell(client, device, "getprop " + quoteShellWord(name), o, std::string_view(), &r);
  if (!st.ok()) return st;
  std::string v = std::move(r.out);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  *value = std::move(v);
  return st;
}

}  // namespace api
}  // namespace ddms
