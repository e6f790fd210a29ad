/**
 * @file package.h
 * @brief Packages: install (streamed, in sessions, staged), uninstall, clear,
 * list. Included by ddms/ddms_c.h; the conventions stated there hold.
 *
 * The package manager's verdict is a value, not a failure of the call: a
 * call that reached the package manager returns #DDMS_OK and fills a
 * ddms_package_result with `success`, the parsed code ("Failure
 * [INSTALL_FAILED_VERSION_DOWNGRADE: ...]" gives the code
 * "INSTALL_FAILED_VERSION_DOWNGRADE" and the text after the colon) and the
 * whole output. A negative code means the exchange itself failed (no
 * device, a local file that cannot be read, a broken stream, a cancel).
 *
 * How a command reaches the package manager depends on the device's
 * features (read once per device through the client's cache):
 * - `abb_exec`: "abb_exec:package\0install\0-S\0SIZE\0...\0-", the words as
 *   they are, separated by NULs; nothing on the device parses them.
 * - `cmd`: "exec:cmd package install -S SIZE ... -", each word quoted for
 *   the device's sh.
 * - neither: single installs are staged (the file is pushed to a path
 *   under /data/local/tmp unique to the call, "shell:pm install ... PATH"
 *   installs it, "shell:rm -f PATH" removes it); sessions go through
 *   "exec:pm ..." and the other commands through "shell:pm ...".
 */
#ifndef DDMS_C_PACKAGE_H
#define DDMS_C_PACKAGE_H

#ifndef DDMS_DDMS_C_H
#include "ddms/ddms_c.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** How an install travels (ddms_install_options::mode). */
typedef enum ddms_install_mode {
  DDMS_INSTALL_AUTO = 0,   /**< by the features: abb_exec, else exec:cmd, else staged */
  DDMS_INSTALL_STREAM = 1, /**< streamed even without the cmd feature: abb_exec when advertised, else exec:cmd */
  DDMS_INSTALL_STAGE = 2,  /**< staged: push, pm install, remove (several files: push, a session with
                                install-write by path, remove) */
  DDMS_INSTALL_EXEC = 3,   /**< streamed through exec:cmd package, whatever the features */
  DDMS_INSTALL_ABB = 4     /**< streamed through abb_exec:package, whatever the features */
} ddms_install_mode;

/** The way a command went (ddms_package_result::channel). */
typedef enum ddms_package_channel {
  DDMS_CHANNEL_NONE = 0,     /**< nothing ran */
  DDMS_CHANNEL_ABB_EXEC = 1, /**< abb_exec:package */
  DDMS_CHANNEL_EXEC_CMD = 2, /**< exec:cmd package */
  DDMS_CHANNEL_STAGED = 3,   /**< pushed to the device, then shell:pm */
  DDMS_CHANNEL_EXEC_PM = 4,  /**< exec:pm (sessions on a device without cmd) */
  DDMS_CHANNEL_SHELL_PM = 5  /**< shell:pm (a device without cmd) */
} ddms_package_channel;

/** @name Install flags (ddms_install_options::flags), each a package-manager option
 *  @{ */
#define DDMS_INSTALL_REPLACE ((int32_t)0x1)   /**< "-r": replace an installed package */
#define DDMS_INSTALL_TEST ((int32_t)0x2)      /**< "-t": allow a test package */
#define DDMS_INSTALL_DOWNGRADE ((int32_t)0x4) /**< "-d": allow a lower version code */
#define DDMS_INSTALL_GRANT ((int32_t)0x8)     /**< "-g": grant every runtime permission */
/** @} */

/**
 * @brief Called after each piece an install sends (64 KiB, the last one shorter).
 * @param user The options' progress_user, as given.
 * @param sent The bytes of the package file(s) sent so far.
 * @param total The bytes of all files of the call.
 * @return 0 to go on; any other value cancels the install: the stream is
 *         closed, a session is abandoned, a staged file removed, and the call
 *         returns #DDMS_E_CANCELLED.
 */
typedef int32_t (*ddms_progress_fn)(void* user, uint64_t sent, uint64_t total);

