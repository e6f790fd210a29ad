#!/usr/bin/env bash
# Drives the emulated device with the real adb client through a private server.
#   emulated_device_adb_cli.sh PATH/TO/ddms-emulated-device
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/adb_harness.sh"

bin=${1:?usage: $0 PATH/TO/ddms-emulated-device}
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-adb-cli.XXXXXX")
echo_pid=""
finish() {
  if [[ -n "$echo_pid" ]]; then
    kill "$echo_pid" 2>/dev/null && wait "$echo_pid" 2>/dev/null
    echo_pid=""
  fi
  [[ -d "$work/h" ]] && ddms_harness_stop "$work/h"
}
trap finish EXIT
trap 'exit 130' INT TERM

ddms_harness_start --devices 2 --dir "$work/h" --device-bin "$bin" >/dev/null || {
  echo "harness did not start"; rm -rf "$work"; exit 1; }
source "$work/h/env.sh"
IFS=, read -r -a serials <<<"$DDMS_SERIALS"
IFS=, read -r -a roots <<<"$DDMS_DEVICE_ROOTS"
IFS=, read -r -a logs <<<"$DDMS_DEVICE_LOGS"
IFS=, read -r -a configs <<<"$DDMS_DEVICE_CONFIGS"
S0=${serials[0]} R0=${roots[0]} L0=${logs[0]}

a() { timeout 30 adb -P "$DDMS_ADB_PORT" "$@"; }
fail() { echo "    $*"; return 1; }
# log_has FILE PYTHON-EXPR: some JSON line j of FILE satisfies the expression.
log_has() {
  local i
  for ((i = 0; i < 50; i++)); do
    python3 - "$1" "$2" <<'PY' && return 0
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if eval(sys.argv[2], {"j": j}):
        sys.exit(0)
sys.exit(1)
PY
    sleep 0.1
  done
  return 1
}

t_devices() {
  local out s
  out=$(a devices) || fail "adb devices failed"
  for s in "${serials[@]}"; do
    grep -q "^$s[[:space:]]device\$" <<<"$out" || fail "$s not listed as device: $out" || return 1
  done
}

# Each device sees its own sandbox: a marker written into one is listed by -s of that one only.
t_shell() {
  local i out
  for i in 0 1; do
    : >"${roots[$i]}/data/local/tmp/marker$i"
  done
  for i in 0 1; do
    out=$(a -s "${serials[$i]}" shell 'echo hi; ls /data/local/tmp') || fail "shell failed" || return 1
    [[ "$(head -n1 <<<"$out")" == hi ]] || fail "first line not hi: $out" || return 1
    grep -qx "marker$i" <<<"$out" || fail "marker$i missing: $out" || return 1
    ! grep -qx "marker$((1 - i))" <<<"$out" || fail "other device's file seen: $out" || return 1
  done
  out=$(a -s "$S0" shell 'echo x > /data/local/tmp/w; mkdir -p /sdcard/d/e; cat /data/local/tmp/w; rm /data/local/tmp/w; ls /sdcard/d')
  [[ "$out" == $'x\ne' ]] || fail "redirect/mkdir/rm output: $out" || return 1
  [[ ! -e "$R0/data/local/tmp/w" && -d "$R0/sdcard/d/e" ]] || fail "sandbox not changed as asked"
}

t_push() {
  # Every byte value, and a size that is not a multiple of the 64 KiB pieces.
  python3 -c 'import os,sys; sys.stdout.buffer.write(bytes(range(256))*4096 + os.urandom(70001))' >"$work/blob.bin"
  a -s "$S0" push "$work/blob.bin" /data/local/tmp/new/dir/blob.bin >/dev/null || fail "push failed" || return 1
  cmp "$work/blob.bin" "$R0/data/local/tmp/new/dir/blob.bin" || fail "pushed bytes differ" || return 1
  log_has "$L0" "j.get('sync')=='DONE' and j.get('path')=='/data/local/tmp/new/dir/blob.bin' and j.get('bytes')==$(stat -c %s "$work/blob.bin") and j.get('result')=='OKAY'" ||
    fail "no DONE line with the size in the device log"
}

