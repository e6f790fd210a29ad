#!/usr/bin/env bash
# Private ADB server + emulated devices for end-to-end tests.
#
#   adb_harness.sh start [--devices N] [--dir DIR] [--adb-port PORT]
#                        [--device-bin PATH] [--config FILE]
#       Starts `adb -P PORT nodaemon server` (free port unless given), N
#       emulated devices (each with its own sandbox under DIR, port 0),
#       connects them and waits until `adb devices` lists them as "device".
#       Writes DIR/env.sh and prints its path as the last line of stdout.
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

_ddms_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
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

_ddms_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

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

# Starts the server on $1 (a port) logging to $2; sets _ddms_server_pid.
_ddms_start_server() {
  local port=$1 out=$2 pid i
  # nodaemon: the server is our own child, so its pid is known exactly and a
  # port already taken makes it exit instead of silently sharing a server.
  adb -P "$port" nodaemon server >"$out" 2>&1 </dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    _ddms_alive "$pid" || return 1
    if _ddms_port_open "$port"; then
      sleep 0.1
      _ddms_alive "$pid" || return 1
      _ddms_server_pid=$pid
      return 0
    fi
    sleep 0.1
  done
  _ddms_stop_pid "$pid"
  return 1
}

ddms_harness_start() {
  local n=1 dir="" port="" bin="" config="" arg
  while (($#)); do
    arg=$1; shift
    case "$arg" in
      --devices) n=$1; shift ;;
      --dir) dir=$1; shift ;;
      --adb-port) port=$1; shift ;;
      --device-bin) bin=$1; shift ;;
      --config) config=$1; shift ;;
      *) _ddms_log "unknown argument: $arg"; return 2 ;;
    esac
  done
  [[ -n "$bin" ]] || bin=$(_ddms_find_device_bin) || {
    _ddms_log "device binary not found: pass --device-bin or set DDMS_EMULATED_DEVICE"; return 2; }
  bin=$(readlink -f "$bin")
  [[ -n "$dir" ]] || dir=$(mktemp -d "${TMPDIR:-/tmp}/ddms-e2e.XXXXXX")
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
  : >"$dir/pids"

  local server_pid="" attempt try_port
  for ((attempt = 0; attempt < 5; attempt++)); do
    try_port=${port:-$(_ddms_free_port)}
    _ddms_server_pid=""
    if _ddms_start_server "$try_port" "$dir/adb-server.log"; then
      server_pid=$_ddms_server_pid; port=$try_port; break
    fi
    [[ -z "$port" ]] || break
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
    "$bin" --port 0 --root "$d/root" --log "$d/log.jsonl" --config "$d/config.json" \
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
      if [[ -n "$port" ]] && _ddms_alive "$pid"; then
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

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  cmd=${1:-}
  shift || true
  case "$cmd" in
    start) ddms_harness_start "$@" ;;
    stop) ddms_harness_stop "$@" ;;
    *) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
fi
