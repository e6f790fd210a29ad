// C entry points: sync sessions (stat, list, pull, push, folders).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/sync/sync.h"
#include "api/sync/sync_local.h"
#include "capi/capi.h"

using ddms::api::Status;
namespace api = ddms::api;
namespace capi = ddms::capi;

struct ddms_sync {
  std::unique_ptr<api::SyncSession> engine;
  int32_t code = DDMS_OK;
  std::string message;
};

static_assert(DDMS_SYNC_MAX_ENTRIES_DEFAULT == api::kListEntriesDefault, "the header states the engine's bound");
static_assert(DDMS_SYNC_MAX_MEMORY_DEFAULT == api::kMemoryPullDefault, "the header states the engine's bound");

namespace {

ddms_file_stat toC(const ddms::SyncStat& s) {
  ddms_file_stat c{};
  c.size = sizeof c;
  c.error = static_cast<int32_t>(s.error);
  c.mode = s.mode;
  c.file_size = s.size;
  c.mtime = s.mtime;
  c.atime = s.atime;
  c.ctime = s.ctime;
  c.dev = s.dev;
  c.ino = s.ino;
  c.nlink = s.nlink;
  c.uid = s.uid;
  c.gid = s.gid;
  c.v2 = s.v2 ? 1 : 0;
  return c;
}

// The options a caller passed (null: defaults), with its progress callback.
Status toOptions(const ddms_transfer_options* given, api::TransferOptions* out) {
  ddms_transfer_options o;
  Status st = capi::readIn(given, &o);
  if (!st.ok()) return st;
  api::TransferOptions t;
  t.mode = o.mode;
  if (o.mtime != 0) t.mtime = o.mtime;
  t.preserve = o.preserve != 0;
  t.syncOnly = o.sync_only != 0;
  if (o.max_memory_bytes) t.maxMemory = o.max_memory_bytes;
  t.compression = o.compression;
  if (o.progress) {
    ddms_transfer_progress_fn fn = o.progress;
    void* user = o.progress_user;
    t.progress = [fn, user](const api::Progress& p) {
      ddms_transfer_progress c{};
      c.size = sizeof c;
      c.bytes_done = p.bytesDone;
      c.bytes_total = p.bytesTotal;
      c.files_done = p.filesDone;
      c.files_total = p.filesTotal;
      c.current = p.current.c_str();
      return fn(user, &c) == 0;
    };
  }
  *out = std::move(t);
  return st;
}

Status need(const void* p, const char* name) {
  if (!p) return Status::fail(DDMS_E_INVALID_ARG, std::string(name) + " is null");
  return Status::success();
}

class CallbackSink : public api::Sink {
 public:
  CallbackSink(ddms_sink_fn fn, void* user) : fn_(fn), user_(user) {}
  Status write(const char* data, size_t n) override {
    if (fn_(user_, data, n) != 0) return Status::fail(DDMS_E_CANCELLED, "the sink stopped the pull");
    return Status::success();
  }

 private:
  ddms_sink_fn fn_;
  void* user_;
};

class CallbackSource : public api::Source {
 public:
  CallbackSource(ddms_source_fn fn, void* user) : fn_(fn), user_(user) {}
  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    if (fn_(user_, buffer, capacity, got) != 0 || *got > capacity)
      return Status::fail(DDMS_E_LOCAL_FILE, "the source failed");
    return Status::success();
  }

 private:
  ddms_source_fn fn_;
  void* user_;
};

// The report's sizes: the struct's and its two record strides.
Status checkReport(const ddms_transfer_report* report) {
  Status st = capi::checkOut(report, "report");
  if (st.ok()) st = capi::checkRecordSize<ddms_file_result>(report->file_record_size);
  if (st.ok()) st = capi::checkRecordSize<ddms_source_summary>(report->source_record_size);
  return st;
}

