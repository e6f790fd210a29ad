#!/usr/bin/python3
"""Benchmarks: the ddms tool and library side by side with the adb
command-line client and with the raw limit, in one run, through Debian's
adb server at 127.0.0.1:5037 and the emulated device. Prints one table.

  scripts/bench [--smoke] [--isolated] [--shaped] [--profiles P,...] [--rows R,...] [--markdown FILE] [--devices N]
                [--build-dir DIR] [--no-build] [--bin-dir DIR] [--device-bin PATH]

  --smoke       tiny sizes, one run each, a few devices: checks that every
                measurement still runs (what CI does); implies --isolated
  --isolated    run in a private network namespace, so that the adb server
                at 5037 is our own and no other one is touched (root only)
  --shaped      only the shaped-link section (compressed sync against adb
                with the server-device hop shaped like USB 2.0 and Wi-Fi,
                and compression against -Z on loopback); implies --isolated.
                The full run has it among the others; it needs the private
                namespace, and is left out (one row says so) without it
  --profiles P  the shaped link's profiles, comma-separated (usb2, wifi;
                default both)
  --rows R      the shaped section's rows, comma-separated (text, random,
                folder, loopback; default all): --shaped --rows folder
                times the folders alone
  --markdown F  also write the table as Markdown to F
  --devices N   devices attached for the scale measurements (default 100)
  --no-build    use the programs in --bin-dir (and --device-bin) as they are

An adb server already running at 5037 is used as it is; otherwise Debian's
is started there and stopped at the end. Measurements whose ddms command is
not in this build yet are shown as pending. Exit status: 0 when every
measurement ran, 1 when one failed, 77 when a smoke run cannot get a port
5037 of its own.
"""
import os
import signal
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from bench_env import MiB, SERVER_PORT, BenchError, Environment, LoopbackLink, free_kib, port_open, run, warn  # noqa: E402
from bench_table import Results, Table  # noqa: E402
import sections  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SELF = os.path.realpath(__file__)


class Options:
    smoke = False
    isolated = False
    shaped = False
    profiles = None
    rows = None
    markdown = ""
    scale_devices = 100
    build_dir = "build-bench"
    build = True
    bin_dir = ""
    device_bin = ""


def parse_args(args):
    o = Options()
    it = iter(args)

    def value(opt):
        try:
            return next(it)
        except StopIteration:
            warn(f"{opt} needs a value (see --help)")
            sys.exit(2)

    for a in it:
        if a == "--smoke":
            o.smoke = o.isolated = True
        elif a == "--isolated":
            o.isolated = True
        elif a == "--shaped":
            o.shaped = o.isolated = True
        elif a == "--profiles":
            o.profiles = value(a).split(",")
        elif a == "--rows":
            o.rows = value(a).split(",")
        elif a == "--markdown":
            o.markdown = os.path.abspath(value(a))
        elif a == "--devices":
            o.scale_devices = int(value(a))
        elif a == "--build-dir":
            o.build_dir = os.path.abspath(value(a))
        elif a == "--no-build":
            o.build = False
        elif a == "--bin-dir":
            o.bin_dir = os.path.abspath(value(a))
        elif a == "--device-bin":
            o.device_bin = os.path.abspath(value(a))
        elif a in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        else:
            warn(f"unknown argument {a} (see --help)")
            sys.exit(2)
    return o


def lib_sh(call):
    """Runs a function of scripts/lib.sh, the one list of packages."""
    return subprocess.call(["bash", "-c", f'. "{ROOT}/scripts/lib.sh" && {call}'])


def isolate(o):
    """Re-runs this program in a private network namespace: its own loopback,
    its own port 5037. Returns when that cannot be done."""
    if os.environ.get("DDMS_BENCH_NETNS") == "1":
        return
    if os.getuid() == 0 and shutil.which("unshare") and \
            subprocess.call(["unshare", "--net", "true"], stderr=subprocess.DEVNULL) == 0:
        lib_sh("ensure_packages iproute2 >/dev/null")
        if shutil.which("ip"):
            os.environ["DDMS_BENCH_NETNS"] = "1"
            os.execvp("unshare", ["unshare", "--net", "bash", "-c", 'ip link set lo up && exec "$0" "$@"',
                                  sys.executable, SELF, *sys.argv[1:]])
    if o.smoke and port_open(SERVER_PORT):
        warn(f"no private network namespace here and {SERVER_PORT} is taken: smoke run skipped")
        sys.exit(77)
    warn(f"no private network namespace here; using 127.0.0.1:{SERVER_PORT} as it is")


