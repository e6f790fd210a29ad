/**
 * @file sync.h
 * @brief Files: a sync session for stat, list, pull and push, folders both
 * ways, progress and cancel. Included by ddms_c.h.
 *
 * A session (#ddms_sync) is one "sync:" connection to a device, used for many
 * requests and closed with QUIT. When the device has the features `stat_v2`
 * and `ls_v2` (see ddms_device_features()), stats and listings use the v2
 * records (STA2/LST2, LIS2: 64-bit sizes, all stat fields, error codes);
 * otherwise the v1 ones (STAT, LIST: 32-bit sizes, mode and time only).
 * Files over 4 GiB move both ways on every device.
 *
 * A device ends its session after refusing a file; the session opens a new
 * connection by itself for the next request. Device paths are UTF-8, at most
 * 1024 bytes; local paths are UTF-8 too (converted to the system's wide
 * paths on Windows).
 *
 * Local files: only regular files are read (a FIFO, a device or a socket is
 * refused at once and never opened, so no call blocks on one). A file is sent
 * with the size it had when it was opened: one that shrinks while it is read
 * fails with #DDMS_E_LOCAL_FILE naming it (the partial device file is
 * removed), one that grows is sent up to that size. Files that occupy no
 * blocks on their file system (procfs, sysfs: their reported size says
 * nothing) are read to their end.
 */
#ifndef DDMS_C_SYNC_H
#define DDMS_C_SYNC_H

#include <stddef.h>
#include <stdint.h>

#include "ddms/c/codes.h" /* DDMS_COMPRESSION_* */

