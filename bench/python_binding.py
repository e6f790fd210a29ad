#!/usr/bin/env python3
"""The Python binding against the C++ layer, both in process, through one server and device.

    python_binding.py --peer PATH [--serial S] [--rounds N] [--smoke]

Runs each figure N times, the two sides alternated (which goes first flips
every round), and prints the medians and their ratio next to its ceiling:
a folder pull of 1000 x 4 KiB, a 64 MiB pull, 1000 shell("true") calls.
The server is found from the environment (ANDROID_ADB_SERVER_PORT, ...);
the library from the loader or DDMS_LIBRARY, the one the peer links.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from typing import Callable, List, Tuple

import ddms


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True, help="ddms-bench-python-peer")
    parser.add_argument("--serial")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round: checks that it runs")
    args = parser.parse_args()
    files, file_mib, shells, rounds = (1000, 64, 1000, args.rounds) if not args.smoke else (10, 1, 10, 1)

    client = ddms.Client()
    device = client.device(args.serial)
    work = tempfile.mkdtemp(prefix="ddms-pybench.")
    try:
        # The device's side: a folder of small files and one large file.
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        for i in range(files):
            with open(os.path.join(tree, "f%04d" % i), "wb") as f:
                f.write(os.urandom(4096))
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(file_mib << 20))
        device.shell("rm -rf /data/local/tmp/pybench && mkdir -p /data/local/tmp/pybench").check()
        device.push(tree, "/data/local/tmp/pybench/tree")
        device.push(big, "/data/local/tmp/pybench/big.bin")

        peer = subprocess.Popen(
            [args.peer, device.serial], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        assert peer.stdin is not None and peer.stdout is not None

        def cxx(command: str) -> float:
            assert peer.stdin is not None and peer.stdout is not None
            peer.stdin.write(command + "\n")
            answer = peer.stdout.readline().strip()
            if not answer or answer.startswith("error"):
                raise RuntimeError("peer: " + (answer or "no answer"))
            return float(answer)

        def timed(action: Callable[[], object]) -> float:
            start = time.perf_counter()
            action()
            return time.perf_counter() - start

        def pull_timed(remote: str, name: str) -> float:
            local = fresh(name)  # the clean-up is not timed, as on the C++ side
            return timed(lambda: device.pull(remote, local))

        def fresh(name: str) -> str:
            path = os.path.join(work, name)
            shutil.rmtree(path, ignore_errors=True)
            if os.path.exists(path):
                os.remove(path)
            return path

        def shell_loop() -> None:
            for _ in range(shells):
                device.shell("true")

        figures: List[Tuple[str, float, Callable[[], float], Callable[[], float]]] = [
            (
                "folder pull, %d x 4 KiB" % files,
                1.10,
                lambda: cxx("pull-tree /data/local/tmp/pybench/tree " + fresh("out-tree")),
                lambda: pull_timed("/data/local/tmp/pybench/tree", "out-tree"),
            ),
            (
                "file pull, %d MiB" % file_mib,
                1.05,
                lambda: cxx("pull-file /data/local/tmp/pybench/big.bin " + fresh("out.bin")),
                lambda: pull_timed("/data/local/tmp/pybench/big.bin", "out.bin"),
            ),
            ("%d x shell(\"true\")" % shells, 1.20, lambda: cxx("shell %d" % shells), lambda: timed(shell_loop)),
        ]
        print("%-28s %12s %12s %8s %8s" % ("figure", "C++ (ms)", "Python (ms)", "ratio", "ceiling"))
        for name, ceiling, run_cxx, run_py in figures:
            run_cxx(), run_py()  # warm: page cache, feature cache, connections
            a: List[float] = []
            b: List[float] = []
            for r in range(rounds):
                if r % 2 == 0:
                    a.append(run_cxx())
                    b.append(run_py())
                else:
                    b.append(run_py())
                    a.append(run_cxx())
            ca, pb = statistics.median(a), statistics.median(b)
            ratio = pb / ca if ca > 0 else float("inf")
            print("%-28s %12.1f %12.1f %8.3f %8.2f%s" % (name, ca * 1e3, pb * 1e3, ratio, ceiling, "" if ratio <= ceiling else "  over"))
        peer.stdin.close()
        peer.wait()
        device.shell("rm -rf /data/local/tmp/pybench")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
