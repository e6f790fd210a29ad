// C entry points: the client, host requests, device features, raw streams.
#include <new>

#include "capi/capi.h"
#include "platform/platform.h"

using ddms::api::Status;
namespace capi = ddms::capi;

namespace ddms {
namespace capi {

Status toSelector(const ddms_device* given, api::Selector* out) {
  ddms_device device;
  Status st = readIn(given, &device);
  if (!st.ok()) return st;
  api::Selector s;
  s.kind = static_cast<api::SelectKind>(device.kind);
  if (device.kind == DDMS_DEVICE_SERIAL) {
    if (!device.serial) return Status::fail(DDMS_E_INVALID_ARG, "the serial is null");
    s.serial = device.serial;
  }
  s.transportId = device.transport_id;
  if (device.kind < DDMS_DEVICE_ANY || device.kind > DDMS_DEVICE_LOCAL)
    return Status::fail(DDMS_E_INVALID_ARG, "unknown device kind " + std::to_string(device.kind));
  st = s.check();
  if (st.ok()) *out = std::move(s);
  return st;
}

Status engineTimeout(int32_t ms, int defaultMs, Zero zero, int* out, const char* name) {
  if (ms > 0) *out = ms;
  else if (ms == DDMS_TIMEOUT_FOREVER) *out = -1;
  else if (ms == DDMS_TIMEOUT_DEFAULT || (ms == 0 && zero == Zero::Default)) *out = defaultMs;
  else if (ms == 0) *out = 0;
  else
    return Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is " + std::to_string(ms) +
                                                " ms: give a positive value, 0, DDMS_TIMEOUT_DEFAULT or DDMS_TIMEOUT_FOREVER");
  return Status::success();
}

char* copyOut(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace capi
}  // namespace ddms

extern "C" {

const char* ddms_error_text(int32_t code) { return ddms::api::textOfCode(code); }

void ddms_free(void* memory) { std::free(memory); }

int32_t ddms_client_new(const char* host, int32_t port, ddms_client** client) {
  if (!client) return DDMS_E_INVALID_ARG;
  *client = nullptr;
  ddms::api::Endpoint endpoint;
  try {
    if (!ddms::api::resolveEndpoint(host, port, &endpoint).ok()) return DDMS_E_INVALID_ARG;
    ddms_client* c = new ddms_client();
    c->engine.endpoint = endpoint;
    c->server = endpoint.display();
    ddms::platform::netStartup();
    *client = c;
    return DDMS_OK;
  } catch (const std::bad_alloc&) {
    return DDMS_E_OUT_OF_MEMORY;
  }
}

void ddms_client_free(ddms_client* client) {
  if (!client) return;
  delete client;
  ddms::platform::netCleanup();
}

int32_t ddms_client_set_timeouts(ddms_client* client, int32_t connect_ms, int32_t reply_ms) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    const ddms::api::Client defaults;
    int connect = 0, reply = 0;
    Status st = capi::engineTimeout(connect_ms, defaults.connectTimeoutMs, capi::Zero::Default, &connect,
                                    "the connect time-out");
    if (st.ok()) st = capi::engineTimeout(reply_ms, defaults.replyTimeoutMs, capi::Zero::Default, &reply,
                                          "the reply time-out");
    if (!st.ok()) return st;
    client->engine.connectTimeoutMs = connect;
    client->engine.replyTimeoutMs = reply;
    return st;
  });
}

const char* ddms_client_server(const ddms_client* client) { return client ? client->server.c_str() : ""; }

const char* ddms_client_errmsg(const ddms_client* client) { return client ? client->message.c_str() : ""; }

int32_t ddms_client_errcode(const ddms_client* client) { return client ? client->code : DDMS_E_INVALID_ARG; }

int32_t ddms_host_query(ddms_client* client, const ddms_device* device, const char* request, char** reply,
                        size_t* reply_length) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::need(request, "request");
    if (st.ok() && !reply) st = Status::fail(DDMS_E_INVALID_ARG, "reply is null");
    std::string text = request ? request : "";
    if (st.ok() && device) {
      ddms::api::Selector sel;
      st = capi::toSelector(device, &sel);
      text = sel.hostPrefix() + text;
    }
    std::string answer;
    if (st.ok()) st = client->engine.hostQuery(text, &answer);
    if (!st.ok()) return st;
    char* out = capi::copyOut(answer);
    if (!out) return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory");
    *reply = out;
    if (reply_length) *reply_length = answer.size();
    return st;
  });
}

