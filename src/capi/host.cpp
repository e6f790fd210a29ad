// C entry points of the host side: argument checks, handle conversion, the
// outcome on the handle; the work is in api/host/host.cpp and api/host/tracker.cpp.
#include <memory>
#include <new>

#include "api/conn/deadline.h"
#include "api/host/host.h"
#include "api/host/tracker.h"
#include "capi/capi.h"
#include "ddms/c/host.h"

using ddms::api::DeviceRecord;
using ddms::api::ForwardRecord;
using ddms::api::Status;
namespace api = ddms::api;
namespace capi = ddms::capi;

struct ddms_tracker {
  explicit ddms_tracker(const api::Client& c, bool reconnect)
      : engine(c, reconnect), replyMs(c.replyTimeoutMs) {}
  api::Tracker engine;
  int replyMs;                // the client's reply time-out: the default wait of next()
  api::TrackerEvent current;  // the texts of the last event handed out
  ddms_device_info device{};  // its record, which the event points to
  int32_t code = DDMS_OK;
  std::string message;
};

namespace {

Status outOfMemory() { return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory"); }

// Copies `text` behind *cursor and returns where it went.
const char* place(char** cursor, const std::string& text) {
  char* at = *cursor;
  std::memcpy(at, text.c_str(), text.size() + 1);
  *cursor += text.size() + 1;
  return at;
}

ddms_device_info recordOf(const DeviceRecord& r, char** cursor) {
  ddms_device_info info{};
  info.size = sizeof info;
  info.serial = place(cursor, r.serial);
  info.state = place(cursor, r.state);
  info.state_code = api::stateCode(r.state);
  info.devpath = place(cursor, r.devpath);
  info.product = place(cursor, r.product);
  info.model = place(cursor, r.model);
  info.device = place(cursor, r.device);
  info.transport_id = r.transportId;
  return info;
}

size_t textBytes(const DeviceRecord& r) {
  return r.serial.size() + r.state.size() + r.devpath.size() + r.product.size() + r.model.size() + r.device.size() + 6;
}

// The records at the caller's stride and their texts after them, in one
// allocation, so one ddms_free() frees all. The stride is a caller's
// sizeof, a multiple of the record's alignment, so the texts' pointers
// stay aligned too.
Status packDevices(const std::vector<DeviceRecord>& list, size_t stride, ddms_device_info** out, size_t* count) {
  if (list.empty()) {
    *out = nullptr;
    *count = 0;
    return Status::success();
  }
  size_t bytes = list.size() * stride;
  for (const DeviceRecord& r : list) bytes += textBytes(r);
  char* block = static_cast<char*>(std::malloc(bytes));
  if (!block) return outOfMemory();
  char* cursor = block + list.size() * stride;
  for (size_t i = 0; i < list.size(); ++i) capi::putRecord(block, stride, i, recordOf(list[i], &cursor));
  *out = reinterpret_cast<ddms_device_info*>(block);
  *count = list.size();
  return Status::success();
}

Status packForwards(const std::vector<ForwardRecord>& list, size_t stride, ddms_forward_info** out, size_t* count) {
  if (list.empty()) {
    *out = nullptr;
    *count = 0;
    return Status::success();
  }
  size_t bytes = list.size() * stride;
  for (const ForwardRecord& r : list) bytes += r.serial.size() + r.local.size() + r.remote.size() + 3;
  char* block = static_cast<char*>(std::malloc(bytes));
  if (!block) return outOfMemory();
  char* cursor = block + list.size() * stride;
  for (size_t i = 0; i < list.size(); ++i) {
    ddms_forward_info f{};
    f.serial = place(&cursor, list[i].serial);
    f.local = place(&cursor, list[i].local);
    f.remote = place(&cursor, list[i].remote);
    capi::putRecord(block, stride, i, f);
  }
  *out = reinterpret_cast<ddms_forward_info*>(block);
  *count = list.size();
  return Status::success();
}

// A text result handed out with malloc.
Status handOut(const std::string& text, char** out) {
  char* p = capi::copyOut(text);
  if (!p) return outOfMemory();
  *out = p;
  return Status::success();
}

Status needOut(const void* p, const char* name) {
  return p ? Status::success() : Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is null");
}

// A device query with a text answer (get-state, get-serialno, ...).
int32_t textQuery(ddms_client* client, const ddms_device* device, const char* what, char** out, int32_t* code) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = needOut(out, "the result");
    std::string text;
    if (st.ok()) st = api::deviceQuery(client->engine, sel, what, &text);
    if (st.ok()) st = handOut(text, out);
    if (st.ok() && code) *code = api::stateCode(text);
    return st;
  });
}

