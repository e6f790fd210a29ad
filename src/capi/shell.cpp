// C entry points: shell commands, processes, logcat, screenshots, adbd's
// root/unroot/remount, getprop.
#include <cstdint>
#include <memory>

#include "api/shell/shell.h"
#include "capi/capi.h"
#include "wire/shell_word.h"

using ddms::api::Status;
namespace api = ddms::api;
namespace capi = ddms::capi;

// The outcome of the input side (write, close_stdin, resize), kept apart
// because another thread may read the process meanwhile.
struct ddms_process_input {
  int32_t code = DDMS_OK;
  std::string message;
};

struct ddms_process {
  api::Process engine;
  int replyMs = 10000;  // the starting client's reply time-out: the default of its waits
  int32_t code = DDMS_OK;
  std::string message;
  ddms_process_input input;
};

static_assert(DDMS_SHELL_OUTPUT_MAX == api::kCollectedOutputMax, "the header states the engine's bound");

namespace {

// The caller's options (null: the defaults) as the engine's. The collected
// form's limits default to none.
Status toOptions(const ddms_shell_options* given, api::ShellOptions* out) {
  ddms_shell_options o;
  Status st = capi::readIn(given, &o);
  if (!st.ok()) return st;
  if (o.mode < DDMS_SHELL_AUTO || o.mode > DDMS_SHELL_EXEC)
    return Status::fail(DDMS_E_INVALID_ARG, "unknown shell mode " + std::to_string(o.mode));
  if (o.pty < 0 || o.pty > 2) return Status::fail(DDMS_E_INVALID_ARG, "pty must be 0, 1 or 2");
  api::ShellOptions e;
  e.mode = static_cast<api::ShellMode>(o.mode);
  e.pty = o.pty == 1 ? 1 : o.pty == 2 ? 0 : -1;
  if (o.term) e.term = o.term;
  e.outputLimit = o.output_limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(o.output_limit);
  st = capi::engineTimeout(o.total_timeout_ms, -1, capi::Zero::Default, &e.totalTimeoutMs, "total_timeout_ms");
  if (st.ok()) st = capi::engineTimeout(o.idle_timeout_ms, -1, capi::Zero::Default, &e.idleTimeoutMs, "idle_timeout_ms");
  if (st.ok()) *out = std::move(e);
  return st;
}

Status outOfMemory() { return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory"); }

// A text handed to the caller (ddms_free), or out of memory.
Status giveText(const std::string& text, char** out, size_t* length = nullptr) {
  char* p = capi::copyOut(text);
  if (!p) return outOfMemory();
  *out = p;
  if (length) *length = text.size();
  return Status::success();
}

// A time-out parameter of a process call; its default is the starting client's reply time-out.
Status processTimeout(const ddms_process* p, int32_t ms, int* out) {
  return capi::engineTimeout(ms, p->replyMs, capi::Zero::NoWait, out);
}

}  // namespace

extern "C" {

int32_t ddms_shell_run(ddms_client* client, const ddms_device* device, const char* command,
                   const ddms_shell_options* options, const void* input, size_t input_length,
                   ddms_shell_result* result) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(command, "command");
    api::ShellOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (st.ok()) st = capi::checkOut(result, "result");
    if (st.ok() && !input && input_length) st = Status::fail(DDMS_E_INVALID_ARG, "input is null");
    if (!st.ok()) return st;
    api::ShellResult r;
    st = api::runShell(client->engine, sel, command, o,
                       std::string_view(static_cast<const char*>(input), input ? input_length : 0), &r);
    if (!st.ok()) return st;
    char* out = capi::copyOut(r.out);
    char* err = capi::copyOut(r.err);
    if (!out || !err) {
      ddms_free(out);
      ddms_free(err);
      return outOfMemory();
    }
    ddms_shell_result whole{};
    whole.protocol = static_cast<int32_t>(r.protocol);
    whole.exit_code = r.exitCode;
    whole.cut = r.cut ? 1 : 0;
    whole.out = out;
    whole.out_length = r.out.size();
    whole.err = err;
    whole.err_length = r.err.size();
    whole.out_total = r.outTotal;
    whole.err_total = r.errTotal;
    capi::writeOut(whole, result);
    return st;
  });
}

void ddms_shell_result_clear(ddms_shell_result* result) {
  if (!result || !capi::knownSize<ddms_shell_result>(result->size)) return;
  ddms_free(result->out);
  ddms_free(result->err);
  capi::writeOut(ddms_shell_result(), result);
}

int32_t ddms_process_new(ddms_client* client, const ddms_device* device, const char* command,
                           const ddms_shell_options* options, ddms_process** process) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(command, "command");
    api::ShellOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (st.ok() && !process) st = Status::fail(DDMS_E_INVALID_ARG, "process is null");
    if (!st.ok()) return st;
    std::unique_ptr<ddms_process> p(new ddms_process());
    p->replyMs = client->engine.replyTimeoutMs;
    st = p->engine.start(client->engine, sel, command, o);
    if (st.ok()) *process = p.release();
    return st;
  });
}