t_pull() {
  head -c 300000 /dev/urandom >"$R0/sdcard/Download/from_device.bin"
  a -s "$S0" pull /sdcard/Download/from_device.bin "$work/pulled.bin" >/dev/null || fail "pull failed" || return 1
  cmp "$R0/sdcard/Download/from_device.bin" "$work/pulled.bin" || fail "pulled bytes differ" || return 1
  ! a -s "$S0" pull /sdcard/none.bin "$work/none.bin" >/dev/null 2>&1 || fail "pull of a missing file succeeded"
}

t_push_refused() {
  echo '{"refuse":[{"dir":"/data/local/tmp/ro","text":"Permission denied"}]}' >"${configs[0]}"
  local out
  out=$(a -s "$S0" push "$work/blob.bin" /data/local/tmp/ro/x.bin 2>&1) && fail "refused push succeeded"
  echo '{}' >"${configs[0]}"
  grep -q "Permission denied" <<<"$out" || fail "refusal text missing: $out" || return 1
  [[ ! -e "$R0/data/local/tmp/ro/x.bin" ]] || fail "refused file was written"
}

# mkapk FILE PACKAGE SIZE [VERSION]: a package the fake package manager
# names by the package="..." in its first bytes.
mkapk() {
  { printf 'manifest package="%s" versionCode="%s" ' "$2" "${4:-1}"; head -c "$3" /dev/urandom; } >"$1"
}

# reconnect_with SERIAL-INDEX FEATURES-JSON: the device is attached again with
# other features (the banner is read when the server connects).
reconnect_with() {
  local i=$1 s=${serials[$1]} n
  echo "{\"features\": $2}" >"${configs[$i]}"
  a disconnect "$s" >/dev/null 2>&1
  a connect "$s" >/dev/null 2>&1
  for ((n = 0; n < 100; n++)); do
    [[ "$(a -s "$s" get-state 2>/dev/null)" == device ]] && return 0
    sleep 0.1
  done
  fail "$s not back after reconnecting"
}

# Current device (cmd, abb_exec): one package streamed through abb_exec.
t_install_streamed() {
  mkapk "$work/one.apk" com.ddms.test.one 300000
  local out size
  size=$(stat -c %s "$work/one.apk")
  out=$(a -s "$S0" install -r "$work/one.apk" 2>&1) || fail "install failed: $out" || return 1
  [[ "$out" == $'Performing Streamed Install\nSuccess' ]] || fail "install output: $out" || return 1
  log_has "$L0" "j.get('kind')=='install' and j.get('via')=='abb_exec' and j.get('mode')=='stream' and j.get('size')==$size and j.get('received')==$size and j.get('package')=='com.ddms.test.one' and j.get('result')=='Success'" ||
    fail "no streamed install line in the log" || return 1
  cmp "$work/one.apk" "$R0/data/app/com.ddms.test.one-1/base.apk" || fail "installed bytes differ" || return 1
  out=$(a -s "$S0" shell pm list packages -f)
  grep -qx "package:/data/app/com.ddms.test.one-1/base.apk=com.ddms.test.one" <<<"$out" ||
    fail "not listed: $out"
}

