"""Client, Device, the tracker and the running command."""

from __future__ import annotations

import ctypes
import math
import os
import sys
import threading
import time
from ctypes import byref, c_int, c_int32, c_size_t, c_void_p
from dataclasses import dataclass
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _capi
from ._capi import LIB
from ._errors import Cancelled, Error, InstallError, ShellError, error_for

PathLike = Union[str, "os.PathLike[str]"]
#: ``progress(done, total)``; returning ``False`` cancels the transfer.
Progress = Callable[[int, int], Optional[bool]]


def _text(value: str) -> bytes:
    return value.encode("utf-8")


def _local(path: PathLike) -> bytes:
    # The library takes UTF-8 everywhere; on POSIX a file name is bytes, so
    # the file system's own encoding is passed through unchanged.
    if sys.platform == "win32":
        return os.fspath(path).encode("utf-8")
    return os.fsencode(path)


def _ms(timeout: Optional[float]) -> int:
    """Seconds to the C time-out: None is the call's default, 0 "do not wait"."""
    if timeout is None:
        return _capi.TIMEOUT_DEFAULT
    if timeout < 0:
        raise ValueError("timeout must be None or >= 0 seconds")
    return min(int(math.ceil(timeout * 1000)), 0x7FFFFFFF)


def _decode(value: Optional[bytes]) -> str:
    return (value or b"").decode("utf-8", "replace")


@dataclass(frozen=True)
class DeviceInfo:
    """One device as the server lists it."""

    serial: str
    state: str
    product: str
    model: str
    device: str
    transport_id: int
    devpath: str = ""

    @classmethod
    def _from(cls, record: Any) -> "DeviceInfo":
        return cls(
            serial=_decode(record.serial),
            state=_decode(record.state),
            product=_decode(record.product),
            model=_decode(record.model),
            device=_decode(record.device),
            transport_id=int(record.transport_id),
            devpath=_decode(record.devpath),
        )


@dataclass(frozen=True)
class DeviceEvent:
    """A change of the device list: ``kind`` is "added", "removed", "changed" or "reconnected"."""

    kind: str
    device: DeviceInfo
    old_state: str = ""
    initial: bool = False


@dataclass(frozen=True)
class ForwardInfo:
    """A forward (``local`` on this computer) or a reverse (``local`` on the device)."""

    serial: str
    local: str
    remote: str


@dataclass(frozen=True)
class ShellResult:
    """A finished command: ``exit_code`` is None when the device cannot say (no shell v2)."""

    exit_code: Optional[int]
    stdout: bytes
    stderr: bytes

    def check(self) -> "ShellResult":
        """Returns self, or raises :class:`ShellError` for a non-zero exit status."""
        if self.exit_code not in (0, None):
            tail = self.stderr.decode("utf-8", "replace").strip()
            raise ShellError(
                "command exited with status %d%s" % (self.exit_code or 0, ": " + tail if tail else ""),
                self.exit_code,
                self.stdout,
                self.stderr,
            )
        return self


@dataclass(frozen=True)
class FileStat:
    """A device path's stat (``atime`` to ``gid`` only from devices with stat v2)."""

    mode: int
    size: int
    mtime: int
    atime: int = 0
    ctime: int = 0
    uid: int = 0
    gid: int = 0
    nlink: int = 0

    def is_dir(self) -> bool:
        return (self.mode & 0o170000) == 0o040000

    def is_file(self) -> bool:
        return (self.mode & 0o170000) == 0o100000

    def is_symlink(self) -> bool:
        return (self.mode & 0o170000) == 0o120000


@dataclass(frozen=True)
class FileOutcome:
    """One file of a transfer."""

    local: str
    remote: str
    code: int
    message: str
    bytes: int
    skipped: bool


class TransferReport:
    """What a push or pull moved: the counts, and ``files``, one :class:`FileOutcome` each.

    It holds the library's report and makes ``files`` when first asked for,
    so a transfer of many files costs no Python work per file.
    """

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self._files: Optional[List[FileOutcome]] = None
        self.transferred = int(raw.transferred)
        self.skipped = int(raw.skipped)
        self.failed = int(raw.failed)
        self.bytes = int(raw.bytes)
        self.seconds = float(raw.seconds)

    @property
    def files(self) -> List[FileOutcome]:
        if self._files is None:
            raw = self._raw
            first = ctypes.cast(raw.files, c_void_p).value
            self._files = [
                FileOutcome(_decode(r.local), _decode(r.remote), int(r.code), _decode(r.message), int(r.bytes), bool(r.skipped))
                for r in _capi.records(first, raw.file_count, _capi.FileResult)
            ]
        return self._files

    def __repr__(self) -> str:
        return "TransferReport(transferred=%d, skipped=%d, failed=%d, bytes=%d, seconds=%.3f)" % (
            self.transferred, self.skipped, self.failed, self.bytes, self.seconds,
        )

    def __del__(self) -> None:
        if LIB is not None:
            LIB.transfer_report_clear(byref(self._raw))