int32_t ddms_process_protocol(const ddms_process* process) {
  return process ? static_cast<int32_t>(process->engine.protocol()) : 0;
}

int32_t ddms_process_read(ddms_process* process, void* buffer, size_t capacity, int32_t timeout_ms, int32_t* which,
                          size_t* count) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(process, [&]() {
    if (!buffer || capacity == 0 || !which || !count)
      return Status::fail(DDMS_E_INVALID_ARG, "no buffer, which or count");
    api::Output w = api::Output::End;
    int ms = 0;
    Status st = processTimeout(process, timeout_ms, &ms);
    if (st.ok()) st = process->engine.read(buffer, capacity, ms, &w, count);
    if (st.ok()) *which = static_cast<int32_t>(w);
    return st;
  });
}

int32_t ddms_process_pump(ddms_process* process, ddms_output_fn callback, void* user, int32_t idle_timeout_ms,
                          int32_t* exit_code) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(process, [&]() {
    if (!callback) return Status::fail(DDMS_E_INVALID_ARG, "callback is null");
    int idle = 0;
    Status checked = processTimeout(process, idle_timeout_ms, &idle);
    if (!checked.ok()) return checked;
    char buf[65536];
    for (;;) {
      api::Output w = api::Output::End;
      size_t n = 0;
      Status st = process->engine.read(buf, sizeof buf, idle, &w, &n);
      if (!st.ok()) return st;
      if (w == api::Output::End) break;
      if (callback(user, static_cast<int32_t>(w), buf, n) != 0)
        return Status::fail(DDMS_E_CANCELLED, "stopped by the output callback");
    }
    if (exit_code) *exit_code = process->engine.exitCode();
    return Status::success();
  });
}

int32_t ddms_process_write(ddms_process* process, const void* data, size_t length, int32_t timeout_ms) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(&process->input, [&]() {
    if (!data && length) return Status::fail(DDMS_E_INVALID_ARG, "data is null");
    int ms = 0;
    Status st = processTimeout(process, timeout_ms, &ms);
    if (st.ok()) st = process->engine.write(data, length, ms);
    return st;
  });
}

int32_t ddms_process_close_stdin(ddms_process* process) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(&process->input, [&]() { return process->engine.closeStdin(-1); });
}

int32_t ddms_process_resize(ddms_process* process, int32_t rows, int32_t cols, int32_t x_pixels, int32_t y_pixels) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(&process->input,
                       [&]() { return process->engine.resize(rows, cols, x_pixels, y_pixels, -1); });
}

int32_t ddms_process_wait(ddms_process* process, int32_t timeout_ms, int32_t* exit_code) {
  if (!process) return DDMS_E_INVALID_ARG;
  return capi::guarded(process, [&]() {
    if (!exit_code) return Status::fail(DDMS_E_INVALID_ARG, "exit_code is null");
    int code = DDMS_EXIT_UNKNOWN;
    int ms = 0;
    Status st = processTimeout(process, timeout_ms, &ms);
    if (st.ok()) st = process->engine.wait(ms, &code);
    if (st.ok()) *exit_code = code;
    return st;
  });
}

int64_t ddms_process_socket(const ddms_process* process) {
  if (!process) return -1;
  const api::Conn& conn = process->engine.conn();
  // A direct device's stream has no socket of its own.
  return conn.socket() != ddms::platform::kInvalidSocket ? static_cast<int64_t>(conn.socket()) : -1;
}

void ddms_process_cancel(ddms_process* process) {
  if (process) process->engine.cancel();
}

const char* ddms_process_errmsg(const ddms_process* process) { return process ? process->message.c_str() : ""; }

int32_t ddms_process_errcode(const ddms_process* process) { return process ? process->code : DDMS_E_INVALID_ARG; }

const char* ddms_process_input_errmsg(const ddms_process* process) {
  return process ? process->input.message.c_str() : "";
}

int32_t ddms_process_input_errcode(const ddms_process* process) {
  return process ? process->input.code : DDMS_E_INVALID_ARG;
}

void ddms_process_free(ddms_process* process) { delete process; }

int32_t ddms_shell_quote(const char* const* words, size_t count, char** line) {
  if (!line || (!words && count)) return DDMS_E_INVALID_ARG;
  try {
    std::vector<std::string> list;
    for (size_t i = 0; i < count; ++i) {
      if (!words[i]) return DDMS_E_INVALID_ARG;
      list.emplace_back(words[i]);
    }
    char* p = capi::copyOut(ddms::quoteShellWords(list));
    if (!p) return DDMS_E_OUT_OF_MEMORY;
    *line = p;
    return DDMS_OK;
  } catch (const std::bad_alloc&) {
    return DDMS_E_OUT_OF_MEMORY;
  }
}

