#!/usr/bin/env bash
# Drives the emulated device with the real adb client through a private server.
#   emulated_device_adb_cli.sh PATH/TO/ddms-emulated-device [--features LIST]
# --features is passed to the devices ("none": an old device without shell_v2).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/adb_harness.sh"

bin=${1:?usage: $0 PATH/TO/ddms-emulated-device [--features LIST]}
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-adb-cli.XXXXXX")
device_features=
if [[ "${2:-}" == --features ]]; then
  device_features=$3
  printf '#!/bin/sh\nexec %q --features %q "$@"\n' "$(readlink -f "$bin")" "${3:?--features needs a list}" >"$work/device"
  chmod +x "$work/device"
  bin=$work/device
fi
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
    /usr/bin/python3 - "$1" "$2" <<'PY' && return 0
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
  /usr/bin/python3 -c 'import os,sys; sys.stdout.buffer.write(bytes(range(256))*4096 + os.urandom(70001))' >"$work/blob.bin"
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

# Device 1 becomes an old device (no features) for the file tests, which run
# against both: v2 requests on device 0, v1 only on device 1.
S1=${serials[1]} R1=${roots[1]} L1=${logs[1]}
make_old_device() {
  echo '{"features":"none"}' >"${configs[1]}"
  a disconnect "$S1" >/dev/null
  a connect "$S1" >/dev/null || return 1
  local i
  for ((i = 0; i < 100; i++)); do
    [[ "$(a -s "$S1" get-state 2>/dev/null)" == device ]] && return 0
    sleep 0.1
  done
  return 1
}

t_features() {
  [[ -z "$device_features" ]] || { echo "    skipped (the devices run with --features $device_features)"; return 0; }
  local f0 f1
  f0=$(a -s "$S0" features) || fail "features of $S0 failed" || return 1
  grep -qx stat_v2 <<<"$f0" && grep -qx ls_v2 <<<"$f0" || fail "stat_v2/ls_v2 not advertised: $f0" || return 1
  make_old_device || fail "old device did not come back" || return 1
  f1=$(a -s "$S1" features)
  [[ -z "$f1" ]] || fail "old device advertises: $f1"
}

# A tree with what folder copies must get right: nesting, an empty folder,
# empty and odd-sized files, spaces, non-ASCII names, a symlink, modes, times.
make_tree() {
  rm -rf "$1" && mkdir -p "$1/a/b" "$1/empty"
  printf hi >"$1/a/x.txt"
  head -c 70001 /dev/urandom >"$1/a/b/y.bin"
  : >"$1/zero"
  printf 'ü' >"$1/sp ace ü.txt"
  ln -s a/x.txt "$1/link"
  chmod 0750 "$1/a/b/y.bin"
  touch -d '2021-02-03 04:05:06' "$1/a/x.txt" "$1/a/b/y.bin"
}

# same_files A B: the regular files and links under A are under B with the
# same bytes (links: the same target, or the target's bytes as a file).
same_files() {
  local f
  while IFS= read -r -d '' f; do
    if [[ -L "$1/$f" ]]; then
      [[ -L "$2/$f" && "$(readlink "$1/$f")" == "$(readlink "$2/$f")" ]] || cmp -s "$1/$f" "$2/$f" ||
        fail "link $f differs" || return 1
    else
      cmp -s "$1/$f" "$2/$f" || fail "$f differs" || return 1
    fi
  done < <(cd "$1" && find . \( -type f -o -type l \) -print0)
}

