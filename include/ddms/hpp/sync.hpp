/**
 * @file sync.hpp
 * @brief The C++17 layer for files: ddms::Sync, a move-only sync session
 * over the C entry points of ddms/c/sync.h (see there for the protocol
 * choices, placement rules and the rules for local files).
 *
 * @code
 *   auto client = ddms::Client::open().value();
 *   auto sync = ddms::Sync::open(client, ddms::Device::serial("emulator-5554")).value();
 *   auto st = sync.stat("/sdcard/Download/a.bin");
 *   sync.pull("/sdcard/Download/a.bin", "a.bin");
 *   ddms::TransferOptions o;
 *   o.progress = [](const ddms::Progress& p) { std::cerr << p.bytesDone << "\r"; return true; };
 *   auto report = sync.pushMany({"photos"}, "/sdcard/", o);   // makes /sdcard/photos
 * @endcode
 */
#ifndef DDMS_HPP_SYNC_HPP
#define DDMS_HPP_SYNC_HPP

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ddms/ddms_c.h"
#include "ddms/hpp/core.hpp"

namespace ddms {

/** What the device says about a path (see ddms_file_stat). */
struct FileStat {
  int32_t error = 0;   /**< the device's errno: 0 when the path exists */
  uint32_t mode = 0;   /**< st_mode: type and permission bits */
  uint64_t size = 0;   /**< bytes (v1 devices: the low 32 bits) */
  int64_t mtime = 0;   /**< modification time, seconds since 1970 */
  int64_t atime = 0;   /**< access time (v2 only) */
  int64_t ctime = 0;   /**< status change time (v2 only) */
  uint64_t dev = 0;    /**< device number (v2 only) */
  uint64_t ino = 0;    /**< inode (v2 only) */
  uint32_t nlink = 0;  /**< links (v2 only) */
  uint32_t uid = 0;    /**< owner (v2 only) */
  uint32_t gid = 0;    /**< group (v2 only) */
  bool v2 = false;     /**< every field came from a v2 record */
  /** @return true when the path exists. */
  bool exists() const { return error == 0; }
  /** @return What `error` means ("No such file or directory"). */
  std::string errorText() const { return ddms_sync_error_text(error); }
  /** @return true for a folder. */
  bool isDirectory() const { return exists() && (mode & 0170000) == 0040000; }
  /** @return true for a regular file. */
  bool isRegular() const { return exists() && (mode & 0170000) == 0100000; }
  /** @return true for a symlink (an lstat's answer). */
  bool isSymlink() const { return exists() && (mode & 0170000) == 0120000; }
};

/** One entry of a listing. */
struct DirEntry {
  std::string name; /**< the name (UTF-8) */
  FileStat stat;    /**< its lstat */
};

/** The state of a transfer, as the progress callback sees it. */
struct Progress {
  uint64_t bytesDone = 0;   /**< bytes moved so far */
  uint64_t bytesTotal = 0;  /**< bytes to move (0 if unknown) */
  uint32_t filesDone = 0;   /**< files finished */
  uint32_t filesTotal = 0;  /**< files to move */
  std::string_view current; /**< the device path being moved (valid during the call) */
};

/** The compression of a transfer (DDMS_COMPRESSION_*). */
enum class Compression : int32_t {
  Any = DDMS_COMPRESSION_ANY,
  None = DDMS_COMPRESSION_NONE,
  Brotli = DDMS_COMPRESSION_BROTLI,
  Lz4 = DDMS_COMPRESSION_LZ4,
  Zstd = DDMS_COMPRESSION_ZSTD,
};

/** @return Whether this library was built with the algorithm (ddms_compression_built_in()).
 *  @param c An algorithm; Any and None are always there. */
inline bool compressionBuiltIn(Compression c) {
  if (c == Compression::Any || c == Compression::None) return true;
  return (ddms_compression_built_in() >> static_cast<int32_t>(c)) & 1u;
}

/** How a transfer is made (see ddms_transfer_options). */
struct TransferOptions {
  std::optional<uint32_t> mode;   /**< push: the device file's permission bits (default: the local file's) */
  std::optional<int64_t> mtime;   /**< push: the device file's time (default: the local file's, or now) */
  bool preserve = false;          /**< pull: keep the device's mode and time (adb pull -a) */
  bool syncOnly = false;          /**< push of many: leave out unchanged files (adb push --sync) */
  /** pull to memory: the most bytes taken (0: DDMS_SYNC_MAX_MEMORY_DEFAULT, 1 GiB);
   *  more is DDMS_E_LIMIT */
  uint64_t maxMemoryBytes = 0;
  /** push and pull: the compression (ddms_transfer_options.compression) */
  Compression compression = Compression::Any;
  /** Called on the caller's thread; return false to cancel. An exception
   *  thrown from it cancels too (it does not cross the library). */
  std::function<bool(const Progress&)> progress;
};

/** What happened to one file of a many-file transfer. */
struct FileResult {
  size_t source = 0;            /**< index of the argument it came from */
  std::filesystem::path local;  /**< the local path */
  std::string remote;           /**< the device path */
  Error error;                  /**< code DDMS_OK on success; for a skip, the reason in the message */
  uint64_t bytes = 0;           /**< bytes moved */
  bool skipped = false;         /**< left out (unchanged, or not a regular file) */
  /** @return true when the file moved. */
  bool ok() const { return !skipped && error.code == DDMS_OK; }
};

/** The totals of one argument. */
struct SourceSummary {
  std::string path;          /**< the argument as given */
  bool directory = false;    /**< it was a folder */
  uint32_t transferred = 0;  /**< files moved */
  uint32_t skipped = 0;      /**< files left out */
  uint32_t failed = 0;       /**< files that failed */
  uint64_t bytes = 0;        /**< bytes moved */
  double seconds = 0;        /**< its duration */
};

/** The outcome of a many-file push or pull. */
struct TransferReport {
  std::vector<FileResult> files;       /**< every file, in the order they were found */
  std::vector<SourceSummary> sources;  /**< one per argument */
  uint32_t transferred = 0;            /**< files moved */
  uint32_t skipped = 0;                /**< files left out */
  uint32_t failed = 0;                 /**< files that failed */
  uint64_t bytes = 0;                  /**< bytes moved */
  double seconds = 0;                  /**< the whole call */
  /** DDMS_OK, or DDMS_E_CANCELLED when the callback or Sync::cancel() stopped it. */
  Error status;
};

namespace detail {
/** Carries the C++ callbacks through the C ones. */
struct Callbacks {
  const TransferOptions* options = nullptr;
  std::function<bool(std::string_view)>* sink = nullptr;
  std::function<bool(char*, size_t, size_t*)>* source = nullptr;
  /** @brief The C progress callback: calls TransferOptions::progress.
   *  @param user This object. @param p The state. @return 0 to go on, 1 to cancel. */
  static int progress(void* user, const ddms_transfer_progress* p) {
    auto* c = static_cast<Callbacks*>(user);
    Progress q;
    q.bytesDone = p->bytes_done;
    q.bytesTotal = p->bytes_total;
    q.filesDone = p->files_done;
    q.filesTotal = p->files_total;
    q.current = p->current ? p->current : "";
    try {
      return c->options->progress(q) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  }
  /** @brief The C sink: calls the C++ sink.
   *  @param user This object. @param data The bytes. @param n Their count. @return 0 to go on, 1 to stop. */
  static int sinkFn(void* user, const void* data, size_t n) {
    try {
      return (*static_cast<Callbacks*>(user)->sink)(std::string_view(static_cast<const char*>(data), n)) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  }
  /** @brief The C source: calls the C++ source.
   *  @param user This object. @param buffer Where the bytes go. @param capacity Its room.
   *  @param n The bytes stored. @return 0 to go on, 1 on failure. */
  static int sourceFn(void* user, void* buffer, size_t capacity, size_t* n) {
    try {
      return (*static_cast<Callbacks*>(user)->source)(static_cast<char*>(buffer), capacity, n) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  }
  /** @return The C options for `o`, with this object as the progress user. @param o The options. */
  ddms_transfer_options c(const TransferOptions& o) {
    options = &o;
    ddms_transfer_options t = DDMS_TRANSFER_OPTIONS_INIT;
    t.mode = o.mode ? *o.mode : 0;
    t.mtime = o.mtime ? *o.mtime : 0;
    t.preserve = o.preserve ? 1 : 0;
    t.sync_only = o.syncOnly ? 1 : 0;
    t.max_memory_bytes = o.maxMemoryBytes;
    t.compression = static_cast<int32_t>(o.compression);
    t.progress = o.progress ? &Callbacks::progress : nullptr;
    t.progress_user = this;
    return t;
  }
};
/** @return The C++ stat. @param s The C one. */
inline FileStat toStat(const ddms_file_stat& s) {
  FileStat f;
  f.error = s.error;
  f.mode = s.mode;
  f.size = s.file_size;
  f.mtime = s.mtime;
  f.atime = s.atime;
  f.ctime = s.ctime;
  f.dev = s.dev;
  f.ino = s.ino;
  f.nlink = s.nlink;
  f.uid = s.uid;
  f.gid = s.gid;
  f.v2 = s.v2 != 0;
  return f;
}
}  // namespace detail

/**
 * @brief A sync session with one device (move-only; QUIT and close on destruction).
 */
class Sync {
 public:
  /**
   * @brief Opens "sync:" on the device (see ddms_sync_new()).
   * @param client The client (the session outlives it).
   * @param device The device.
   * @return The session.
   */
  static Result<Sync> open(Client& client, const Device& device = Device()) {
    const ddms_device d = device.c();
    ddms_sync* s = nullptr;
    if (int32_t c = ddms_sync_new(client.handle(), &d, &s)) return detail::clientError(client, c);
    return Sync(s);
  }
  ~Sync() { ddms_sync_free(s_); }
  /** @param o The session to take over. */
  Sync(Sync&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  /** @param o The session to take over. @return This session. */
  Sync& operator=(Sync&& o) noexcept {
    if (this != &o) {
      ddms_sync_free(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  /** @return true when stats use STA2/LST2. */
  bool statV2() const {
    int v = 0;
    ddms_sync_protocol(s_, &v, nullptr);
    return v != 0;
  }
  /** @return true when listings use LIS2. */
  bool lsV2() const {
    int v = 0;
    ddms_sync_protocol(s_, nullptr, &v);
    return v != 0;
  }

  /**
   * @brief Stats a device path (STA2/LST2, or STAT on old devices).
   * @param path The device path. @param followLinks The target of a symlink.
   * @return The stat; FileStat::exists() tells whether the path is there.
   */
  Result<FileStat> stat(const std::string& path, bool followLinks = true) {
    ddms_file_stat s = DDMS_FILE_STAT_INIT;
    if (int32_t c = ddms_sync_stat(s_, path.c_str(), followLinks ? 1 : 0, &s)) return error(c);
    return detail::toStat(s);
  }
  /** @param path The device path. @return Whether it exists (an lstat). */
  Result<bool> exists(const std::string& path) {
    int e = 0;
    if (int32_t c = ddms_sync_exists(s_, path.c_str(), &e)) return error(c);
    return e != 0;
  }
  /**
   * @brief Sets the most entries one list() takes (see ddms_sync_set_max_entries()).
   * @param maxEntries The bound; 0: DDMS_SYNC_MAX_ENTRIES_DEFAULT (one million).
   * @return Success or the error.
   */
  Result<void> setMaxEntries(uint64_t maxEntries) { return check(ddms_sync_set_max_entries(s_, maxEntries)); }
  /**
   * @param path The device folder.
   * @return Its entries without "." and ".."; DDMS_E_LIMIT when the device
   *         sent more than the session's bound (never a cut list).
   */
  Result<std::vector<DirEntry>> list(const std::string& path) {
    ddms_dir_entry* entries = nullptr;
    size_t n = 0;
    if (int32_t c = ddms_sync_list(s_, path.c_str(), sizeof *entries, &entries, &n)) return error(c);
    std::vector<DirEntry> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(DirEntry{entries[i].name, detail::toStat(*entries[i].stat)});
    ddms_free(entries);
    return out;
  }

  /**
   * @brief Pulls one device file to a local file (see ddms_sync_pull_file()).
   * @param remote The device file. @param local The local file. @param o Options.
   * @return Success or the error.
   */
  Result<void> pull(const std::string& remote, const std::filesystem::path& local, const TransferOptions& o = {}) {
    detail::Callbacks cb;
    const ddms_transfer_options t = cb.c(o);
    return check(ddms_sync_pull_file(s_, remote.c_str(), detail::utf8(local).c_str(), &t));
  }
  /** @param remote The device file. @param o Options. @return The file's bytes. */
  Result<std::string> pullToMemory(const std::string& remote, const TransferOptions& o = {}) {
    detail::Callbacks cb;
    const ddms_transfer_options t = cb.c(o);
    void* data = nullptr;
    size_t n = 0;
    if (int32_t c = ddms_sync_pull_memory(s_, remote.c_str(), &data, &n, &t)) return error(c);
    return detail::take(static_cast<char*>(data), n);
  }
  /**
   * @brief Pulls one device file into a callback.
   * @param remote The device file.
   * @param sink Gets each piece; returns false to stop (DDMS_E_CANCELLED).
   * @param o Options.
   * @return Success or the error.
   */
  Result<void> pullTo(const std::string& remote, std::function<bool(std::string_view)> sink,
                      const TransferOptions& o = {}) {
    detail::Callbacks cb;
    cb.sink = &sink;
    const ddms_transfer_options t = cb.c(o);
    return check(ddms_sync_pull_sink(s_, remote.c_str(), &detail::Callbacks::sinkFn, &cb, &t));
  }
  /**
   * @brief Pushes one local file (see ddms_sync_push_file()).
   * @param local The local regular file. @param remote The device path. @param o Options.
   * @return Success or the error.
   */
  Result<void> push(const std::filesystem::path& local, const std::string& remote, const TransferOptions& o = {}) {
    detail::Callbacks cb;
    const ddms_transfer_options t = cb.c(o);
    return check(ddms_sync_push_file(s_, detail::utf8(local).c_str(), remote.c_str(), &t));
  }
  /** @param data The bytes. @param remote The device path. @param o Options. @return Success or the error. */
  Result<void> pushMemory(std::string_view data, const std::string& remote, const TransferOptions& o = {}) {
    detail::Callbacks cb;
    const ddms_transfer_options t = cb.c(o);
    return check(ddms_sync_push_memory(s_, data.data(), data.size(), remote.c_str(), &t));
  }
  /**
   * @brief Pushes what a callback gives, up to its end.
   * @param source Fills (buffer, capacity) and sets the count (0: the end); returns false on failure.
   * @param remote The device path. @param o Options.
   * @return Success or the error.
   */
  Result<void> pushFrom(std::function<bool(char*, size_t, size_t*)> source, const std::string& remote,
                        const TransferOptions& o = {}) {
    detail::Callbacks cb;
    cb.source = &source;
    const ddms_transfer_options t = cb.c(o);
    return check(ddms_sync_push_source(s_, &detail::Callbacks::sourceFn, &cb, remote.c_str(), &t));
  }
  /**
   * @brief adb's push of files and folders (see ddms_sync_push()).
   * @param locals The local paths. @param remote The device path. @param o Options.
   * @return The report (its status says whether it was cancelled), or the
   *         error that stopped it before any file.
   */
  Result<TransferReport> pushMany(const std::vector<std::filesystem::path>& locals, const std::string& remote,
                              const TransferOptions& o = {}) {
    std::vector<std::string> texts;
    for (const auto& p : locals) texts.push_back(detail::utf8(p));
    return many(texts, remote, o, true);
  }
  /**
   * @brief adb's pull of files and folders (see ddms_sync_pull()).
   * @param remotes The device paths. @param local The local path. @param o Options.
   * @return The report, or the error that stopped it before any file.
   */
  Result<TransferReport> pullMany(const std::vector<std::string>& remotes, const std::filesystem::path& local,
                              const TransferOptions& o = {}) {
    return many(remotes, detail::utf8(local), o, false);
  }
  /** Ends every wait with DDMS_E_CANCELLED, now and later; callable from any thread. */
  void cancel() { ddms_sync_cancel(s_); }
  /** @return The C handle (still owned by this object). */
  ddms_sync* handle() const { return s_; }

 private:
  explicit Sync(ddms_sync* s) : s_(s) {}
  Error error(int32_t code) const { return Error{code, detail::text(ddms_sync_errmsg(s_))}; }
  Result<void> check(int32_t code) const {
    if (code != DDMS_OK) return error(code);
    return {};
  }
  Result<TransferReport> many(const std::vector<std::string>& from, const std::string& to, const TransferOptions& o,
                              bool push) {
    std::vector<const char*> args;
    for (const auto& s : from) args.push_back(s.c_str());
    detail::Callbacks cb;
    const ddms_transfer_options t = cb.c(o);
    ddms_transfer_report report = DDMS_TRANSFER_REPORT_INIT;
    const ddms_transfer_report* r = &report;
    const int32_t c = push ? ddms_sync_push(s_, args.data(), args.size(), to.c_str(), &t, &report)
                           : ddms_sync_pull(s_, args.data(), args.size(), to.c_str(), &t, &report);
    if (c != DDMS_OK && c != DDMS_E_CANCELLED) return error(c);
    TransferReport out;
    for (size_t i = 0; i < r->file_count; ++i) {
      const ddms_file_result& f = r->files[i];
      out.files.push_back(FileResult{f.source, detail::fromUtf8(f.local), f.remote, Error{f.code, f.message}, f.bytes,
                                     f.skipped != 0});
    }
    for (size_t i = 0; i < r->source_count; ++i) {
      const ddms_source_summary& s = r->sources[i];
      out.sources.push_back(SourceSummary{s.path, s.directory != 0, s.transferred, s.skipped, s.failed, s.bytes, s.seconds});
    }
    out.transferred = r->transferred;
    out.skipped = r->skipped;
    out.failed = r->failed;
    out.bytes = r->bytes;
    out.seconds = r->seconds;
    if (c != DDMS_OK) out.status = error(c);
    ddms_transfer_report_clear(&report);
    return out;
  }
  ddms_sync* s_ = nullptr;
};

}  // namespace ddms

#endif  // DDMS_HPP_SYNC_HPP
