"""The exceptions: one class per C result code, all under :class:`Error`."""

from __future__ import annotations

from typing import Dict, Optional, Type

from . import _capi


class Error(Exception):
    """A failed call: ``code`` is the C code (a negative int), ``message`` the handle's text."""

    code: int = 0

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code
        self.message = message

    def __str__(self) -> str:
        return self.message


class NoServer(Error):
    """No ADB server answers at the address."""

    code = _capi.E_NO_SERVER


class Timeout(Error):
    """A connect, a reply or a wait took longer than its time-out."""

    code = _capi.E_TIMEOUT


class ConnectionLost(Error):
    """The connection broke before the reply was complete."""

    code = _capi.E_CONNECTION_LOST


class InvalidArgument(Error, ValueError):
    """An argument is empty, out of range or not valid text."""

    code = _capi.E_INVALID_ARG


class OutOfMemory(Error, MemoryError):
    """Memory ran out."""

    code = _capi.E_OUT_OF_MEMORY


class Cancelled(Error):
    """The call was cancelled (a progress callback returned False, or ``cancel()``)."""

    code = _capi.E_CANCELLED


class DeviceNotFound(Error):
    """No device matches the selection."""

    code = _capi.E_DEVICE_NOT_FOUND


class MoreThanOneDevice(Error):
    """The selection matches more than one device."""

    code = _capi.E_MORE_THAN_ONE_DEVICE


class Offline(Error):
    """The device is offline (or still connecting)."""

    code = _capi.E_DEVICE_OFFLINE


class Unauthorized(Error):
    """The device has not authorised this computer."""

    code = _capi.E_DEVICE_UNAUTHORIZED


class Refused(Error):
    """The server or the device refused the request; ``message`` holds its text."""

    code = _capi.E_REFUSED


class ProtocolError(Error):
    """The peer's reply does not follow the protocol."""

    code = _capi.E_PROTOCOL


class NotSupported(Error):
    """The device lacks the feature the call needs."""

    code = _capi.E_NOT_SUPPORTED


class LocalFileError(Error, OSError):
    """A local file could not be opened, read or written."""

    code = _capi.E_LOCAL_FILE


class BadAddress(Error):
    """The server's host name cannot be resolved."""

    code = _capi.E_BAD_ADDRESS


class LimitExceeded(Error):
    """The peer sent more than a bound allows; nothing cut is handed out."""

    code = _capi.E_LIMIT


class InstallError(Refused):
    """The package manager answered with a failure: ``reason`` is its code (``INSTALL_FAILED_...``)."""

    def __init__(self, message: str, reason: str, output: str = "") -> None:
        super().__init__(message)
        self.reason = reason
        self.output = output


class ShellError(Error):
    """A command ended with a non-zero exit status (raised by :meth:`ShellResult.check`)."""

    def __init__(self, message: str, exit_code: Optional[int], stdout: bytes, stderr: bytes) -> None:
        super().__init__(message)
        self.exit_code = exit_code
        self.stdout = stdout
        self.stderr = stderr


BY_CODE: Dict[int, Type[Error]] = {
    cls.code: cls
    for cls in (
        NoServer,
        Timeout,
        ConnectionLost,
        InvalidArgument,
        OutOfMemory,
        Cancelled,
        DeviceNotFound,
        MoreThanOneDevice,
        Offline,
        Unauthorized,
        Refused,
        ProtocolError,
        NotSupported,
        LocalFileError,
        BadAddress,
        LimitExceeded,
    )
}


def error_for(code: int, message: Optional[bytes]) -> Error:
    """The exception of a C code, with the handle's message (or the code's fixed text)."""
    text = (message or b"").decode("utf-8", "replace")
    if not text:
        text = (_capi.LIB.strerror(code) or b"").decode("utf-8", "replace")
    cls = BY_CODE.get(code)
    if cls is None:
        return Error(text, code)
    return cls(text)
