"""The measurements of scripts/bench, in the order of the table.

Each section takes the `Bench` of the run (its environment `b.env`, its plan
`b.p`, its figures `b.r` and its table `b.t`), attaches the devices it needs,
runs its programs and adds its rows. SECTIONS at the end is the table of
measurements: a run over another link runs the same list (or part of it)
in an environment set up for that link.
"""
import glob
import os
import shutil
import sys

import statistics
import subprocess

from bench_env import (MiB, SERVER_PORT, LoopbackLink, ShapedLink, cpu_seconds, log_text_file, random_file, run,
                       run_timed)
from bench_table import calc, mbs, size_name

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def say(text):
    print(f"== {text}", flush=True)


def remove(*patterns):
    for pattern in patterns:
        for path in glob.glob(pattern):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.unlink(path)


def dut(b):
    """The device under test: the first one attached."""
    return b.env.devices[0]


def devtmp(b):
    return dut(b).sandbox("/data/local/tmp")


def first_device(b):
    say("attaching the emulated device")
    b.env.attach_devices(1)
    print(f"   device under test: {dut(b).serial}", flush=True)


def listing(b):
    say("device listing")
    b.timeit(b.p.quick_runs, ("ddms_devices", [b.ddms, "devices"]), ("adb_devices", b.adb + ["devices"]),
             ("raw_devices", [b.raw, "devices", str(SERVER_PORT)]))
    r = b.r.ratio("ddms_devices", "adb_devices")
    b.t.time_row("devices (1 device): ddms", "ddms_devices", f"{r}x", "<= 0.5x", b.t.verdict(r, "<=", 0.5))
    b.t.time_row("devices (1 device): adb", "adb_devices")
    b.t.time_row("devices (1 device): raw floor", "raw_devices", f"{b.r.ratio('raw_devices', 'adb_devices')}x")


def query_and_tracking(b):
    S = dut(b).serial
    say("a query (get-state)")
    b.timeit(b.p.quick_runs, ("ddms_state", [b.ddms, "-s", S, "get-state"]),
             ("adb_state", b.adb + ["-s", S, "get-state"]))
    r = b.r.ratio("ddms_state", "adb_state")
    b.t.time_row("get-state: ddms", "ddms_state", f"{r}x", "reported", "-")
    b.t.time_row("get-state: adb", "adb_state")

    say("tracking: a device attached -> the change printed")
    b.env.attach_devices(2)
    b.figures(["/usr/bin/python3", os.path.join(ROOT, "bench/track_latency.py"), "--port", str(SERVER_PORT),
               "--serial", b.env.devices[1].serial, "--runs", str(b.p.track_runs),
               "ddms_track", "--", b.ddms, "-P", str(SERVER_PORT), "track-devices", ":::",
               "adb_track", "--", *b.adb, "track-devices"], "track_latency.py", ("med", "min", "max"))
    r = b.r.ratio("ddms_track", "adb_track")
    b.t.time_row("track-devices, attach seen: ddms", "ddms_track", f"{r}x" if r else "", "reported", "-")
    b.t.time_row("track-devices, attach seen: adb", "adb_track")


def shell_processes(b):
    S = dut(b).serial
    say("shell round trip (whole processes)")
    adb = ("adb_shell", b.adb + ["-s", S, "shell", "true"])
    raw = ("raw_shell", [b.raw, "shell", str(SERVER_PORT), S, "true"])
    if b.has_command("shell"):
        b.timeit(b.p.quick_runs, ("ddms_shell", [b.ddms, "-s", S, "shell", "true"]), adb, raw)
        r = b.r.ratio("ddms_shell", "adb_shell")
        b.t.time_row("shell true: ddms", "ddms_shell", f"{r}x", "<= 0.5x", b.t.verdict(r, "<=", 0.5))
    else:
        b.timeit(b.p.quick_runs, adb, raw)
        b.t.pending_row("shell true: ddms", "shell", "<= 0.5x")
    b.t.time_row("shell true: adb", "adb_shell")
    b.t.time_row("shell true: raw floor", "raw_shell", f"{b.r.ratio('raw_shell', 'adb_shell')}x")