# The package manager's own verdicts, and configured ones, reach the client.
t_install_failures() {
  mkapk "$work/v2.apk" com.ddms.test.ver 1000 2
  mkapk "$work/v1.apk" com.ddms.test.ver 1000 1
  local out
  a -s "$S0" install "$work/v2.apk" >/dev/null 2>&1 || fail "first install failed" || return 1
  out=$(a -s "$S0" install "$work/v1.apk" 2>&1) && { fail "downgrade succeeded: $out"; return 1; }
  grep -q "Failure \[INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected" <<<"$out" || fail "downgrade output: $out" || return 1
  out=$(a -s "$S0" install -d "$work/v1.apk" 2>&1) || fail "install -d failed: $out" || return 1
  echo '{"pm_failures":[{"step":"install","package":"com.ddms.test.ver","text":"Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #30 (current version is #29)]"}]}' >"${configs[0]}"
  out=$(a -s "$S0" install "$work/v2.apk" 2>&1)
  local rc=$?
  echo '{}' >"${configs[0]}"
  ((rc != 0)) || fail "configured failure succeeded: $out" || return 1
  grep -qF "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #30 (current version is #29)]" <<<"$out" ||
    fail "configured failure output: $out"
}

# Split packages through a session (adb uses exec:cmd package); a failure at
# the second write makes adb abandon the session.
t_install_multiple() {
  mkapk "$work/base.apk" com.ddms.test.split 200000
  mkapk "$work/split.apk" com.ddms.test.split 70000
  local out
  out=$(a -s "$S0" install-multiple -r "$work/base.apk" "$work/split.apk" 2>&1) || fail "install-multiple failed: $out" || return 1
  [[ "$out" == Success ]] || fail "install-multiple output: $out" || return 1
  log_has "$L0" "j.get('kind')=='install' and j.get('mode')=='session' and j.get('package')=='com.ddms.test.split' and [(f['name'], f['received']) for f in j['files']]==[('base.apk', $(stat -c %s "$work/base.apk")), ('split.apk', $(stat -c %s "$work/split.apk"))] and j.get('result')=='Success'" ||
    fail "no session install line" || return 1
  cmp "$work/split.apk" "$R0/data/app/com.ddms.test.split-1/split_split.apk" || fail "split bytes differ" || return 1
  echo '{"pm_failures":[{"step":"write","index":2,"text":"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"}]}' >"${configs[0]}"
  out=$(a -s "$S0" install-multiple -r "$work/base.apk" "$work/split.apk" 2>&1)
  local rc=$?
  echo '{}' >"${configs[0]}"
  ((rc != 0)) || fail "failed write succeeded: $out" || return 1
  grep -q "INSTALL_FAILED_INSUFFICIENT_STORAGE" <<<"$out" || fail "write failure output: $out" || return 1
  log_has "$L0" "j.get('kind')=='install_session' and j.get('event')=='abandon' and len(j['files'])==2" ||
    fail "session not abandoned" || return 1
  [[ -z "$(ls "$R0/data/system/sessions")" ]] || fail "a session was left: $(ls "$R0/data/system/sessions")"
}

t_uninstall() {
  local out
  mkdir -p "$R0/data/data/com.ddms.test.one/files"
  out=$(a -s "$S0" uninstall com.ddms.test.one 2>&1) || fail "uninstall failed: $out" || return 1
  [[ "$out" == Success ]] || fail "uninstall output: $out" || return 1
  log_has "$L0" "j.get('kind')=='uninstall' and j.get('package')=='com.ddms.test.one' and j.get('keep_data')==False" ||
    fail "no uninstall line" || return 1
  [[ ! -e "$R0/data/app/com.ddms.test.one-1" && ! -e "$R0/data/data/com.ddms.test.one" ]] || fail "package files left" || return 1
  ! a -s "$S0" shell pm list packages | grep -q com.ddms.test.one || fail "still listed"
}

# A device with cmd but without abb_exec streams through exec:cmd package.
t_install_exec_cmd() {
  reconnect_with 1 '["cmd"]' || return 1
  local s=${serials[1]} l=${logs[1]} out size
  mkapk "$work/exec.apk" com.ddms.test.exec 150000
  size=$(stat -c %s "$work/exec.apk")
  out=$(a -s "$s" install -r -t "$work/exec.apk" 2>&1) || fail "install failed: $out" || return 1
  [[ "$out" == $'Performing Streamed Install\nSuccess' ]] || fail "install output: $out" || return 1
  log_has "$l" "j.get('service','').startswith('exec:cmd package') and '-S $size' in j['service']" || fail "no exec:cmd stream" || return 1
  log_has "$l" "j.get('kind')=='install' and j.get('via')=='cmd' and j.get('received')==$size and j.get('options')[:2]==['-r','-t']" ||
    fail "no install line with the options"
}

