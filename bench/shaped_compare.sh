#!/usr/bin/env bash
# Push and pull of one file, ddms against the adb client, on a shaped
# server-device hop (bench/shaped_link.py), side by side in one run:
# alternated runs, medians.
#
#   bench/shaped_compare.sh BUILD_DIR [PROFILE] [MIB] [RUNS] [KIND]
#
# PROFILE usb2 (default), wifi or none; MIB the file's size (64); RUNS per
# side (5); KIND text (log lines from a varied vocabulary, generated
# deterministically; default), random, or tree (a folder of 1000 text
# files of 4 KiB; MIB is then left aside). Runs in a private network namespace
# with its own adb server and one emulated device (tests/support/with_adb.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

if [[ -z "${DDMS_SHAPED_INSIDE:-}" ]]; then
  build=$(cd "${1:?usage: shaped_compare.sh BUILD_DIR [PROFILE] [MIB] [RUNS] [KIND]}" && pwd)
  export DDMS_SHAPED_INSIDE=1 DDMS_SHAPED_BUILD=$build DDMS_SHAPED_PROFILE=${2:-usb2} DDMS_SHAPED_MIB=${3:-64}
  export DDMS_SHAPED_RUNS=${4:-5} DDMS_SHAPED_KIND=${5:-text}
  exec bash "$root/tests/support/with_adb.sh" 1 --device-bin "$build/tools/emulated-device/ddms-emulated-device" \
    -- bash "$0"
fi

build=$DDMS_SHAPED_BUILD
ddms=$build/bin/ddms
serial=$DDMS_SERIALS
port=$DDMS_DEVICE_PORTS
work=$(mktemp -d)
trap 'rm -rf "$work"; python3 "$here/shaped_link.py" clear' EXIT

python3 - "$work/file" "$DDMS_SHAPED_MIB" "$DDMS_SHAPED_KIND" <<'EOF'
import os, random, sys
path, mib, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
n = (4 << 20) if kind == "tree" else mib << 20
rng = random.Random(28)
with open(path, "wb") as f:
    if kind == "random":
        f.write(rng.randbytes(n))
    else:
        # As logcat prints: a clock that moves on, a few processes, and
        # messages from a set of templates with a number or two in them.
        tags = ["ActivityManager", "PackageManager", "WindowManager", "InputDispatcher", "chatty", "dex2oat",
                "SurfaceFlinger", "NetworkMonitor", "BluetoothAdapter", "AudioFlinger", "Zygote", "art"]
        templates = ["Start proc %d:com.example.app%d/u0a55 for activity", "Displayed com.example.app%d/.Main: +%dms",
                     "Background concurrent copying GC freed %d(%dKB) AllocSpace objects", "Skipped %d frames!  The application may be doing too much work on its main thread %d.",
                     "Waiting for service %d (attempt %d)", "Permission denied for uid %d on resource %d",
                     "Connection timeout after %d ms, retry %d", "Package com.example.app%d updated to version %d",
                     "Input event dropped: latency %d ms in window %d", "Scheduled job %d completed in %d ms",
                     "Broadcast intent %d delivered to %d receivers", "Thread %d blocked for %d ms"]
        procs = [(rng.randint(1000, 32000), rng.choice(tags)) for _ in range(24)]
        out, size, ms = [], 0, 0
        while size < n:
            ms += rng.randint(0, 40)
            pid, tag = rng.choice(procs)
            msg = rng.choice(templates) % (rng.randint(0, 999), rng.randint(0, 99))
            line = "12-25 %02d:%02d:%02d.%03d %5d %5d %s %s: %s\n" % (
                ms // 3600000 % 24, ms // 60000 % 60, ms // 1000 % 60, ms % 1000, pid, pid + rng.randint(0, 3),
                rng.choice("VDDIIIW"), tag, msg)
            out.append(line)
            size += len(line)
        f.write("".join(out).encode()[:n])
