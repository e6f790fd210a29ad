#!/usr/bin/env bash
# Through the server against straight to the device: the ddms tool's whole
# process, side by side in one run, against one emulated device (keys
# checked), through Debian's adb server and as direct:127.0.0.1:PORT.
# Medians of alternated runs (ddms-bench-timeit): shell true, a pull and a
# push of 64 MiB.
#
#   bench/direct.sh BUILD_DIR [RUNS_SHELL] [RUNS_64MIB]
#
# Runs itself under tests/support/with_adb.sh (a private network namespace,
# a private server); the device's sandbox and the files go to /dev/shm when
# it has room.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shell_runs=${2:-31}
big_runs=${3:-7}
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
direct=direct:127.0.0.1:$port
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-bench-direct.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom >"$work/big"
cp "$work/big" "$root/data/local/tmp/big"
srv() { echo "$ddms" -P "$DDMS_ADB_PORT" -s "$serial" "$@"; }
dir() { echo "$ddms" -s "$direct" "$@"; }
echo "# name	median_s	min_s	max_s	peak_rss_kib	failed	cpu_s"
# shellcheck disable=SC2046
"$timeit" --runs "$shell_runs" --warmup 2 \
  server.shell -- $(srv shell true) ::: direct.shell -- $(dir shell true)
# shellcheck disable=SC2046
"$timeit" --runs "$big_runs" --warmup 1 \
  server.pull64 -- $(srv pull /data/local/tmp/big "$work/p1") ::: direct.pull64 -- $(dir pull /data/local/tmp/big "$work/p2") \
  ::: server.push64 -- $(srv push "$work/big" /data/local/tmp/s1) ::: direct.push64 -- $(dir push "$work/big" /data/local/tmp/s2)
cmp "$work/big" "$work/p2" && cmp "$work/big" "$root/data/local/tmp/s2"
# In one process: one client, a call through the server and one straight to
# the device in turn (the direct connection is made once and kept).
"$build/bin/ddms-bench-shell" --port "$DDMS_ADB_PORT" calls "$serial" --calls "$shell_runs" --direct "$direct"