class Client:
    """One ADB server, found as the ``adb`` client finds it.

    ``host`` and ``port`` when given; otherwise ``ADB_SERVER_SOCKET``, then
    ``ANDROID_ADB_SERVER_ADDRESS`` and ``ANDROID_ADB_SERVER_PORT``; otherwise
    127.0.0.1:5037. ``timeout`` (seconds) is the reply time-out: the longest
    wait for each piece of a reply, the default of most calls. A client is
    used by one thread at a time; make one per thread.
    """

    def __init__(self, host: Optional[str] = None, port: Optional[int] = None, *, timeout: Optional[float] = None) -> None:
        self._handle: Optional[int] = None
        handle = c_void_p()
        code = LIB.client_new(_text(host) if host else None, int(port or 0), byref(handle))
        if code != _capi.OK:
            raise error_for(code, b"invalid server address or environment value")
        self._handle = handle.value
        if timeout is not None:
            self._check(LIB.client_set_timeouts(self._handle, _capi.TIMEOUT_DEFAULT, _ms(timeout) or 1))

    # -- the handle --
    @property
    def _h(self) -> int:
        if self._handle is None:
            raise ValueError("the client is closed")
        return self._handle

    def _check(self, code: int) -> None:
        if code != _capi.OK:
            raise error_for(code, LIB.errmsg(self._handle))

    def close(self) -> None:
        """Frees the client; devices made from it must not be used after."""
        if self._handle is not None:
            LIB.client_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    @property
    def server(self) -> str:
        """The server address as "HOST:PORT"."""
        return _decode(LIB.client_server(self._h))

    # -- server requests --
    def version(self) -> int:
        """The server's protocol version (e.g. 41)."""
        value = c_int32()
        self._check(LIB.server_version(self._h, byref(value)))
        return value.value

    def devices(self) -> List[DeviceInfo]:
        """The devices the server lists, in its order."""
        array, count = c_void_p(), c_size_t()
        self._check(LIB.devices(self._h, ctypes.sizeof(_capi.DeviceInfo), byref(array), byref(count)))
        try:
            return [DeviceInfo._from(r) for r in _capi.records(array.value, count.value, _capi.DeviceInfo)]
        finally:
            LIB.free(array)

    def track(self, reconnect: bool = False) -> "Tracker":
        """Device list changes as an iterator of :class:`DeviceEvent`, starting with the present list."""
        handle = c_void_p()
        self._check(LIB.tracker_new(self._h, 1 if reconnect else 0, byref(handle)))
        return Tracker(handle.value)

    def connect(self, host: str, port: int = 5555) -> str:
        """Asks the server to connect a network device; returns the server's text."""
        reply, already = c_void_p(), c_int32()
        self._check(LIB.connect(self._h, _text("%s:%d" % (host, port)), byref(reply), byref(already)))
        return _capi.take_text(reply.value)

    def disconnect(self, host: Optional[str] = None, port: Optional[int] = None) -> str:
        """Disconnects one network device, or every one when no host is given."""
        reply = c_void_p()
        if host is None:
            self._check(LIB.disconnect_all(self._h, byref(reply)))
        else:
            address = host if port is None else "%s:%d" % (host, port)
            self._check(LIB.disconnect(self._h, _text(address), byref(reply)))
        return _capi.take_text(reply.value)

    def forward_list(self) -> List[ForwardInfo]:
        """Every forward of the server."""
        array, count = c_void_p(), c_size_t()
        self._check(LIB.forward_list(self._h, ctypes.sizeof(_capi.ForwardInfo), byref(array), byref(count)))
        return _forwards(array, count)

    def forward_remove_all(self) -> None:
        """Removes every forward of the server."""
        self._check(LIB.forward_remove_all(self._h))

    def kill_server(self) -> None:
        """Stops the server."""
        self._check(LIB.kill_server(self._h))

    def wait_for(self, serial: Optional[str] = None, state: str = "device", *, timeout: Optional[float] = None) -> None:
        """Waits until a device (the only one, or ``serial``) is in ``state`` ("disconnect": gone)."""
        _wait_for(self, _selection(serial=serial), state, timeout)

    def device(
        self,
        serial: Optional[str] = None,
        *,
        transport_id: Optional[int] = None,
        usb: bool = False,
        tcp: bool = False,
    ) -> "Device":
        """A device: the only one when nothing is given; raises the server's error otherwise.

        Without a serial or transport id the device found is kept by its
        serial, so the object stays on it when others are attached later.
        """
        selection = _selection(serial, transport_id, usb, tcp)
        text = c_void_p()
        self._check(LIB.get_serialno(self._h, byref(selection), byref(text)))
        found = _capi.take_text(text.value)
        if selection.kind in (_capi.DEVICE_ANY, _capi.DEVICE_USB, _capi.DEVICE_LOCAL):
            selection = _selection(found)
        return Device(self, selection, found)


