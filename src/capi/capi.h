// What the C entry points share: the handle structs behind the opaque
// types, the recording of an outcome on a handle, selection conversion and
// the boundary guard. The entry points hold no logic of their own.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/client.h"
#include "api/conn.h"
#include "api/status.h"
#include "ddms/ddms_c.h"

// Outside the namespace: these complete the C header's opaque types.
struct ddms_client {
  ddms::api::Client engine;
  std::string server;  // endpoint.display(), kept for ddms_client_server()
  int32_t code = DDMS_OK;
  std::string message;
};

struct ddms_stream {
  ddms::api::Conn conn;
  int32_t code = DDMS_OK;
  std::string message;
};

namespace ddms {
namespace capi {

// Keeps the outcome on the handle (any struct with code and message) and
// returns its code.
template <class Handle>
int32_t record(Handle* h, const api::Status& st) {
  h->code = st.code;
  if (st.ok())
    h->message.clear();
  else
    h->message = st.message.empty() ? api::textOfCode(st.code) : st.message;
  return st.code;
}

// Runs the body of an entry point: no exception crosses the boundary.
template <class Handle, class Body>
int32_t guarded(Handle* h, Body body) {
  try {
    return record(h, body());
  } catch (const std::bad_alloc&) {
    return record(h, api::Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory"));
  } catch (...) {
    return record(h, api::Status::fail(DDMS_E_PROTOCOL, "unexpected internal failure"));
  }
}

// A C selection (null: the only device) as the engine's.
api::Status toSelector(const ddms_device* device, api::Selector* out);

// A malloc'd, NUL-terminated copy for the caller (freed with ddms_free).
// nullptr when memory ran out.
char* copyOut(const std::string& text);

// A C text argument that must be present.
inline api::Status need(const char* text, const char* name) {
  if (!text) return api::Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is null");
  return api::Status::success();
}

}  // namespace capi
}  // namespace ddms