int32_t ddms_logcat_start(ddms_client* client, const ddms_device* device, const ddms_logcat_options* options,
                          ddms_process** process) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok() && !process) st = Status::fail(DDMS_E_INVALID_ARG, "process is null");
    ddms_logcat_options c;
    if (st.ok()) st = capi::readIn(options, &c);
    api::LogcatOptions o;
    if (st.ok()) {
      o.dump = c.dump != 0;
      o.tail = c.tail;
      if (c.format) o.format = c.format;
      if (c.buffers) o.buffers = c.buffers;
      if (!c.filters && c.filter_count) st = Status::fail(DDMS_E_INVALID_ARG, "filters is null");
      if (!c.args && c.arg_count) st = Status::fail(DDMS_E_INVALID_ARG, "args is null");
      for (size_t i = 0; st.ok() && i < c.filter_count; ++i) {
        if (!c.filters[i]) st = Status::fail(DDMS_E_INVALID_ARG, "a filter is null");
        else o.filters.emplace_back(c.filters[i]);
      }
      for (size_t i = 0; st.ok() && i < c.arg_count; ++i) {
        if (!c.args[i]) st = Status::fail(DDMS_E_INVALID_ARG, "an argument is null");
        else o.extra.emplace_back(c.args[i]);
      }
    }
    if (!st.ok()) return st;
    api::ShellOptions so;
    so.pty = 0;
    std::unique_ptr<ddms_process> p(new ddms_process());
    p->replyMs = client->engine.replyTimeoutMs;
    st = p->engine.start(client->engine, sel, api::logcatCommand(o), so);
    if (st.ok()) *process = p.release();
    return st;
  });
}

int32_t ddms_screencap_png(ddms_client* client, const ddms_device* device, int32_t timeout_ms, uint8_t** png,
                           size_t* length) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok() && (!png || !length)) st = Status::fail(DDMS_E_INVALID_ARG, "png or length is null");
    int ms = 0;
    if (st.ok()) st = capi::engineTimeout(timeout_ms, client->engine.replyTimeoutMs, capi::Zero::NoWait, &ms);
    std::string bytes;
    if (st.ok()) st = api::screencapPng(client->engine, sel, ms, &bytes);
    if (!st.ok()) return st;
    char* text = nullptr;
    st = giveText(bytes, &text, length);
    if (st.ok()) *png = reinterpret_cast<uint8_t*>(text);
    return st;
  });
}

int32_t ddms_framebuffer(ddms_client* client, const ddms_device* device, int32_t timeout_ms, ddms_image* image) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::checkOut(image, "image");
    int ms = 0;
    if (st.ok()) st = capi::engineTimeout(timeout_ms, client->engine.replyTimeoutMs, capi::Zero::NoWait, &ms);
    api::FramebufferImage f;
    if (st.ok()) st = api::readFramebuffer(client->engine, sel, ms, &f);
    if (!st.ok()) return st;
    char* pixels = nullptr;
    st = giveText(f.pixels, &pixels);
    if (!st.ok()) return st;
    ddms_image i{};
    i.version = f.version;
    i.bpp = f.bpp;
    i.color_space = f.colorSpace;
    i.width = f.width;
    i.height = f.height;
    i.red_offset = f.redOffset;
    i.red_length = f.redLength;
    i.green_offset = f.greenOffset;
    i.green_length = f.greenLength;
    i.blue_offset = f.blueOffset;
    i.blue_length = f.blueLength;
    i.alpha_offset = f.alphaOffset;
    i.alpha_length = f.alphaLength;
    i.pixels = reinterpret_cast<uint8_t*>(pixels);
    i.pixels_size = f.pixels.size();
    capi::writeOut(i, image);
    return st;
  });
}

namespace {
int32_t adbd(ddms_client* client, const ddms_device* device, const char* service, char** text,
             int32_t* restarting) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok() && !text) st = Status::fail(DDMS_E_INVALID_ARG, "text is null");
    std::string answer;
    bool again = false;
    if (st.ok()) st = api::adbdCommand(client->engine, sel, service, &answer, &again);
    if (st.ok()) st = giveText(answer, text);
    if (st.ok() && restarting) *restarting = again ? 1 : 0;
    return st;
  });
}
}  // namespace

int32_t ddms_device_root(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting) {
  return adbd(client, device, "root:", text, restarting);
}

int32_t ddms_device_unroot(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting) {
  return adbd(client, device, "unroot:", text, restarting);
}

int32_t ddms_device_tcpip(ddms_client* client, const ddms_device* device, int32_t port, char** text, int32_t* restarting) {
  // The engine refuses a port outside 1 to 65535 before any traffic.
  return adbd(client, device, ("tcpip:" + std::to_string(port)).c_str(), text, restarting);
}

int32_t ddms_device_usb(ddms_client* client, const ddms_device* device, char** text, int32_t* restarting) {
  return adbd(client, device, "usb:", text, restarting);
}

int32_t ddms_device_remount(ddms_client* client, const ddms_device* device, char** text) {
  return adbd(client, device, "remount:", text, nullptr);
}

int32_t ddms_device_property(ddms_client* client, const ddms_device* device, const char* name, char** value) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(name, "name");
    if (st.ok() && !value) st = Status::fail(DDMS_E_INVALID_ARG, "value is null");
    std::string v;
    if (st.ok()) st = api::getprop(client->engine, sel, name, &v);
    if (st.ok()) st = giveText(v, value);
    return st;
  });
}

}  // extern "C"