/** Options of ddms_package_install() and ddms_package_install_multiple(); #DDMS_INSTALL_OPTIONS_INIT (or null) means the defaults. */
typedef struct ddms_install_options {
  uint32_t size;                 /**< sizeof(ddms_install_options), set by #DDMS_INSTALL_OPTIONS_INIT */
  int32_t mode;                  /**< a ddms_install_mode (0: #DDMS_INSTALL_AUTO) */
  int32_t flags;                /**< DDMS_INSTALL_* flags, sent as "-r", "-t", "-d", "-g" in that order */
  const char* user;              /**< "--user USER" when not null (e.g. "10", "current") */
  const char* const* extra;      /**< further package-manager words (e.g. "--abi", "arm64-v8a"), after the flags */
  size_t extra_count;            /**< the number of words in `extra` */
  ddms_progress_fn progress;     /**< called after each piece; may be null */
  void* progress_user;           /**< passed to `progress` */
  int32_t verdict_timeout_ms;    /**< the longest wait for the verdict after the last byte; 0 or
                                      #DDMS_TIMEOUT_DEFAULT: 120000 ms (or the client's reply time-out
                                      when that is longer); #DDMS_TIMEOUT_FOREVER: no limit */
} ddms_install_options;

/** The default install options. */
#define DDMS_INSTALL_OPTIONS_INIT DDMS_STRUCT_INIT_(ddms_install_options)

/** What the package manager answered. Its texts belong to the caller: free them with ddms_package_result_clear(). */
typedef struct ddms_package_result {
  uint32_t size;        /**< sizeof(ddms_package_result), set by #DDMS_PACKAGE_RESULT_INIT */
  int32_t success;      /**< 1 when the verdict is "Success", else 0 */
  int32_t channel;      /**< a ddms_package_channel: the way the command went */
  int64_t session;      /**< the install session of ddms_package_install_multiple() once made, else -1 */
  char* code;           /**< "INSTALL_FAILED_..." of a "Failure [...]" verdict, else ""; never null */
  char* text;           /**< the failure's words (after "CODE: ", or the first line of an answer without a code),
                             else ""; never null */
  char* output;         /**< the whole output of the deciding command, NUL-terminated; never null */
  size_t output_length; /**< the output's length without the NUL */
} ddms_package_result;

/** A result to be filled by the package calls. */
#define DDMS_PACKAGE_RESULT_INIT DDMS_STRUCT_INIT_(ddms_package_result)

/** One installed package (ddms_package_list()). */
typedef struct ddms_package_info {
  uint32_t size;        /**< the record size the caller gave (see the record arrays in ddms_c.h) */
  const char* name;     /**< the package name */
  const char* path;     /**< the package file's path with #DDMS_PACKAGE_LIST_PATHS, else "" */
  int64_t version_code; /**< with #DDMS_PACKAGE_LIST_VERSIONS, else -1 */
} ddms_package_info;

/** @name List flags (ddms_package_list())
 *  @{ */
#define DDMS_PACKAGE_LIST_PATHS ((int32_t)0x1)    /**< "-f": the path of each package's file */
#define DDMS_PACKAGE_LIST_VERSIONS ((int32_t)0x2) /**< "--show-versioncode": each package's version code */
/** @} */

/**
 * @brief Installs one package file from this computer.
 *
 * Streamed: opens "abb_exec:package\0install\0-S\0SIZE\0OPTIONS...\0-" or
 * "exec:cmd package install -S SIZE OPTIONS... -", sends the file's bytes
 * and reads the answer to its end (at most 16 MiB: a longer answer, from
 * this call or any other package call, is #DDMS_E_LIMIT). Staged: pushes the file over "sync:" to
 * "/data/local/tmp/ddms-<16 hex digits>.apk", runs
 * "shell:pm install OPTIONS... PATH" and then "shell:rm -f PATH" (also after
 * a failed or cancelled push). The result's channel says which ran.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param apk The package file's path on this computer (UTF-8).
 * @param options The options, or null for the defaults.
 * @param[out] result The verdict, its `size` set (#DDMS_PACKAGE_RESULT_INIT);
 *        on #DDMS_OK its texts are allocated and must be freed with
 *        ddms_package_result_clear(); untouched on failure.
 * @return #DDMS_OK when the package manager answered (see result->success);
 *         #DDMS_E_LOCAL_FILE when the file cannot be read; #DDMS_E_CANCELLED
 *         when the progress callback cancelled; #DDMS_E_REFUSED when the
 *         device refused the service or the staging push (the message holds
 *         its text); #DDMS_E_TIMEOUT when the device stopped taking bytes for
 *         the client's reply time-out or gave no verdict within the verdict
 *         time-out; other failure codes.
 */
