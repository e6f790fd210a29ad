// What the C entry points share: the handle structs behind the opaque
// types, the recording of an outcome on a handle, selection conversion and
// the boundary guard. The entry points hold no logic of their own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/conn/client.h"
#include "api/conn/conn.h"
#include "ddms/ddms_c.h"
#include "wire/status.h"

// Outside the namespace: these complete the C header's opaque types.
struct ddms_client {
  ddms::api::Client engine;
  std::string server;  // endpoint.display(), kept for ddms_client_server()
  int32_t code = DDMS_OK;
  std::string message;
};

struct ddms_stream {
  ddms::api::Conn conn;
  int replyMs = 10000;  // the opening client's reply time-out: the default of its waits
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

// ---- Structs that can grow (the rule is stated in ddms_c.h) ----

// Where the fields of a struct lie. A layout grows only by fields appended
// at its end, so the struct of an older header is a prefix of ours that
// ends on a field boundary: the end of a field, or the start of the next
// (the older sizeof may hold tail padding). A caller's size is known when it
// is one of those boundaries, or sizeof; every other size is refused.
struct FieldSpan {
  size_t begin;
  size_t end;
};
#define DDMS_FIELD(T, f) \
  ::ddms::capi::FieldSpan { offsetof(T, f), offsetof(T, f) + sizeof(static_cast<T*>(nullptr)->f) }

// Layout<T>: `name` for messages and `fields`, the fields after `size` from
// the first one a caller's size may end at (for results that hand out
// memory: the last such field, so no allocation falls past the caller's
// size). Specialised in layouts.h for every growable struct.
template <class T>
struct Layout;

template <class T>
bool knownSize(size_t size) {
  if (size == sizeof(T)) return true;
  bool first = true;
  for (const FieldSpan& f : Layout<T>::fields) {
    if (size == f.end || (!first && size == f.begin)) return true;
    first = false;
  }
  return false;
}

template <class T>
api::Status checkSize(size_t size) {
  if (knownSize<T>(size)) return api::Status::success();
  return api::Status::fail(DDMS_E_INVALID_ARG, std::string(Layout<T>::name) + " has an unknown size " +
                                                   std::to_string(size) + " (this library's is " +
                                                   std::to_string(sizeof(T)) + "; set it with its _INIT macro)");
}

// A caller's input struct (options, a selection) as a whole one: the fields
// its size holds, zero past them, which is every field's default. Null is
// all defaults.
template <class T>
api::Status readIn(const T* in, T* whole) {
  *whole = T();
  if (in) {
    api::Status st = checkSize<T>(in->size);
    if (!st.ok()) return st;
    std::memcpy(static_cast<void*>(whole), in, in->size);
  }
  whole->size = static_cast<uint32_t>(sizeof(T));
  return api::Status::success();
}

// A caller's output struct: present and of a known size (checked before any
// traffic, so a refused one is untouched).
template <class T>
api::Status checkOut(const T* out, const char* name) {
  if (!out) return api::Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is null");
  return checkSize<T>(out->size);
}

// Writes a whole struct into the caller's, up to the caller's size (which
// checkOut() has accepted).
template <class T>
void writeOut(T whole, T* out) {
  const uint32_t size = out->size;
  whole.size = size;
  std::memcpy(static_cast<void*>(out), &whole, size);
}

// Record arrays: the caller's record size is the stride, each record
// written up to it.
template <class T>
api::Status checkRecordSize(size_t recordSize) {
  return checkSize<T>(recordSize);
}
template <class T>
void putRecord(void* array, size_t stride, size_t index, T whole) {
  whole.size = static_cast<uint32_t>(stride);
  std::memcpy(static_cast<char*>(array) + index * stride, &whole, stride);
}

// ---- Time-outs (the rule is stated in ddms_c.h) ----

// What 0 means for a time-out: in a struct field the default, as a
// parameter of a call that reads or waits "do not wait".
enum class Zero { Default, NoWait };

// The one conversion of a C time-out into the engine's (milliseconds, < 0:
// no limit). `defaultMs` is the call's default in the engine's terms.
api::Status engineTimeout(int32_t ms, int defaultMs, Zero zero, int* out, const char* name = "the time-out");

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

#include "capi/layouts.h"
