// C entry points: packages.
#include "api/package/package.h"
#include "capi/capi.h"

using ddms::api::Status;
namespace api = ddms::api;
namespace capi = ddms::capi;

namespace {

struct ProgressBridge {
  ddms_progress_fn fn;
  void* user;
};

Status requestOf(const ddms_install_options* given, api::InstallRequest* out) {
  ddms_install_options whole;
  Status st = capi::readIn(given, &whole);
  if (!st.ok()) return st;
  const ddms_install_options* o = &whole;
  api::InstallRequest r;
  if (o->mode < DDMS_INSTALL_AUTO || o->mode > DDMS_INSTALL_ABB)
    return Status::fail(DDMS_E_INVALID_ARG, "unknown install mode " + std::to_string(o->mode));
  // The engine's 0 is its own default (120 s, or the reply time-out when longer).
  st = capi::engineTimeout(o->verdict_timeout_ms, 0, capi::Zero::Default, &r.verdictTimeoutMs, "verdict_timeout_ms");
  if (!st.ok()) return st;
  if (o->extra_count && !o->extra) return Status::fail(DDMS_E_INVALID_ARG, "extra is null");
  r.mode = static_cast<api::InstallMode>(o->mode);
  static const struct {
    uint32_t flag;
    const char* word;
  } kFlags[] = {{DDMS_INSTALL_REPLACE, "-r"}, {DDMS_INSTALL_TEST, "-t"}, {DDMS_INSTALL_DOWNGRADE, "-d"},
                {DDMS_INSTALL_GRANT, "-g"}};
  for (const auto& f : kFlags)
    if (o->flags & f.flag) r.options.push_back(f.word);
  if (o->user) {
    r.options.push_back("--user");
    r.options.push_back(o->user);
  }
  for (size_t i = 0; i < o->extra_count; ++i) {
    if (!o->extra[i]) return Status::fail(DDMS_E_INVALID_ARG, "extra word " + std::to_string(i) + " is null");
    r.options.push_back(o->extra[i]);
  }
  if (o->progress) {
    const ProgressBridge bridge{o->progress, o->progress_user};
    r.progress = [bridge](uint64_t sent, uint64_t total) { return bridge.fn(bridge.user, sent, total) == 0; };
  }
  *out = std::move(r);
  return Status::success();
}

// Fills the caller's result only when every text could be copied.
Status publish(const api::PackageResult& r, ddms_package_result* out) {
  ddms_package_result c{};
  c.size = sizeof c;
  c.success = r.verdict.success ? 1 : 0;
  c.channel = static_cast<int32_t>(r.channel);
  c.session = r.session;
  c.code = capi::copyOut(r.verdict.code);
  c.text = capi::copyOut(r.verdict.text);
  c.output = capi::copyOut(r.output);
  c.output_length = r.output.size();
  if (!c.code || !c.text || !c.output) {
    ddms_package_result_clear(&c);
    return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory");
  }
  capi::writeOut(c, out);
  return Status::success();
}

template <class Body>
int32_t packageCall(ddms_client* client, const ddms_device* device, ddms_package_result* result, Body body) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::checkOut(result, "result");
    api::PackageResult r;
    if (st.ok()) st = body(sel, &r);
    if (st.ok()) st = publish(r, result);
    return st;
  });
}

}  // namespace

extern "C" {

int32_t ddms_package_install(ddms_client* client, const ddms_device* device, const char* apk,
                     const ddms_install_options* options, ddms_package_result* result) {
  return packageCall(client, device, result, [&](const api::Selector& sel, api::PackageResult* r) {
    api::InstallRequest request;
    Status st = capi::need(apk, "apk");
    if (st.ok()) st = requestOf(options, &request);
    if (st.ok()) st = api::installPackage(client->engine, sel, apk, request, r);
    return st;
  });
}

int32_t ddms_package_install_multiple(ddms_client* client, const ddms_device* device, const char* const* apks, size_t count,
                              const ddms_install_options* options, ddms_package_result* result) {
  return packageCall(client, device, result, [&](const api::Selector& sel, api::PackageResult* r) {
    if (!apks || count == 0) return Status::fail(DDMS_E_INVALID_ARG, "no package files");
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      if (!apks[i]) return Status::fail(DDMS_E_INVALID_ARG, "package path " + std::to_string(i) + " is null");
      paths.push_back(apks[i]);
    }
    api::InstallRequest request;
    Status st = requestOf(options, &request);
    if (st.ok()) st = api::installPackages(client->engine, sel, paths, request, r);
    return st;
  });
}