def shell_in_process(b):
    S, calls = dut(b).serial, b.p.shell_calls
    say(f"shell round trip (in one process, {calls} calls)")
    b.inproc("shell", S, "--calls", str(calls))
    # The device alone: the ADB transport straight to it, no server.
    b.figures([b.raw, "device-shell", str(dut(b).port), "true", str(min(calls, 300))], "ddms-bench-raw device-shell")
    if b.r.have("shell_call_lib"):
        r = b.r.ratio("shell_call_lib", "shell_call_raw")
        b.t.us_row("shellExcute true, per call: ddms", "shell_call_lib", f"{r}x raw", "<= 1.1x raw",
                   b.t.verdict(r, "<=", 1.1))
    else:
        b.r.set_pending("shell_call_lib")
        b.t.us_row("shellExcute true, per call: ddms", "shell_call_lib", "", "<= 1.1x raw")
    b.t.us_row("shell true, per call: raw round trip", "shell_call_raw")
    b.t.us_row("shell true: device's own round trip (no server)", "device_shell_us")


def shell_v2(b):
    S, calls = dut(b).serial, b.p.shell_calls
    say(f"shell v2, collected, in one process ({calls} calls)")
    b.shellbench("calls", S, "--calls", str(calls))
    if b.r.have("shell2_call_lib"):
        r = b.r.ratio("shell2_call_lib", "shell2_call_raw")
        b.t.us_row("shell v2 true, collected, per call: ddms", "shell2_call_lib", f"{r}x raw", "<= 1.05x raw",
                   b.t.verdict(r, "<=", 1.05))
    b.t.us_row("shell v2 true, per call: raw v2 client", "shell2_call_raw")


def exec_out(b):
    S, size = dut(b).serial, b.p.exec_size
    name = size_name(size)
    say(f"exec-out cat of {name}")
    random_file(os.path.join(devtmp(b), "bench_exec.bin"), size)
    random_file(os.path.join(devtmp(b), "bench_exec_small.bin"), MiB)
    cat = b.ddms, "-s", S, "exec-out", "cat"
    # The output goes to /dev/null, not into the commands' log.
    b.timeit(b.p.exec_runs, ("ddms_exec", [*cat, "/data/local/tmp/bench_exec.bin"]),
             ("adb_exec", b.adb + ["-s", S, "exec-out", "cat", "/data/local/tmp/bench_exec.bin"]),
             ("ddms_exec_small", [*cat, "/data/local/tmp/bench_exec_small.bin"]), log="/dev/null")
    r = b.r.ratio("adb_exec", "ddms_exec")
    b.t.rate_row(f"exec-out {name}: ddms", "ddms_exec", size, f"{r}x adb", ">= 1.0x", b.t.verdict(r, ">=", 1.0))
    b.t.rate_row(f"exec-out {name}: adb", "adb_exec", size)
    small, large = b.r.get("ddms_exec_small", "rss"), b.r.get("ddms_exec", "rss")
    if small and large:
        small, large = int(small), int(large)
        holds = "-" if b.p.smoke else ("yes" if large - small < 1024 else "no")
        b.t.row(f"exec-out {name}: ddms peak RSS", f"{calc(large / 1024)} MiB", "", "", f"1 MiB: {calc(small / 1024)} MiB",
                "constant", holds)
    remove(os.path.join(devtmp(b), "bench_exec*.bin"))


def logcat(b):
    lines = b.p.logcat_lines
    say(f"logcat: a line written on the device, to the caller ({lines} lines)")
    b.shellbench("logcat", dut(b).serial, dut(b).sandbox("/data/misc/logd/main"), "--lines", str(lines))
    if b.r.have("logcat_latency_lib"):
        lat = calc(b.r.num("logcat_latency_lib") / 1000)
        b.t.us_row("logcat line to the caller: ddms", "logcat_latency_lib",
                   f"{b.r.ratio('logcat_latency_lib', 'logcat_latency_adb')}x adb", "<= 5 ms", b.t.verdict(lat, "<=", 5))
    b.t.us_row("logcat line to the caller: adb logcat", "logcat_latency_adb")