// Fills the caller's report: the two arrays at the caller's strides, then
// every text they point to, in one allocation that `files` starts.
void toC(const api::TransferReport& r, ddms_transfer_report* report) {
  const size_t fileStride = report->file_record_size, sourceStride = report->source_record_size;
  size_t texts = 0;
  for (const auto& f : r.files) texts += f.local.size() + f.remote.size() + f.status.message.size() + 3;
  for (const auto& s : r.sources) texts += s.path.size() + 1;
  const size_t head = r.files.size() * fileStride + r.sources.size() * sourceStride;
  char* block = static_cast<char*>(std::calloc(1, head + texts + 1));
  if (!block) throw std::bad_alloc();
  ddms_transfer_report whole{};
  whole.file_record_size = report->file_record_size;
  whole.source_record_size = report->source_record_size;
  whole.files = reinterpret_cast<ddms_file_result*>(block);
  whole.sources = reinterpret_cast<ddms_source_summary*>(block + r.files.size() * fileStride);
  ddms_transfer_report* out = &whole;
  char* text = block + head;
  auto put = [&text](const std::string& s) {
    const char* at = text;
    std::memcpy(text, s.c_str(), s.size() + 1);
    text += s.size() + 1;
    return at;
  };
  out->file_count = r.files.size();
  for (size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    ddms_file_result c{};
    c.source = f.source;
    c.local = put(f.local);
    c.remote = put(f.remote);
    c.code = f.skipped ? DDMS_OK : f.status.code;
    c.message = put(f.status.message);
    c.bytes = f.bytes;
    c.skipped = f.skipped ? 1 : 0;
    capi::putRecord(out->files, fileStride, i, c);
  }
  out->source_count = r.sources.size();
  for (size_t i = 0; i < r.sources.size(); ++i) {
    const auto& s = r.sources[i];
    ddms_source_summary c{};
    c.path = put(s.path);
    c.directory = s.directory ? 1 : 0;
    c.transferred = s.transferred;
    c.skipped = s.skipped;
    c.failed = s.failed;
    c.bytes = s.bytes;
    c.seconds = s.seconds;
    capi::putRecord(out->sources, sourceStride, i, c);
  }
  out->transferred = r.transferred;
  out->skipped = r.skipped;
  out->failed = r.failed;
  out->bytes = r.bytes;
  out->seconds = r.seconds;
  capi::writeOut(whole, report);
}

std::vector<std::string> toList(const char* const* items, size_t count, Status* st) {
  std::vector<std::string> out;
  if (!items || count == 0) {
    *st = Status::fail(DDMS_E_INVALID_ARG, "no paths given");
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!items[i]) {
      *st = Status::fail(DDMS_E_INVALID_ARG, "path " + std::to_string(i) + " is null");
      return out;
    }
    out.emplace_back(items[i]);
  }
  return out;
}

// Runs a many-file transfer and fills the caller's report.
template <class Call>
Status transfer(ddms_transfer_report* report, Call call) {
  Status st = checkReport(report);
  if (!st.ok()) return st;
  api::TransferReport r;
  st = call(&r);
  if (st.ok() || st.code == DDMS_E_CANCELLED) toC(r, report);
  return st;
}

}  // namespace

extern "C" {

int32_t ddms_sync_new(ddms_client* client, const ddms_device* device, ddms_sync** sync) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = need(sync, "sync");
    if (!st.ok()) return st;
    std::unique_ptr<api::SyncSession> engine;
    st = api::SyncSession::open(client->engine, sel, &engine);
    if (!st.ok()) return st;
    ddms_sync* s = new ddms_sync();
    s->engine = std::move(engine);
    *sync = s;
    return st;
  });
}

void ddms_sync_free(ddms_sync* sync) { delete sync; }

const char* ddms_sync_error_text(int32_t device_errno) {
  const char* t = device_errno >= 0 ? ddms::knownDeviceErrnoText(static_cast<uint32_t>(device_errno)) : nullptr;
  return t ? t : "unknown error";
}

