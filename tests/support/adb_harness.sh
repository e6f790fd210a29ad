#!/usr/bin/env bash
# Private ADB server + emulated devices for end-to-end tests.
#
#   adb_harness.sh start [--devices N] [--dir DIR] [--adb-port PORT]
#                        [--device-bin PATH] [--config FILE] [--device-args "ARGS"]
#       Starts `adb -P PORT nodaemon server`, N emulated devices (each with
#       its own sandbox under DIR, port 0), connects them and waits until
#       `adb devices` lists them as "device". Writes DIR/env.sh and prints
#       its path as the last line of stdout. The port: PORT if given; else
#       5037 in a private network namespace (private_net.sh,
#       DDMS_PRIVATE_NET=1); else, on the shared loopback, one picked at
#       random below the ephemeral range. Either way the server is used only
#       once the listening socket on the port is seen among the descriptors
#       of the process started here: never a server someone else started.
#   adb_harness.sh stop DIR [--rm]
#       Tears everything down by process id; --rm deletes DIR afterwards.
#
# The file can also be sourced: it then defines ddms_harness_start and
# ddms_harness_stop with the same arguments.
#
# env.sh exports (lists are comma separated, one entry per device):
#   DDMS_HARNESS_DIR DDMS_ADB_PORT ANDROID_ADB_SERVER_PORT DDMS_ADB_SERVER_PID
#   DDMS_SERIALS DDMS_DEVICE_PORTS DDMS_DEVICE_ROOTS DDMS_DEVICE_LOGS
#   DDMS_DEVICE_CONFIGS DDMS_DEVICE_PIDS DDMS_EMULATED_DEVICE

_ddms_log() { echo "adb_harness: $*" >&2; }

# Brings the loopback interface of a new network namespace up (ip(8), or
# Debian's python3 where ip is missing).
ddms_loopback_up() {
  if command -v ip >/dev/null; then ip link set lo up && return 0; fi
  /usr/bin/python3 - <<'PY'
import fcntl, socket, struct
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack('16sH', fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack('16sH22x', b'lo', 0))[:18])[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack('16sH22x', b'lo', flags | IFF_UP))
PY
}

# ddms_private_port N: the Nth port (0-99) for a test's own listeners (a
# forward, a second server) in its private network namespace: below the
# ephemeral range, so no port-0 bind and no client socket takes it, and
# clear of 5037 and of the 5555-5585 that adb probes for emulators. Fails
# on the shared loopback, where any fixed port may be someone else's.
ddms_private_port() {
  [[ "${DDMS_PRIVATE_NET:-}" == 1 ]] || {
    _ddms_log "a private port needs a private network namespace (tests/support/private_net.sh)"; return 1; }
  echo $((20000 + $1))
}