def compression_built_in() -> Tuple[str, ...]:
    """The compression algorithms the library was built with, best first (a build may have none)."""
    bits = LIB.compression_built_in()
    return tuple(name for name in ("zstd", "lz4", "brotli") if bits & (1 << _capi.COMPRESSION[name]))


def direct_crypto() -> Optional[str]:
    """The crypto library that signs for "direct:" devices ("OpenSSL" or "CNG"); None when the build has none."""
    name = LIB.direct_crypto()
    return name.decode() if name else None


def _selection(
    serial: Optional[str] = None, transport_id: Optional[int] = None, usb: bool = False, tcp: bool = False
) -> Any:
    if sum((serial is not None, transport_id is not None, usb, tcp)) > 1:
        raise ValueError("give one of serial, transport_id, usb and tcp")
    selection = _capi.DeviceSel.new()
    if serial is not None:
        selection.kind, selection.serial = _capi.DEVICE_SERIAL, _text(serial)
    elif transport_id is not None:
        selection.kind, selection.transport_id = _capi.DEVICE_TRANSPORT_ID, transport_id
    elif usb:
        selection.kind = _capi.DEVICE_USB
    elif tcp:
        selection.kind = _capi.DEVICE_LOCAL
    return selection


def _forwards(array: c_void_p, count: c_size_t) -> List[ForwardInfo]:
    try:
        return [
            ForwardInfo(_decode(r.serial), _decode(r.local), _decode(r.remote))
            for r in _capi.records(array.value, count.value, _capi.ForwardInfo)
        ]
    finally:
        LIB.free(array)


def _wait_for(client: Client, selection: Any, state: str, timeout: Optional[float]) -> None:
    if state not in _capi.WAIT_STATES:
        raise ValueError("state must be one of " + ", ".join(_capi.WAIT_STATES))
    ms = _capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout)
    client._check(LIB.wait_for(client._h, byref(selection), _capi.TRANSPORT_ANY, _capi.WAIT_STATES[state], ms))