int32_t ddms_package_uninstall(ddms_client* client, const ddms_device* device, const char* package, int32_t keep_data,
                       ddms_package_result* result) {
  return packageCall(client, device, result, [&](const api::Selector& sel, api::PackageResult* r) {
    Status st = capi::need(package, "package");
    if (st.ok()) st = api::uninstallPackage(client->engine, sel, package, keep_data != 0, r);
    return st;
  });
}

int32_t ddms_package_clear(ddms_client* client, const ddms_device* device, const char* package,
                           ddms_package_result* result) {
  return packageCall(client, device, result, [&](const api::Selector& sel, api::PackageResult* r) {
    Status st = capi::need(package, "package");
    if (st.ok()) st = api::clearPackage(client->engine, sel, package, r);
    return st;
  });
}

int32_t ddms_package_list(ddms_client* client, const ddms_device* device, int32_t flags, const char* filter,
                           size_t record_size, ddms_package_info** packages, size_t* count) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::checkRecordSize<ddms_package_info>(record_size);
    if (st.ok() && (!packages || !count)) st = Status::fail(DDMS_E_INVALID_ARG, "packages or count is null");
    std::vector<api::PackageEntry> list;
    if (st.ok())
      st = api::listPackages(client->engine, sel, (flags & DDMS_PACKAGE_LIST_PATHS) != 0, (flags & DDMS_PACKAGE_LIST_VERSIONS) != 0,
                             filter ? filter : "", &list);
    if (!st.ok()) return st;
    // The records at the caller's stride, then their texts: one allocation.
    char* block = nullptr;
    if (!list.empty()) {
      size_t bytes = list.size() * record_size;
      for (const auto& p : list) bytes += p.name.size() + p.path.size() + 2;
      block = static_cast<char*>(std::malloc(bytes));
      if (!block) return Status::fail(DDMS_E_OUT_OF_MEMORY, "out of memory");
    }
    char* text = block + list.size() * record_size;
    auto place = [&text](const std::string& t) {
      const char* at = text;
      std::memcpy(text, t.c_str(), t.size() + 1);
      text += t.size() + 1;
      return at;
    };
    for (size_t i = 0; i < list.size(); ++i) {
      ddms_package_info p{};
      p.name = place(list[i].name);
      p.path = place(list[i].path);
      p.version_code = list[i].versionCode;
      capi::putRecord(block, record_size, i, p);
    }
    *packages = reinterpret_cast<ddms_package_info*>(block);
    *count = list.size();
    return st;
  });
}

int32_t ddms_package_is_installed(ddms_client* client, const ddms_device* device, const char* package, int32_t* installed) {
  if (!client) return DDMS_E_INVALID_ARG;
  return capi::guarded(client, [&]() {
    api::Selector sel;
    Status st = capi::toSelector(device, &sel);
    if (st.ok()) st = capi::need(package, "package");
    if (st.ok() && !installed) st = Status::fail(DDMS_E_INVALID_ARG, "installed is null");
    bool yes = false;
    if (st.ok()) st = api::isInstalled(client->engine, sel, package, &yes);
    if (st.ok()) *installed = yes ? 1 : 0;
    return st;
  });
}

void ddms_package_result_clear(ddms_package_result* result) {
  if (!result || !capi::knownSize<ddms_package_result>(result->size)) return;
  std::free(result->code);
  std::free(result->text);
  std::free(result->output);
  result->code = result->text = result->output = nullptr;
  result->output_length = 0;
}

}  // extern "C"