# Folders both ways on device $1 (serial) with root $2, log $3, and the
# requests that device must have seen ($4: v2 or v1).
files_round_trip() {
  local s=$1 root=$2 log=$3 v=$4 out
  make_tree "$work/tree"
  out=$(a -s "$s" push "$work/tree" /data/local/tmp/) || fail "push of a folder failed: $out" || return 1
  grep -q '^.*tree/: 5 files pushed, 0 skipped\.' <<<"$out" || fail "push summary: $out" || return 1
  same_files "$work/tree" "$root/data/local/tmp/tree" || return 1
  [[ "$(readlink "$root/data/local/tmp/tree/link")" == a/x.txt ]] || fail "symlink not pushed as a link" || return 1
  rm -rf "$work/pulled"
  out=$(a -s "$s" pull -a /data/local/tmp/tree "$work/pulled") || fail "pull -a failed: $out" || return 1
  grep -q '5 files pulled, 0 skipped\.' <<<"$out" || fail "pull summary: $out" || return 1
  same_files "$work/tree" "$work/pulled" || return 1
  [[ -f "$work/pulled/link" && "$(cat "$work/pulled/link")" == hi ]] || fail "pulled link is not its target's bytes" || return 1
  [[ "$(stat -c '%a %Y' "$work/pulled/a/b/y.bin")" == "$(stat -c '%a %Y' "$work/tree/a/b/y.bin")" ]] ||
    fail "pull -a lost mode or time: $(stat -c '%a %Y' "$work/pulled/a/b/y.bin")" || return 1
  out=$(a -s "$s" push --sync "$work/tree" /data/local/tmp/) || fail "push --sync failed" || return 1
  grep -q '0 files pushed, 5 skipped\.' <<<"$out" || fail "push --sync of an unchanged tree: $out" || return 1
  printf changed >"$work/tree/a/x.txt"
  out=$(a -s "$s" push --sync "$work/tree" /data/local/tmp/) || fail "push --sync failed" || return 1
  grep -q '1 file pushed, 4 skipped\.' <<<"$out" || fail "push --sync of one changed file: $out" || return 1
  [[ "$(cat "$root/data/local/tmp/tree/a/x.txt")" == changed ]] || fail "changed file not pushed" || return 1
  ! grep -q '"unknown request"' "$log" || fail "the client sent a request the device does not serve" || return 1
  if [[ $v == v2 ]]; then
    log_has "$log" "j.get('sync')=='LIS2'" && log_has "$log" "j.get('sync')=='LST2'" || fail "no v2 requests seen"
  else
    log_has "$log" "j.get('sync')=='LIST'" && log_has "$log" "j.get('sync')=='STAT'" || fail "no v1 requests seen"
  fi
}

t_folders_v2() {
  [[ -z "$device_features" ]] || { echo "    skipped (the devices run with --features $device_features)"; return 0; }
  files_round_trip "$S0" "$R0" "$L0" v2
}
t_folders_v1() { files_round_trip "$S1" "$R1" "$L1" v1; }

# A refused RECV mid-tree fails the pull with the device's text; a refused
# listing gives an empty folder, as on a device that cannot open it.
t_pull_refused() {
  local out
  # Needs the tree that folders_v2 pushed.
  [[ -z "$device_features" ]] || { echo "    skipped (the devices run with --features $device_features)"; return 0; }
  echo '{"refuse":[{"dir":"/data/local/tmp/tree/a/b","text":"Permission denied","requests":["RECV"]}]}' >"${configs[0]}"
  rm -rf "$work/refused"
  out=$(a -s "$S0" pull /data/local/tmp/tree "$work/refused" 2>&1) && fail "refused pull succeeded"
  grep -q "failed to copy '/data/local/tmp/tree/a/b/y.bin'.*Permission denied" <<<"$out" || fail "pull refusal: $out" || return 1
  echo '{"refuse":[{"dir":"/data/local/tmp/tree/a","requests":["LIST"]}]}' >"${configs[0]}"
  rm -rf "$work/refused"
  out=$(a -s "$S0" pull /data/local/tmp/tree "$work/refused" 2>&1) || fail "pull with an unlistable folder: $out"
  echo '{}' >"${configs[0]}"
  [[ -d "$work/refused/a" && -z "$(ls -A "$work/refused/a")" ]] || fail "unlistable folder not empty: $(ls -A "$work/refused/a")"
}