if kind == "tree":
    data = open(path, "rb").read()
    os.remove(path)
    os.mkdir(path)
    for i in range(1000):
        with open(os.path.join(path, "log%04d.txt" % i), "wb") as f:
            f.write(data[i * 4096:(i + 1) * 4096])
EOF
ratio=$(python3 -c 'import os,subprocess,sys
p=sys.argv[1]; files=[os.path.join(p,f) for f in sorted(os.listdir(p))] if os.path.isdir(p) else [p]
raw=sum(os.path.getsize(f) for f in files)
z=sum(len(subprocess.run(["zstd","-1","-c",f],capture_output=True).stdout) for f in files)
print("%.2f" % (raw/z))' "$work/file" 2>/dev/null || echo "?")

if [[ "$DDMS_SHAPED_PROFILE" != none ]]; then
  python3 "$here/shaped_link.py" apply --port "$port" --profile "$DDMS_SHAPED_PROFILE"
fi
remote=/data/local/tmp/shaped.bin
push_to=$remote
if [[ "$DDMS_SHAPED_KIND" == tree ]]; then
  remote=/data/local/tmp/file  # the folder's own name, under the folder pushed to
  push_to=/data/local/tmp/
fi
seconds() { python3 -c 'import time; print(time.perf_counter())'; }
run() {  # run NAME COMMAND...: the seconds it took, appended to $work/NAME
  local t0 t1
  t0=$(seconds)
  "${@:2}" >/dev/null 2>"$work/err" || { echo "shaped_compare: $1 failed: $(cat "$work/err")" >&2; exit 1; }
  t1=$(seconds)
  python3 -c "print($t1 - $t0)" >>"$work/$1"
}
adbc() { adb -P "$DDMS_ADB_PORT" -s "$serial" "$@"; }
ddmsc() { "$ddms" -P "$DDMS_ADB_PORT" -s "$serial" "$@"; }
for ((i = 0; i < DDMS_SHAPED_RUNS; i++)); do
  run ddms_push ddmsc push "$work/file" "$push_to"
  run adb_push adbc push "$work/file" "$push_to"
  run ddms_push_Z ddmsc push -Z "$work/file" "$push_to"
  rm -rf "$work/back"
  run ddms_pull ddmsc pull "$remote" "$work/back"
  diff -r "$work/file" "$work/back" >/dev/null || { echo "shaped_compare: pulled bytes differ" >&2; exit 1; }
  rm -rf "$work/back"
  run adb_pull adbc pull "$remote" "$work/back"
  rm -rf "$work/back"
  run ddms_pull_Z ddmsc pull -Z "$remote" "$work/back"
done
python3 - "$work" "$DDMS_SHAPED_MIB" "$DDMS_SHAPED_PROFILE" "$DDMS_SHAPED_KIND" "$ratio" "$DDMS_SHAPED_RUNS" <<'EOF'
import statistics, sys
work, mib, profile, kind, ratio, runs = sys.argv[1:]
med = {n: statistics.median(float(x) for x in open(f"{work}/{n}")) for n in
       ("ddms_push", "adb_push", "ddms_push_Z", "ddms_pull", "adb_pull", "ddms_pull_Z")}
mb = (4 if kind == "tree" else int(mib)) * 1048576 / 1e6
what = "1000 x 4 KiB text files" if kind == "tree" else f"{mib} MiB {kind}"
print(f"profile {profile}, {what} (zstd -1 ratio {ratio}), medians of {runs} alternated runs")
for way in ("push", "pull"):
    d, a, z = med[f"ddms_{way}"], med[f"adb_{way}"], med[f"ddms_{way}_Z"]
    print(f"{way}: ddms {d:.3f} s ({mb/d:.1f} MB/s), ddms -Z {z:.3f} s ({mb/z:.1f} MB/s), "
          f"adb {a:.3f} s ({mb/a:.1f} MB/s); ddms is {a/d:.2f}x adb, {z/d:.2f}x its -Z")
EOF
