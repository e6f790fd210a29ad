#!/usr/bin/env bash
# A second ADB server on another address, in a private network namespace:
#
#   run.sh TEST_PROGRAM DEVICE_BIN DDMS_TOOL
#
# adb 29 cannot listen on a chosen address, but `adb -a` listens on all of
# them; inside `unshare --net` that exposes nothing, and the namespace's own
# loopback answers on 127.0.0.2 as on 127.0.0.1. The script starts there a
# server with `-a` and one emulated device, then the usual harness (a server
# on 127.0.0.1 with one device), and runs TEST_PROGRAM with
# DDMS_SECOND_PORT and DDMS_SECOND_SERIAL; last it compares `ddms -H
# 127.0.0.2 ... devices -l` with adb's. Exit 77 (skipped) where the system
# does not allow a network namespace.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${1:-}" != --inside ]]; then
  if ! unshare --net true 2>/dev/null; then
    echo "skipped: this system does not allow unshare --net (needs root or user namespaces)"
    exit 77
  fi
  exec unshare --net bash "$0" --inside "$@"
fi
shift
test_bin=${1:?test program} device_bin=${2:?device binary} ddms=${3:?ddms tool}
source "$here/../../support/adb_harness.sh"
ddms_loopback_up || { echo "cannot bring the namespace's loopback up"; exit 1; }
# The namespace is this script's: the harness below runs in it too.
export DDMS_PRIVATE_NET=1

work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-netns.XXXXXX")
server_pid="" device_pid=""
finish() {
  [[ -n "$device_pid" ]] && _ddms_stop_pid "$device_pid"
  if [[ -n "$server_pid" ]]; then
    timeout 10 adb -P "$port" kill-server >/dev/null 2>&1
    _ddms_wait_gone "$server_pid" 50
    _ddms_stop_pid "$server_pid"
  fi
}
trap finish EXIT

port=$(ddms_private_port 0)
adb -a -P "$port" nodaemon server >"$work/adb-a.log" 2>&1 </dev/null &
server_pid=$!
for ((i = 0; i < 100; i++)); do _ddms_owns_port "$server_pid" "$port" && break; sleep 0.1; done
"$device_bin" --port 0 --root "$work/root" --log "$work/log.jsonl" >"$work/stdout" 2>"$work/stderr" </dev/null &
device_pid=$!
for ((i = 0; i < 100; i++)); do
  dport=$(head -n1 "$work/stdout" 2>/dev/null)
  [[ "$dport" =~ ^[0-9]+$ ]] && break
  sleep 0.1
done
serial=127.0.0.1:$dport
timeout 20 adb -P "$port" connect "$serial" >/dev/null
for ((i = 0; i < 200; i++)); do
  timeout 10 adb -P "$port" devices | grep -q "^$serial[[:space:]]*device\$" && break
  sleep 0.1
done

export DDMS_SECOND_PORT=$port DDMS_SECOND_SERIAL=$serial
bash "$here/../../support/with_adb.sh" 1 --device-bin "$device_bin" -- "$test_bin"
rc=$?

# The tool reaches the server at the other address as adb does.
a=$(timeout 20 adb -H 127.0.0.2 -P "$port" devices -l; echo "status $?")
d=$(timeout 20 "$ddms" -H 127.0.0.2 -P "$port" devices -l; echo "status $?")
if [[ "$a" != "$d" ]]; then
  echo "ddms -H 127.0.0.2 devices -l differs from adb's:"
  diff <(echo "$a") <(echo "$d")
  rc=1
elif ! grep -q "^$serial " <<<"$d"; then
  echo "ddms -H 127.0.0.2 devices -l does not list $serial: $d"
  rc=1
fi
finish
trap - EXIT
((rc == 0)) && rm -rf "$work"
exit "$rc"