def push(b):
    S, port = dut(b).serial, str(dut(b).port)
    for nbytes, runs in zip(b.p.push_sizes, b.p.push_runs):
        name = size_name(nbytes)
        say(f"push {name} ({runs} runs)")
        f = os.path.join(b.env.work, f"push_{nbytes}.bin")
        random_file(f, nbytes)
        n = {k: f"{k}_push_{nbytes}" for k in ("ddms", "adb", "raw", "dev")}
        cmds = []
        if b.has_command("push"):
            cmds.append((n["ddms"], [b.ddms, "-s", S, "push", f, "/data/local/tmp/bench_ddms.bin"]))
        cmds += [(n["adb"], b.adb + ["-s", S, "push", f, "/data/local/tmp/bench_adb.bin"]),
                 (n["raw"], [b.raw, "push", str(SERVER_PORT), S, f, "/data/local/tmp/bench_raw.bin"]),
                 (n["dev"], [b.raw, "device-push", port, f, "/data/local/tmp/bench_device.bin"])]
        b.timeit(runs, *cmds)
        goal_adb = ">= 1.2x" if nbytes >= 64 * MiB else ""
        if b.has_command("push"):
            r = b.r.ratio(n["adb"], n["ddms"])
            holds = b.t.verdict(r, ">=", 1.2) if goal_adb else ""
            b.t.rate_row(f"push {name}: ddms", n["ddms"], nbytes, f"{r}x adb", goal_adb, holds)
            r = b.r.ratio(n["raw"], n["ddms"])
            # A single large file should come within 5% of the ceiling; smaller
            # ones within 10%, where fixed costs weigh more.
            goal_raw = 0.95 if nbytes == 64 * MiB else 0.9
            b.t.row(f"push {name}: ddms vs raw ceiling", "", "", "", f"{r}x raw", f">= {goal_raw}x",
                    b.t.verdict(r, ">=", goal_raw))
        else:
            b.t.pending_row(f"push {name}: ddms", "push", goal_adb)
        b.t.rate_row(f"push {name}: adb", n["adb"], nbytes)
        b.t.rate_row(f"push {name}: raw ceiling (one write per piece)", n["raw"], nbytes,
                     f"{b.r.ratio(n['adb'], n['raw'])}x adb")
        b.t.rate_row(f"push {name}: device's own ceiling (no server)", n["dev"], nbytes,
                     f"{b.r.ratio(n['adb'], n['dev'])}x adb")
        remove(f, os.path.join(devtmp(b), "bench_*.bin"))


def memory(b):
    S, size = dut(b).serial, b.p.memory_size
    name = size_name(size)
    say(f"memory: peak RSS of ddms push ({name})")
    if not b.has_command("push"):
        return b.t.pending_row(f"push {name}: ddms peak RSS", "push", "< 16 MiB, constant")
    f = os.path.join(b.env.work, "memory.bin")
    random_file(f + ".small", MiB)
    # A sparse file would be read without touching the disk's pages the same
    # way; real bytes keep the measurement honest about the page cache.
    random_file(f, size)
    b.timeit(b.p.memory_runs, ("mem_small", [b.ddms, "-s", S, "push", f + ".small", "/data/local/tmp/bench_mem_small.bin"]),
             ("mem_large", [b.ddms, "-s", S, "push", f, "/data/local/tmp/bench_mem.bin"]))
    if b.r.get("mem_large", "rss"):
        small, large = int(b.r.get("mem_small", "rss") or 0), int(b.r.get("mem_large", "rss"))
        holds = "-" if b.p.smoke else ("yes" if large < 16384 and large - small < 1024 else "no")
        b.t.row(f"push {name}: ddms peak RSS", f"{calc(large / 1024)} MiB", "", "", f"1 MiB push: {calc(small / 1024)} MiB",
                "< 16 MiB, constant", holds)
    remove(f, f + ".small", os.path.join(devtmp(b), "bench_mem*.bin"))