class Tracker:
    """Device list changes; iterate it, or call :meth:`next` with a time-out.

    :meth:`cancel` may be called from another thread to end a wait.
    """

    def __init__(self, handle: Optional[int]) -> None:
        self._handle = handle

    def next(self, timeout: Optional[float] = None) -> Optional[DeviceEvent]:
        """The next event; None when nothing changed within ``timeout`` seconds (None: wait without limit)."""
        if self._handle is None:
            raise ValueError("the tracker is closed")
        event = _capi.DeviceEvent.new()
        ms = _capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout)
        code = LIB.tracker_next(self._handle, ms, byref(event))
        if code == _capi.E_TIMEOUT:
            return None
        if code != _capi.OK:
            raise error_for(code, LIB.tracker_errmsg(self._handle))
        return DeviceEvent(
            kind=_capi.EVENT_KINDS.get(event.kind, "changed"),
            device=DeviceInfo._from(event.device.contents),
            old_state=_decode(event.old_state),
            initial=bool(event.initial),
        )

    def __iter__(self) -> Iterator[DeviceEvent]:
        while self._handle is not None:
            try:
                event = self.next()
            except Cancelled:
                return
            if event is not None:
                yield event

    def cancel(self) -> None:
        """Ends the wait of :meth:`next` (from any thread); later calls raise :class:`Cancelled`."""
        if self._handle is not None:
            LIB.tracker_cancel(self._handle)

    def close(self) -> None:
        """Frees the tracker (on the thread that uses it)."""
        if self._handle is not None:
            LIB.tracker_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Tracker":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class Process:
    """A running command: read its output (in chunks or line by line), write its stdin, wait, cancel.

    One thread reads; one other may write; :meth:`cancel` works from any.
    """

    _CHUNK = 65536

    def __init__(self, handle: Optional[int]) -> None:
        self._handle = handle
        self._buffer = ctypes.create_string_buffer(self._CHUNK)
        self._exit_code: Optional[int] = None
        self._ended = False

    @property
    def _h(self) -> int:
        if self._handle is None:
            raise ValueError("the process is closed")
        return self._handle

    def read(self, timeout: Optional[float] = None) -> Optional[Tuple[str, bytes]]:
        """The next piece of output as ("stdout" | "stderr", bytes); None at the end of the command.

        Raises :class:`ddms.Timeout` when nothing came within ``timeout``
        seconds (None: wait without limit); the process stays usable.
        """
        if self._ended:
            return None
        which, count = c_int32(), c_size_t()
        ms = _capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout)
        code = LIB.process_read(self._h, self._buffer, self._CHUNK, ms, byref(which), byref(count))
        if code != _capi.OK:
            raise error_for(code, LIB.process_errmsg(self._handle))
        if which.value == _capi.OUTPUT_END:
            self._ended = True
            return None
        stream = "stderr" if which.value == _capi.OUTPUT_STDERR else "stdout"
        return stream, ctypes.string_at(self._buffer, count.value)

    def chunks(self) -> Iterator[Tuple[str, bytes]]:
        """Every piece of output until the end."""
        while True:
            piece = self.read()
            if piece is None:
                return
            yield piece

    def lines(self, stream: Optional[str] = None) -> Iterator[bytes]:
        """Output lines (with their b"\\n"), stdout and stderr each split apart; ``stream`` keeps one."""
        pending = {"stdout": b"", "stderr": b""}
        for which, data in self.chunks():
            if stream is not None and which != stream:
                continue
            data = pending[which] + data
            *whole, pending[which] = data.split(b"\n")
            for line in whole:
                yield line + b"\n"
        for rest in pending.values():
            if rest:
                yield rest

    def __iter__(self) -> Iterator[bytes]:
        return self.lines()

    def write(self, data: bytes, timeout: Optional[float] = None) -> None:
        """Writes to the command's stdin."""
        code = LIB.process_write(self._h, data, len(data), _ms(timeout))
        if code != _capi.OK:
            raise error_for(code, LIB.process_input_errmsg(self._handle))

    def close_stdin(self) -> None:
        """Ends the command's stdin."""
        code = LIB.process_close_stdin(self._h)
        if code != _capi.OK:
            raise error_for(code, LIB.process_input_errmsg(self._handle))

    def resize(self, rows: int, cols: int) -> None:
        """Resizes the command's pty (shell v2)."""
        code = LIB.process_resize(self._h, rows, cols, 0, 0)
        if code != _capi.OK:
            raise error_for(code, LIB.process_input_errmsg(self._handle))

    def wait(self, timeout: Optional[float] = None) -> Optional[int]:
        """Waits for the end (output not read is dropped); the exit status, None without shell v2."""
        exit_code = c_int32()
        ms = _capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout)
        code = LIB.process_wait(self._h, ms, byref(exit_code))
        if code != _capi.OK:
            raise error_for(code, LIB.process_errmsg(self._handle))
        self._ended = True
        return None if exit_code.value == _capi.EXIT_UNKNOWN else exit_code.value

    def cancel(self) -> None:
        """Ends every wait on the process with :class:`ddms.Cancelled` (from any thread)."""
        if self._handle is not None:
            LIB.process_cancel(self._handle)

    def close(self) -> None:
        """Frees the process (closing its connection ends the command on the device)."""
        if self._handle is not None:
            LIB.process_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Process":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class Logcat:
    """The device's log as an iterator of text lines (without their line end)."""

    def __init__(self, process: Process) -> None:
        self._process = process

    def __iter__(self) -> Iterator[str]:
        for line in self._process.lines(stream="stdout"):
            yield line.rstrip(b"\r\n").decode("utf-8", "replace")

    def cancel(self) -> None:
        """Ends the wait for the next line (from any thread)."""
        self._process.cancel()

    def close(self) -> None:
        self._process.close()

    def __enter__(self) -> "Logcat":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _ProgressRelay:
    """Carries a Python progress callback, a deadline and its exception across the C call."""

    def __init__(self, progress: Optional[Progress], timeout: Optional[float]) -> None:
        self.progress = progress
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.error: Optional[BaseException] = None
        self.expired = False

    def go_on(self, done: int, total: int) -> bool:
        if self.deadline is not None and time.monotonic() > self.deadline:
            self.expired = True
            return False
        if self.progress is None:
            return True
        try:
            return self.progress(done, total) is not False
        except BaseException as error:  # raised again after the C call
            self.error = error
            return False

    def wanted(self) -> bool:
        return self.progress is not None or self.deadline is not None

    def transfer_fn(self) -> Any:
        return _capi.TRANSFER_PROGRESS_FN(lambda _user, p: 0 if self.go_on(p[0].bytes_done, p[0].bytes_total) else 1)

    def install_fn(self) -> Any:
        return _capi.PROGRESS_FN(lambda _user, sent, total: 0 if self.go_on(sent, total) else 1)

    def reraise(self, code: int) -> None:
        if self.error is not None:
            raise self.error
        if self.expired and code == _capi.E_CANCELLED:
            from ._errors import Timeout

            raise Timeout("the transfer took longer than its time-out")