def build(o):
    jobs = str(len(os.sched_getaffinity(0)))
    if lib_sh('ensure_packages "${BASE_PACKAGES[@]}"') != 0:
        sys.exit(1)
    print(f"== building (Release, {o.build_dir})", flush=True)
    os.makedirs(o.build_dir, exist_ok=True)
    log = os.path.join(o.build_dir, "configure.log")
    with open(log, "wb") as f:
        rc = subprocess.call(["cmake", "-S", ".", "-B", o.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                              "-DDDMS_BUILD_TESTS=OFF"], stdout=f, stderr=subprocess.STDOUT)
    if rc != 0:
        sys.stdout.write(open(log).read())
        sys.exit(1)
    if subprocess.call(["cmake", "--build", o.build_dir, "-j", jobs, "--target", "ddms_tool", "ddms-emulated-device",
                        "ddms-bench-timeit", "ddms-bench-raw", "ddms-bench-inproc", "ddms-bench-shell"],
                       stdout=subprocess.DEVNULL) != 0:
        sys.exit(1)
    o.bin_dir = os.path.join(o.build_dir, "bin")
    o.device_bin = os.path.join(o.build_dir, "tools/emulated-device/ddms-emulated-device")


class Plan:
    """Sizes and run counts: the full run's, or the smoke run's tiny ones."""

    def __init__(self, smoke, scale_devices):
        self.smoke = smoke
        if smoke:
            self.push_sizes, self.push_runs = [65536, MiB], [1, 1]
            self.memory_size, self.install_size, self.exec_size = 4 * MiB, MiB, 4 * MiB
            self.exec_runs, self.logcat_lines, self.track_runs = 1, 4, 1
            self.quick_runs, self.install_runs, self.memory_runs, self.warmup = 1, 1, 1, 0
            self.shell_calls, self.thread_devices, self.thread_calls, self.thread_rounds = 20, 2, 5, 1
            self.tree_files, self.tree_runs, self.pull_bytes, self.pull_runs = 50, 1, MiB, 1
            self.big = 64 * MiB
            scale_devices, self.wait_calls = 4, 3
            self.shaped_profiles, self.shaped_big, self.shaped_runs = ["usb2"], MiB, {"usb2": 1}
            self.shaped_tree_files, self.shaped_tree_runs, self.loop_random, self.loop_runs = 20, 1, MiB, 1
        else:
            self.push_sizes, self.push_runs = [MiB, 64 * MiB, 512 * MiB], [11, 7, 5]
            self.memory_size, self.install_size, self.exec_size = 1024 * MiB, 32 * MiB, 256 * MiB
            self.exec_runs, self.logcat_lines, self.track_runs = 11, 50, 11
            self.quick_runs, self.install_runs, self.memory_runs, self.warmup = 31, 11, 3, 1
            self.shell_calls, self.thread_devices, self.thread_calls, self.thread_rounds = 1000, 16, 200, 5
            self.tree_files, self.tree_runs, self.pull_bytes, self.pull_runs = 1000, 7, 64 * MiB, 7
            self.big = 5 * 1024 * MiB
            self.wait_calls = 21
            # 256 MiB take about 8 s with adb on USB 2.0, 27 s on Wi-Fi.
            self.shaped_profiles, self.shaped_big, self.shaped_runs = ["usb2", "wifi"], 256 * MiB, {"usb2": 5, "wifi": 3}
            self.shaped_tree_files, self.shaped_tree_runs, self.loop_random, self.loop_runs = 1000, 7, 64 * MiB, 11
        self.shaped_rows = ["text", "random", "folder", "loopback"]
        self.scale_devices = max(scale_devices, self.thread_devices)

    def disk_kib(self):
        """Room the work folder needs (with the pulled copy of the sparse file)."""
        return (self.memory_size + self.install_size + self.push_sizes[-1] * 4 + 64 * MiB +
                (0 if self.smoke else 5 * 1024 * MiB) + self.shaped_big * 4) // 1024


class Bench:
    """What a measurement section works with: the environment, the plan, the
    programs, the figures and the table."""

    def __init__(self, env, plan, bin_dir):
        self.env, self.p = env, plan
        self.ddms = os.path.join(bin_dir, "ddms")
        self.timeit_bin = os.path.join(bin_dir, "ddms-bench-timeit")
        self.raw = os.path.join(bin_dir, "ddms-bench-raw")
        self.inproc_bin = os.path.join(bin_dir, "ddms-bench-inproc")
        self.shell_bin = os.path.join(bin_dir, "ddms-bench-shell")
        self.adb = env.adb
        self.r = Results()
        self.t = Table(self.r, plan.smoke)
        self.failed = False
        self.cores = len(os.sched_getaffinity(0))
        self._help = None

    def tail_log(self, n):
        try:
            with open(self.env.log, errors="replace") as f:
                sys.stderr.write("".join(f.readlines()[-n:]))
        except OSError:
            pass
        sys.stderr.flush()

    def timeit(self, runs, *groups, log=None):
        """Whole processes, alternated: groups of (NAME, ARGV)."""
        argv = [self.timeit_bin, "--runs", str(runs), "--warmup", str(self.p.warmup), "--log", log or self.env.log]
        for i, (name, cmd) in enumerate(groups):
            argv += ([":::"] if i else []) + [name, "--"] + cmd
        rc, out = run(argv)
        if rc != 0:
            self.failed = True
        for name in self.r.parse(out):
            fails = int(self.r.get(name, "fails") or 0)
            if fails > 0:
                print(f"   {name}: {fails} failed run(s); the commands' output is in the log:", file=sys.stderr)
                self.tail_log(5)

    def figures(self, argv, label, fields=("med", "min", "max", "unit")):
        """A program that prints its own figures (NAME median min max ...),
        its messages into the log."""
        with open(self.env.log, "ab") as log:
            rc, out = run(argv, stderr=log)
        if rc != 0:
            self.failed = True
            print(f"   {label} failed:", file=sys.stderr)
            self.tail_log(3)
        self.r.parse(out, fields)

    def inproc(self, *args):
        """ddms-bench-inproc, the library in one process."""
        self.figures([self.inproc_bin, *args], f"ddms-bench-inproc {args[0]}")

    def shellbench(self, *args):
        """ddms-bench-shell, the shell area in one process."""
        self.figures([self.shell_bin, *args], f"ddms-bench-shell {args[0]}")

    def has_command(self, cmd):
        if self._help is None:
            _, self._help = run([self.ddms, "--help"], stderr=subprocess.DEVNULL)
        return any(line.startswith(f"  {cmd} ") for line in (self._help or "").splitlines())

    def same(self, a, b):
        """Byte for byte (cmp, which handles the sparse files without reading
        them into this process)."""
        return run(["cmp", "-s", a, b], stdout=subprocess.DEVNULL)[0] == 0