int32_t ddms_host_command(ddms_client* client, const ddms_device* device, const char* request) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::need(request, "request");
    std::string text = request ? request : "";
    if (st.ok() && device) {
      ddms::api::Selector sel;
      st = capi::toSelector(device, &sel);
      text = sel.hostPrefix() + text;
    }
    if (st.ok()) st = client->engine.hostCommand(text);
    return st;
  });
}

int32_t ddms_device_features(ddms_client* client, const ddms_device* device, int32_t refresh, char** features) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    ddms::api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok() && !features) st = Status::fail(DDMS_E_INVALID_ARG, "features is null");
    std::vector<std::string> list;
    if (st.ok()) st = client->engine.features(sel, refresh != 0, &list);
    if (!st.ok()) return st;
    std::string joined;
    for (const std::string& f : list) joined += (joined.empty() ? "" : ",") + f;
    char* out = capi::copyOut(joined);
    if (!out) return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory");
    *features = out;
    return st;
  });
}

int32_t ddms_stream_new(ddms_client* client, const ddms_device* device, const char* service,
                          ddms_stream** stream) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    ddms::api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(service, "service");
    if (st.ok() && !stream) st = Status::fail(DDMS_E_INVALID_ARG, "stream is null");
    if (!st.ok()) return st;
    ddms::api::Conn conn;
    st = client->engine.deviceService(sel, service, &conn);
    if (!st.ok()) return st;
    ddms_stream* s = new ddms_stream();
    s->conn = std::move(conn);
    s->replyMs = client->engine.replyTimeoutMs;
    *stream = s;
    return st;
  });
}

int32_t ddms_stream_read(ddms_stream* stream, void* buffer, size_t capacity, int32_t timeout_ms, size_t* count) {
  if (!stream) return DDMS_E_INVALID_ARG;
  return capi::guarded(stream, [&]() {
    if (!buffer || capacity == 0 || !count) return Status::fail(DDMS_E_INVALID_ARG, "no buffer or count");
    int ms = 0;
    Status st = capi::engineTimeout(timeout_ms, stream->replyMs, capi::Zero::NoWait, &ms);
    if (st.ok()) st = stream->conn.readSome(buffer, capacity, ms, count);
    return st;
  });
}

int32_t ddms_stream_write(ddms_stream* stream, const void* data, size_t length, int32_t timeout_ms) {
  if (!stream) return DDMS_E_INVALID_ARG;
  return capi::guarded(stream, [&]() {
    if (!data && length) return Status::fail(DDMS_E_INVALID_ARG, "data is null");
    int ms = 0;
    Status st = capi::engineTimeout(timeout_ms, stream->replyMs, capi::Zero::NoWait, &ms);
    if (st.ok()) st = stream->conn.writeAll(data, length, ms);
    return st;
  });
}

int32_t ddms_stream_close_write(ddms_stream* stream) {
  if (!stream) return DDMS_E_INVALID_ARG;
  return capi::guarded(stream, [&]() { return stream->conn.closeWrite(); });
}

int64_t ddms_stream_socket(const ddms_stream* stream) {
  // A direct device's stream has no socket of its own.
  if (!stream || stream->conn.socket() == ddms::platform::kInvalidSocket) return -1;
  return static_cast<int64_t>(stream->conn.socket());
}

void ddms_stream_cancel(ddms_stream* stream) {
  if (stream) stream->conn.cancel();
}

const char* ddms_stream_errmsg(const ddms_stream* stream) { return stream ? stream->message.c_str() : ""; }

int32_t ddms_stream_errcode(const ddms_stream* stream) { return stream ? stream->code : DDMS_E_INVALID_ARG; }

void ddms_stream_free(ddms_stream* stream) { delete stream; }

}  // extern "C"