const char* const kTransports[] = {"any", "usb", "local"};
const char* const kWaitStates[] = {"device", "recovery", "rescue", "sideload", "bootloader", "disconnect"};

}  // namespace

extern "C" {

int32_t ddms_device_list(ddms_client* client, size_t record_size, ddms_device_info** devices, size_t* count) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::checkRecordSize<ddms_device_info>(record_size);
    if (st.ok()) st = needOut(devices, "devices");
    if (st.ok()) st = needOut(count, "count");
    std::vector<DeviceRecord> list;
    if (st.ok()) st = api::listDevices(client->engine, &list);
    if (st.ok()) st = packDevices(list, record_size, devices, count);
    return st;
  });
}

int32_t ddms_server_version(ddms_client* client, int32_t* version) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = needOut(version, "version");
    int32_t v = 0;
    if (st.ok()) st = api::serverVersion(client->engine, &v);
    if (st.ok()) *version = v;
    return st;
  });
}

int32_t ddms_server_features(ddms_client* client, char** features) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = needOut(features, "features");
    std::string text;
    if (st.ok()) st = client->engine.hostQuery("host:host-features", &text);
    if (st.ok()) st = handOut(text, features);
    return st;
  });
}

int32_t ddms_device_state(ddms_client* client, const ddms_device* device, char** state, int32_t* state_code) {
  return textQuery(client, device, "get-state", state, state_code);
}

int32_t ddms_device_serialno(ddms_client* client, const ddms_device* device, char** serial) {
  return textQuery(client, device, "get-serialno", serial, nullptr);
}

int32_t ddms_device_devpath(ddms_client* client, const ddms_device* device, char** devpath) {
  return textQuery(client, device, "get-devpath", devpath, nullptr);
}

int32_t ddms_device_transport_id(ddms_client* client, const ddms_device* device, int64_t* transport_id) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = needOut(transport_id, "transport_id");
    int64_t id = 0;
    if (st.ok()) st = api::transportId(client->engine, sel, &id);
    if (st.ok()) *transport_id = id;
    return st;
  });
}

int32_t ddms_device_wait(ddms_client* client, const ddms_device* device, int32_t transport, int32_t state,
                      int32_t timeout_ms) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok() && (transport < 0 || transport > 2))
      st = Status::fail(DDMS_E_INVALID_ARG, "unknown transport " + std::to_string(transport));
    if (st.ok() && (state < 0 || state > 5))
      st = Status::fail(DDMS_E_INVALID_ARG, "unknown state " + std::to_string(state));
    int ms = 0;
    if (st.ok()) st = capi::engineTimeout(timeout_ms, client->engine.replyTimeoutMs, capi::Zero::NoWait, &ms);
    if (st.ok()) st = api::waitFor(client->engine, sel, kTransports[transport], kWaitStates[state], ms);
    return st;
  });
}

int32_t ddms_device_reboot(ddms_client* client, const ddms_device* device, const char* mode, int32_t wait_ms) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    int ms = 0;
    if (st.ok()) st = capi::engineTimeout(wait_ms, 0, capi::Zero::NoWait, &ms, "the wait");
    if (st.ok()) st = api::reboot(client->engine, sel, mode ? mode : "", ms);
    return st;
  });
}

int32_t ddms_backup_start(ddms_client* client, const ddms_device* device, const char* const* args, size_t count,
                    ddms_stream** stream) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = needOut(stream, "stream");
    if (st.ok() && count > 0 && !args) st = Status::fail(DDMS_E_INVALID_ARG, "args is null");
    std::vector<std::string> words;
    for (size_t i = 0; st.ok() && i < count; ++i) {
      if (!args[i]) st = Status::fail(DDMS_E_INVALID_ARG, "argument " + std::to_string(i) + " is null");
      else words.emplace_back(args[i]);
    }
    std::string service;
    if (st.ok()) st = api::backupService(words, &service);
    api::Conn conn;
    if (st.ok()) st = client->engine.deviceService(sel, service, &conn);
    if (!st.ok()) return st;
    auto* s = new ddms_stream();
    s->conn = std::move(conn);
    s->replyMs = client->engine.replyTimeoutMs;
    *stream = s;
    return st;
  });
}

