#!/usr/bin/env python3
"""The README's first script: list the devices, run a command, copy a folder back."""

import sys
import tempfile

import ddms

with ddms.Client() as client:  # the server as adb finds it: ANDROID_ADB_SERVER_PORT, ...
    for info in client.devices():
        print(info.serial, info.state, info.model)

    device = client.device()  # the only device (pass a serial when there are more)
    result = device.shell("getprop ro.product.model; ls /no/such/path")
    print("exit", result.exit_code, "stdout", result.stdout, "stderr", result.stderr)

    device.shell("mkdir -p /data/local/tmp/example && echo hello > /data/local/tmp/example/a.txt").check()
    with tempfile.TemporaryDirectory() as local:
        report = device.pull("/data/local/tmp/example", local)
        print("pulled", report.transferred, "files,", report.bytes, "bytes")
    try:
        device.pull("/no/such/folder", ".")
    except ddms.Error as error:  # one class per code: here ddms.Refused
        print(type(error).__name__, hex(error.code & 0xFFFFFFFF), error.message, file=sys.stderr)