def measure(o):
    plan = Plan(o.smoke, o.scale_devices)
    if o.profiles:
        import shaped_link
        unknown = [p for p in o.profiles if p not in shaped_link.PROFILES]
        if unknown:
            warn(f"unknown profile {unknown[0]} (known: {', '.join(shaped_link.PROFILES)})")
            return 2
        plan.shaped_profiles = o.profiles
        plan.shaped_runs = {p: plan.shaped_runs.get(p, 1) for p in o.profiles}
    if o.rows:
        unknown = [r for r in o.rows if r not in plan.shaped_rows]
        if unknown:
            warn(f"unknown row {unknown[0]} (known: {', '.join(plan.shaped_rows)})")
            return 2
        plan.shaped_rows = o.rows
    with Environment(o.device_bin, LoopbackLink()) as env:
        need, free = plan.disk_kib(), free_kib(env.work)
        if free < need:
            warn(f"{env.work} has {free // 1024} MiB free, the run needs {need // 1024} MiB")
            return 1
        env.start()
        b = Bench(env, plan, o.bin_dir)
        for section in sections.SHAPED if o.shaped else sections.SECTIONS:
            section(b)
        print_table(b, o)
        if b.failed:
            warn("some measurements failed (see the messages above)")
            return 1
    return 0


def print_table(b, o):
    mode = "smoke run (tiny sizes, 1 run each: the figures mean nothing)" if o.smoke else \
        "shaped-link section" if o.shaped else "full run"
    where = "private network namespace" if os.environ.get("DDMS_BENCH_NETNS") == "1" else "shared 127.0.0.1:5037"
    _, version = run(["adb", "version"])
    adb_version = next((l[len("Version "):] for l in (version or "").splitlines() if l.startswith("Version ")), "")
    summary = (f"cores: {b.cores}; adb {adb_version}; {mode}; {where}; medians of the runs; MB/s = 10^6 bytes/s")
    print()
    print(summary)
    print(b.t.text(), flush=True)
    if o.markdown:
        with open(o.markdown, "w") as f:
            f.write(f"{summary}\n\n{b.t.markdown()}\n")
        print(f"(also written to {o.markdown})", flush=True)


def interrupted(signum, frame):
    """SIGTERM ends the run the way Ctrl-C does: through the clean-up."""
    raise KeyboardInterrupt


def main():
    sys.stdout.reconfigure(line_buffering=True)
    o = parse_args(sys.argv[1:])
    if o.isolated:
        isolate(o)
    os.chdir(ROOT)
    if o.build:
        build(o)
    o.bin_dir = os.path.realpath(o.bin_dir or os.path.join(o.build_dir, "bin"))
    o.device_bin = os.path.realpath(o.device_bin or os.path.join(o.build_dir, "tools/emulated-device/ddms-emulated-device"))
    for p in [os.path.join(o.bin_dir, n) for n in ("ddms", "ddms-bench-timeit", "ddms-bench-raw", "ddms-bench-inproc",
                                                    "ddms-bench-shell")] + [o.device_bin]:
        if not os.access(p, os.X_OK):
            warn(f"missing {p} (build first, or drop --no-build)")
            return 1
    if not shutil.which("adb"):
        warn("adb not found (apt-get install adb)")
        return 1
    os.environ.pop("ANDROID_ADB_SERVER_PORT", None)
    os.environ.pop("ANDROID_SERIAL", None)
    # Set here, not inherited: a run started in the background of a shell
    # would otherwise ignore SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return measure(o)
    except BenchError as e:
        warn(str(e))
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
