#!/usr/bin/env bash
# Through the server against straight to the device: the ddms tool's whole
# process, side by side in one run, against one emulated device (keys
# checked), through Debian's adb server and as direct:127.0.0.1:PORT.
# Medians of alternated runs (ddms-bench-timeit): shell true, a pull and a
# push of 64 MiB (straight: with delayed_ack, and against a second device
# whose banner lacks it), a push and a pull of a folder of 1000 x 4 KiB;
# then the CPU time per run of each side (the device's, the server's, from
# /proc, children included) for each row, in runs of their own.
#
#   bench/direct.sh BUILD_DIR [RUNS_SHELL] [RUNS_64MIB] [RUNS_FOLDER]
#
# Runs itself under tests/support/with_adb.sh (a private network namespace,
# a private server); the device's sandbox and the files go to /dev/shm when
# it has room.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shell_runs=${2:-31}
big_runs=${3:-7}
folder_runs=${4:-7}
if [[ -z "${DDMS_ADB_PORT:-}" ]]; then
  if [[ -d /dev/shm && $(df --output=avail -k /dev/shm | tail -n1) -gt 600000 ]]; then export TMPDIR=/dev/shm; fi
  exec bash "$here/../tests/support/with_adb.sh" 1 --device-args --auth \
    --device-bin "$build/tools/emulated-device/ddms-emulated-device" -- bash "$0" "$@"
fi
ddms=$build/bin/ddms
timeit=$build/bin/ddms-bench-timeit
IFS=, read -r serial _ <<<"$DDMS_SERIALS"
IFS=, read -r port _ <<<"$DDMS_DEVICE_PORTS"
IFS=, read -r root _ <<<"$DDMS_DEVICE_ROOTS"
IFS=' ,' read -r devpid _ <<<"$DDMS_DEVICE_PIDS"
srvpid=$(ss -Hltnp "sport = :$DDMS_ADB_PORT" | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2)
direct=direct:127.0.0.1:$port
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-bench-direct.XXXXXX")
oldpid=
trap '[[ -n "$oldpid" ]] && kill "$oldpid" 2>/dev/null; rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom >"$work/big"
cp "$work/big" "$root/data/local/tmp/big"
mkdir -p "$work/tree"
for i in $(seq 1000); do head -c 4096 /dev/urandom >"$work/tree/f$i"; done
cp -r "$work/tree" "$root/data/local/tmp/tree"
# A second device, keys checked too, whose banner has every feature but
# delayed_ack: one packet in flight per stream.
mkdir -p "$work/old/data/local/tmp"
cp "$work/big" "$work/old/data/local/tmp/big"
"$build/tools/emulated-device/ddms-emulated-device" --auth --port 0 --root "$work/old" --log "$work/old.log" \
  --features shell_v2,stat_v2,ls_v2,cmd,abb_exec >"$work/old.port" &
oldpid=$!
for _ in $(seq 100); do [[ -s "$work/old.port" ]] && break; sleep 0.05; done
old=direct:127.0.0.1:$(head -n1 "$work/old.port")
srv() { echo "$ddms" -P "$DDMS_ADB_PORT" -s "$serial" "$@"; }
dir() { echo "$ddms" -s "$direct" "$@"; }
nodack() { echo "$ddms" -s "$old" "$@"; }
echo "# name	median_s	min_s	max_s	peak_rss_kib	failed	cpu_s"
# shellcheck disable=SC2046
"$timeit" --runs "$shell_runs" --warmup 2 \
  server.shell -- $(srv shell true) ::: direct.shell -- $(dir shell true)
# shellcheck disable=SC2046
"$timeit" --runs "$big_runs" --warmup 1 \
  server.pull64 -- $(srv pull /data/local/tmp/big "$work/p1") ::: direct.pull64 -- $(dir pull /data/local/tmp/big "$work/p2") \
  ::: server.push64 -- $(srv push "$work/big" /data/local/tmp/s1) ::: direct.push64 -- $(dir push "$work/big" /data/local/tmp/s2)