int32_t ddms_restore_start(ddms_client* client, const ddms_device* device, ddms_stream** stream) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = needOut(stream, "stream");
    api::Conn conn;
    if (st.ok()) st = client->engine.deviceService(sel, "restore:", &conn);
    if (!st.ok()) return st;
    auto* s = new ddms_stream();
    s->conn = std::move(conn);
    s->replyMs = client->engine.replyTimeoutMs;
    *stream = s;
    return st;
  });
}

int32_t ddms_restore_finish(ddms_stream* stream, int32_t timeout_ms) {
  if (!stream) return DDMS_E_INVALID_ARG;
  return capi::guarded(stream, [&]() {
    // Two 512-byte zero blocks end an archive.
    static const char kEnd[1024] = {};
    int ms = 0;
    Status st = capi::engineTimeout(timeout_ms, stream->replyMs, capi::Zero::NoWait, &ms);
    if (!st.ok()) return st;
    api::Deadline deadline(ms);
    st = stream->conn.writeAll(kEnd, sizeof kEnd, deadline.remainingMs());
    char sink[512];
    while (st.ok()) {
      size_t got = 0;
      st = stream->conn.readSome(sink, sizeof sink, deadline.remainingMs(), &got);
      if (st.ok() && got == 0) break;
    }
    if (st.code == DDMS_E_TIMEOUT) st.message = "the device did not end the restore in time";
    return st;
  });
}

int32_t ddms_device_connect(ddms_client* client, const char* address, char** reply, int32_t* already) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::need(address, "address");
    std::string text;
    bool was = false;
    if (st.ok()) st = api::connectDevice(client->engine, address, &text, &was);
    if (st.ok() && reply) st = handOut(text, reply);
    if (st.ok() && already) *already = was ? 1 : 0;
    return st;
  });
}

int32_t ddms_device_disconnect(ddms_client* client, const char* address, char** reply) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::need(address, "address");
    std::string text;
    if (st.ok()) st = api::disconnectDevice(client->engine, address, &text);
    if (st.ok() && reply) st = handOut(text, reply);
    return st;
  });
}

int32_t ddms_device_disconnect_all(ddms_client* client, char** reply) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    std::string text;
    Status st = api::disconnectAll(client->engine, &text);
    if (st.ok() && reply) st = handOut(text, reply);
    return st;
  });
}

int32_t ddms_forward_add(ddms_client* client, const ddms_device* device, const char* local, const char* remote,
                     int32_t no_rebind, int32_t* port) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(local, "local");
    if (st.ok()) st = capi::need(remote, "remote");
    int32_t p = 0;
    if (st.ok()) st = api::forward(client->engine, sel, local, remote, no_rebind != 0, &p);
    if (st.ok() && port) *port = p;
    return st;
  });
}

int32_t ddms_forward_list(ddms_client* client, size_t record_size, ddms_forward_info** forwards, size_t* count) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = capi::checkRecordSize<ddms_forward_info>(record_size);
    if (st.ok()) st = needOut(forwards, "forwards");
    if (st.ok()) st = needOut(count, "count");
    std::vector<ForwardRecord> list;
    if (st.ok()) st = api::forwardList(client->engine, &list);
    if (st.ok()) st = packForwards(list, record_size, forwards, count);
    return st;
  });
}

int32_t ddms_forward_remove(ddms_client* client, const ddms_device* device, const char* local) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(local, "local");
    if (st.ok()) st = api::forwardRemove(client->engine, sel, local);
    return st;
  });
}

int32_t ddms_forward_remove_all(ddms_client* client) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() { return api::forwardRemoveAll(client->engine); });
}

int32_t ddms_reverse_add(ddms_client* client, const ddms_device* device, const char* remote, const char* local,
                     int32_t no_rebind, int32_t* port) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(remote, "remote");
    if (st.ok()) st = capi::need(local, "local");
    int32_t p = 0;
    if (st.ok()) st = api::reverse(client->engine, sel, remote, local, no_rebind != 0, &p);
    if (st.ok() && port) *port = p;
    return st;
  });
}

