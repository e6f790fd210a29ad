"""Where a benchmark run happens: the adb server, the emulated devices, the
link between them, the work folders, and the running of every program.

Everything this module starts runs in a session of its own, so a Ctrl-C on
the terminal reaches only the benchmark, which then stops what it started
in order (devices detached, devices stopped, the server asked to quit) and
removes its folders: `Environment.close` runs on every way out.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVER_PORT = 5037
MiB = 1048576


def warn(text):
    print(f"scripts/bench: {text}", file=sys.stderr, flush=True)


class BenchError(Exception):
    """A set-up step failed; the run stops with exit status 1."""


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def stop_group(proc, sig=signal.SIGTERM, grace=5.0):
    """Stops a child started by `spawn` with everything it forked (its process
    group), waits for it, and kills the group if it outlives `grace`."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # Children the leader left behind still carry its group id.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            start_new_session=True, **kw)


def run(argv, stdout=subprocess.PIPE, stderr=None, timeout=None):
    """Runs a program to its end and returns (exit status, its stdout as text
    or None). An interruption or a time-out stops its whole process group
    before it goes on up; a time-out gives status 124, as timeout(1) does."""
    proc = spawn(argv, stdout=stdout, stderr=stderr)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_group(proc)
        return 124, None
    except BaseException:
        stop_group(proc)
        raise
    return proc.returncode, out.decode(errors="replace") if out is not None else None


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MiB)
            f.write(os.urandom(n))
            left -= n