const char* ddms_sync_errmsg(const ddms_sync* sync) { return sync ? sync->message.c_str() : ""; }

int32_t ddms_sync_errcode(const ddms_sync* sync) { return sync ? sync->code : DDMS_E_INVALID_ARG; }

int32_t ddms_sync_protocol(const ddms_sync* sync, int32_t* stat_v2, int32_t* ls_v2) {
  if (!sync) return DDMS_E_INVALID_ARG;
  if (stat_v2) *stat_v2 = sync->engine->statV2() ? 1 : 0;
  if (ls_v2) *ls_v2 = sync->engine->lsV2() ? 1 : 0;
  return DDMS_OK;
}

int32_t ddms_sync_set_max_entries(ddms_sync* sync, uint64_t max_entries) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    sync->engine->setMaxEntries(max_entries);
    return Status::success();
  });
}

void ddms_sync_cancel(ddms_sync* sync) {
  if (sync) sync->engine->cancel();
}

int32_t ddms_sync_stat(ddms_sync* sync, const char* path, int32_t follow_links, ddms_file_stat* stat) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(path, "path");
    if (st.ok()) st = capi::checkOut(stat, "stat");
    ddms::SyncStat s;
    if (st.ok()) st = sync->engine->stat(path, follow_links != 0, &s);
    if (st.ok()) capi::writeOut(toC(s), stat);
    return st;
  });
}

int32_t ddms_sync_exists(ddms_sync* sync, const char* path, int32_t* exists) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(path, "path");
    if (st.ok()) st = need(exists, "exists");
    ddms::SyncStat s;
    if (st.ok()) st = sync->engine->stat(path, false, &s);
    if (st.ok()) *exists = s.error == 0 ? 1 : 0;
    return st;
  });
}

int32_t ddms_sync_list(ddms_sync* sync, const char* path, size_t record_size, ddms_dir_entry** entries,
                       size_t* count) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(path, "path");
    if (st.ok()) st = capi::checkRecordSize<ddms_dir_entry>(record_size);
    if (st.ok()) st = need(entries, "entries");
    if (st.ok()) st = need(count, "count");
    std::vector<api::DirEntry> list;
    if (st.ok()) st = sync->engine->list(path, &list);
    if (!st.ok()) return st;
    if (list.empty()) {
      *entries = nullptr;
      *count = 0;
      return st;
    }
    // The entries at the caller's stride, the library's whole stats (which
    // the entries point to), then the names.
    size_t names = 0;
    for (const auto& e : list) names += e.name.size() + 1;
    const size_t head = list.size() * record_size;
    const size_t statsAt = (head + alignof(ddms_file_stat) - 1) / alignof(ddms_file_stat) * alignof(ddms_file_stat);
    const size_t textAt = statsAt + list.size() * sizeof(ddms_file_stat);
    char* block = static_cast<char*>(std::malloc(textAt + names));
    if (!block) throw std::bad_alloc();
    auto* stats = reinterpret_cast<ddms_file_stat*>(block + statsAt);
    char* text = block + textAt;
    for (size_t i = 0; i < list.size(); ++i) {
      stats[i] = toC(list[i].stat);
      std::memcpy(text, list[i].name.c_str(), list[i].name.size() + 1);
      ddms_dir_entry e{};
      e.name = text;
      e.stat = &stats[i];
      text += list[i].name.size() + 1;
      capi::putRecord(block, record_size, i, e);
    }
    *entries = reinterpret_cast<ddms_dir_entry*>(block);
    *count = list.size();
    return st;
  });
}

int32_t ddms_sync_pull_file(ddms_sync* sync, const char* remote, const char* local,
                            const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok()) st = need(local, "local");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    ddms::SyncStat s;
    if (o.preserve) {
      st = sync->engine->stat(remote, true, &s);
      if (!st.ok()) return st;
    }
    api::LocalFileSink sink(local, o.preserve, s.mode, s.mtime);
    return sync->engine->pullOne(remote, sink, o);
  });
}