#ifdef __cplusplus
extern "C" {
#endif

/** A sync session with one device (see the file comment). */
typedef struct ddms_sync ddms_sync;

/** What the device says about a path. */
typedef struct ddms_file_stat {
  uint32_t size; /**< sizeof(ddms_file_stat), set by #DDMS_FILE_STAT_INIT */
  /** The device's errno for the path (Linux numbers): 0 when it exists, 2
   *  (no such file), 13 (permission denied), 20 (not a folder), ... */
  int32_t error;
  uint32_t mode;  /**< st_mode: type (0170000 bits) and permission bits */
  uint64_t file_size; /**< bytes (v1: the low 32 bits only) */
  int64_t mtime;  /**< modification time, seconds since 1970 */
  int64_t atime;  /**< access time (v2 only, else 0) */
  int64_t ctime;  /**< status change time (v2 only, else 0) */
  uint64_t dev;   /**< device number (v2 only) */
  uint64_t ino;   /**< inode number (v2 only) */
  uint32_t nlink; /**< link count (v2 only) */
  uint32_t uid;   /**< owner (v2 only) */
  uint32_t gid;   /**< group (v2 only) */
  int32_t v2;     /**< 1: every field came from a v2 record; 0: v1 (mode, size, mtime) */
} ddms_file_stat;

/** A stat to be filled by ddms_sync_stat(). */
#define DDMS_FILE_STAT_INIT DDMS_STRUCT_INIT_(ddms_file_stat)

/** One entry of a folder listing. */
typedef struct ddms_dir_entry {
  uint32_t size;               /**< the record size the caller gave (see the record arrays in ddms_c.h) */
  const char* name;            /**< the entry's name (UTF-8, NUL-terminated) */
  const ddms_file_stat* stat;  /**< its lstat, the library's whole struct in the same allocation; with
                                    v2, `error` set for an entry the device could not stat */
} ddms_dir_entry;

/** The state of a transfer, given to the progress callback (the library's whole struct). */
typedef struct ddms_transfer_progress {
  uint32_t size;        /**< sizeof the library's struct: fields past the caller's header are beyond it */
  uint64_t bytes_done;  /**< bytes moved so far */
  uint64_t bytes_total; /**< bytes to move (from the sizes known at the start; 0 if unknown) */
  uint32_t files_done;  /**< files finished so far */
  uint32_t files_total; /**< files to move */
  const char* current;  /**< the device path being moved (valid during the call only) */
} ddms_transfer_progress;

/**
 * @brief Called during a transfer on the caller's thread: at each file's
 * start and end, and at least every 256 KiB.
 * @param user The `progress_user` of the options.
 * @param progress The state; valid during the call only.
 * @return 0 to go on; any other value cancels the transfer, which then
 *         returns #DDMS_E_CANCELLED (a partial local file is deleted, a
 *         partial device file removed by the device; neither is reported as done).
 */
typedef int32_t (*ddms_transfer_progress_fn)(void* user, const ddms_transfer_progress* progress);

/**
 * @brief Takes pulled bytes.
 * @param user The pointer given with the callback.
 * @param data The bytes (valid during the call only).
 * @param length Their count (> 0).
 * @return 0 to go on; non-zero stops the pull with #DDMS_E_CANCELLED.
 */
typedef int32_t (*ddms_sink_fn)(void* user, const void* data, size_t length);

/**
 * @brief Gives bytes to push.
 * @param user The pointer given with the callback.
 * @param buffer Where the bytes go.
 * @param capacity The room there (> 0).
 * @param[out] length The bytes stored; 0 ends the file.
 * @return 0 to go on; non-zero stops the push with #DDMS_E_LOCAL_FILE (the
 *         partial device file is removed).
 */
typedef int32_t (*ddms_source_fn)(void* user, void* buffer, size_t capacity, size_t* length);

/** How a transfer is made. #DDMS_TRANSFER_OPTIONS_INIT (or a null pointer) means all defaults. */
typedef struct ddms_transfer_options {
  /** sizeof(ddms_transfer_options), set by #DDMS_TRANSFER_OPTIONS_INIT. A
   *  size that names no layout of this struct (0, say) fails the call with
   *  #DDMS_E_INVALID_ARG. */
  uint32_t size;
  /** Push: the device file's permission bits; 0 keeps the local file's (0644
   *  for memory and sources). */
  uint32_t mode;
  /** Push: the device file's modification time (seconds since 1970); 0 keeps
   *  the local file's (now for memory and sources). */
  int64_t mtime;
  /** Pull: give local files the device's permission bits and time (adb pull -a). */
  int32_t preserve;
  /** Push of many: leave out files whose device copy has the same time (and,
   *  inside folders, the same size), as adb push --sync. */
  int32_t sync_only;
  ddms_transfer_progress_fn progress; /**< progress and cancel; may be null */
  void* progress_user;       /**< passed to `progress` */
  /** Pull to memory: the most bytes taken from the device; past them the
   *  pull fails with #DDMS_E_LIMIT. 0: #DDMS_SYNC_MAX_MEMORY_DEFAULT. */
  uint64_t max_memory_bytes;
  /** Push and pull: the compression of the file data, one of
   *  DDMS_COMPRESSION_*. #DDMS_COMPRESSION_ANY (0, the default) takes the
   *  best algorithm that the device offers (its `sendrecv_v2` features) and
   *  this library has, in the order zstd, lz4, brotli, and plain transfers
   *  when there is none; a pushed file whose first bytes do not shrink goes
   *  uncompressed. An algorithm named goes only to a device that offers
   *  it (else uncompressed); one this library lacks
   *  (ddms_compression_built_in()) fails the call with
   *  #DDMS_E_NOT_SUPPORTED. The values are in ddms/c/codes.h. */
  int32_t compression;
} ddms_transfer_options;

/**
 * @brief The compression algorithms this library was built with.
 *
 * Each of zstd, lz4 and brotli is optional when the library is built.
 * @return A bit (1u << DDMS_COMPRESSION_X) for each algorithm in: 0 for a
 *         build without any. Never fails; allocates nothing.
 */
DDMS_C_API uint32_t ddms_compression_built_in(void);

/** The most bytes ddms_sync_pull_memory() takes unless the options say
 *  otherwise: 1 GiB. */
#define DDMS_SYNC_MAX_MEMORY_DEFAULT ((uint64_t)1 << 30)

/** The most entries ddms_sync_list() takes unless
 *  ddms_sync_set_max_entries() says otherwise: one million. */
#define DDMS_SYNC_MAX_ENTRIES_DEFAULT ((uint64_t)1000000)

/** The default transfer options. */
#define DDMS_TRANSFER_OPTIONS_INIT DDMS_STRUCT_INIT_(ddms_transfer_options)

/** What happened to one file of a many-file transfer. */
typedef struct ddms_file_result {
  uint32_t size;       /**< the record size the report's `file_record_size` gave */
  size_t source;       /**< index of the argument it came from */
  const char* local;   /**< the local path */
  const char* remote;  /**< the device path */
  int32_t code;        /**< #DDMS_OK, or why it failed */
  const char* message; /**< "" on success; the failure naming the file; the reason for a skip */
  uint64_t bytes;      /**< bytes moved */
  int32_t skipped;     /**< 1: left out (unchanged with sync_only, or not a regular file) */
} ddms_file_result;

/** The totals for one argument of a many-file transfer. */
typedef struct ddms_source_summary {
  uint32_t size;        /**< the record size the report's `source_record_size` gave */
  const char* path;     /**< the argument as given */
  int32_t directory;    /**< 1 when it was a folder */
  uint32_t transferred; /**< files moved */
  uint32_t skipped;     /**< files left out */
  uint32_t failed;      /**< files that failed */
  uint64_t bytes;       /**< bytes moved */
  double seconds;       /**< from its first file's start to its last file's end */
} ddms_source_summary;

/** The outcome of ddms_sync_push() and ddms_sync_pull(), in the caller's
 *  struct (#DDMS_TRANSFER_REPORT_INIT); free what it holds with ddms_transfer_report_clear(). */
typedef struct ddms_transfer_report {
  uint32_t size;                 /**< sizeof(ddms_transfer_report) */
  uint32_t file_record_size;     /**< sizeof(ddms_file_result): the stride of `files` */
  uint32_t source_record_size;   /**< sizeof(ddms_source_summary): the stride of `sources` */
  ddms_file_result* files;       /**< every file, in the order they were found (one allocation with
                                      `sources` and every text; never null once filled) */
  size_t file_count;             /**< entries in `files` */
  ddms_source_summary* sources;  /**< one per argument, in their order */
  size_t source_count;           /**< entries in `sources` */
  uint32_t transferred;          /**< files moved */
  uint32_t skipped;              /**< files left out */
  uint32_t failed;               /**< files that failed */
  uint64_t bytes;                /**< bytes moved */
  double seconds;                /**< the whole call */
} ddms_transfer_report;

/** A report to be filled by ddms_sync_push() or ddms_sync_pull(): its size
 *  and the record sizes of its arrays set, the rest zero. */
#ifdef __cplusplus
#define DDMS_TRANSFER_REPORT_INIT                                            \
  ([]() {                                                                    \
    ddms_transfer_report v_ = ddms_transfer_report();                        \
    v_.size = static_cast<uint32_t>(sizeof(ddms_transfer_report));           \
    v_.file_record_size = static_cast<uint32_t>(sizeof(ddms_file_result));          \
    v_.source_record_size = static_cast<uint32_t>(sizeof(ddms_source_summary));     \
    return v_;                                                               \
  }())
#else
#define DDMS_TRANSFER_REPORT_INIT                                                    \
  { .size = (uint32_t)sizeof(ddms_transfer_report), .file_record_size = (uint32_t)sizeof(ddms_file_result), \
    .source_record_size = (uint32_t)sizeof(ddms_source_summary) }
#endif

/**
 * @brief Opens a sync session: "host:transport:…" then "sync:" on a new
 * connection. Reads the device's features first (cached on the client).
 * @param client The client; the session keeps a copy of its server address
 *        and time-outs and stays valid after the client is freed.
 * @param device The device, or null for the only one.
 * @param[out] sync The session; free it with ddms_sync_free().
 * @return #DDMS_OK or a failure code (device selection, connection; the
 *         message is on the client).
 */
DDMS_C_API int32_t ddms_sync_new(ddms_client* client, const ddms_device* device, ddms_sync** sync);

/**
 * @brief What a device errno (ddms_file_stat::error) means.
 * @param device_errno The number (Linux's, whatever the host is).
 * @return A static text, e.g. "No such file or directory"; "unknown error"
 *         for numbers it does not know.
 */
DDMS_C_API const char* ddms_sync_error_text(int32_t device_errno);

/**
 * @brief Sends QUIT, closes the connection and frees the session.
 * @param sync The session; null is ignored.
 */
DDMS_C_API void ddms_sync_free(ddms_sync* sync);

/**
 * @brief The message of the session's last failed call ("" after a success).
 * @param sync The session.
 * @return A text owned by the session, valid until its next call.
 */
DDMS_C_API const char* ddms_sync_errmsg(const ddms_sync* sync);

/**
 * @brief The code of the session's last call (#DDMS_OK after a success).
 * @param sync The session.
 * @return The code; #DDMS_E_INVALID_ARG for a null session.
 */
DDMS_C_API int32_t ddms_sync_errcode(const ddms_sync* sync);

/**
 * @brief Which records the session uses.
 * @param sync The session.
 * @param[out] stat_v2 1 when stats use STA2/LST2 (may be null).
 * @param[out] ls_v2 1 when listings use LIS2 (may be null).
 * @return #DDMS_OK or #DDMS_E_INVALID_ARG.
 */
DDMS_C_API int32_t ddms_sync_protocol(const ddms_sync* sync, int32_t* stat_v2, int32_t* ls_v2);

/**
 * @brief Sets the most entries one ddms_sync_list() on the session takes.
 *
 * A device that sends more (a hostile one may send entries without end)
 * makes the listing fail with #DDMS_E_LIMIT, never return a cut list; the
 * session then opens a new connection for its next request.
 *
 * @param sync The session.
 * @param max_entries The bound; 0 restores #DDMS_SYNC_MAX_ENTRIES_DEFAULT.
 * @return #DDMS_OK or #DDMS_E_INVALID_ARG.
 */
DDMS_C_API int32_t ddms_sync_set_max_entries(ddms_sync* sync, uint64_t max_entries);

/**
 * @brief Makes every wait of the session end with #DDMS_E_CANCELLED, now and
 * later. Safe from any thread while another thread uses the session.
 * @param sync The session.
 */
DDMS_C_API void ddms_sync_cancel(ddms_sync* sync);

/**
 * @brief Stats a device path: sends STA2 (follow_links) or LST2 with
 * stat_v2, else STAT (an lstat whatever follow_links says).
 * @param sync The session.
 * @param path The device path.
 * @param follow_links Non-zero: the stat of a symlink's target.
 * @param[out] stat The answer, its `size` set (#DDMS_FILE_STAT_INIT);
 *        stat->error tells whether the path exists.
 * @return #DDMS_OK whenever the device answered (even for a missing path);
 *         a failure code otherwise.
 */
DDMS_C_API int32_t ddms_sync_stat(ddms_sync* sync, const char* path, int32_t follow_links, ddms_file_stat* stat);

/**
 * @brief Whether a device path exists (an lstat: a dangling symlink exists).
 * @param sync The session.
 * @param path The device path.
 * @param[out] exists 1 or 0.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_sync_exists(ddms_sync* sync, const char* path, int32_t* exists);

/**
 * @brief Lists a device folder: sends LIS2 with ls_v2, else LIST.
 *
 * "." and ".." are left out. With LIST an entry the device cannot stat is
 * left out by the device; with LIS2 it comes with its `error`.
 *
 * @param sync The session.
 * @param path The device folder.
 * @param record_size sizeof(ddms_dir_entry): the stride of the array.
 * @param[out] entries The entries in the device's order: one allocation
 *        holding the array, the stats and the names; free it with
 *        ddms_free(). Null when the folder is empty.
 * @param[out] count Their number.
 * @return #DDMS_OK; #DDMS_E_REFUSED when the device cannot open the folder
 *         (the message says why: missing, not a folder, no permission);
 *         #DDMS_E_LIMIT when the device sent more entries than the session
 *         takes (#DDMS_SYNC_MAX_ENTRIES_DEFAULT, see ddms_sync_set_max_entries()).
 */
DDMS_C_API int32_t ddms_sync_list(ddms_sync* sync, const char* path, size_t record_size, ddms_dir_entry** entries,
                                  size_t* count);

/**
 * @brief Pulls one device file (RECV) into a local file.
 *
 * The local file is created (0644 before the umask) when the device's first
 * reply arrives, so a refused file creates nothing; it is deleted again if
 * the transfer fails or is cancelled. A file already there stays whole until
 * the new content has arrived, then is replaced and keeps its permission
 * bits. With options->preserve it gets the device file's mode and time.
 *
 * @param sync The session.
 * @param remote The device file (a symlink is followed by the device).
 * @param local The local file to write (replaced if it exists).
 * @param options Progress, preserve; may be null.
 * @return #DDMS_OK; #DDMS_E_REFUSED with the device's text (e.g. "open
 *         failed: Permission denied"); #DDMS_E_LOCAL_FILE; #DDMS_E_CANCELLED.
 */
DDMS_C_API int32_t ddms_sync_pull_file(ddms_sync* sync, const char* remote, const char* local,
                                       const ddms_transfer_options* options);

/**
 * @brief Pulls one device file into memory.
 *
 * At most options->max_memory_bytes (#DDMS_SYNC_MAX_MEMORY_DEFAULT, 1 GiB)
 * are taken: a device that sends more, whatever its stat said, makes the
 * pull fail with #DDMS_E_LIMIT and what was gathered is freed. For larger
 * files use ddms_sync_pull_file() or ddms_sync_pull_sink().
 *
 * @param sync The session.
 * @param remote The device file.
 * @param[out] data The bytes (NUL-terminated after `length` bytes, for
 *        text); free them with ddms_free().
 * @param[out] length Their count.
 * @param options Progress, max_memory_bytes; may be null.
 * @return #DDMS_OK, #DDMS_E_LIMIT, or a failure code as ddms_sync_pull_file().
 */
DDMS_C_API int32_t ddms_sync_pull_memory(ddms_sync* sync, const char* remote, void** data, size_t* length,
                                         const ddms_transfer_options* options);

/**
 * @brief Pulls one device file into the caller's sink, piece by piece (up
 * to 64 KiB each), with no copy kept by the library.
 * @param sync The session.
 * @param remote The device file.
 * @param sink Called with each piece.
 * @param user Passed to `sink`.
 * @param options Progress; may be null.
 * @return #DDMS_OK or a failure code as ddms_sync_pull_file().
 */
DDMS_C_API int32_t ddms_sync_pull_sink(ddms_sync* sync, const char* remote, ddms_sink_fn sink, void* user,
                                       const ddms_transfer_options* options);

/**
 * @brief Pushes one local file (SEND, DATA pieces of 64 KiB, DONE) and
 * reads the device's verdict.
 *
 * The device file gets the local file's permission bits and time unless the
 * options choose them. A file that cannot be read fails before anything is
 * sent.
 *
 * @param sync The session.
 * @param local The local regular file.
 * @param remote The device path to write (its folders are made by the device).
 * @param options Mode, time, progress; may be null.
 * @return #DDMS_OK; #DDMS_E_REFUSED with the device's text (e.g. "No space
 *         left on device"); #DDMS_E_LOCAL_FILE; #DDMS_E_CANCELLED.
 */
DDMS_C_API int32_t ddms_sync_push_file(ddms_sync* sync, const char* local, const char* remote,
                                       const ddms_transfer_options* options);

/**
 * @brief Pushes bytes from memory as a device file (mode 0644 and the time
 * now unless the options choose them).
 * @param sync The session.
 * @param data The bytes (may be null when `length` is 0).
 * @param length Their count.
 * @param remote The device path to write.
 * @param options Mode, time, progress; may be null.
 * @return #DDMS_OK or a failure code as ddms_sync_push_file().
 */
DDMS_C_API int32_t ddms_sync_push_memory(ddms_sync* sync, const void* data, size_t length, const char* remote,
                                         const ddms_transfer_options* options);

/**
 * @brief Pushes the bytes a caller's source gives, up to its end, as a
 * device file (mode 0644 and the time now unless the options choose them).
 * @param sync The session.
 * @param source Called for each piece.
 * @param user Passed to `source`.
 * @param remote The device path to write.
 * @param options Mode, time, progress; may be null.
 * @return #DDMS_OK or a failure code as ddms_sync_push_file().
 */
DDMS_C_API int32_t ddms_sync_push_source(ddms_sync* sync, ddms_source_fn source, void* user, const char* remote,
                                         const ddms_transfer_options* options);

/**
 * @brief adb's push: local files and folders to a device path.
 *
 * Where things land, as adb puts them: a file to an existing device folder
 * goes inside it, otherwise to the path itself; a folder to an existing
 * device folder goes inside it under its own name (`push DIR /sdcard/` makes
 * /sdcard/DIR), otherwise it becomes the path; several arguments need an
 * existing folder. Inside folders, symlinks are pushed as symlinks, FIFOs
 * and devices are left out (reported as skipped), empty folders are made
 * with `mkdir -p` through the device's shell. Requests are written ahead of
 * the replies (up to 64 files in flight), so many small files move without a
 * round trip each; memory stays bounded whatever the count.
 *
 * @param sync The session.
 * @param locals The local paths (UTF-8).
 * @param count Their number (> 0).
 * @param remote The device path.
 * @param options Mode, time, sync_only, progress; may be null.
 * @param[out] report Every file's result, in the caller's struct
 *        (#DDMS_TRANSFER_REPORT_INIT); free what it holds with
 *        ddms_transfer_report_clear(). Filled whenever the call returns
 *        #DDMS_OK or #DDMS_E_CANCELLED, untouched otherwise.
 * @return #DDMS_OK when the transfer ran (files may still have failed: see
 *         report->failed); #DDMS_E_CANCELLED; or a failure that stopped it
 *         before any file (e.g. "target '/x' is not a directory").
 */
DDMS_C_API int32_t ddms_sync_push(ddms_sync* sync, const char* const* locals, size_t count, const char* remote,
                                  const ddms_transfer_options* options, ddms_transfer_report* report);

/**
 * @brief adb's pull: device files and folders to a local path.
 *
 * Placement mirrors ddms_sync_push(): into an existing local folder under
 * their own names, otherwise as the path itself; several arguments need an
 * existing folder. Folders are listed breadth first with requests written
 * ahead, then the files are pulled with RECV requests written ahead. A
 * symlink on the device is pulled as what it points to (a folder reached
 * twice on one path, a loop, is left out); folders are made locally, empty
 * ones too; a folder the device cannot open is a failed entry, not silently
 * empty. A missing `local` (its folder existing) is made with its last name.
 *
 * Everything stays inside `local`: an entry name from the device that is
 * not one path component ("..", "a/b", on Windows "NUL.txt") is a failed
 * entry, "unsafe name from the device", and below `local` no symlink that
 * is already there is followed (a link in the way is a failed entry). The
 * pull always ends: it follows at most 1024 symlinked folders (16 on one
 * path) and takes at most 1,000,000 entries (see @ref files).
 *
 * @param sync The session.
 * @param remotes The device paths.
 * @param count Their number (> 0).
 * @param local The local path (UTF-8).
 * @param options preserve (adb pull -a), progress; may be null.
 * @param[out] report As for ddms_sync_push().
 * @return As ddms_sync_push().
 */
DDMS_C_API int32_t ddms_sync_pull(ddms_sync* sync, const char* const* remotes, size_t count, const char* local,
                                  const ddms_transfer_options* options, ddms_transfer_report* report);

/**
 * @brief Frees what a report holds and zeroes it, keeping its size fields
 *        (so it can be filled again).
 * @param report The report; null is ignored, and so is a report never filled.
 */
DDMS_C_API void ddms_transfer_report_clear(ddms_transfer_report* report);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_C_SYNC_H */