def files(b):
    """A folder of many small files, a 64 MiB pull, over 4 GiB both ways."""
    if not b.has_command("pull"):
        return b.t.pending_row("push folder of 1000 x 4 KiB: ddms", "pull", ">= 3x")
    S, work, tmp, p = dut(b).serial, b.env.work, devtmp(b), b.p
    say(f"folder of {p.tree_files} files of 4 KiB, push and pull ({p.tree_runs} runs)")
    tree, src = os.path.join(work, "tree"), os.path.join(tmp, "bench_tree_src")
    os.makedirs(tree, exist_ok=True)
    os.makedirs(src, exist_ok=True)
    for i in range(p.tree_files):
        random_file(os.path.join(tree, f"f{i}"), 4096)
        shutil.copyfile(os.path.join(tree, f"f{i}"), os.path.join(src, f"f{i}"))
    b.timeit(p.tree_runs, ("ddms_tpush", [b.ddms, "-s", S, "push", tree, "/data/local/tmp/bench_tree_ddms"]),
             ("adb_tpush", b.adb + ["-s", S, "push", tree, "/data/local/tmp/bench_tree_adb"]),
             ("ddms_tpull", [b.ddms, "-s", S, "pull", "/data/local/tmp/bench_tree_src", f"{work}/tpull_ddms"]),
             ("adb_tpull", b.adb + ["-s", S, "pull", "/data/local/tmp/bench_tree_src", f"{work}/tpull_adb"]))
    for k in ("push", "pull"):
        r = b.r.ratio(f"adb_t{k}", f"ddms_t{k}")
        b.t.time_row(f"{k} folder of {p.tree_files} x 4 KiB: ddms", f"ddms_t{k}", f"{r}x faster than adb", ">= 3x",
                     b.t.verdict(r, ">=", 3))
        b.t.time_row(f"{k} folder of {p.tree_files} x 4 KiB: adb", f"adb_t{k}")
    remove(tree, f"{work}/tpull_*", f"{tmp}/bench_tree_*")

    pname = size_name(p.pull_bytes)
    say(f"pull {pname} ({p.pull_runs} runs)")
    on_device = os.path.join(tmp, "bench_pull.bin")
    random_file(on_device, p.pull_bytes)
    b.timeit(p.pull_runs, ("ddms_pull", [b.ddms, "-s", S, "pull", "/data/local/tmp/bench_pull.bin", f"{work}/pull_ddms.bin"]),
             ("adb_pull", b.adb + ["-s", S, "pull", "/data/local/tmp/bench_pull.bin", f"{work}/pull_adb.bin"]))
    r = b.r.ratio("adb_pull", "ddms_pull")
    b.t.rate_row(f"pull {pname}: ddms", "ddms_pull", p.pull_bytes, f"{r}x adb", ">= 1.0x", b.t.verdict(r, ">=", 1.0))
    b.t.rate_row(f"pull {pname}: adb", "adb_pull", p.pull_bytes)
    if not b.same(on_device, f"{work}/pull_ddms.bin"):
        print("   pulled bytes differ", file=sys.stderr)
        b.failed = True
    remove(on_device, f"{work}/pull_*.bin")
    big_file(b, pname)


def big_file(b, pname):
    """Over 4 GiB: sparse on both ends of the push (the device keeps holes),
    written out whole by the pull. Byte-identical, and the peak RSS of each
    direction against that of a small transfer the same way."""
    S, work, big = dut(b).serial, b.env.work, b.p.big
    bname = size_name(big)
    say(f"{bname} sparse file, push and pull")
    local, on_device, back = f"{work}/big.bin", os.path.join(devtmp(b), "bench_big.bin"), f"{work}/big_back.bin"
    with open(local, "wb") as f:
        f.truncate(big)
        f.write(b"head")
        f.seek(big - 4)
        f.write(b"tail")
    b.timeit(1, ("big_push", [b.ddms, "-s", S, "push", local, "/data/local/tmp/bench_big.bin"]))
    if not b.same(local, on_device):
        print(f"   {bname} pushed bytes differ", file=sys.stderr)
        b.failed = True
    remove(local)
    b.timeit(1, ("big_pull", [b.ddms, "-s", S, "pull", "/data/local/tmp/bench_big.bin", back]))
    if not b.same(back, on_device):
        print(f"   {bname} pulled bytes differ", file=sys.stderr)
        b.failed = True
    remove(back, on_device)
    # Constant: against the same direction with a small file (the 1 MiB push
    # of the memory section, the pull above).
    for k, small_name, sname in (("push", "mem_small", "1 MiB push"), ("pull", "ddms_pull", f"{pname} pull")):
        n = f"big_{k}"
        small = int(b.r.get(small_name, "rss") or 0)
        if not b.r.get(n, "rss"):
            b.t.failed_row(f"{k} {bname} sparse: ddms")
            continue
        rss = int(b.r.get(n, "rss"))
        holds = "-" if b.p.smoke else ("yes" if rss < 16384 and rss - small < 1024 else "no")
        b.t.row(f"{k} {bname} sparse: ddms peak RSS", f"{calc(rss / 1024)} MiB", "", "",
                f"{mbs(big, b.r.num(n))} MB/s; {sname}: {calc(small / 1024)} MiB", "< 16 MiB, constant", holds)