int32_t ddms_reverse_serve(ddms_client* client, const ddms_device* device, int32_t timeout_ms,
                           ddms_serve_check_fn check, void* user) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    int ms = 0;
    // Serving has no natural end: the default is no limit.
    if (st.ok()) st = capi::engineTimeout(timeout_ms, -1, capi::Zero::NoWait, &ms);
    if (st.ok()) st = api::reverseServe(client->engine, sel, ms, [&] { return check && check(user) != 0; });
    return st;
  });
}

int32_t ddms_reverse_list(ddms_client* client, const ddms_device* device, size_t record_size,
                          ddms_forward_info** reverses, size_t* count) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::checkRecordSize<ddms_forward_info>(record_size);
    if (st.ok()) st = needOut(reverses, "reverses");
    if (st.ok()) st = needOut(count, "count");
    std::vector<ForwardRecord> list;
    if (st.ok()) st = api::reverseList(client->engine, sel, &list);
    if (st.ok()) st = packForwards(list, record_size, reverses, count);
    return st;
  });
}

int32_t ddms_reverse_remove(ddms_client* client, const ddms_device* device, const char* remote) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(remote, "remote");
    if (st.ok()) st = api::reverseRemove(client->engine, sel, remote);
    return st;
  });
}

int32_t ddms_reverse_remove_all(ddms_client* client, const ddms_device* device) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = api::reverseRemoveAll(client->engine, sel);
    return st;
  });
}

int32_t ddms_server_kill(ddms_client* client) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() { return api::killServer(client->engine); });
}

int32_t ddms_tracker_new(ddms_client* client, int32_t reconnect, ddms_tracker** tracker) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    Status st = needOut(tracker, "tracker");
    if (!st.ok()) return st;
    auto t = std::make_unique<ddms_tracker>(client->engine, reconnect != 0);
    st = t->engine.start();
    if (st.ok()) *tracker = t.release();
    return st;
  });
}

int32_t ddms_tracker_next(ddms_tracker* tracker, int32_t timeout_ms, ddms_device_event* event) {
  if (!tracker) return DDMS_E_INVALID_ARG;
  return capi::guarded(tracker, [&]() {
    Status st = capi::checkOut(event, "event");
    int ms = 0;
    if (st.ok()) st = capi::engineTimeout(timeout_ms, tracker->replyMs, capi::Zero::NoWait, &ms);
    api::TrackerEvent e;
    if (st.ok()) st = tracker->engine.next(ms, &e);
    if (!st.ok()) return st;
    tracker->current = std::move(e);
    const api::TrackerEvent& c = tracker->current;
    const DeviceRecord& r = c.record;
    ddms_device_info& d = tracker->device;
    d.size = sizeof d;
    d.serial = r.serial.c_str();
    d.state = r.state.c_str();
    d.state_code = api::stateCode(r.state);
    d.devpath = r.devpath.c_str();
    d.product = r.product.c_str();
    d.model = r.model.c_str();
    d.device = r.device.c_str();
    d.transport_id = r.transportId;
    ddms_device_event out{};
    out.kind = static_cast<int32_t>(c.kind);
    out.device = &d;
    out.old_state = c.oldState.c_str();
    out.initial = c.initial ? 1 : 0;
    capi::writeOut(out, event);
    return st;
  });
}

int64_t ddms_tracker_socket(const ddms_tracker* tracker) {
  if (!tracker || tracker->engine.socket() == ddms::platform::kInvalidSocket) return -1;
  return static_cast<int64_t>(tracker->engine.socket());
}

void ddms_tracker_cancel(ddms_tracker* tracker) {
  if (tracker) tracker->engine.cancel();
}

const char* ddms_tracker_errmsg(const ddms_tracker* tracker) { return tracker ? tracker->message.c_str() : ""; }

int32_t ddms_tracker_errcode(const ddms_tracker* tracker) { return tracker ? tracker->code : DDMS_E_INVALID_ARG; }

void ddms_tracker_free(ddms_tracker* tracker) { delete tracker; }

}  // extern "C"
