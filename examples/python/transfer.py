#!/usr/bin/env python3
"""Push a file with a progress line, pull it back, and cancel a pull half-way.

    transfer.py [LOCAL_FILE]    (default: 8 MiB made here)
"""

import os
import sys
import tempfile

import ddms


def show(done: int, total: int) -> bool:
    print("\r%3d%%" % (done * 100 // total if total else 0), end="", file=sys.stderr)
    return True  # False cancels the transfer


def stop_at_half(done: int, total: int) -> bool:
    return done < total // 2


with tempfile.TemporaryDirectory() as work, ddms.Client() as client:
    local = sys.argv[1] if len(sys.argv) > 1 else os.path.join(work, "example.bin")
    if len(sys.argv) == 1:
        with open(local, "wb") as f:
            f.write(os.urandom(8 << 20))
    device = client.device()
    remote = "/data/local/tmp/ddms-example.bin"
    device.push(local, remote, progress=show)
    print("\npushed", device.stat(remote).size, "bytes")
    back = os.path.join(work, "back.bin")
    device.pull(remote, back, progress=show)
    print("\nsame size:", os.path.getsize(back) == os.path.getsize(local))
    try:
        device.pull(remote, os.path.join(work, "half.bin"), progress=stop_at_half)
    except ddms.Cancelled:
        print("cancelled; partial file left:", os.path.exists(os.path.join(work, "half.bin")))
    # With tqdm installed, a bar is two lines:
    #   bar = tqdm.tqdm(total=os.path.getsize(local), unit="B", unit_scale=True)
    #   device.push(local, remote, progress=lambda done, total: bar.update(done - bar.n))
