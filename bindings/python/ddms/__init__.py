"""ddms: a client of the ADB server over the ddms shared library.

    import ddms
    with ddms.Client() as client:
        device = client.device()
        print(device.shell("getprop ro.product.model").check().stdout)

The library is found by its name (libddms.so.0, ddms.dll) through the
system's loader, or at the path in DDMS_LIBRARY.
"""

from ._client import (
    Client,
    Device,
    DeviceEvent,
    DeviceInfo,
    FileOutcome,
    FileStat,
    ForwardInfo,
    Logcat,
    Process,
    Progress,
    ShellResult,
    Tracker,
    TransferReport,
    compression_built_in,
    direct_crypto,
)
from ._errors import (
    BadAddress,
    Cancelled,
    ConnectionLost,
    DeviceNotFound,
    Error,
    InstallError,
    InvalidArgument,
    LimitExceeded,
    LocalFileError,
    MoreThanOneDevice,
    NoServer,
    NotSupported,
    Offline,
    OutOfMemory,
    ProtocolError,
    Refused,
    ShellError,
    Timeout,
    Unauthorized,
)

__version__ = "0.9.0"

__all__ = [
    "BadAddress",
    "Cancelled",
    "Client",
    "ConnectionLost",
    "Device",
    "DeviceEvent",
    "DeviceInfo",
    "DeviceNotFound",
    "Error",
    "FileOutcome",
    "FileStat",
    "ForwardInfo",
    "InstallError",
    "InvalidArgument",
    "LimitExceeded",
    "LocalFileError",
    "Logcat",
    "MoreThanOneDevice",
    "NoServer",
    "NotSupported",
    "Offline",
    "OutOfMemory",
    "Process",
    "Progress",
    "ProtocolError",
    "Refused",
    "ShellError",
    "ShellResult",
    "Timeout",
    "Tracker",
    "TransferReport",
    "Unauthorized",
    "compression_built_in",
    "direct_crypto",
]
