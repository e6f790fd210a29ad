#!/usr/bin/env bash
# Only the emulated device's owner (and root) may drive it: another local
# user's connection is closed before CNXN is read, unless the device runs
# with --allow-any-user.
#   emulated_device_owner.sh PATH/TO/ddms-emulated-device
# Needs root, to run the device and its clients as users of its choosing.
# The device runs as OWNER, so that a stranger is a user other than root,
# which is always let in.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/adb_harness.sh"

bin=$(readlink -f "${1:?usage: $0 PATH/TO/ddms-emulated-device}")
((EUID == 0)) || { echo "skipped: needs root to run processes as other users"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
[[ -x /usr/bin/python3 ]] || { echo "skipped: no /usr/bin/python3 for the other users"; exit 77; }
OWNER=65533 STRANGER=65534
# Runs as user $1, in the foreground. Background jobs call setpriv itself,
# which execs, so that $! is the program to stop (a function gives a subshell).
as() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; }

# In /tmp, not $TMPDIR: the other users must reach it.
work=$(mktemp -d /tmp/ddms-owner.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/bin" "$work/dev" "$work/any" "$work/home"
# A copy the other users can run wherever the build lies.
cp "$bin" "$work/bin/" && chmod 755 "$work/bin/${bin##*/}"
bin=$work/bin/${bin##*/}
chown "$OWNER" "$work/dev" "$work/any"
chown "$STRANGER" "$work/home"
cd "$work" || exit 1

pids=()
finish() {
  local p
  for p in "${pids[@]}"; do _ddms_stop_pid "$p"; done
  pids=()
}
trap finish EXIT
trap 'exit 130' INT TERM

# start_device DIR [OPTION...]: the device as OWNER; sets dev_port.
start_device() {
  local d=$1 i
  shift
  setpriv --reuid="$OWNER" --regid="$OWNER" --clear-groups "$bin" --port 0 --root "$d/root" --log "$d/log" "$@" >"$d/stdout" 2>"$d/stderr" </dev/null &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    dev_port=$(head -n1 "$d/stdout" 2>/dev/null)
    [[ "$dev_port" =~ ^[0-9]+$ ]] && return 0
    sleep 0.1
  done
  echo "device did not start: $(cat "$d/stderr")"
  return 1
}
start_device "$work/dev" || exit 1
port=$dev_port
start_device "$work/any" --allow-any-user || exit 1
any_port=$dev_port

# A raw client: sends CNXN, prints "answered" (a CNXN came back) or "closed".
# With "hang-up" it closes at once instead, while what it sent waits to be
# read: its socket is closing or gone by the time the device looks.
cat >"$work/probe.py" <<'PY'
import socket, struct, sys
c, = struct.unpack("<I", b"CNXN")
data = b"host::\0"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
try:
    s.sendall(struct.pack("<6I", c, 0x01000001, 4096, len(data), sum(data), c ^ 0xffffffff) + data)
    if sys.argv[2:] == ["hang-up"]:
        sys.exit(0)
    got = s.recv(24)
except ConnectionResetError:
    got = b""
print("answered" if got[:4] == b"CNXN" else "closed" if not got else "other")
PY
chmod 644 "$work/probe.py"
probe() { as "$1" /usr/bin/python3 "$work/probe.py" "${@:2}"; }
fail() { echo "    $*"; return 1; }
refusals() { grep -c "\"event\":\"refused\".*\"uid\":$STRANGER" "$work/dev/log"; }

# Who may open a connection, by the user that runs the client.
t_raw_clients() {
  local row u p want got
  for row in "$STRANGER $port closed" "$OWNER $port answered" "0 $port answered" "$STRANGER $any_port answered"; do
    read -r u p want <<<"$row"
    got=$(probe "$u" "$p")
    [[ "$got" == "$want" ]] || fail "uid $u to port $p: $got, not $want" || return 1
  done
  (($(refusals) == 1)) || fail "not one refusal of uid $STRANGER in the log: $(refusals)" || return 1
  grep -q "refused a connection from uid $STRANGER" "$work/dev/stderr" || fail "no refusal on stderr"
}

# A stranger that hangs up before the device looks is still a stranger: a
# peer the device cannot identify is refused, not let in.
t_hang_up() {
  local i before_r before_c=$(grep -c '"event":"connected"' "$work/dev/log")
  before_r=$(grep -c '"event":"refused"' "$work/dev/log")
  probe "$STRANGER" "$port" hang-up
  for ((i = 0; i < 100; i++)); do
    (($(grep -c '"event":"refused"' "$work/dev/log") > before_r)) && break
    (($(grep -c '"event":"connected"' "$work/dev/log") > before_c)) && break
    sleep 0.1
  done
  (($(grep -c '"event":"connected"' "$work/dev/log") == before_c)) || fail "connection accepted"
}

# server_as UID: an adb server run by UID on a port of the test's private
# network (one per UID); sets srv_port.
server_as() {
  local i
  srv_port=$(ddms_private_port "$(($1 % 100))") || return 1
  setpriv --reuid="$1" --regid="$1" --clear-groups env HOME="$work/home" adb -P "$srv_port" nodaemon server >"$work/server-$1.log" 2>&1 </dev/null &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    _ddms_owns_port "${pids[-1]}" "$srv_port" && return 0
    sleep 0.1
  done
  fail "adb server as uid $1 did not start"
}

# Root's server attaches the device, whose shell runs as its owner.
t_root_server() {
  local i out
  server_as 0 || return 1
  timeout 20 adb -P "$srv_port" connect "127.0.0.1:$port" >/dev/null 2>&1
  for ((i = 0; i < 100; i++)); do
    [[ "$(timeout 10 adb -P "$srv_port" -s "127.0.0.1:$port" get-state 2>/dev/null)" == device ]] && break
    sleep 0.1
  done
  out=$(timeout 20 adb -P "$srv_port" -s "127.0.0.1:$port" shell id -u) || fail "shell through root's server failed" || return 1
  [[ "$out" == "$OWNER" ]] || fail "shell ran as uid $out"
}

# A stranger's server never sees the device online: the device refuses
# its connection (and each one it retries).
t_stranger_server() {
  local i before state
  before=$(refusals)
  server_as "$STRANGER" || return 1
  # Not waited for: the server gives up on the device only after 10 s.
  setpriv --reuid="$STRANGER" --regid="$STRANGER" --clear-groups env HOME="$work/home" \
    timeout 20 adb -P "$srv_port" connect "127.0.0.1:$port" >/dev/null 2>&1 &
  pids+=($!)
  for ((i = 0; i < 200; i++)); do
    (($(refusals) > before)) && break
    sleep 0.1
  done
  (($(refusals) > before)) || fail "the device saw no connection to refuse" || return 1
  state=$(as "$STRANGER" env HOME="$work/home" timeout 10 adb -P "$srv_port" -s "127.0.0.1:$port" get-state 2>&1)
  [[ "$state" != device ]] || fail "online for the stranger's server" || return 1
  ! as "$STRANGER" env HOME="$work/home" timeout 10 adb -P "$srv_port" -s "127.0.0.1:$port" shell id -u >/dev/null 2>&1 ||
    fail "the stranger's server opened a shell"
}

ddms_run_cases "$work" t_raw_clients t_hang_up t_root_server t_stranger_server