DDMS_C_API int32_t ddms_package_install(ddms_client* client, const ddms_device* device, const char* apk,
                                const ddms_install_options* options, ddms_package_result* result);

/**
 * @brief Installs several package files (an app split in several APKs) as one install session.
 *
 * Sends "install-create -S TOTAL OPTIONS..." and reads the session id from
 * "Success: created install session [ID]"; then for each file
 * "install-write -S SIZE ID NAME -" with its bytes (NAME: the file's base
 * name, made unique with its index); then "install-commit ID". Any failure
 * after the session was made (a refused write, a broken stream, a cancel)
 * sends "install-abandon ID" so no half session stays on the device. With
 * #DDMS_INSTALL_STAGE the files are pushed first and written by their
 * device paths, then removed.
 *
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param apks The package files' paths on this computer (UTF-8).
 * @param count The number of paths (> 0).
 * @param options The options, or null for the defaults.
 * @param[out] result The verdict of the deciding step (the create, the failed
 *        write or the commit) and the session id; free its texts with
 *        ddms_package_result_clear(); untouched on failure.
 * @return #DDMS_OK when the package manager answered; as ddms_package_install() otherwise.
 */
DDMS_C_API int32_t ddms_package_install_multiple(ddms_client* client, const ddms_device* device, const char* const* apks,
                                         size_t count, const ddms_install_options* options,
                                         ddms_package_result* result);

/**
 * @brief Removes a package: "uninstall [-k] PACKAGE" (abb_exec, exec:cmd or shell:pm, by the features).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param package The package name (not empty).
 * @param keep_data Non-zero: "-k", the package's data and caches stay.
 * @param[out] result The verdict; free its texts with ddms_package_result_clear(); untouched on failure.
 * @return #DDMS_OK when the package manager answered (waits up to six reply time-outs); a failure code otherwise.
 */
DDMS_C_API int32_t ddms_package_uninstall(ddms_client* client, const ddms_device* device, const char* package, int32_t keep_data,
                                  ddms_package_result* result);

/**
 * @brief Deletes a package's data: "clear PACKAGE". The package manager answers "Success" or "Failed".
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param package The package name (not empty).
 * @param[out] result The verdict; free its texts with ddms_package_result_clear(); untouched on failure.
 * @return #DDMS_OK when the package manager answered; a failure code otherwise.
 */
DDMS_C_API int32_t ddms_package_clear(ddms_client* client, const ddms_device* device, const char* package,
                                      ddms_package_result* result);

/**
 * @brief The installed packages: "list packages [-f] [--show-versioncode] [FILTER]".
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param flags DDMS_PACKAGE_LIST_* flags.
 * @param filter Only names that contain this text (the package manager's filter), or null for all.
 * @param record_size sizeof(ddms_package_info): the stride of the array.
 * @param[out] packages The packages: one allocation holding the array and
 *        its texts; free it with ddms_free(); null when there are none;
 *        untouched on failure.
 * @param[out] count The number of packages.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_package_list(ddms_client* client, const ddms_device* device, int32_t flags,
                                      const char* filter, size_t record_size, ddms_package_info** packages,
                                      size_t* count);

/**
 * @brief Whether a package of exactly this name is installed ("list packages NAME", then an exact match).
 * @param client The client.
 * @param device The device, or null for the only one.
 * @param package The package name (not empty).
 * @param[out] installed 1 when it is installed, else 0; untouched on failure.
 * @return #DDMS_OK or a failure code.
 */
DDMS_C_API int32_t ddms_package_is_installed(ddms_client* client, const ddms_device* device, const char* package,
                                     int32_t* installed);

/**
 * @brief Frees the texts of a result and sets them to null (the struct itself is the caller's).
 * @param result The result; null is ignored, and so is a zeroed one or one of an unknown size.
 */
DDMS_C_API void ddms_package_result_clear(ddms_package_result* result);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_C_PACKAGE_H */
