// The field spans of every growable struct of the C header (see Layout in
// capi.h). A field appended to a struct is appended here too.
#pragma once

#include "ddms/ddms_c.h"

#define DDMS_LAYOUT(T, ...)                                   \
  template <>                                                 \
  struct Layout<T> {                                          \
    static constexpr const char* name = #T;                   \
    static constexpr FieldSpan fields[] = {__VA_ARGS__};      \
  };

namespace ddms {
namespace capi {

#define F(T, f) DDMS_FIELD(T, f)

// Selections and options: read in.
DDMS_LAYOUT(ddms_device, F(ddms_device, kind), F(ddms_device, serial), F(ddms_device, transport_id))
DDMS_LAYOUT(ddms_shell_options, F(ddms_shell_options, mode), F(ddms_shell_options, pty), F(ddms_shell_options, term),
            F(ddms_shell_options, output_limit), F(ddms_shell_options, total_timeout_ms),
            F(ddms_shell_options, idle_timeout_ms))
DDMS_LAYOUT(ddms_logcat_options, F(ddms_logcat_options, dump), F(ddms_logcat_options, tail),
            F(ddms_logcat_options, format), F(ddms_logcat_options, buffers), F(ddms_logcat_options, filters),
            F(ddms_logcat_options, filter_count), F(ddms_logcat_options, args), F(ddms_logcat_options, arg_count))
DDMS_LAYOUT(ddms_transfer_options, F(ddms_transfer_options, mode), F(ddms_transfer_options, mtime),
            F(ddms_transfer_options, preserve), F(ddms_transfer_options, sync_only),
            F(ddms_transfer_options, progress), F(ddms_transfer_options, progress_user),
            F(ddms_transfer_options, max_memory_bytes), F(ddms_transfer_options, compression))
DDMS_LAYOUT(ddms_install_options, F(ddms_install_options, mode), F(ddms_install_options, flags),
            F(ddms_install_options, user), F(ddms_install_options, extra), F(ddms_install_options, extra_count),
            F(ddms_install_options, progress), F(ddms_install_options, progress_user),
            F(ddms_install_options, verdict_timeout_ms))

// Results: written out. Those that hand out memory start at the last field
// that does, so nothing allocated falls past the caller's size.
DDMS_LAYOUT(ddms_shell_result, F(ddms_shell_result, err), F(ddms_shell_result, err_length),
            F(ddms_shell_result, out_total), F(ddms_shell_result, err_total))
DDMS_LAYOUT(ddms_image, F(ddms_image, pixels), F(ddms_image, pixels_size))
DDMS_LAYOUT(ddms_package_result, F(ddms_package_result, output), F(ddms_package_result, output_length))
DDMS_LAYOUT(ddms_file_stat, F(ddms_file_stat, error), F(ddms_file_stat, mode), F(ddms_file_stat, file_size),
            F(ddms_file_stat, mtime), F(ddms_file_stat, atime), F(ddms_file_stat, ctime), F(ddms_file_stat, dev),
            F(ddms_file_stat, ino), F(ddms_file_stat, nlink), F(ddms_file_stat, uid), F(ddms_file_stat, gid),
            F(ddms_file_stat, v2))
DDMS_LAYOUT(ddms_device_event, F(ddms_device_event, kind), F(ddms_device_event, device),
            F(ddms_device_event, old_state), F(ddms_device_event, initial))
DDMS_LAYOUT(ddms_transfer_report, F(ddms_transfer_report, files), F(ddms_transfer_report, file_count),
            F(ddms_transfer_report, sources), F(ddms_transfer_report, source_count),
            F(ddms_transfer_report, transferred), F(ddms_transfer_report, skipped), F(ddms_transfer_report, failed),
            F(ddms_transfer_report, bytes), F(ddms_transfer_report, seconds))

// Records of arrays: the caller's record size is their stride.
DDMS_LAYOUT(ddms_device_info, F(ddms_device_info, serial), F(ddms_device_info, state),
            F(ddms_device_info, state_code), F(ddms_device_info, devpath), F(ddms_device_info, product),
            F(ddms_device_info, model), F(ddms_device_info, device), F(ddms_device_info, transport_id))
DDMS_LAYOUT(ddms_forward_info, F(ddms_forward_info, serial), F(ddms_forward_info, local),
            F(ddms_forward_info, remote))
DDMS_LAYOUT(ddms_dir_entry, F(ddms_dir_entry, name), F(ddms_dir_entry, stat))
DDMS_LAYOUT(ddms_package_info, F(ddms_package_info, name), F(ddms_package_info, path),
            F(ddms_package_info, version_code))
DDMS_LAYOUT(ddms_file_result, F(ddms_file_result, source), F(ddms_file_result, local), F(ddms_file_result, remote),
            F(ddms_file_result, code), F(ddms_file_result, message), F(ddms_file_result, bytes),
            F(ddms_file_result, skipped))
DDMS_LAYOUT(ddms_source_summary, F(ddms_source_summary, path), F(ddms_source_summary, directory),
            F(ddms_source_summary, transferred), F(ddms_source_summary, skipped), F(ddms_source_summary, failed),
            F(ddms_source_summary, bytes), F(ddms_source_summary, seconds))

#undef F

}  // namespace capi
}  // namespace ddms

#undef DDMS_LAYOUT