cmp "$work/big" "$work/p2" && cmp "$work/big" "$root/data/local/tmp/s2"
# shellcheck disable=SC2046
"$timeit" --runs "$big_runs" --warmup 1 \
  direct_nodack.pull64 -- $(nodack pull /data/local/tmp/big "$work/p3") \
  ::: direct_nodack.push64 -- $(nodack push "$work/big" /data/local/tmp/s3)
cmp "$work/big" "$work/p3" && cmp "$work/big" "$work/old/data/local/tmp/s3"
# shellcheck disable=SC2046
"$timeit" --runs "$folder_runs" --warmup 1 \
  server.push_1000x4k -- $(srv push "$work/tree" /data/local/tmp/t1) ::: direct.push_1000x4k -- $(dir push "$work/tree" /data/local/tmp/t2) \
  ::: server.pull_1000x4k -- $(srv pull /data/local/tmp/tree "$work/q1") ::: direct.pull_1000x4k -- $(dir pull /data/local/tmp/tree "$work/q2")
diff -r "$work/tree" "$work/q2/tree" >/dev/null && diff -r "$work/tree" "$root/data/local/tmp/t2/tree" >/dev/null
# CPU seconds per run of each side, each row run alone: the client
# (getrusage of its children here), the device (its process and the
# commands it ran) and the server (0 when straight).
ticks=$(getconf CLK_TCK)
cpu_of() { local p s=0; for p in "$@"; do s=$((s + $(awk '{print $14+$15+$16+$17}' "/proc/$p/stat"))); done; echo "$s"; }
cpu_row() {
  local name=$1 n=$2 dev=$3 i d0 s0 c0 c1
  shift 3
  d0=$(cpu_of "$dev"); s0=$(cpu_of "$srvpid")
  c0=$(awk '{print $16+$17}' /proc/$$/stat)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null; done
  c1=$(awk '{print $16+$17}' /proc/$$/stat)
  awk -v n="$name" -v r="$n" -v t="$ticks" -v c=$((c1 - c0)) -v d=$(($(cpu_of "$dev") - d0)) -v s=$(($(cpu_of "$srvpid") - s0)) \
    'BEGIN { printf "cpu\t%s\tclient_s %.4f\tdevice_s %.4f\tserver_s %.4f\n", n, c / t / r, d / t / r, s / t / r }'
}
echo "# cpu	row	client_s	device_s	server_s (per run)"
# shellcheck disable=SC2046
{
  cpu_row server.shell "$shell_runs" "$devpid" $(srv shell true)
  cpu_row direct.shell "$shell_runs" "$devpid" $(dir shell true)
  cpu_row server.pull64 "$big_runs" "$devpid" $(srv pull /data/local/tmp/big "$work/p1")
  cpu_row direct.pull64 "$big_runs" "$devpid" $(dir pull /data/local/tmp/big "$work/p2")
  cpu_row direct_nodack.pull64 "$big_runs" "$oldpid" $(nodack pull /data/local/tmp/big "$work/p3")
  cpu_row server.push64 "$big_runs" "$devpid" $(srv push "$work/big" /data/local/tmp/s1)
  cpu_row direct.push64 "$big_runs" "$devpid" $(dir push "$work/big" /data/local/tmp/s2)
  cpu_row direct_nodack.push64 "$big_runs" "$oldpid" $(nodack push "$work/big" /data/local/tmp/s3)
  cpu_row server.push_1000x4k "$folder_runs" "$devpid" $(srv push "$work/tree" /data/local/tmp/t1)
  cpu_row direct.push_1000x4k "$folder_runs" "$devpid" $(dir push "$work/tree" /data/local/tmp/t2)
  cpu_row server.pull_1000x4k "$folder_runs" "$devpid" $(srv pull /data/local/tmp/tree "$work/q1")
  cpu_row direct.pull_1000x4k "$folder_runs" "$devpid" $(dir pull /data/local/tmp/tree "$work/q2")
}
# In one process: one client, a call through the server and one straight to
# the device in turn (the direct connection is made once and kept).
"$build/bin/ddms-bench-shell" --port "$DDMS_ADB_PORT" calls "$serial" --calls "$shell_runs" --direct "$direct"