# An old device (no features): push + pm install, exec:pm sessions, shell pm.
t_install_old_device() {
  reconnect_with 1 '[]' || return 1
  local s=${serials[1]} l=${logs[1]} out
  mkapk "$work/old.apk" com.ddms.test.old 120000
  out=$(a -s "$s" install "$work/old.apk" 2>&1) || fail "install failed: $out" || return 1
  grep -q "^Performing Push Install" <<<"$out" && grep -qx Success <<<"$out" || fail "install output: $out" || return 1
  log_has "$l" "j.get('kind')=='install' and j.get('via')=='pm' and j.get('mode')=='file' and j.get('path')=='/data/local/tmp/old.apk' and j.get('package')=='com.ddms.test.old'" ||
    fail "pm install not in the log" || return 1
  ! log_has "$l" "j.get('service','').startswith('abb_exec:')" || fail "abb_exec used on an old device" || return 1
  out=$(a -s "$s" install-multiple "$work/base.apk" "$work/split.apk" 2>&1) || fail "install-multiple failed: $out" || return 1
  log_has "$l" "j.get('service','').startswith('exec:pm install-commit')" || fail "no exec:pm session" || return 1
  out=$(a -s "$s" uninstall com.ddms.test.old 2>&1) || fail "uninstall failed: $out" || return 1
  [[ "$out" == Success ]] || fail "uninstall output: $out" || return 1
  log_has "$l" "j.get('service','').startswith('shell:pm') and 'uninstall' in j['service']" || fail "no shell:pm uninstall"
}

t_forward() {
  python3 -u -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); s.settimeout(20)
print(s.getsockname()[1])
c, _ = s.accept(); c.settimeout(20)
while True:
    d = c.recv(65536)
    if not d: break
    c.sendall(d)
' >"$work/echo.port" &
  echo_pid=$!
  local i port="" lport
  for ((i = 0; i < 50; i++)); do
    port=$(head -n1 "$work/echo.port")
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "echo server did not start" || return 1
  lport=$(a -s "$S0" forward tcp:0 "tcp:$port") || fail "forward failed" || return 1
  python3 - "$lport" <<'PY' || fail "echo through the forward failed"
import os, socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
data = os.urandom(3 << 20)
c.sendall(data)
got = b""
while len(got) < len(data):
    d = c.recv(1 << 20)
    if not d: break
    got += d
sys.exit(0 if got == data else 1)
PY
  local rc=$?
  a -s "$S0" forward --remove "tcp:$lport"
  return $rc
}

t_reboot() {
  a -s "$S0" reboot || fail "reboot failed" || return 1
  a -s "$S0" reboot bootloader || fail "reboot bootloader failed" || return 1
  log_has "$L0" "j.get('service')=='reboot:' and j.get('kind')=='service'" || fail "reboot: not logged" || return 1
  log_has "$L0" "j.get('service')=='reboot:bootloader'" || fail "reboot:bootloader not logged"
}

passed=0 failed=0
for t in t_devices t_shell t_push t_pull t_push_refused t_install_streamed t_install_failures \
  t_install_multiple t_uninstall t_install_exec_cmd t_install_old_device t_forward t_reboot; do
  if "$t"; then
    echo "PASS ${t#t_}"; passed=$((passed + 1))
  else
    echo "FAIL ${t#t_}"; failed=$((failed + 1))
  fi
done
finish
echo "$passed passed, $failed failed"
if ((failed)); then
  echo "harness files kept in $work"
  exit 1
fi
rm -rf "$work"
