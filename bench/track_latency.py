#!/usr/bin/env python3
"""Tracking latency: a device attached -> the change seen by a tracker.

  track_latency.py --port PORT --serial SERIAL --runs N NAME -- ARGV [::: NAME -- ARGV ...]

Starts each tracker (e.g. `ddms -P PORT track-devices`, `adb -P PORT
track-devices`), then N times: disconnects SERIAL (an emulated device that
stays running), lets every tracker see it gone, connects it
again and takes, for each tracker, the time from the connect request to the
first output line that shows SERIAL online. Prints NAME<TAB>median<TAB>min
<TAB>max in seconds, one line per tracker.
"""
import argparse
import statistics
import subprocess
import sys
import threading
import time


class Tracker:
    def __init__(self, name, argv, serial):
        self.name, self.serial = name, serial
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.cond = threading.Condition()
        self.lines = []  # (time, line)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            chunk = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else self.proc.stdout.read(1)
            if not chunk:
                return
            now = time.monotonic()
            buf += chunk
            *done, buf = buf.split(b"\n")
            with self.cond:
                for line in done:
                    self.lines.append((now, line.decode(errors="replace")))
                self.cond.notify_all()

    def online(self, line):
        # adb: "[hex4]SERIAL\tdevice"; ddms: "added|changed\tSERIAL\tdevice..."
        fields = line.split("\t")
        for i in range(len(fields) - 1):
            if fields[i].endswith(self.serial) and fields[i + 1] == "device":
                return True
        return False

    def wait_for(self, since, pred, timeout=30):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines[since:]:
                    if pred(line):
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{self.name}: no matching line within {timeout} s")
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)


def adb(port, *args):
    subprocess.run(["adb", "-P", str(port), *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--serial", required=True)
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("trackers", nargs=argparse.REMAINDER)
    a = p.parse_args()
    specs, cur = [], []
    for w in a.trackers + [":::"]:
        if w == ":::":
            if cur:
                specs.append((cur[0], cur[2:]))  # NAME -- ARGV
            cur = []
        else:
            cur.append(w)
    trackers = [Tracker(name, argv, a.serial) for name, argv in specs]
    times = {t.name: [] for t in trackers}
    try:
        time.sleep(0.5)  # the first lists
        for _ in range(a.runs):
            adb(a.port, "disconnect", a.serial)
            # adb prints an empty list as "0000" with no line end, so the
            # removal is not waited for line by line: a second settles it.
            time.sleep(1.0)
            marks = [t.mark() for t in trackers]
            t0 = time.monotonic()
            adb(a.port, "connect", a.serial)
            for t, m in zip(trackers, marks):
                times[t.name].append(t.wait_for(m, t.online) - t0)
    finally:
        for t in trackers:
            t.proc.kill()
            t.proc.wait()
    for t in trackers:
        v = times[t.name]
        print(f"{t.name}\t{statistics.median(v)}\t{min(v)}\t{max(v)}")


if __name__ == "__main__":
    sys.exit(main())