def free_kib(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // 1024


class LoopbackLink:
    """The link between the server and the devices: here the host's own
    loopback, as is. A shaped link (the device behind a veth pair in a
    network namespace of its own, with tc on the server's side) provides the
    same members: `name` for the table, `host` where the devices are
    reached, `device_argv` that wraps a device's command line (e.g. in
    `ip netns exec`), `attach(device)` when a device is to go through it,
    and `setup`/`teardown` around the run."""
    name = "loopback"
    host = "127.0.0.1"

    def setup(self, env):
        pass

    def device_argv(self, argv):
        return argv

    def attach(self, device):
        pass

    def teardown(self):
        pass


class ShapedLink(LoopbackLink):
    """The server-device hop shaped like a real device's link (USB 2.0,
    Wi-Fi: bench/shaped_link.py's profiles) with tc on `lo`, inside the
    bench's private network namespace only: `attach(device)` shapes the
    traffic to and from that device's port, `teardown` removes the shaping.
    The client-server hop stays as fast as loopback."""
    host = "127.0.0.1"

    def __init__(self, profile):
        import shaped_link
        self._tc = shaped_link
        self.profile = profile
        self.name, self.mbit = shaped_link.PROFILES[profile]

    def setup(self, env):
        if os.environ.get("DDMS_BENCH_NETNS") != "1":
            raise BenchError("a shaped link needs the bench's private network namespace (--isolated)")

    def attach(self, device):
        try:
            self._tc.apply(device.port, self.profile)
        except (OSError, subprocess.CalledProcessError) as e:
            raise BenchError(f"tc could not shape port {device.port}: {getattr(e, 'stderr', '') or e}")

    def teardown(self):
        self._tc.clear()


def log_text_file(path, size, seed=28):
    """Log lines as logcat prints them (a clock that moves on, 24 processes,
    messages from 12 templates with numbers in them), deterministic: zstd
    at level 1 takes them to about a sixth, as real logs."""
    import random
    rng = random.Random(seed)
    tags = ["ActivityManager", "PackageManager", "WindowManager", "InputDispatcher", "chatty", "dex2oat",
            "SurfaceFlinger", "NetworkMonitor", "BluetoothAdapter", "AudioFlinger", "Zygote", "art"]
    templates = ["Start proc %d:com.example.app%d/u0a55 for activity", "Displayed com.example.app%d/.Main: +%dms",
                 "Background concurrent copying GC freed %d(%dKB) AllocSpace objects",
                 "Skipped %d frames!  The application may be doing too much work on its main thread %d.",
                 "Waiting for service %d (attempt %d)", "Permission denied for uid %d on resource %d",
                 "Connection timeout after %d ms, retry %d", "Package com.example.app%d updated to version %d",
                 "Input event dropped: latency %d ms in window %d", "Scheduled job %d completed in %d ms",
                 "Broadcast intent %d delivered to %d receivers", "Thread %d blocked for %d ms"]
    procs = [(rng.randint(1000, 32000), rng.choice(tags)) for _ in range(24)]
    ms, left = 0, size
    with open(path, "wb") as f:
        while left > 0:
            out = []
            for _ in range(8192):
                ms += rng.randint(0, 40)
                pid, tag = rng.choice(procs)
                msg = rng.choice(templates) % (rng.randint(0, 999), rng.randint(0, 99))
                out.append("12-25 %02d:%02d:%02d.%03d %5d %5d %s %s: %s\n" % (
                    ms // 3600000 % 24, ms // 60000 % 60, ms // 1000 % 60, ms % 1000, pid, pid + rng.randint(0, 3),
                    rng.choice("VDDIIIW"), tag, msg))
            chunk = "".join(out).encode()[:left]
            f.write(chunk)
            left -= len(chunk)


def cpu_seconds(pid):
    """User + system time of a running process so far (/proc/PID/stat)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def run_timed(argv, log):
    """Runs a program to its end: (exit status, wall seconds, its user + system
    seconds from wait4)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        stop_group(proc)
        raise
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime


class Device:
    def __init__(self, root, proc, port, host):
        self.root, self.proc, self.port = root, proc, port
        self.serial = f"{host}:{port}"

    def sandbox(self, path=""):
        """The host path of a device path such as /data/local/tmp."""
        return os.path.join(self.root, path.lstrip("/"))


class Environment:
    """One run's server, devices and link. Use as a context manager: its exit
    detaches and stops the devices, stops the server if this run started
    it, and removes the work folders, whatever ended the run."""

    def __init__(self, device_bin, link=None):
        self.device_bin = device_bin
        self.link = link or LoopbackLink()
        self.adb = ["adb", "-P", str(SERVER_PORT)]
        self.server = None  # the Popen of a server this run started
        self.devices = []  # the numbered devices attach_devices keeps
        self.procs = []  # every device started, numbered or not
        self.connected = []
        self.work = tempfile.mkdtemp(prefix="ddms-bench.", dir=os.environ.get("TMPDIR", "/tmp"))
        # The devices' sandboxes go to memory where there is room, so that the
        # host disk's write-back never throttles the device during the big pushes.
        self.shm = None
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) and free_kib("/dev/shm") > 4 * 1024 * 1024:
            self.shm = tempfile.mkdtemp(prefix="ddms-bench.", dir="/dev/shm")
        self.device_base = self.shm or self.work
        self.log = os.path.join(self.work, "commands.log")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- the set-up: the link, then the server ----
    def start(self):
        self.link.setup(self)
        self._start_server()

    def _start_server(self):
        if port_open(SERVER_PORT):
            print(f"== an ADB server already runs at 127.0.0.1:{SERVER_PORT}; using it", flush=True)
            return
        print(f"== starting Debian's adb server at 127.0.0.1:{SERVER_PORT}", flush=True)
        log = os.path.join(self.work, "adb-server.log")
        with open(log, "wb") as f:
            self.server = spawn(self.adb + ["nodaemon", "server"], stdout=f, stderr=subprocess.STDOUT)
        for _ in range(100):
            if port_open(SERVER_PORT):
                return
            time.sleep(0.05)
        raise BenchError(f"the adb server did not start (see {log})")

    def server_pid(self):
        """The pid of the server process, for the load sampling."""
        if self.server:
            return str(self.server.pid)
        _, out = run(["pgrep", "-o", "-x", "adb"], stderr=subprocess.DEVNULL)
        return (out or "").strip()

    def use_link(self, link, device):
        """Puts `device` behind `link` (the one before is taken down)."""
        self.link.teardown()
        self.link = link
        link.setup(self)
        link.attach(device)

    # ---- devices ----
    def start_device(self, folder, *options):
        """Starts an emulated device with its sandbox under `folder` and returns
        it once it has printed its port; not yet attached."""
        os.makedirs(folder, exist_ok=True)
        argv = self.link.device_argv([self.device_bin, "--port", "0", "--root", os.path.join(folder, "root"), *options])
        with open(os.path.join(folder, "stdout"), "wb") as out, open(os.path.join(folder, "stderr"), "wb") as err:
            proc = spawn(argv, stdout=out, stderr=err)
        self.procs.append(proc)
        return proc

    def _await_port(self, folder, proc, what):
        for _ in range(200):
            try:
                with open(os.path.join(folder, "stdout")) as f:
                    first = f.readline().strip()
            except OSError:
                first = ""
            if first.isdigit():
                return Device(os.path.join(folder, "root"), proc, int(first), self.link.host)
            time.sleep(0.02)
        raise BenchError(f"{what} did not start (see {folder}/stderr)")

    def connect(self, devices):
        """`adb connect` for each, in parallel batches (the server handles them
        one by one), then waits until the server lists them all online."""
        with open(os.path.join(self.work, "connect.log"), "ab") as log:
            for i in range(0, len(devices), 16):
                batch = [spawn(["timeout", "20"] + self.adb + ["connect", d.serial], stdout=log, stderr=log)
                         for d in devices[i:i + 16]]
                try:
                    for p in batch:
                        p.wait()
                except BaseException:
                    for p in batch:
                        stop_group(p)
                    raise
        self.connected += [d.serial for d in devices]
        for _ in range(400):
            _, listing = run(self.adb + ["devices"], stderr=subprocess.DEVNULL)
            online = set(re.findall(r"^(\S+)\s*device$", listing or "", re.M))
            if all(d.serial in online for d in devices):
                return True
            time.sleep(0.05)
        return False

    def disconnect(self, device):
        run(self.adb + ["disconnect", device.serial], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if device.serial in self.connected:
            self.connected.remove(device.serial)

    def attach_devices(self, want):
        """Starts emulated devices until `want` numbered ones are attached."""
        first = len(self.devices)
        if want <= first:
            return
        folders = [os.path.join(self.device_base, f"dev{i}") for i in range(first, want)]
        procs = [self.start_device(folder) for folder in folders]
        fresh = [self._await_port(folder, proc, f"device {first + i}")
                 for i, (folder, proc) in enumerate(zip(folders, procs))]
        self.devices += fresh
        if not self.connect(fresh):
            raise BenchError("devices not online after 20 s")

    def extra_device(self, name, *options):
        """A device outside the numbered ones (e.g. one with --features none),
        attached; False in place of it when it does not come online."""
        folder = os.path.join(self.device_base, name)
        d = self._await_port(folder, self.start_device(folder, *options), f"device {name}")
        return d, self.connect([d])

    # ---- the end ----
    def close(self):
        old = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            for serial in list(self.connected):
                run(self.adb + ["disconnect", serial], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
            for p in self.procs:
                stop_group(p)
            if self.server:
                run(self.adb + ["kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                stop_group(self.server)
            self.link.teardown()
            for d in (self.work, self.shm):
                if d:
                    shutil.rmtree(d, ignore_errors=True)
        finally:
            for s, h in old.items():
                signal.signal(s, h)
