"""The C interface as ctypes sees it: every struct mirror, every prototype.

This is the only module that knows a C symbol's name or a struct's layout;
the rest of the package calls the functions through :func:`lib`. A renamed
or changed C function is carried over here and nowhere else.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import types
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_int64,
    c_size_t,
    c_uint8,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any, Dict, List, Optional, Tuple

# Result codes (int32_t, negative): the C header's DDMS_E_* values.
def _code(unsigned: int) -> int:
    return unsigned - (1 << 32)


OK = 0
E_NO_SERVER = _code(0x8007274D)
E_TIMEOUT = _code(0x8007274C)
E_CONNECTION_LOST = _code(0x80072746)
E_INVALID_ARG = _code(0x80070057)
E_OUT_OF_MEMORY = _code(0x8007000E)
E_CANCELLED = _code(0x800704C7)
E_DEVICE_NOT_FOUND = _code(0xA0DD0001)
E_MORE_THAN_ONE_DEVICE = _code(0xA0DD0002)
E_DEVICE_OFFLINE = _code(0xA0DD0003)
E_DEVICE_UNAUTHORIZED = _code(0xA0DD0004)
E_REFUSED = _code(0xA0DD0005)
E_PROTOCOL = _code(0xA0DD0006)
E_NOT_SUPPORTED = _code(0xA0DD0007)
E_LOCAL_FILE = _code(0xA0DD0008)
E_BAD_ADDRESS = _code(0xA0DD0009)
E_LIMIT = _code(0xA0DD000A)

TIMEOUT_FOREVER = -1
TIMEOUT_DEFAULT = -2
EXIT_UNKNOWN = -1

DEVICE_ANY = 0
DEVICE_SERIAL = 1
DEVICE_TRANSPORT_ID = 2
DEVICE_USB = 3
DEVICE_LOCAL = 4

TRANSPORT_ANY = 0
WAIT_STATES = {"device": 0, "recovery": 1, "rescue": 2, "sideload": 3, "bootloader": 4, "disconnect": 5}

EVENT_KINDS = {1: "added", 2: "removed", 3: "changed", 4: "reconnected"}

SHELL_AUTO = 0
SHELL_EXEC = 2
PTY_AUTO = 0
PTY_ON = 1
OUTPUT_END = 0
OUTPUT_STDOUT = 1
OUTPUT_STDERR = 2

INSTALL_AUTO = 0
INSTALL_STREAM = 1
INSTALL_STAGE = 2
INSTALL_REPLACE = 0x1
INSTALL_TEST = 0x2
INSTALL_DOWNGRADE = 0x4
INSTALL_GRANT = 0x8


class Growable(Structure):
    """A struct that starts with its size; ``new()`` sets it as the INIT macros do."""

    @classmethod
    def new(cls, **fields: Any) -> Any:
        value = cls(**fields)
        value.size = ctypes.sizeof(cls)
        return value


class DeviceSel(Growable):
    _fields_ = [("size", c_uint32), ("kind", c_int32), ("serial", c_char_p), ("transport_id", c_int64)]


class DeviceInfo(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("serial", c_char_p),
        ("state", c_char_p),
        ("state_code", c_int32),
        ("devpath", c_char_p),
        ("product", c_char_p),
        ("model", c_char_p),
        ("device", c_char_p),
        ("transport_id", c_int64),
    ]


class ForwardInfo(Growable):
    _fields_ = [("size", c_uint32), ("serial", c_char_p), ("local", c_char_p), ("remote", c_char_p)]


class DeviceEvent(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("kind", c_int32),
        ("device", POINTER(DeviceInfo)),
        ("old_state", c_char_p),
        ("initial", c_int32),
    ]


class ShellOptions(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("mode", c_int32),
        ("pty", c_int32),
        ("term", c_char_p),
        ("output_limit", c_uint64),
        ("total_timeout_ms", c_int32),
        ("idle_timeout_ms", c_int32),
    ]


class ShellResult(Growable):
    # out/err hold NULs: void pointers, read with string_at and their lengths.
    _fields_ = [
        ("size", c_uint32),
        ("protocol", c_int32),
        ("exit_code", c_int32),
        ("cut", c_int32),
        ("out", c_void_p),
        ("out_length", c_size_t),
        ("err", c_void_p),
        ("err_length", c_size_t),
        ("out_total", c_uint64),
        ("err_total", c_uint64),
    ]


class LogcatOptions(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("dump", c_int32),
        ("tail", c_int32),
        ("format", c_char_p),
        ("buffers", c_char_p),
        ("filters", POINTER(c_char_p)),
        ("filter_count", c_size_t),
        ("args", POINTER(c_char_p)),
        ("arg_count", c_size_t),
    ]


class FileStat(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("error", c_int32),
        ("mode", c_uint32),
        ("file_size", c_uint64),
        ("mtime", c_int64),
        ("atime", c_int64),
        ("ctime", c_int64),
        ("dev", c_uint64),
        ("ino", c_uint64),
        ("nlink", c_uint32),
        ("uid", c_uint32),
        ("gid", c_uint32),
        ("v2", c_int32),
    ]


class DirEntry(Growable):
    _fields_ = [("size", c_uint32), ("name", c_char_p), ("stat", POINTER(FileStat))]


class TransferProgress(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("bytes_done", c_uint64),
        ("bytes_total", c_uint64),
        ("files_done", c_uint32),
        ("files_total", c_uint32),
        ("current", c_char_p),
    ]


TRANSFER_PROGRESS_FN = CFUNCTYPE(c_int, c_void_p, POINTER(TransferProgress))
PROGRESS_FN = CFUNCTYPE(c_int32, c_void_p, c_uint64, c_uint64)
SERVE_CHECK_FN = CFUNCTYPE(c_int32, c_void_p)


class TransferOptions(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("mode", c_uint32),
        ("mtime", c_int64),
        ("preserve", c_int32),
        ("sync_only", c_int32),
        ("progress", TRANSFER_PROGRESS_FN),
        ("progress_user", c_void_p),
        ("max_memory_bytes", c_uint64),
        ("compression", c_int32),
    ]


# ddms_transfer_options.compression (DDMS_COMPRESSION_*), by the names the
# package takes.
COMPRESSION: Dict[str, int] = {"any": 0, "none": 1, "brotli": 2, "lz4": 3, "zstd": 4}


class FileResult(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("source", c_size_t),
        ("local", c_char_p),
        ("remote", c_char_p),
        ("code", c_int32),
        ("message", c_char_p),
        ("bytes", c_uint64),
        ("skipped", c_int32),
    ]


class SourceSummary(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("path", c_char_p),
        ("directory", c_int32),
        ("transferred", c_uint32),
        ("skipped", c_uint32),
        ("failed", c_uint32),
        ("bytes", c_uint64),
        ("seconds", c_double),
    ]


class TransferReport(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("file_record_size", c_uint32),
        ("source_record_size", c_uint32),
        ("files", POINTER(FileResult)),
        ("file_count", c_size_t),
        ("sources", POINTER(SourceSummary)),
        ("source_count", c_size_t),
        ("transferred", c_uint32),
        ("skipped", c_uint32),
        ("failed", c_uint32),
        ("bytes", c_uint64),
        ("seconds", c_double),
    ]

    @classmethod
    def new(cls, **fields: Any) -> Any:
        value = super().new(**fields)
        value.file_record_size = ctypes.sizeof(FileResult)
        value.source_record_size = ctypes.sizeof(SourceSummary)
        return value


class InstallOptions(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("mode", c_int32),
        ("flags", c_uint32),
        ("user", c_char_p),
        ("extra", POINTER(c_char_p)),
        ("extra_count", c_size_t),
        ("progress", PROGRESS_FN),
        ("progress_user", c_void_p),
        ("verdict_timeout_ms", c_int32),
    ]


class PackageResult(Growable):
    _fields_ = [
        ("size", c_uint32),
        ("success", c_int32),
        ("channel", c_int32),
        ("session", c_int64),
        ("code", c_char_p),
        ("text", c_char_p),
        ("output", c_void_p),
        ("output_length", c_size_t),
    ]


class PackageInfo(Growable):
    _fields_ = [("size", c_uint32), ("name", c_char_p), ("path", c_char_p), ("version_code", c_int64)]


_p = c_void_p  # every opaque handle
_sel = POINTER(DeviceSel)
_pp = POINTER(c_void_p)
_ps = POINTER(c_size_t)
_pi32 = POINTER(c_int32)
_pint = POINTER(c_int)
_strs = POINTER(c_char_p)

# The package's name of each function: (the C symbol, restype, argtypes).
# The rest of the package calls LIB.<name>, so a C function renamed is one
# string here. Texts the library allocates come back as void pointers
# (never c_char_p) so that they can be given to ddms_free().
_PROTOTYPES: Dict[str, Tuple[str, Any, List[Any]]] = {
    "strerror": ("ddms_error_text", c_char_p, [c_int32]),
    "free": ("ddms_free", None, [c_void_p]),
    "compression_built_in": ("ddms_compression_built_in", c_uint32, []),
    "direct_crypto": ("ddms_direct_crypto", c_char_p, []),
    "client_new": ("ddms_client_new", c_int32, [c_char_p, c_int32, _pp]),
    "client_free": ("ddms_client_free", None, [_p]),
    "client_set_timeouts": ("ddms_client_set_timeouts", c_int32, [_p, c_int32, c_int32]),
    "client_server": ("ddms_client_server", c_char_p, [_p]),
    "errmsg": ("ddms_client_errmsg", c_char_p, [_p]),
    "errcode": ("ddms_client_errcode", c_int32, [_p]),
    "device_features": ("ddms_device_features", c_int32, [_p, _sel, c_int, _pp]),
    # host
    "devices": ("ddms_device_list", c_int32, [_p, c_size_t, _pp, _ps]),
    "server_version": ("ddms_server_version", c_int32, [_p, _pi32]),
    "get_serialno": ("ddms_device_serialno", c_int32, [_p, _sel, _pp]),
    "get_state": ("ddms_device_state", c_int32, [_p, _sel, _pp, _pi32]),
    "wait_for": ("ddms_device_wait", c_int32, [_p, _sel, c_int32, c_int32, c_int32]),
    "reboot": ("ddms_device_reboot", c_int32, [_p, _sel, c_char_p, c_int32]),
    "connect": ("ddms_device_connect", c_int32, [_p, c_char_p, _pp, _pi32]),
    "disconnect": ("ddms_device_disconnect", c_int32, [_p, c_char_p, _pp]),
    "disconnect_all": ("ddms_device_disconnect_all", c_int32, [_p, _pp]),
    "forward": ("ddms_forward_add", c_int32, [_p, _sel, c_char_p, c_char_p, c_int, _pi32]),
    "forward_list": ("ddms_forward_list", c_int32, [_p, c_size_t, _pp, _ps]),
    "forward_remove": ("ddms_forward_remove", c_int32, [_p, _sel, c_char_p]),
    "forward_remove_all": ("ddms_forward_remove_all", c_int32, [_p]),
    "reverse": ("ddms_reverse_add", c_int32, [_p, _sel, c_char_p, c_char_p, c_int, _pi32]),
    "reverse_list": ("ddms_reverse_list", c_int32, [_p, _sel, c_size_t, _pp, _ps]),
    "reverse_remove": ("ddms_reverse_remove", c_int32, [_p, _sel, c_char_p]),
    "reverse_remove_all": ("ddms_reverse_remove_all", c_int32, [_p, _sel]),
    "reverse_serve": ("ddms_reverse_serve", c_int32, [_p, _sel, c_int32, SERVE_CHECK_FN, c_void_p]),
    "kill_server": ("ddms_server_kill", c_int32, [_p]),
    "tracker_new": ("ddms_tracker_new", c_int32, [_p, c_int, _pp]),
    "tracker_next": ("ddms_tracker_next", c_int32, [_p, c_int32, POINTER(DeviceEvent)]),
    "tracker_cancel": ("ddms_tracker_cancel", None, [_p]),
    "tracker_errmsg": ("ddms_tracker_errmsg", c_char_p, [_p]),
    "tracker_free": ("ddms_tracker_free", None, [_p]),
    # shell
    "shell": ("ddms_shell_run", c_int32, [_p, _sel, c_char_p, POINTER(ShellOptions), c_void_p, c_size_t, POINTER(ShellResult)]),
    "shell_result_clear": ("ddms_shell_result_clear", None, [POINTER(ShellResult)]),
    "process_start": ("ddms_process_new", c_int32, [_p, _sel, c_char_p, POINTER(ShellOptions), _pp]),
    "process_read": ("ddms_process_read", c_int32, [_p, c_void_p, c_size_t, c_int32, _pi32, _ps]),
    "process_write": ("ddms_process_write", c_int32, [_p, c_void_p, c_size_t, c_int32]),
    "process_close_stdin": ("ddms_process_close_stdin", c_int32, [_p]),
    "process_resize": ("ddms_process_resize", c_int32, [_p, c_int32, c_int32, c_int32, c_int32]),
    "process_wait": ("ddms_process_wait", c_int32, [_p, c_int32, _pi32]),
    "process_cancel": ("ddms_process_cancel", None, [_p]),
    "process_errmsg": ("ddms_process_errmsg", c_char_p, [_p]),
    "process_input_errmsg": ("ddms_process_input_errmsg", c_char_p, [_p]),
    "process_free": ("ddms_process_free", None, [_p]),
    "logcat_start": ("ddms_logcat_start", c_int32, [_p, _sel, POINTER(LogcatOptions), _pp]),
    "screencap_png": ("ddms_screencap_png", c_int32, [_p, _sel, c_int32, _pp, _ps]),
    "root": ("ddms_device_root", c_int32, [_p, _sel, _pp, _pi32]),
    "unroot": ("ddms_device_unroot", c_int32, [_p, _sel, _pp, _pi32]),
    "remount": ("ddms_device_remount", c_int32, [_p, _sel, _pp]),
    "getprop": ("ddms_device_property", c_int32, [_p, _sel, c_char_p, _pp]),
    # sync
    "sync_open": ("ddms_sync_new", c_int32, [_p, _sel, _pp]),
    "sync_free": ("ddms_sync_free", None, [_p]),
    "sync_errmsg": ("ddms_sync_errmsg", c_char_p, [_p]),
    "sync_cancel": ("ddms_sync_cancel", None, [_p]),
    "sync_stat": ("ddms_sync_stat", c_int32, [_p, c_char_p, c_int, POINTER(FileStat)]),
    "sync_error_text": ("ddms_sync_error_text", c_char_p, [c_int32]),
    "sync_exists": ("ddms_sync_exists", c_int32, [_p, c_char_p, _pint]),
    "sync_list": ("ddms_sync_list", c_int32, [_p, c_char_p, c_size_t, _pp, _ps]),
    "sync_push": ("ddms_sync_push", c_int32, [_p, _strs, c_size_t, c_char_p, POINTER(TransferOptions), POINTER(TransferReport)]),
    "sync_pull": ("ddms_sync_pull", c_int32, [_p, _strs, c_size_t, c_char_p, POINTER(TransferOptions), POINTER(TransferReport)]),
    "transfer_report_clear": ("ddms_transfer_report_clear", None, [POINTER(TransferReport)]),
    # package
    "install": ("ddms_package_install", c_int32, [_p, _sel, c_char_p, POINTER(InstallOptions), POINTER(PackageResult)]),
    "install_multiple": ("ddms_package_install_multiple", 
        c_int32,
        [_p, _sel, _strs, c_size_t, POINTER(InstallOptions), POINTER(PackageResult)],
    ),
    "uninstall": ("ddms_package_uninstall", c_int32, [_p, _sel, c_char_p, c_int, POINTER(PackageResult)]),
    "list_packages": ("ddms_package_list", c_int32, [_p, _sel, c_uint32, c_char_p, c_size_t, _pp, _ps]),
    "is_installed": ("ddms_package_is_installed", c_int32, [_p, _sel, c_char_p, _pint]),
    "package_result_free": ("ddms_package_result_clear", None, [POINTER(PackageResult)]),
}


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["ddms.dll"]
    if sys.platform == "darwin":
        return ["libddms.0.dylib"]
    return ["libddms.so.0"]


def _load() -> Any:
    override = os.environ.get("DDMS_LIBRARY")
    names = [override] if override else _library_names()
    if not override and sys.platform == "win32":
        # Python 3.8+ loads a bare DLL name without searching PATH; find_library does.
        found = ctypes.util.find_library("ddms")
        if found:
            names.append(found)
    errors = []
    for name in names:
        try:
            library = ctypes.CDLL(name)
            break
        except OSError as error:
            errors.append(str(error))
    else:
        raise ImportError(
            "ddms: cannot load the ddms shared library (" + "; ".join(errors) + "); install libddms0 "
            "or set DDMS_LIBRARY to the library's path"
        )
    functions = {}
    for name, (symbol, restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, symbol)
        function.restype = restype
        function.argtypes = argtypes
        functions[name] = function
    return types.SimpleNamespace(**functions)


# Loaded once, at import: the library's functions, read-only, the only
# module value the package keeps; every other state lives in the objects.
LIB: Any = _load()


def take_text(pointer: Optional[int]) -> str:
    """Decodes and frees a text the library allocated."""
    if not pointer:
        return ""
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        LIB.free(pointer)


def take_bytes(pointer: Optional[int], length: int) -> bytes:
    """Copies and frees a buffer the library allocated."""
    if not pointer:
        return b""
    try:
        return ctypes.string_at(pointer, length)
    finally:
        LIB.free(pointer)


def records(pointer: Optional[int], count: int, record: Any) -> List[Any]:
    """The records of an array the library allocated, at the stride of ``record``."""
    if not pointer or count == 0:
        return []
    array = ctypes.cast(pointer, POINTER(record))
    return [array[i] for i in range(count)]


def text_array(values: List[bytes]) -> Any:
    array = (c_char_p * max(len(values), 1))()
    for i, value in enumerate(values):
        array[i] = value
    return array


__all__ = ["LIB", "c_uint8"]