class Device:
    """One device of a :class:`Client`; made by :meth:`Client.device`.

    Used by the client's thread. Transfers can be cancelled from another
    thread with :meth:`cancel`.
    """

    def __init__(self, client: Client, selection: Any, serial: str) -> None:
        self._client = client
        self._sel = selection
        self.serial = serial
        self._sync_lock = threading.Lock()
        self._sync: Optional[int] = None

    def __repr__(self) -> str:
        return "Device(%r)" % self.serial

    def _check(self, code: int) -> None:
        self._client._check(code)

    @property
    def _c(self) -> int:
        return self._client._h

    # -- shell --
    def shell(
        self,
        cmd: str,
        *,
        stdin: Optional[bytes] = None,
        timeout: Optional[float] = None,
        pty: bool = False,
    ) -> ShellResult:
        """Runs a command and collects its output; ``timeout`` is the longest run in seconds."""
        options = _capi.ShellOptions.new()
        if pty:
            options.pty = _capi.PTY_ON
        if timeout is not None:
            options.total_timeout_ms = _ms(timeout) or 1
        result = _capi.ShellResult.new()
        data = stdin or b""
        self._check(LIB.shell(self._c, byref(self._sel), _text(cmd), byref(options), data or None, len(data), byref(result)))
        try:
            out = ctypes.string_at(result.out, result.out_length) if result.out else b""
            err = ctypes.string_at(result.err, result.err_length) if result.err else b""
            exit_code = None if result.exit_code == _capi.EXIT_UNKNOWN else int(result.exit_code)
        finally:
            LIB.shell_result_clear(byref(result))
        return ShellResult(exit_code, out, err)

    def shell_stream(self, cmd: str, *, pty: bool = False, exec_: bool = False) -> Process:
        """Starts a command and returns it running (``exec_``: raw bytes through "exec:")."""
        options = _capi.ShellOptions.new()
        if pty:
            options.pty = _capi.PTY_ON
        if exec_:
            options.mode = _capi.SHELL_EXEC
        handle = c_void_p()
        self._check(LIB.process_start(self._c, byref(self._sel), _text(cmd), byref(options), byref(handle)))
        return Process(handle.value)

    def exec_out(self, cmd: str, *, timeout: Optional[float] = None) -> bytes:
        """A command's raw output through "exec:" (no pty, no line-end translation)."""
        options = _capi.ShellOptions.new(mode=_capi.SHELL_EXEC)
        if timeout is not None:
            options.total_timeout_ms = _ms(timeout) or 1
        result = _capi.ShellResult.new()
        self._check(LIB.shell(self._c, byref(self._sel), _text(cmd), byref(options), None, 0, byref(result)))
        try:
            return ctypes.string_at(result.out, result.out_length) if result.out else b""
        finally:
            LIB.shell_result_clear(byref(result))

    # -- files --
    def _open_sync(self) -> int:
        handle = c_void_p()
        self._check(LIB.sync_open(self._c, byref(self._sel), byref(handle)))
        with self._sync_lock:
            self._sync = handle.value
        assert handle.value is not None
        return handle.value

    def _close_sync(self, handle: int) -> None:
        with self._sync_lock:
            self._sync = None
        LIB.sync_free(handle)

    def cancel(self) -> None:
        """Cancels the file call running on this device now (from any thread); it raises :class:`Cancelled`."""
        with self._sync_lock:
            if self._sync is not None:
                LIB.sync_cancel(self._sync)

    def _transfer(
        self,
        function: Any,
        sources: Union[PathLike, Sequence[PathLike]],
        target: PathLike,
        encode_source: Callable[[PathLike], bytes],
        encode_target: Callable[[PathLike], bytes],
        progress: Optional[Progress],
        timeout: Optional[float],
        preserve: bool = False,
        compression: str = "any",
    ) -> TransferReport:
        if compression not in _capi.COMPRESSION:
            raise ValueError(f"compression {compression!r} is none of {', '.join(_capi.COMPRESSION)}")
        many = [sources] if isinstance(sources, (str, os.PathLike)) else list(sources)
        names = _capi.text_array([encode_source(s) for s in many])
        relay = _ProgressRelay(progress, timeout)
        options = _capi.TransferOptions.new(preserve=1 if preserve else 0, compression=_capi.COMPRESSION[compression])
        if relay.wanted():  # no callback at all otherwise: nothing re-takes the GIL during the transfer
            options.progress = relay.transfer_fn()
        report = _capi.TransferReport.new()
        sync = self._open_sync()
        try:
            code = function(sync, names, len(many), encode_target(target), byref(options), byref(report))
            if code not in (_capi.OK, _capi.E_CANCELLED):
                raise error_for(code, LIB.sync_errmsg(sync))
            summary = TransferReport(report)  # frees the library's report when it goes
            relay.reraise(code)
            if code == _capi.E_CANCELLED:
                error = error_for(code, LIB.sync_errmsg(sync))
                setattr(error, "report", summary)
                raise error
            # Not by `failed` alone: a source argument that cannot be read is
            # a failed entry that the library does not count there.
            unsettled = summary.failed or summary.transferred + summary.skipped < report.file_count
            first = next((f for f in summary.files if f.code != _capi.OK and not f.skipped), None) if unsettled else None
            if first is not None:
                error = error_for(first.code, _text(first.message))
                setattr(error, "report", summary)
                raise error
            return summary
        finally:
            self._close_sync(sync)

    def push(
        self,
        local: Union[PathLike, Sequence[PathLike]],
        remote: str,
        *,
        progress: Optional[Progress] = None,
        timeout: Optional[float] = None,
        compression: str = "any",
    ) -> TransferReport:
        """Pushes files and folders as ``adb push`` places them.

        ``progress(done, total)`` is called with bytes; returning False
        cancels (:class:`Cancelled`). ``timeout`` (seconds) is a total for
        the whole transfer, enforced by a cancel; a stalled device is caught
        by the client's reply time-out, an idle limit on each record. A file
        that failed raises its error with the transfer's ``report`` on it.
        ``compression`` is ``"any"`` (the best algorithm both sides have:
        zstd, lz4, brotli), ``"none"``, or one of :func:`compression_built_in`.
        """
        return self._transfer(
            LIB.sync_push, local, remote, _local, lambda r: _text(os.fspath(r)), progress, timeout,
            compression=compression,
        )

    def pull(
        self,
        remote: Union[str, Sequence[str]],
        local: PathLike,
        *,
        progress: Optional[Progress] = None,
        timeout: Optional[float] = None,
        preserve: bool = False,
        compression: str = "any",
    ) -> TransferReport:
        """Pulls files and folders as ``adb pull`` places them; progress, ``timeout`` and ``compression`` as :meth:`push`."""
        return self._transfer(
            LIB.sync_pull, remote, local, lambda r: _text(os.fspath(r)), _local, progress, timeout, preserve,
            compression,
        )

    def stat(self, path: str, *, follow_links: bool = True) -> FileStat:
        """A device path's stat; raises FileNotFoundError (or another OSError) with the device's errno."""
        sync = self._open_sync()
        try:
            st = _capi.FileStat.new()
            code = LIB.sync_stat(sync, _text(path), 1 if follow_links else 0, byref(st))
            if code != _capi.OK:
                raise error_for(code, LIB.sync_errmsg(sync))
            if st.error:
                raise OSError(st.error, _decode(LIB.sync_error_text(st.error)), path)
            return FileStat(st.mode, st.file_size, st.mtime, st.atime, st.ctime, st.uid, st.gid, st.nlink)
        finally:
            self._close_sync(sync)

    def exists(self, path: str) -> bool:
        """Whether a device path exists."""
        sync = self._open_sync()
        try:
            found = c_int()
            code = LIB.sync_exists(sync, _text(path), byref(found))
            if code != _capi.OK:
                raise error_for(code, LIB.sync_errmsg(sync))
            return bool(found.value)
        finally:
            self._close_sync(sync)

    def listdir(self, path: str) -> List[str]:
        """The names in a device folder, in the device's order, without "." and ".."."""
        sync = self._open_sync()
        try:
            array, count = c_void_p(), c_size_t()
            code = LIB.sync_list(sync, _text(path), ctypes.sizeof(_capi.DirEntry), byref(array), byref(count))
            if code != _capi.OK:
                raise error_for(code, LIB.sync_errmsg(sync))
            try:
                return [_decode(r.name) for r in _capi.records(array.value, count.value, _capi.DirEntry)]
            finally:
                LIB.free(array)
        finally:
            self._close_sync(sync)

    # -- packages --
    def _package_verdict(self, code: int, result: Any) -> None:
        self._check(code)
        try:
            success = bool(result.success)
            reason, text = _decode(result.code), _decode(result.text)
            output = ctypes.string_at(result.output, result.output_length).decode("utf-8", "replace") if result.output else ""
        finally:
            LIB.package_result_free(byref(result))
        if not success:
            raise InstallError(("%s: %s" % (reason, text)) if reason else (text or output.strip()), reason, output)

    def install(
        self,
        path_or_paths: Union[PathLike, Sequence[PathLike]],
        *,
        replace: bool = False,
        grant: bool = False,
        test: bool = False,
        downgrade: bool = False,
        streamed: Optional[bool] = None,
        progress: Optional[Progress] = None,
        timeout: Optional[float] = None,
    ) -> None:
        """Installs one package file, or the split files of one package (a list).

        ``streamed``: None chooses by the device's features, True streams,
        False pushes the file and runs pm. ``timeout`` is the longest wait
        for the verdict after the last byte (default 120 s); a device that
        stops taking bytes is caught by the client's reply time-out. A
        failure verdict raises :class:`InstallError` with the device's code
        as ``reason``.
        """
        relay = _ProgressRelay(progress, None)
        options = _capi.InstallOptions.new()
        if timeout is not None:
            options.verdict_timeout_ms = _ms(timeout) or 1
        if relay.wanted():
            options.progress = relay.install_fn()
        options.mode = {None: _capi.INSTALL_AUTO, True: _capi.INSTALL_STREAM, False: _capi.INSTALL_STAGE}[streamed]
        options.flags = (
            (_capi.INSTALL_REPLACE if replace else 0)
            | (_capi.INSTALL_TEST if test else 0)
            | (_capi.INSTALL_DOWNGRADE if downgrade else 0)
            | (_capi.INSTALL_GRANT if grant else 0)
        )
        result = _capi.PackageResult.new()
        if not isinstance(path_or_paths, (str, os.PathLike)):
            files = _capi.text_array([_local(p) for p in path_or_paths])
            code = LIB.install_multiple(self._c, byref(self._sel), files, len(path_or_paths), byref(options), byref(result))
        else:
            code = LIB.install(self._c, byref(self._sel), _local(path_or_paths), byref(options), byref(result))
        relay.reraise(code)
        self._package_verdict(code, result)

    def uninstall(self, package: str, *, keep_data: bool = False) -> None:
        """Removes a package; a failure verdict raises :class:`InstallError`."""
        result = _capi.PackageResult.new()
        code = LIB.uninstall(self._c, byref(self._sel), _text(package), 1 if keep_data else 0, byref(result))
        self._package_verdict(code, result)

    def list_packages(self, filter: Optional[str] = None) -> List[str]:
        """The installed packages' names (those holding ``filter`` when given)."""
        array, count = c_void_p(), c_size_t()
        self._check(
            LIB.list_packages(
                self._c, byref(self._sel), 0, _text(filter) if filter else None,
                ctypes.sizeof(_capi.PackageInfo), byref(array), byref(count),
            )
        )
        try:
            return [_decode(r.name) for r in _capi.records(array.value, count.value, _capi.PackageInfo)]
        finally:
            LIB.free(array)

    def is_installed(self, package: str) -> bool:
        """Whether a package is installed."""
        found = c_int()
        self._check(LIB.is_installed(self._c, byref(self._sel), _text(package), byref(found)))
        return bool(found.value)

    # -- forwards and reverses --
    def forward(self, local: str, remote: str, *, no_rebind: bool = False) -> Optional[int]:
        """Forwards a host socket to a device socket; the port the server chose for "tcp:0", else None."""
        port = c_int32()
        self._check(LIB.forward(self._c, byref(self._sel), _text(local), _text(remote), 1 if no_rebind else 0, byref(port)))
        return port.value or None

    def forward_list(self) -> List[ForwardInfo]:
        """This device's forwards."""
        return [f for f in self._client.forward_list() if f.serial == self.serial]

    def forward_remove(self, local: str) -> None:
        """Removes one forward."""
        self._check(LIB.forward_remove(self._c, byref(self._sel), _text(local)))

    def reverse(self, remote: str, local: str, *, no_rebind: bool = False) -> Optional[int]:
        """Makes a device socket reach a host socket; the port chosen for "tcp:0", else None."""
        port = c_int32()
        self._check(LIB.reverse(self._c, byref(self._sel), _text(remote), _text(local), 1 if no_rebind else 0, byref(port)))
        return port.value or None

    def reverse_list(self) -> List[ForwardInfo]:
        """This device's reverses (``local`` is the device side)."""
        array, count = c_void_p(), c_size_t()
        self._check(LIB.reverse_list(self._c, byref(self._sel), ctypes.sizeof(_capi.ForwardInfo), byref(array), byref(count)))
        return _forwards(array, count)

    def reverse_remove(self, remote: str) -> None:
        """Removes one reverse."""
        self._check(LIB.reverse_remove(self._c, byref(self._sel), _text(remote)))

    def reverse_remove_all(self) -> None:
        """Removes every reverse of this device."""
        self._check(LIB.reverse_remove_all(self._c, byref(self._sel)))

    def reverse_serve(self, timeout: Optional[float] = None, keep_going: Optional[Callable[[], bool]] = None) -> None:
        """Serves the reverses of a ``direct:HOST:PORT`` device (the server serves them otherwise).

        Relays the device's connections to their host sockets for ``timeout`` seconds (None: until
        ``keep_going`` returns False, which raises Cancelled; 0: one round); asked every 10 ms or so."""
        error: List[BaseException] = []

        def check(_user: Any) -> int:
            if keep_going is None:
                return 0
            try:
                return 0 if keep_going() else 1
            except BaseException as e:  # raised again after the C call
                error.append(e)
                return 1

        ms = _capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout)
        code = LIB.reverse_serve(self._c, byref(self._sel), ms, _capi.SERVE_CHECK_FN(check), None)
        if error:
            raise error[0]
        self._check(code)

    # -- the device itself --
    def reboot(self, mode: Optional[str] = None, *, wait: bool = False, timeout: Optional[float] = None) -> None:
        """Reboots (``mode``: "bootloader", "recovery", ...); ``wait``: until it is back, up to ``timeout``."""
        wait_ms = 0 if not wait else (_capi.TIMEOUT_FOREVER if timeout is None else _ms(timeout) or 1)
        self._check(LIB.reboot(self._c, byref(self._sel), _text(mode) if mode else None, wait_ms))

    def _restart(self, function: Any) -> str:
        text, restarting = c_void_p(), c_int32()
        self._check(function(self._c, byref(self._sel), byref(text), byref(restarting)))
        return _capi.take_text(text.value)

    def root(self) -> str:
        """Restarts adbd as root; the device's text."""
        return self._restart(LIB.root)

    def unroot(self) -> str:
        """Restarts adbd without root; the device's text."""
        return self._restart(LIB.unroot)

    def remount(self) -> str:
        """Remounts the system partitions writable; the device's text."""
        text = c_void_p()
        self._check(LIB.remount(self._c, byref(self._sel), byref(text)))
        return _capi.take_text(text.value)

    def getprop(self, name: str) -> str:
        """A system property ("" when unset)."""
        value = c_void_p()
        self._check(LIB.getprop(self._c, byref(self._sel), _text(name), byref(value)))
        return _capi.take_text(value.value)

    def features(self, refresh: bool = False) -> List[str]:
        """The device's features as the server reports them."""
        text = c_void_p()
        self._check(LIB.device_features(self._c, byref(self._sel), 1 if refresh else 0, byref(text)))
        return [f for f in _capi.take_text(text.value).split(",") if f]

    def state(self) -> str:
        """The device's state word ("device", "offline", ...)."""
        text, code = c_void_p(), c_int32()
        self._check(LIB.get_state(self._c, byref(self._sel), byref(text), byref(code)))
        return _capi.take_text(text.value)

    def wait_for(self, state: str = "device", timeout: Optional[float] = None) -> None:
        """Waits until the device is in ``state`` ("disconnect": gone); None waits without limit."""
        _wait_for(self._client, self._sel, state, timeout)

    def logcat(
        self,
        *,
        dump: bool = False,
        tail: Optional[int] = None,
        format: Optional[str] = None,
        buffers: Optional[str] = None,
        filters: Sequence[str] = (),
    ) -> Logcat:
        """The device log as an iterator of lines; ``dump`` ends after what the buffer holds."""
        options = _capi.LogcatOptions.new(dump=1 if dump else 0, tail=tail or 0)
        if format:
            options.format = _text(format)
        if buffers:
            options.buffers = _text(buffers)
        specs = _capi.text_array([_text(f) for f in filters])
        if filters:
            options.filters, options.filter_count = ctypes.cast(specs, ctypes.POINTER(ctypes.c_char_p)), len(filters)
        handle = c_void_p()
        self._check(LIB.logcat_start(self._c, byref(self._sel), byref(options), byref(handle)))
        return Logcat(Process(handle.value))

    def screencap(self, timeout: Optional[float] = None) -> bytes:
        """A screenshot as PNG bytes."""
        data, length = c_void_p(), c_size_t()
        self._check(LIB.screencap_png(self._c, byref(self._sel), _ms(timeout), byref(data), byref(length)))
        return _capi.take_bytes(data.value, length.value)


__all__ = [
    "Client",
    "Device",
    "DeviceEvent",
    "DeviceInfo",
    "FileOutcome",
    "FileStat",
    "ForwardInfo",
    "Logcat",
    "Process",
    "ShellResult",
    "Tracker",
    "TransferReport",
    "Error",
]