int32_t ddms_sync_pull_memory(ddms_sync* sync, const char* remote, void** data, size_t* length,
                              const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok()) st = need(data, "data");
    if (st.ok()) st = need(length, "length");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    // The result is copied out in one block of its size: a bound past
    // size_t would promise what no allocation holds.
    api::MemorySink sink(std::min<uint64_t>(o.maxMemory, SIZE_MAX - 1));
    if (st.ok()) st = sync->engine->pullOne(remote, sink, o);
    if (!st.ok()) return st;
    char* out = capi::copyOut(sink.data);
    if (!out) throw std::bad_alloc();
    *data = out;
    *length = sink.data.size();
    return st;
  });
}

int32_t ddms_sync_pull_sink(ddms_sync* sync, const char* remote, ddms_sink_fn sink, void* user,
                            const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok()) st = need(reinterpret_cast<const void*>(sink), "sink");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    CallbackSink s(sink, user);
    return sync->engine->pullOne(remote, s, o);
  });
}

int32_t ddms_sync_push_file(ddms_sync* sync, const char* local, const char* remote,
                            const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok()) st = need(local, "local");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    api::LocalFileSource source(local);
    st = source.open();
    if (!st.ok()) return st;
    const uint32_t mode = 0100000 | ((o.mode ? o.mode : source.info().mode) & 07777);
    const int64_t mtime = o.mtime >= 0 ? o.mtime : source.info().mtime;
    return sync->engine->pushOne(source, remote, mode, mtime, o);
  });
}

int32_t ddms_sync_push_memory(ddms_sync* sync, const void* data, size_t length, const char* remote,
                              const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok() && length) st = need(data, "data");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    api::BufferSource source(data, length);
    const uint32_t mode = 0100000 | ((o.mode ? o.mode : 0644) & 07777);
    return sync->engine->pushOne(source, remote, mode, o.mtime >= 0 ? o.mtime : ddms::platform::unixTime(), o);
  });
}

int32_t ddms_sync_push_source(ddms_sync* sync, ddms_source_fn source, void* user, const char* remote,
                              const ddms_transfer_options* options) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    if (st.ok()) st = need(reinterpret_cast<const void*>(source), "source");
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    CallbackSource s(source, user);
    const uint32_t mode = 0100000 | ((o.mode ? o.mode : 0644) & 07777);
    return sync->engine->pushOne(s, remote, mode, o.mtime >= 0 ? o.mtime : ddms::platform::unixTime(), o);
  });
}

int32_t ddms_sync_push(ddms_sync* sync, const char* const* locals, size_t count, const char* remote,
                       const ddms_transfer_options* options, ddms_transfer_report* report) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(remote, "remote");
    std::vector<std::string> list = toList(locals, count, &st);
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    return transfer(report, [&](api::TransferReport* r) { return sync->engine->push(list, remote, o, r); });
  });
}

int32_t ddms_sync_pull(ddms_sync* sync, const char* const* remotes, size_t count, const char* local,
                       const ddms_transfer_options* options, ddms_transfer_report* report) {
  if (!sync) return DDMS_E_INVALID_ARG;
  return capi::guarded(sync, [&]() {
    Status st = need(local, "local");
    std::vector<std::string> list = toList(remotes, count, &st);
    api::TransferOptions o;
    if (st.ok()) st = toOptions(options, &o);
    if (!st.ok()) return st;
    return transfer(report, [&](api::TransferReport* r) { return sync->engine->pull(list, local, o, r); });
  });
}

void ddms_transfer_report_clear(ddms_transfer_report* report) {
  if (!report || !capi::knownSize<ddms_transfer_report>(report->size)) return;
  std::free(report->files);
  ddms_transfer_report empty{};
  empty.file_record_size = report->file_record_size;
  empty.source_record_size = report->source_record_size;
  capi::writeOut(empty, report);
}

}  // extern "C"