# Over 4 GiB both ways (sparse on both sides). Slow: only with DDMS_E2E_BIG=1.
t_big() {
  [[ "${DDMS_E2E_BIG:-}" == 1 ]] || { echo "    skipped (DDMS_E2E_BIG=1 runs it)"; return 0; }
  local big=$work/big size=$(((5 << 30) + 3))
  truncate -s "$size" "$big" && printf head | dd of="$big" conv=notrunc status=none &&
    printf tail | dd of="$big" bs=1 seek=$((size - 4)) conv=notrunc status=none
  timeout 300 adb -P "$DDMS_ADB_PORT" -s "$S0" push "$big" /data/local/tmp/big >/dev/null || fail "push of 5 GiB failed" || return 1
  cmp "$big" "$R0/data/local/tmp/big" || fail "5 GiB pushed bytes differ" || return 1
  (($(stat -c %b "$R0/data/local/tmp/big") < 1024)) || fail "device copy is not sparse" || return 1
  rm -f "$big"
  timeout 300 adb -P "$DDMS_ADB_PORT" -s "$S0" pull /data/local/tmp/big "$big" >/dev/null || fail "pull of 5 GiB failed" || return 1
  cmp "$big" "$R0/data/local/tmp/big" || fail "5 GiB pulled bytes differ"
  rm -f "$big" "$R0/data/local/tmp/big"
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

# The tests of a current device skip when the devices run with --features.
current_only() {
  [[ -z "$device_features" ]] || { echo "    skipped (the devices run with --features $device_features)"; return 1; }
}

# Current device (cmd, abb_exec): one package streamed through abb_exec.
t_install_streamed() {
  current_only || return 0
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
  current_only || return 0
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
  current_only || return 0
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
  current_only || return 0
  local out
  mkdir -p "$R0/data/data/com.ddms.test.one/files"
  out=$(a -s "$S0" uninstall com.ddms.test.one 2>&1) || fail "uninstall failed: $out" || return 1
  [[ "$out" == Success ]] || fail "uninstall output: $out" || return 1
  log_has "$L0" "j.get('kind')=='uninstall' and j.get('package')=='com.ddms.test.one' and j.get('keep_data')==False" ||
    fail "no uninstall line" || return 1
  [[ ! -e "$R0/data/app/com.ddms.test.one-1" && ! -e "$R0/data/data/com.ddms.test.one" ]] || fail "package files left" || return 1
  ! a -s "$S0" shell pm list packages | grep -q com.ddms.test.one || fail "still listed"
}

# A device with cmd but without abb_exec streams through exec:cmd package
# (device 1, an old device again afterwards).
t_install_exec_cmd() {
  reconnect_with 1 '["cmd"]' || return 1
  local s=${serials[1]} l=${logs[1]} out size rc=0
  mkapk "$work/exec.apk" com.ddms.test.exec 150000
  size=$(stat -c %s "$work/exec.apk")
  out=$(a -s "$s" install -r -t "$work/exec.apk" 2>&1) || fail "install failed: $out" || return 1
  [[ "$out" == $'Performing Streamed Install\nSuccess' ]] || fail "install output: $out" || return 1
  log_has "$l" "j.get('service','').startswith('exec:cmd package') and '-S $size' in j['service']" || fail "no exec:cmd stream" || return 1
  log_has "$l" "j.get('kind')=='install' and j.get('via')=='cmd' and j.get('received')==$size and j.get('options')[:2]==['-r','-t']" ||
    fail "no install line with the options" || rc=1
  reconnect_with 1 '"none"' || return 1
  return $rc
}

# An old device (no features): push + pm install, exec:pm sessions, shell pm.
t_install_old_device() {
  local s=${serials[1]} l=${logs[1]} out
  mkapk "$work/old.apk" com.ddms.test.old 120000
  [[ -z "$(a -s "$s" features)" ]] || fail "device 1 is not an old device" || return 1
  out=$(a -s "$s" install "$work/old.apk" 2>&1) || fail "install failed: $out" || return 1
  grep -q "^Performing Push Install" <<<"$out" && grep -qx Success <<<"$out" || fail "install output: $out" || return 1
  log_has "$l" "j.get('kind')=='install' and j.get('via')=='pm' and j.get('mode')=='file' and j.get('path')=='/data/local/tmp/old.apk' and j.get('package')=='com.ddms.test.old'" ||
    fail "pm install not in the log" || return 1
  ! log_has "$l" "j.get('service','').startswith('abb_exec:')" || fail "abb_exec used on an old device" || return 1
  mkapk "$work/base.apk" com.ddms.test.split 200000
  mkapk "$work/split.apk" com.ddms.test.split 70000
  out=$(a -s "$s" install-multiple "$work/base.apk" "$work/split.apk" 2>&1) || fail "install-multiple failed: $out" || return 1
  log_has "$l" "j.get('service','').startswith('exec:pm install-commit')" || fail "no exec:pm session" || return 1
  out=$(a -s "$s" uninstall com.ddms.test.old 2>&1) || fail "uninstall failed: $out" || return 1
  [[ "$out" == Success ]] || fail "uninstall output: $out" || return 1
  log_has "$l" "j.get('service','').startswith('shell:pm') and 'uninstall' in j['service']" || fail "no shell:pm uninstall"
}

t_forward() {
  /usr/bin/python3 -u -c '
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
  /usr/bin/python3 - "$lport" <<'PY' || fail "echo through the forward failed"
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

# adb reverse against the device: the port of tcp:0, the list, --no-rebind,
# traffic from the device's port to a host server, removal.
t_reverse() {
  /usr/bin/python3 -u -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); s.settimeout(20)
print(s.getsockname()[1])
c, _ = s.accept(); c.settimeout(20)
while True:
    d = c.recv(65536)
    if not d: break
    c.sendall(d.upper())
' >"$work/rev.port" &
  echo_pid=$!
  local i port="" picked out dport
  for ((i = 0; i < 50; i++)); do
    port=$(head -n1 "$work/rev.port")
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "host server did not start" || return 1
  a -s "$S0" reverse tcp:6100 "tcp:$port" || fail "reverse failed" || return 1
  picked=$(a -s "$S0" reverse tcp:0 tcp:7000) || fail "reverse tcp:0 failed" || return 1
  [[ "$picked" =~ ^[0-9]+$ ]] || fail "reverse tcp:0 printed: $picked" || return 1
  ! a -s "$S0" reverse --no-rebind tcp:6100 tcp:7001 2>"$work/rev.err" || fail "--no-rebind rebound" || return 1
  grep -q "cannot rebind existing socket" "$work/rev.err" || fail "no-rebind error: $(cat "$work/rev.err")" || return 1
  out=$(a -s "$S0" reverse --list)
  grep -qE "^host-[0-9]+ tcp:6100 tcp:$port\$" <<<"$out" && grep -qE "^host-[0-9]+ tcp:$picked tcp:7000\$" <<<"$out" ||
    fail "reverse --list: $out" || return 1
  [[ -z "$(a -s "${serials[1]}" reverse --list | tr -d '\n')" ]] || fail "the other device lists reverses" || return 1
  dport=$(/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("kind") == "reverse" and j.get("event") == "listen" and j.get("remote") == "tcp:6100":
        print(j["port"])' "$L0")
  /usr/bin/python3 - "$dport" <<'PY' || fail "traffic through the reverse failed" || return 1
import os, socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
data = os.urandom(1 << 20).hex().encode()
c.sendall(data)
got = b""
while len(got) < len(data):
    d = c.recv(1 << 20)
    if not d: break
    got += d
sys.exit(0 if got == data.upper() else 1)
PY
  log_has "$L0" "j.get('event')=='connection' and j.get('local')=='tcp:$port' and j.get('opened')" ||
    fail "no connection line for tcp:$port" || return 1
  a -s "$S0" reverse --remove tcp:6100 || fail "reverse --remove failed" || return 1
  ! a -s "$S0" reverse --remove tcp:6100 2>/dev/null || fail "second --remove succeeded" || return 1
  a -s "$S0" reverse --remove-all || fail "reverse --remove-all failed" || return 1
  [[ -z "$(a -s "$S0" reverse --list | tr -d '\n')" ]] || fail "reverses left after --remove-all" || return 1
  ! (exec 3<>"/dev/tcp/127.0.0.1/$dport") 2>/dev/null || fail "removed reverse still listens"
}

t_reboot() {
  a -s "$S0" reboot || fail "reboot failed" || return 1
  a -s "$S0" reboot bootloader || fail "reboot bootloader failed" || return 1
  log_has "$L0" "j.get('service')=='reboot:' and j.get('kind')=='service'" || fail "reboot: not logged" || return 1
  log_has "$L0" "j.get('service')=='reboot:bootloader'" || fail "reboot:bootloader not logged"
}

v2=0
grep -qw shell_v2 <<<"$(a -s "$S0" features | tr ',' ' ')" && v2=1

# Exit codes, stderr apart, stdin closed at EOF: only shell v2 carries them;
# an old device reports 0 and mixes stderr into stdout.
t_shell_v2() {
  local rc out
  a -s "$S0" shell 'exit 3'; rc=$?
  out=$(a -s "$S0" shell 'echo out; echo err >&2' 2>"$work/err")
  if ((v2)); then
    ((rc == 3)) || fail "exit 3 gave $rc" || return 1
    [[ "$out" == out && "$(cat "$work/err")" == err ]] || fail "streams: [$out] [$(cat "$work/err")]" || return 1
    out=$(echo hi | a -s "$S0" shell cat) || fail "cat with stdin failed" || return 1
    [[ "$out" == hi ]] || fail "stdin echoed as: $out" || return 1
    a -s "$S0" shell 'kill -9 $$'; rc=$?
    ((rc == 137)) || fail "killed shell gave $rc" || return 1
    log_has "$L0" "j.get('service','').startswith('shell,v2,')" || fail "no shell,v2 service logged"
  else
    ((rc == 0)) || fail "v1 exit code $rc" || return 1
    [[ "$out" == $'out\nerr' && ! -s "$work/err" ]] || fail "v1 streams: [$out] [$(cat "$work/err")]"
  fi
}

# A pty: CR/LF line ends, a terminal, and the window size the client sends.
t_pty() {
  ((v2)) || return 0
  local out
  out=$(a -s "$S0" shell -tt 'tty; echo a' | od -An -c | tr -s ' ')
  grep -q '/ d e v / p t s' <<<"$out" || fail "no pty: $out" || return 1
  grep -q 'a \\r \\n' <<<"$out" || fail "no CR/LF: $out" || return 1
  # script's stdin stays open: at its end script types an end-of-file byte.
  # The command waits for the window-size packet, which the client sends
  # after the command started (a phone has the same race).
  out=$(sleep 3 | script -qec "stty rows 33 cols 77; adb -P $DDMS_ADB_PORT -s $S0 shell -t 'sleep 1; stty size'" /dev/null)
  [[ "${out%$'\r'}" == "33 77" ]] || fail "window size: $out"
}

t_exec_out() {
  /usr/bin/python3 -c 'import os,sys; sys.stdout.buffer.write(bytes(range(256))*1024 + b"\r\n\n\r" + os.urandom(300001))' >"$R0/data/local/tmp/bin.dat"
  a -s "$S0" exec-out cat /data/local/tmp/bin.dat >"$work/bin.out" || fail "exec-out failed" || return 1
  cmp "$R0/data/local/tmp/bin.dat" "$work/bin.out" || fail "exec-out bytes differ"
}

t_logcat() {
  local out
  a -s "$S0" shell log -t ddms_test 'hello from the test' || fail "log failed" || return 1
  out=$(a -s "$S0" logcat -d) || fail "logcat -d failed" || return 1
  grep -Eq '^[0-9]{2}-[0-9]{2} [0-9:.]{12} +[0-9]+ +[0-9]+ I init +: ' <<<"$out" || fail "no boot line: $out" || return 1
  grep -q ' I ddms_test: hello from the test$' <<<"$out" || fail "logged line missing: $out" || return 1
  out=$(a -s "$S0" logcat -d -s ddms_test) || return 1
  [[ $(wc -l <<<"$out") == 1 ]] || fail "filter -s ddms_test: $out" || return 1
  # Without -d the stream goes on (a line every 100 ms) until the client stops.
  out=$(timeout 3 adb -P "$DDMS_ADB_PORT" -s "$S0" logcat)
  (($(grep -c ' tick ' <<<"$out") >= 3)) || fail "followed logcat: $out"
}

t_screencap() {
  a -s "$S0" exec-out screencap -p >"$work/s.png" || fail "screencap failed" || return 1
  /usr/bin/python3 - "$work/s.png" <<'PY' || fail "not a valid 96x64 PNG"
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n"
i, raw = 8, b""
while i < len(d):
    n, = struct.unpack(">I", d[i:i + 4]); t = d[i + 4:i + 8]; body = d[i + 8:i + 8 + n]
    assert zlib.crc32(t + body) == struct.unpack(">I", d[i + 8 + n:i + 12 + n])[0]
    if t == b"IHDR": assert struct.unpack(">II", body[:8]) == (96, 64)
    if t == b"IDAT": raw += body
    i += 12 + n
assert len(zlib.decompress(raw)) == 64 * (1 + 96 * 4)
PY
}

# Starts as root; unroot restarts adbd (the transport drops and comes back).
t_root() {
  local out
  out=$(a -s "$S0" root) && [[ "$out" == "adbd is already running as root" ]] || fail "root: $out" || return 1
  out=$(a -s "$S0" remount) && [[ "$out" == "remount succeeded" ]] || fail "remount: $out" || return 1
  out=$(a -s "$S0" unroot) && [[ "$out" == "restarting adbd as non root" ]] || fail "unroot: $out" || return 1
  a -s "$S0" wait-for-device || fail "device did not come back" || return 1
  out=$(a -s "$S0" remount)
  [[ "$out" == 'Not running as root. Try "adb root" first.' ]] || fail "remount as non root: $out" || return 1
  out=$(a -s "$S0" root) && [[ "$out" == "restarting adbd as root" ]] || fail "root again: $out" || return 1
  a -s "$S0" wait-for-device && a -s "$S0" shell true || fail "device did not come back after root"
}

ddms_run_cases "$work" t_devices t_shell t_push t_pull t_push_refused t_features t_folders_v2 t_folders_v1 t_pull_refused t_big \
         t_install_streamed t_install_failures t_install_multiple t_uninstall t_install_exec_cmd t_install_old_device \
         t_forward t_reverse t_reboot t_shell_v2 t_pty t_exec_out t_logcat t_screencap t_root