def install(b):
    """The package manager takes a streamed package straight from the stream
    on a device with cmd/abb_exec; elsewhere both clients push it and run pm.
    The staged rows run on a device started with --features none, the
    streamed ones on the device under test (cmd, abb_exec)."""
    S, size, runs, work = dut(b).serial, b.p.install_size, b.p.install_runs, b.env.work
    name = size_name(size)
    apk = os.path.join(work, "bench.apk")
    random_file(apk, size)
    old, _ = b.env.extra_device("old", "--features", "none")
    OLD = old.serial
    say(f"install {name} on a device without cmd (push + pm)")
    label = f"install {name}, no cmd (push + pm)"
    if b.has_command("install"):
        b.timeit(runs, ("ddms_install", [b.ddms, "-s", OLD, "install", apk]),
                 ("adb_install", b.adb + ["-s", OLD, "install", apk]))
        r = b.r.ratio("ddms_install", "adb_install")
        b.t.time_row(f"{label}: ddms", "ddms_install", f"{r}x", "<= 1.0x", b.t.verdict(r, "<=", 1.0))
    else:
        b.timeit(runs, ("adb_install", b.adb + ["-s", OLD, "install", apk]))
        b.t.pending_row(f"{label}: ddms", "install", "<= 1.0x")
    b.t.time_row(f"{label}: adb", "adb_install")

    say(f"install {name} streamed (abb_exec), and ddms --no-streaming on the same device")
    if b.has_command("install-multiple"):
        b.timeit(runs, ("ddms_stream", [b.ddms, "-s", S, "install", apk]), ("adb_stream", b.adb + ["-s", S, "install", apk]),
                 ("ddms_staged", [b.ddms, "-s", S, "install", "--no-streaming", apk]))
        r = b.r.ratio("ddms_stream", "adb_stream")
        b.t.time_row(f"install {name} streamed: ddms", "ddms_stream", f"{r}x", "<= 1.0x", b.t.verdict(r, "<=", 1.0))
        b.t.time_row(f"install {name} streamed: adb", "adb_stream")
        r = b.r.ratio("ddms_stream", "ddms_staged")
        b.t.time_row(f"install {name}: ddms --no-streaming (same device)", "ddms_staged", f"streamed {r}x of it",
                     "<= 0.6x", b.t.verdict(r, "<=", 0.6))
        multi = [os.path.join(work, f"split{i}.apk") for i in range(1, 5)]
        for f in multi:
            random_file(f, size // 4)
        multi_name = f"4 x {size_name(size // 4)}"
        say(f"install-multiple {multi_name}")
        b.timeit(runs, ("ddms_multi", [b.ddms, "-s", S, "install-multiple", *multi]),
                 ("adb_multi", b.adb + ["-s", S, "install-multiple", *multi]))
        r = b.r.ratio("ddms_multi", "adb_multi")
        b.t.time_row(f"install-multiple {multi_name}: ddms", "ddms_multi", f"{r}x", "<= 1.0x", b.t.verdict(r, "<=", 1.0))
        b.t.time_row(f"install-multiple {multi_name}: adb", "adb_multi")
        remove(*multi)
    else:
        b.timeit(runs, ("adb_stream", b.adb + ["-s", S, "install", apk]))
        b.t.pending_row(f"install {name} streamed: ddms", "install-multiple", "<= 1.0x")
        b.t.time_row(f"install {name} streamed: adb", "adb_stream")
    remove(apk)
    # Detached again: the scale measurements count the devices they attached.
    b.env.disconnect(old)


def threads(b):
    """Shell from one thread per device, against one thread on one device."""
    n = b.p.thread_devices
    say(f"attaching {n} devices; shell from {n} threads at once")
    b.env.attach_devices(n)
    watch = b.env.server_pid()
    b.inproc("threads", ",".join(d.serial for d in b.env.devices[:n]), "--calls", str(b.p.thread_calls),
             "--rounds", str(b.p.thread_rounds), *(["--watch", watch] if watch else []))
    in_use = min(n, b.cores)

    def rate_rows(kind, label):
        s, m = f"threads_single_{kind}", f"threads_multi_{kind}"
        if not (b.r.have(s) and b.r.have(m)):
            return False
        sc = calc(b.r.num(m) / (b.r.num(s) * in_use))
        b.t.row(f"shell, 1 thread, 1 device: {label}", *(calc(b.r.num(s, f), 0) + " calls/s" for f in ("med", "min", "max")))
        goal, holds = (">= 0.7x", b.t.verdict(sc, ">=", 0.7)) if kind == "lib" else ("", "")
        b.t.row(f"shell, {n} threads x {n} devices: {label}", *(calc(b.r.num(m, f), 0) + " calls/s" for f in ("med", "min", "max")),
                f"{sc}x of 1 thread x {in_use} cores", goal, holds)
        return True

    def load_row(kind, label):
        """What else was busy while the threads ran."""
        sv, bz, mn = f"threads_server_{kind}", f"threads_busy_{kind}", f"threads_main_{kind}"
        if not b.r.have(bz):
            return
        text = f"machine {calc(b.r.num(bz) * 100, 0)}% busy"
        if b.r.have(mn):
            text = f"its main thread {calc(b.r.num(mn))}, {text}"
        if b.r.have(sv):
            text = f"adb server {calc(b.r.num(sv))} cores, {text}"
        b.t.row(f"   load during the {n} threads ({label})", "", "", "", text)

    if rate_rows("lib", "ddms"):
        load_row("lib", "ddms")
    else:
        b.t.row(f"shell, {n} threads x {n} devices: ddms", "pending: not implemented yet", "", "", "", ">= 0.7x", "-")
    if rate_rows("raw", "raw"):
        load_row("raw", "raw")


def scale(b):
    """Many devices attached: the listing, and waiting for the last one."""
    n = b.p.scale_devices
    say(f"attaching {n} devices")
    b.env.attach_devices(n)
    last = b.env.devices[n - 1].serial
    b.timeit(b.p.quick_runs, ("ddms_devices_n", [b.ddms, "devices"]), ("adb_devices_n", b.adb + ["devices"]),
             ("raw_devices_n", [b.raw, "devices", str(SERVER_PORT)]))
    r = b.r.ratio("ddms_devices_n", "adb_devices_n")
    b.t.time_row(f"devices ({n} devices): ddms", "ddms_devices_n", f"{r}x", "reported", "-")
    b.t.time_row(f"devices ({n} devices): adb", "adb_devices_n")
    b.t.time_row(f"devices ({n} devices): raw floor", "raw_devices_n", f"{b.r.ratio('raw_devices_n', 'adb_devices_n')}x")
    b.inproc("wait", last, "--calls", str(b.p.wait_calls))
    if b.r.have("wait_lib"):
        b.t.us_row(f"waitforDevice(last of {n}): ddms", "wait_lib", f"{b.r.ratio('wait_lib', 'wait_raw_listing')}x raw",
                   "reported", "-")
    else:
        b.r.set_pending("wait_lib")
        b.t.us_row(f"waitforDevice(last of {n}): ddms", "wait_lib", "", "reported")
    b.t.us_row(f"one listing in process ({n} devices): raw", "wait_raw_listing")


def alternate(b, runs, warmup, cmds):
    """Whole processes in turn (A, B, A, B, ...), each after its untimed
    `before` step: the wall time (med, min, max), and the medians of the
    CPU time (user + system) of the client process ("cpu"), of the emulated
    device under test ("dev") and of the adb server ("srv") during it.
    cmds: (NAME, ARGV, before or None)."""
    dev, srv = dut(b).proc.pid, b.env.server_pid()
    got = {name: [] for name, _, _ in cmds}
    with open(b.env.log, "ab") as log:
        for i in range(warmup + runs):
            for name, argv, before in cmds:
                if before:
                    before()
                d0, s0 = cpu_seconds(dev), cpu_seconds(srv) if srv else 0.0
                rc, wall, cpu = run_timed(argv, log)
                d1, s1 = cpu_seconds(dev), cpu_seconds(srv) if srv else 0.0
                if rc != 0:
                    b.failed = True
                    print(f"   {name}: exit status {rc}; the commands' output is in the log", file=sys.stderr)
                    b.tail_log(5)
                    continue
                if i >= warmup:
                    got[name].append((wall, cpu, d1 - d0, s1 - s0))
    for name, rows in got.items():
        if not rows:
            continue
        walls = [r[0] for r in rows]
        b.r.figures[name] = {"med": str(statistics.median(walls)), "min": str(min(walls)), "max": str(max(walls)),
                             "cpu": str(statistics.median(r[1] for r in rows)),
                             "dev": str(statistics.median(r[2] for r in rows)),
                             "srv": str(statistics.median(r[3] for r in rows))}


def cpu_text(b, name, client):
    """The CPU time per side of a measurement, for its row."""
    if not b.r.have(name):
        return ""
    return (f"CPU: {client} {calc(b.r.num(name, 'cpu'))} s, device {calc(b.r.num(name, 'dev'))} s, "
            f"server {calc(b.r.num(name, 'srv'))} s")


def zstd_ratio(paths, level):
    """What `zstd -LEVEL` makes of the files, one by one, without the
    checksum the program adds and the sync streams lack (the level both
    sides use: 1, 3 for files of at most 64 KiB): raw / compressed, or "?"
    without the zstd program."""
    if not shutil.which("zstd"):
        return "?"
    raw = packed = 0
    for path in paths:
        rc, out = run(["bash", "-c", f'zstd -{level} --no-check -c -- "$0" | wc -c', path],
                      stderr=subprocess.DEVNULL)
        if rc != 0 or not (out or "").strip().isdigit():
            return "?"
        raw += os.path.getsize(path)
        packed += int(out.strip())
    return calc(raw / packed) if packed else "?"


def shaped(b):
    """Compressed sync where the link is the limit: the hop between the adb
    server and the device under test shaped like USB 2.0 and like Wi-Fi
    (ShapedLink; the client-server hop stays loopback), ddms (the best
    algorithm both sides have) against adb 29, which has no compression,
    alternated. Then on loopback, where the relay is the limit, compression
    against -Z on random data."""
    p, d, work = b.p, dut(b), b.env.work
    if os.environ.get("DDMS_BENCH_NETNS") != "1":
        b.t.row("shaped link", "skipped: needs the private network namespace (--isolated, --shaped, root)")
        return
    S, tmp = d.serial, devtmp(b)
    rows = p.shaped_rows
    big = size_name(p.shaped_big)
    say(f"shaped link: making {big} of log text, {big} of random bytes, {p.shaped_tree_files} x 4 KiB of log text")
    text, noise, tree = f"{work}/sh_text.bin", f"{work}/sh_noise.bin", f"{work}/sh_tree"
    if "text" in rows:
        log_text_file(text, p.shaped_big)
    if "random" in rows:
        random_file(noise, p.shaped_big)
    log_text_file(f"{work}/sh_tree_all", p.shaped_tree_files * 4096, seed=29)
    os.makedirs(tree, exist_ok=True)
    with open(f"{work}/sh_tree_all", "rb") as f:
        for i in range(p.shaped_tree_files):
            with open(f"{tree}/log{i:04d}.txt", "wb") as out:
                out.write(f.read(4096))
    os.unlink(f"{work}/sh_tree_all")
    for local in (text, noise):
        if os.path.exists(local):
            shutil.copyfile(local, os.path.join(tmp, "src_" + os.path.basename(local)))
    shutil.copytree(tree, os.path.join(tmp, "src_tree"))
    ratio_text = zstd_ratio([text], 1) if "text" in rows else "?"
    ratio_tree = zstd_ratio(sorted(glob.glob(f"{tree}/*")), 3)
    print(f"   zstd -1: the text {ratio_text}x; zstd -3: the folder's files one by one {ratio_tree}x", flush=True)
    kinds = [("text", text, f"{big} log text (zstd -1: {ratio_text}x)", ">= 3x", 3.0),
             ("noise", noise, f"{big} random", ">= 0.97x", 0.97),
             ("tree", tree, f"{p.shaped_tree_files} x 4 KiB log text (zstd -3: {ratio_tree}x)", ">= 4x", 4.0)]
    kinds = [k for k, row in zip(kinds, ("text", "random", "folder")) if row in rows]
    ddms, adb = [b.ddms, "-s", S], b.adb + ["-s", S]

    def fresh(path):
        return lambda: remove(path)

    for profile in p.shaped_profiles:
        link = ShapedLink(profile)
        b.env.use_link(link, d)
        for kind, local, what, goal, bound in kinds:
            runs = p.shaped_tree_runs if kind == "tree" else p.shaped_runs[profile]
            say(f"{link.name} ({link.mbit} Mbit/s): push and pull of {what} ({runs} runs)")
            name = lambda who, way: f"sh_{profile}_{kind}_{way}_{who}"  # noqa: E731
            if kind == "tree":
                src, to = "/data/local/tmp/src_tree", "/data/local/tmp/"
                push_to = {w: to for w in ("ddms", "ddms_Z", "adb")}
            else:
                src = "/data/local/tmp/src_" + os.path.basename(local)
                push_to = {w: f"/data/local/tmp/sh_{w}.bin" for w in ("ddms", "ddms_Z", "adb")}
            back = {w: f"{work}/back_{w}" for w in ("ddms", "ddms_Z", "adb")}
            cmds = [(name("ddms", "push"), ddms + ["push", local, push_to["ddms"]], None),
                    (name("adb", "push"), adb + ["push", local, push_to["adb"]], None),
                    (name("ddms", "pull"), ddms + ["pull", src, back["ddms"]], fresh(back["ddms"])),
                    (name("adb", "pull"), adb + ["pull", src, back["adb"]], fresh(back["adb"]))]
            if kind == "tree":  # pipelining alone, without compression
                cmds += [(name("ddms_Z", "push"), ddms + ["push", "-Z", local, push_to["ddms_Z"]], None),
                         (name("ddms_Z", "pull"), ddms + ["pull", "-Z", src, back["ddms_Z"]], fresh(back["ddms_Z"]))]
            alternate(b, runs, 0, cmds)
            same = (run(["diff", "-r", local, back["ddms"]], stdout=subprocess.DEVNULL)[0] == 0 if kind == "tree"
                    else b.same(local, back["ddms"]))
            if not same:
                print(f"   {what}: pulled bytes differ", file=sys.stderr)
                b.failed = True
            for way in ("push", "pull"):
                n_d, n_a, n_z = name("ddms", way), name("adb", way), name("ddms_Z", way)
                r = b.r.ratio(n_a, n_d)
                label = f"{link.name} {way} {what}"
                if kind == "tree":
                    b.t.time_row(f"{label}: ddms", n_d, f"{r}x adb; {cpu_text(b, n_d, 'ddms')}", goal,
                                 b.t.verdict(r, ">=", bound))
                    b.t.time_row(f"{label}: ddms -Z", n_z, f"{b.r.ratio(n_a, n_z)}x adb; {cpu_text(b, n_z, 'ddms')}")
                    b.t.time_row(f"{label}: adb", n_a, cpu_text(b, n_a, "adb"))
                else:
                    b.t.rate_row(f"{label}: ddms", n_d, p.shaped_big, f"{r}x adb; {cpu_text(b, n_d, 'ddms')}", goal,
                                 b.t.verdict(r, ">=", bound))
                    b.t.rate_row(f"{label}: adb", n_a, p.shaped_big, cpu_text(b, n_a, "adb"))
            remove(*back.values(), os.path.join(tmp, "sh_*.bin"))
    b.env.use_link(LoopbackLink(), d)
    if "loopback" not in rows:
        remove(text, noise, tree, os.path.join(tmp, "src_*"), os.path.join(tmp, "sh_tree"))
        return

    size, runs = p.loop_random, p.loop_runs
    lname = size_name(size)
    say(f"loopback: {lname} random, push and pull, ddms against ddms -Z ({runs} runs)")
    local, src = f"{work}/lo_noise.bin", "/data/local/tmp/src_lo_noise.bin"
    random_file(local, size)
    shutil.copyfile(local, os.path.join(tmp, "src_lo_noise.bin"))
    cmds = [("lo_push_ddms", ddms + ["push", local, "/data/local/tmp/lo_ddms.bin"], None),
            ("lo_push_Z", ddms + ["push", "-Z", local, "/data/local/tmp/lo_Z.bin"], None),
            ("lo_pull_ddms", ddms + ["pull", src, f"{work}/lo_back_ddms"], fresh(f"{work}/lo_back_ddms")),
            ("lo_pull_Z", ddms + ["pull", "-Z", src, f"{work}/lo_back_Z"], fresh(f"{work}/lo_back_Z"))]
    alternate(b, runs, p.warmup, cmds)
    if not b.same(local, f"{work}/lo_back_ddms"):
        print("   loopback pull: pulled bytes differ", file=sys.stderr)
        b.failed = True
    for way in ("push", "pull"):
        r = b.r.ratio(f"lo_{way}_Z", f"lo_{way}_ddms")
        b.t.rate_row(f"loopback {way} {lname} random: ddms (compression)", f"lo_{way}_ddms", size,
                     f"{r}x -Z; {cpu_text(b, f'lo_{way}_ddms', 'ddms')}", ">= 0.97x -Z", b.t.verdict(r, ">=", 0.97))
        b.t.rate_row(f"loopback {way} {lname} random: ddms -Z", f"lo_{way}_Z", size, cpu_text(b, f"lo_{way}_Z", "ddms"))
    remove(text, noise, tree, local, f"{work}/lo_back_*", os.path.join(tmp, "src_*"), os.path.join(tmp, "lo_*.bin"),
           os.path.join(tmp, "sh_tree"))


# The table of measurements, in the order of the table's rows.
SECTIONS = [first_device, listing, query_and_tracking, shell_processes, shell_in_process, shell_v2, exec_out,
            logcat, push, memory, files, shaped, install, threads, scale]
# What `scripts/bench --shaped` runs.
SHAPED = [first_device, shaped]