# _ddms_listeners PORT: the socket inodes listening on PORT (IPv4 and IPv6)
# in this network namespace.
_ddms_listeners() {
  awk -v p="$(printf '%04X' "$1")" \
    'FNR > 1 { n = split($2, a, ":"); if (a[n] == p && $4 == "0A") print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# _ddms_owns_port PID PORT: something listens on PORT and every listening
# socket on it is a descriptor of PID.
_ddms_owns_port() {
  local pid=$1 inodes ino fds
  inodes=$(_ddms_listeners "$2")
  [[ -n "$inodes" ]] || return 1
  fds=$(find "/proc/$pid/fd" -maxdepth 1 -lname 'socket:*' -printf '%l\n' 2>/dev/null) || return 1
  for ino in $inodes; do
    grep -qxF "socket:[$ino]" <<<"$fds" || return 1
  done
}

_ddms_find_device_bin() {
  local here cand
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  for cand in "$DDMS_EMULATED_DEVICE" \
              "$here/build/tools/emulated-device/ddms-emulated-device" \
              "$here/build/emu/ddms-emulated-device"; do
    if [[ -n "$cand" && -x "$cand" ]]; then echo "$cand"; return 0; fi
  done
  return 1
}

_ddms_alive() { [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null && ! grep -qs '^State:.*Z' "/proc/$1/status"; }

# Waits up to $2 tenths of a second for pid $1 to end.
_ddms_wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do _ddms_alive "$1" || return 0; sleep 0.1; done
  return 1
}

_ddms_stop_pid() {
  local pid=$1
  _ddms_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  _ddms_wait_gone "$pid" 50 || { kill -KILL "$pid" 2>/dev/null; _ddms_wait_gone "$pid" 20; }
  _ddms_reap "$pid"
}

# Collects an ended child of this shell so it leaves no zombie.
_ddms_reap() { _ddms_alive "$1" || wait "$1" 2>/dev/null; return 0; }

# adb makes ~/.android and its host key when it first starts, and two
# servers starting at once on a fresh machine race on that mkdir: the loser
# aborts. Made here once, under a lock on the folder, before any server.
_ddms_adb_home_ready() {
  local dir=${HOME:-/root}/.android
  [[ -s "$dir/adbkey" ]] && return 0
  mkdir -p -m 0750 "$dir" || return 0
  flock "$dir" bash -c '[[ -s "$1/adbkey" ]] || adb keygen "$1/adbkey" >/dev/null 2>&1' _ "$dir"
  return 0
}

# Starts the server on $1 (a port) logging to $2; sets _ddms_server_pid.
# Ready once the port's listening socket is among the server's own
# descriptors: a port another program holds fails, and no connection is
# made to find out.
_ddms_start_server() {
  local port=$1 out=$2 pid i
  _ddms_adb_home_ready
  # nodaemon: the server is our own child, so its pid is known exactly and a
  # port already taken makes it exit instead of silently sharing a server.
  adb -P "$port" nodaemon server >"$out" 2>&1 </dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    _ddms_alive "$pid" || break
    if _ddms_owns_port "$pid" "$port"; then
      _ddms_server_pid=$pid
      return 0
    fi
    sleep 0.1
  done
  if [[ -n "$(_ddms_listeners "$port")" ]]; then
    _ddms_log "port $port is held by another program, not by the adb server started here (pid $pid)"
  else
    _ddms_log "the adb server (pid $pid) did not listen on port $port"
  fi
  _ddms_stop_pid "$pid"
  return 1
}

# The ports to try for the server: see the usage above.
_ddms_server_ports() {
  if [[ -n "$1" ]]; then echo "$1"; return; fi
  if [[ "${DDMS_PRIVATE_NET:-}" == 1 ]]; then echo 5037; return; fi
  local i
  for ((i = 0; i < 8; i++)); do echo $((10000 + RANDOM % 10000)); done
}

ddms_harness_start() {
  local n=1 dir="" port="" bin="" config="" device_args="" arg
  while (($#)); do
    arg=$1; shift
    case "$arg" in
      --devices) n=$1; shift ;;
      --dir) dir=$1; shift ;;
      --adb-port) port=$1; shift ;;
      --device-bin) bin=$1; shift ;;
      --config) config=$1; shift ;;
      --device-args) device_args=$1; shift ;;
      *) _ddms_log "unknown argument: $arg"; return 2 ;;
    esac
  done
  [[ -n "$bin" ]] || bin=$(_ddms_find_device_bin) || {
    _ddms_log "device binary not found: pass --device-bin or set DDMS_EMULATED_DEVICE"; return 2; }
  bin=$(readlink -f "$bin")
  [[ -n "$dir" ]] || dir=$(mktemp -d "${TMPDIR:-/tmp}/ddms-e2e.XXXXXX")
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
  : >"$dir/pids"

  local server_pid="" try_port
  for try_port in $(_ddms_server_ports "$port"); do
    _ddms_server_pid=""
    if _ddms_start_server "$try_port" "$dir/adb-server.log"; then
      server_pid=$_ddms_server_pid; port=$try_port; break
    fi
  done
  if [[ -z "$server_pid" ]]; then
    _ddms_log "could not start adb server (see $dir/adb-server.log)"; return 1
  fi
  echo "server $server_pid" >>"$dir/pids"

  local serials=() ports=() roots=() logs=() configs=() pids=() i d dport pid j
  for ((i = 1; i <= n; i++)); do
    d="$dir/dev$i"
    mkdir -p "$d"
    if [[ -n "$config" ]]; then cp "$config" "$d/config.json"; else echo '{}' >"$d/config.json"; fi
    # shellcheck disable=SC2086 # the arguments are words
    "$bin" --port 0 --root "$d/root" --log "$d/log.jsonl" --config "$d/config.json" $device_args \
      >"$d/stdout" 2>"$d/stderr" </dev/null &
    pid=$!
    echo "device $pid" >>"$dir/pids"
    dport=""
    for ((j = 0; j < 100; j++)); do
      dport=$(head -n1 "$d/stdout" 2>/dev/null)
      [[ "$dport" =~ ^[0-9]+$ ]] && break
      dport=""
      _ddms_alive "$pid" || break
      sleep 0.1
    done
    if [[ -z "$dport" ]]; then
      _ddms_log "device $i did not start (see $d/stderr)"; ddms_harness_stop "$dir"; return 1
    fi
    serials+=("127.0.0.1:$dport"); ports+=("$dport"); roots+=("$d/root")
    logs+=("$d/log.jsonl"); configs+=("$d/config.json"); pids+=("$pid")
    timeout 20 adb -P "$port" connect "127.0.0.1:$dport" >>"$dir/connect.log" 2>&1
  done

  local s ok listing
  for ((j = 0; j < 200; j++)); do
    listing=$(timeout 10 adb -P "$port" devices 2>/dev/null)
    ok=1
    for s in "${serials[@]}"; do
      grep -q "^$s[[:space:]]*device\$" <<<"$listing" || { ok=0; break; }
    done
    ((ok)) && break
    sleep 0.1
  done
  if ((!ok)); then
    _ddms_log "devices not online after 20 s:"; echo "$listing" >&2
    ddms_harness_stop "$dir"; return 1
  fi

  local IFS=,
  cat >"$dir/env.sh" <<ENV
