/**
 * @file package.hpp
 * @brief Packages in the C++ layer: install (streamed, in sessions,
 * staged), uninstall, clear, list. Header-only over ddms/c/package.h;
 * included by ddms/ddms.hpp.
 *
 * @code
 *   auto client = ddms::Client::open().value();
 *   ddms::InstallOptions o;
 *   o.replace = true;
 *   auto r = ddms::install(client, ddms::Device::serial("emulator-5554"), "app.apk", o);
 *   if (!r) std::cerr << r.error().message << "\n";              // no verdict: the exchange failed
 *   else if (!r->success) std::cerr << r->code << ": " << r->text << "\n";   // the package manager said no
 * @endcode
 */
#ifndef DDMS_HPP_PACKAGE_HPP
#define DDMS_HPP_PACKAGE_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ddms/ddms_c.h"
#include "ddms/hpp/core.hpp"

namespace ddms {

/** How an install travels (see ddms_install_mode). */
enum class InstallMode {
  Auto = DDMS_INSTALL_AUTO,     /**< by the features: abb_exec, else exec:cmd, else staged */
  Stream = DDMS_INSTALL_STREAM, /**< streamed even without the cmd feature */
  Stage = DDMS_INSTALL_STAGE,   /**< push, pm install, remove */
  Exec = DDMS_INSTALL_EXEC,     /**< streamed through exec:cmd package */
  Abb = DDMS_INSTALL_ABB        /**< streamed through abb_exec:package */
};

/** The way a command went (see ddms_package_channel). */
enum class PackageChannel {
  None = DDMS_CHANNEL_NONE,
  AbbExec = DDMS_CHANNEL_ABB_EXEC,
  ExecCmd = DDMS_CHANNEL_EXEC_CMD,
  Staged = DDMS_CHANNEL_STAGED,
  ExecPm = DDMS_CHANNEL_EXEC_PM,
  ShellPm = DDMS_CHANNEL_SHELL_PM
};

/** Options of install() and installMultiple(). */
struct InstallOptions {
  InstallMode mode = InstallMode::Auto; /**< the way */
  bool replace = false;                 /**< "-r" */
  bool allowTest = false;               /**< "-t" */
  bool downgrade = false;               /**< "-d" */
  bool grantPermissions = false;        /**< "-g" */
  std::string user;                     /**< "--user USER" when not empty */
  std::vector<std::string> extra;       /**< further package-manager words, sent after the others */
  /** Called after each piece with the bytes sent and the total; return false to cancel. May be empty. */
  std::function<bool(uint64_t sent, uint64_t total)> progress;
  /** The longest wait for the verdict after the last byte: a duration, kDefault (or 0: 120 s) or kForever. */
  Timeout verdictTimeout = kDefault;
};

/** What the package manager answered. */
struct PackageResult {
  bool success = false;                          /**< the verdict is "Success" */
  std::string code;                              /**< "INSTALL_FAILED_..." of a "Failure [...]", else empty */
  std::string text;                              /**< the failure's words, else empty */
  std::string output;                            /**< the deciding command's whole output */
  PackageChannel channel = PackageChannel::None; /**< the way it went */
  int64_t session = -1;                          /**< installMultiple(): the session id once made */
  /** @return success. */
  explicit operator bool() const { return success; }
};

/** One installed package (listPackages()). */
struct PackageInfo {
  std::string name;         /**< the package name */
  std::string path;         /**< the package file's path (withPaths), else empty */
  int64_t versionCode = -1; /**< the version code (withVersions), else -1 */
};

namespace detail {
/** The C progress callback over the options' std::function; an exception cancels. */
inline int32_t progressTrampoline(void* user, uint64_t sent, uint64_t total) {
  auto* f = static_cast<const std::function<bool(uint64_t, uint64_t)>*>(user);
  try {
    return (*f)(sent, total) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
/**
 * Runs a C package call with the options converted. @param o The options.
 * @param call Takes the C options and the C result. @param client For the message.
 * @return The result or the error.
 */
template <class Call>
Result<PackageResult> packageCall(Client& client, const InstallOptions* o, Call call) {
  ddms_install_options c = DDMS_INSTALL_OPTIONS_INIT;
  std::vector<const char*> extra;
  if (o) {
    c.mode = static_cast<int32_t>(o->mode);
    c.flags = (o->replace ? DDMS_INSTALL_REPLACE : 0u) | (o->allowTest ? DDMS_INSTALL_TEST : 0u) |
              (o->downgrade ? DDMS_INSTALL_DOWNGRADE : 0u) | (o->grantPermissions ? DDMS_INSTALL_GRANT : 0u);
    c.user = o->user.empty() ? nullptr : o->user.c_str();
    for (const std::string& w : o->extra) extra.push_back(w.c_str());
    c.extra = extra.data();
    c.extra_count = extra.size();
    if (o->progress) {
      c.progress = progressTrampoline;
      c.progress_user = const_cast<void*>(static_cast<const void*>(&o->progress));
    }
    c.verdict_timeout_ms = o->verdictTimeout.c();
  }
  ddms_package_result r = DDMS_PACKAGE_RESULT_INIT;
  if (int32_t code = call(&c, &r)) return detail::clientError(client, code);
  PackageResult out;
  out.success = r.success != 0;
  out.code = text(r.code);
  out.text = text(r.text);
  out.output.assign(r.output ? r.output : "", r.output ? r.output_length : 0);
  out.channel = static_cast<PackageChannel>(r.channel);
  out.session = r.session;
  ddms_package_result_clear(&r);
  return out;
}
}  // namespace detail

/**
 * @brief Installs one package file from this computer (see ddms_package_install()).
 * @param client The client. @param device The device.
 * @param apk The package file. @param options The options.
 * @return The package manager's verdict (a failure verdict is a value), or
 *         the error when the exchange failed (a cancel gives DDMS_E_CANCELLED).
 */
inline Result<PackageResult> install(Client& client, const Device& device, const std::filesystem::path& apk,
                                     const InstallOptions& options = InstallOptions()) {
  const ddms_device d = device.c();
  const std::string path = detail::utf8(apk);
  return detail::packageCall(client, &options, [&](const ddms_install_options* o, ddms_package_result* r) {
    return ddms_package_install(client.handle(), &d, path.c_str(), o, r);
  });
}

/**
 * @brief Installs several package files as one session (see ddms_package_install_multiple()).
 * @param client The client. @param device The device.
 * @param apks The package files. @param options The options.
 * @return The verdict of the deciding step, with the session id, or the error.
 */
inline Result<PackageResult> installMultiple(Client& client, const Device& device,
                                             const std::vector<std::filesystem::path>& apks,
                                             const InstallOptions& options = InstallOptions()) {
  const ddms_device d = device.c();
  std::vector<std::string> paths;
  for (const auto& p : apks) paths.push_back(detail::utf8(p));
  std::vector<const char*> c;
  for (const auto& p : paths) c.push_back(p.c_str());
  return detail::packageCall(client, &options, [&](const ddms_install_options* o, ddms_package_result* r) {
    return ddms_package_install_multiple(client.handle(), &d, c.data(), c.size(), o, r);
  });
}

/**
 * @brief Removes a package (see ddms_package_uninstall()).
 * @param client The client. @param device The device.
 * @param package The package name. @param keepData Keep its data and caches ("-k").
 * @return The verdict, or the error.
 */
inline Result<PackageResult> uninstall(Client& client, const Device& device, std::string_view package,
                                       bool keepData = false) {
  const ddms_device d = device.c();
  const std::string name(package);
  return detail::packageCall(client, nullptr, [&](const ddms_install_options*, ddms_package_result* r) {
    return ddms_package_uninstall(client.handle(), &d, name.c_str(), keepData ? 1 : 0, r);
  });
}

/**
 * @brief Deletes a package's data (see ddms_package_clear()).
 * @param client The client. @param device The device. @param package The package name.
 * @return The verdict ("Success" or "Failed"), or the error.
 */
inline Result<PackageResult> clearData(Client& client, const Device& device, std::string_view package) {
  const ddms_device d = device.c();
  const std::string name(package);
  return detail::packageCall(client, nullptr, [&](const ddms_install_options*, ddms_package_result* r) {
    return ddms_package_clear(client.handle(), &d, name.c_str(), r);
  });
}

/**
 * @brief The installed packages (see ddms_package_list()).
 * @param client The client. @param device The device.
 * @param withPaths Each package's file path ("-f"). @param withVersions Each version code.
 * @param filter Only names containing this text; empty for all.
 * @return The packages, or the error.
 */
inline Result<std::vector<PackageInfo>> listPackages(Client& client, const Device& device, bool withPaths = false,
                                                     bool withVersions = false, std::string_view filter = {}) {
  const ddms_device d = device.c();
  const std::string f(filter);
  ddms_package_info* list = nullptr;
  size_t n = 0;
  const uint32_t flags = (withPaths ? DDMS_PACKAGE_LIST_PATHS : 0u) | (withVersions ? DDMS_PACKAGE_LIST_VERSIONS : 0u);
  if (int32_t c = ddms_package_list(client.handle(), &d, flags, f.empty() ? nullptr : f.c_str(), sizeof *list, &list,
                                     &n))
    return detail::clientError(client, c);
  std::vector<PackageInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back({detail::text(list[i].name), detail::text(list[i].path), list[i].version_code});
  ddms_free(list);
  return out;
}

/**
 * @brief Whether a package of exactly this name is installed (see ddms_package_is_installed()).
 * @param client The client. @param device The device. @param package The package name.
 * @return true or false, or the error.
 */
inline Result<bool> isInstalled(Client& client, const Device& device, std::string_view package) {
  const ddms_device d = device.c();
  const std::string name(package);
  int yes = 0;
  if (int32_t c = ddms_package_is_installed(client.handle(), &d, name.c_str(), &yes)) return detail::clientError(client, c);
  return yes != 0;
}

}  // namespace ddms

#endif  // DDMS_HPP_PACKAGE_HPP