export DDMS_HARNESS_DIR='$dir'
export DDMS_ADB_PORT='$port'
export ANDROID_ADB_SERVER_PORT='$port'
export DDMS_ADB_SERVER_PID='$server_pid'
export DDMS_EMULATED_DEVICE='$bin'
export DDMS_SERIALS='${serials[*]}'
export DDMS_DEVICE_PORTS='${ports[*]}'
export DDMS_DEVICE_ROOTS='${roots[*]}'
export DDMS_DEVICE_LOGS='${logs[*]}'
export DDMS_DEVICE_CONFIGS='${configs[*]}'
export DDMS_DEVICE_PIDS='${pids[*]}'
ENV
  echo "$dir/env.sh"
}

ddms_harness_stop() {
  local dir=$1 rm=0 port="" kind pid
  [[ "${2:-}" == "--rm" ]] && rm=1
  [[ -n "$dir" && -d "$dir" ]] || { _ddms_log "no such harness dir: $dir"; return 2; }
  [[ -f "$dir/env.sh" ]] && port=$(sed -n "s/^export DDMS_ADB_PORT='\(.*\)'/\1/p" "$dir/env.sh")
  if [[ -f "$dir/pids" ]]; then
    while read -r kind pid; do
      [[ "$kind" == device ]] && _ddms_stop_pid "$pid"
    done <"$dir/pids"
    while read -r kind pid; do
      [[ "$kind" == server ]] || continue
      # kill-server only while the port is still this server's own.
      if [[ -n "$port" ]] && _ddms_alive "$pid" && _ddms_owns_port "$pid" "$port"; then
        timeout 10 adb -P "$port" kill-server >/dev/null 2>&1
        _ddms_wait_gone "$pid" 50
      fi
      _ddms_reap "$pid"
      _ddms_stop_pid "$pid"
    done <"$dir/pids"
    : >"$dir/pids"
  fi
  ((rm)) && rm -rf "$dir"
  return 0
}

# ddms_tool_test_setup NAME DDMS DEVICE_BIN: the set-up of a script that
# checks the ddms tool against a harness of two devices. Defines ok and bad
# (bad sets failed=1), out (a work folder), pids (processes to stop at the
# end: put there every background process, started directly and not through
# a shell function, whose subshell would leave the process behind), s1 and
# s2, and adbp and ddms (adb and the tool at the harness's server); sources
# env.sh; everything is torn down on exit.
ddms_tool_test_setup() {
  local name=$1 env_file
  ddms_bin=$2
  failed=0
  ok() { echo "ok: $1"; }
  bad() { echo "FAILED: $1"; failed=1; }
  out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-$name.XXXXXX")
  pids=()
  _ddms_tool_test_finish() {
    local p
    for p in "${pids[@]}"; do _ddms_stop_pid "$p"; done
    ddms_harness_stop "$out/h" >/dev/null 2>&1
    rm -rf "$out"
  }
  trap _ddms_tool_test_finish EXIT
  env_file=$(ddms_harness_start --devices 2 --dir "$out/h" --device-bin "$3" | tail -n1) || {
    echo "FAILED: no harness"; exit 1; }
  # shellcheck disable=SC1090
  source "$env_file"
  unset ANDROID_SERIAL ADB_SERVER_SOCKET ANDROID_ADB_SERVER_ADDRESS
  IFS=, read -r s1 s2 <<<"$DDMS_SERIALS"
  adbp() { adb -P "$DDMS_ADB_PORT" "$@"; }
  ddms() { "$ddms_bin" -P "$DDMS_ADB_PORT" "$@"; }
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  cmd=${1:-}
  shift || true
  case "$cmd" in
    start) ddms_harness_start "$@" ;;
    stop) ddms_harness_stop "$@" ;;
    *) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
fi

# ddms_run_cases DIR CASE...: runs each case (a shell function t_NAME that
# returns non-zero on failure) and prints "PASS NAME" or "FAIL NAME", then
# the script's own clean-up (its function `finish`) and "N passed, N
# failed". Exits 1 keeping DIR (the test's files) when a case failed, else
# removes DIR and exits 0.
ddms_run_cases() {
  local dir=$1 t passed=0 failed=0
  shift
  for t in "$@"; do
    if "$t"; then
      echo "PASS ${t#t_}"; passed=$((passed + 1))
    else
      echo "FAIL ${t#t_}"; failed=$((failed + 1))
    fi
  done
  finish
  echo "$passed passed, $failed failed"
  if ((failed)); then
    echo "files kept in $dir"
    exit 1
  fi
  cd / && rm -rf "$dir"
  exit 0
}
