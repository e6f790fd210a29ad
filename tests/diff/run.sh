#!/usr/bin/env bash
# The ddms tool against the adb client, command by command:
#
#   run.sh --ddms PATH [--device-bin PATH] [--only REGEX] [CASEFILE...]
#
# Starts a private adb server with two emulated devices that advertise their
# features, one old device (--features none) and a spare device that is not
# connected, then sources each case file (default: every tests/diff/*.sh but
# this one). A case runs the same arguments as `adb -P PORT ARGS` and as
# `ddms -P PORT ARGS` and compares the exit status, stdout, whether stderr
# is empty, and the effect on the devices. Exit 0 when every case agrees.
#
# Adding an area: write tests/diff/AREA.sh, a list of
#
#   diff_case NAME [OPTIONS] -- ARGS...
#
# OPTIONS:
#   --setup FN       run before each side, in the side's folder (bring the
#                    devices to the same state)
#   --effect FN      run after each side, in the side's folder; what it prints
#                    must agree between the sides
#   --normalise SED  a sed expression for stdout and the effect (repeatable)
#   --ports          every number of 4 or 5 digits reads PORT (ports that the
#                    server or a device picked differ between the sides)
#   --no-server      run against a port where no server listens; a server that
#                    a side started there is stopped afterwards
#   --stdin FILE     standard input of both sides (default /dev/null)
#   --timeout S      end each side after S seconds (default 60; status 124)
#   --differs WHAT[=VALUE] REASON
#                    a deliberate difference, not compared: WHAT is status,
#                    stdout, stderr or effect; with =VALUE ddms's status must
#                    be VALUE, or its stderr "empty"/"text". REASON is shown.
#
# The cases see: DIFF_PORT (the server), DIFF_S1 and DIFF_S2 (current
# devices), DIFF_OLD (the old device), DIFF_SPARE (host:port of the spare
# device), DIFF_ROOT1/DIFF_ROOT2/DIFF_ROOT_OLD (sandboxes), DIFF_LOG1/
# DIFF_LOG2/DIFF_LOG_OLD (device logs), DIFF_CONFIG_OLD (the old device's
# configuration, re-read at each service), DIFF_WORK (scratch), and diff_adb ARGS
# (the adb client on the private server, for setups and effects).
# Times ("in 0.1s", "(0.02 s)") and rates ("12.3 MB/s") are normalised always.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The cases listen on ports of their own (a forward, a port with no server
# that a side starts one on): that needs a network namespace of its own.
if [[ -z "${DDMS_PRIVATE_NET:-}" ]]; then exec bash "$here/../support/private_net.sh" -- bash "$0" "$@"; fi
if [[ "$DDMS_PRIVATE_NET" != 1 ]]; then
  echo "run.sh: no private network namespace for the cases' own ports here: skipped" >&2
  exit 77
fi
source "$here/../support/adb_harness.sh"

DIFF_DDMS="" device_bin="" only="" case_files=()
while (($#)); do
  case "$1" in
    --ddms) DIFF_DDMS=$(readlink -f "$2"); shift 2 ;;
    --device-bin) device_bin=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h | --help) sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) case_files+=("$1"); shift ;;
  esac
done
[[ -x "$DIFF_DDMS" ]] || { echo "run.sh: --ddms PATH to the ddms tool is needed" >&2; exit 2; }
if ((${#case_files[@]} == 0)); then
  for f in "$here"/*.sh; do [[ "$f" == "$here/run.sh" ]] || case_files+=("$f"); done
fi
[[ -n "$device_bin" ]] || device_bin=$(_ddms_find_device_bin) || {
  echo "run.sh: --device-bin PATH to ddms-emulated-device is needed" >&2; exit 2; }
device_bin=$(readlink -f "$device_bin")

DIFF_WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddms-diff.XXXXXX") || exit 1
extra_pids=()
finish() {
  local p
  for p in "${extra_pids[@]}"; do _ddms_stop_pid "$p"; done
  extra_pids=()
  [[ -d "$DIFF_WORK/h" ]] && ddms_harness_stop "$DIFF_WORK/h"
}
trap finish EXIT
trap 'exit 130' INT TERM

unset ANDROID_SERIAL ANDROID_ADB_SERVER_ADDRESS ADB_SERVER_SOCKET
ddms_harness_start --devices 2 --dir "$DIFF_WORK/h" --device-bin "$device_bin" >/dev/null || {
  echo "run.sh: the adb server and devices did not start" >&2; exit 1; }
source "$DIFF_WORK/h/env.sh"
unset ANDROID_ADB_SERVER_PORT
DIFF_PORT=$DDMS_ADB_PORT
IFS=, read -r DIFF_S1 DIFF_S2 <<<"$DDMS_SERIALS"
IFS=, read -r DIFF_ROOT1 DIFF_ROOT2 <<<"$DDMS_DEVICE_ROOTS"
IFS=, read -r DIFF_LOG1 DIFF_LOG2 <<<"$DDMS_DEVICE_LOGS"

diff_adb() { timeout 30 adb -P "$DIFF_PORT" "$@"; }

# start_device NAME [ARGS...]: an emulated device of our own; prints its port.
start_device() {
  local name=$1 d="$DIFF_WORK/$1" i port=""
  shift
  mkdir -p "$d"
  echo '{}' >"$d/config.json"
  "$device_bin" --port 0 --root "$d/root" --log "$d/log.jsonl" --config "$d/config.json" "$@" >"$d/stdout" 2>"$d/stderr" </dev/null &
  # Called as $(start_device ...), a subshell: the caller reads the pid from here.
  echo $! >"$d/pid"
  for ((i = 0; i < 100; i++)); do
    port=$(head -n1 "$d/stdout" 2>/dev/null)
    [[ "$port" =~ ^[0-9]+$ ]] && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "run.sh: device $name did not start (see $d/stderr)" >&2
  return 1
}

old_port=$(start_device old --features none); started=$?
extra_pids+=("$(cat "$DIFF_WORK/old/pid" 2>/dev/null)")
((started == 0)) || exit 1
DIFF_OLD=127.0.0.1:$old_port DIFF_ROOT_OLD=$DIFF_WORK/old/root DIFF_LOG_OLD=$DIFF_WORK/old/log.jsonl
DIFF_CONFIG_OLD=$DIFF_WORK/old/config.json
diff_adb connect "$DIFF_OLD" >/dev/null
spare_port=$(start_device spare); started=$?
extra_pids+=("$(cat "$DIFF_WORK/spare/pid" 2>/dev/null)")
((started == 0)) || exit 1
DIFF_SPARE=127.0.0.1:$spare_port
for ((i = 0; i < 200; i++)); do
  diff_adb devices | grep -q "^$DIFF_OLD[[:space:]]*device\$" && break
  sleep 0.1
done
export DIFF_PORT DIFF_S1 DIFF_S2 DIFF_OLD DIFF_SPARE DIFF_ROOT1 DIFF_ROOT2 DIFF_ROOT_OLD \
  DIFF_LOG1 DIFF_LOG2 DIFF_LOG_OLD DIFF_CONFIG_OLD DIFF_WORK DIFF_DDMS

normalise() {
  local e
  local args=(-E -e 's/[0-9]+(\.[0-9]+)? ?([kKMG]i?B|bytes)\/s/RATE/g'
    -e 's/\(?[0-9]+(\.[0-9]+)? ?m?s\)?( elapsed)?$/TIME/' -e 's/ in [0-9]+(\.[0-9]+)?m?s/ in TIME/g')
  ((case_ports)) && args+=(-e 's/\b[0-9]{4,5}\b/PORT/g')
  for e in "${case_sed[@]}"; do args+=(-e "$e"); done
  sed "${args[@]}"
}

# run_side adb|ddms ARGS...: runs one side in its own folder, leaving
# $side_dir/{status,stdout,stderr,effect}.
run_side() {
  local tool=$1 port=$DIFF_PORT
  shift
  side_dir=$DIFF_WORK/case/$tool
  rm -rf "$side_dir" && mkdir -p "$side_dir/cwd"
  ((case_no_server)) && port=$free_port
  (
    cd "$side_dir/cwd" || exit 1
    [[ -n "$case_setup" ]] && "$case_setup" >/dev/null 2>&1
    if [[ $tool == adb ]]; then cmd=(adb); else cmd=("$DIFF_DDMS"); fi
    timeout "$case_timeout" "${cmd[@]}" -P "$port" "$@" <"$case_stdin" >"$side_dir/stdout.raw" 2>"$side_dir/stderr"
    echo $? >"$side_dir/status"
    if ((case_no_server)); then
      if timeout 5 adb -P "$port" version >/dev/null 2>&1 </dev/null; then
        echo "a server answers on the port"
        timeout 10 adb -P "$port" kill-server >/dev/null 2>&1
      else
        echo "no server on the port"
      fi >"$side_dir/effect.raw"
    else
      : >"$side_dir/effect.raw"
    fi
    [[ -n "$case_effect" ]] && "$case_effect" >>"$side_dir/effect.raw" 2>&1
    true
  ) </dev/null
  normalise <"$side_dir/stdout.raw" >"$side_dir/stdout"
  normalise <"$side_dir/effect.raw" >"$side_dir/effect"
}

passed=0 failed=0 failures=()
diff_case() {
  local name=$1
  shift
  case_setup="" case_effect="" case_sed=() case_ports=0 case_no_server=0 case_stdin=/dev/null
  case_timeout=60
  local -A differs=() expect=()
  local what value
  while (($#)) && [[ "$1" != -- ]]; do
    case "$1" in
      --setup) case_setup=$2; shift 2 ;;
      --effect) case_effect=$2; shift 2 ;;
      --normalise) case_sed+=("$2"); shift 2 ;;
      --ports) case_ports=1; shift ;;
      --no-server) case_no_server=1; shift ;;
      --stdin) case_stdin=$2; shift 2 ;;
      --timeout) case_timeout=$2; shift 2 ;;
      --differs)
        what=${2%%=*} value=""
        [[ "$2" == *=* ]] && value=${2#*=}
        differs[$what]=$3
        [[ -n "$value" ]] && expect[$what]=$value
        shift 3 ;;
      *) echo "run.sh: case $name: unknown option $1" >&2; failed=$((failed + 1)); return ;;
    esac
  done
  shift
  [[ -n "$only" && ! "$name" =~ $only ]] && return
  ((case_no_server)) && free_port=$(ddms_private_port 1)

  run_side adb "$@"
  local a=$DIFF_WORK/case/adb
  run_side ddms "$@"
  local d=$DIFF_WORK/case/ddms

  local problems=() notes=() as ds ae de
  as=$(cat "$a/status") ds=$(cat "$d/status")
  [[ -s "$a/stderr" ]] && ae=text || ae=empty
  [[ -s "$d/stderr" ]] && de=text || de=empty
  if [[ -n "${differs[status]:-}" ]]; then
    notes+=("status ${differs[status]}")
    [[ -z "${expect[status]:-}" || "${expect[status]}" == "$ds" ]] ||
      problems+=("status: ddms $ds, declared ${expect[status]}")
  elif [[ "$as" != "$ds" ]]; then
    problems+=("status: adb $as, ddms $ds")
  fi
  if [[ -n "${differs[stdout]:-}" ]]; then
    notes+=("stdout ${differs[stdout]}")
  elif ! cmp -s "$a/stdout" "$d/stdout"; then
    problems+=("stdout differs:
$(diff -u --label adb --label ddms "$a/stdout" "$d/stdout" | sed 's/^/      /')")
  fi
  if [[ -n "${differs[stderr]:-}" ]]; then
    notes+=("stderr ${differs[stderr]}")
    [[ -z "${expect[stderr]:-}" || "${expect[stderr]}" == "$de" ]] ||
      problems+=("stderr: ddms $de, declared ${expect[stderr]}")
  elif [[ "$ae" != "$de" ]]; then
    problems+=("stderr: adb $ae, ddms $de")
  fi
  if [[ -n "${differs[effect]:-}" ]]; then
    notes+=("effect ${differs[effect]}")
  elif ! cmp -s "$a/effect" "$d/effect"; then
    problems+=("effect differs:
$(diff -u --label adb --label ddms "$a/effect" "$d/effect" | sed 's/^/      /')")
  fi

  if ((${#problems[@]} == 0)); then
    passed=$((passed + 1))
    if ((${#notes[@]})); then
      echo "PASS $name (deliberate: $(IFS=';'; echo "${notes[*]}"))"
    else
      echo "PASS $name"
    fi
    return
  fi
  failed=$((failed + 1))
  failures+=("$name")
  echo "FAIL $name: $*"
  local p
  for p in "${problems[@]}"; do echo "    $p"; done
  echo "    adb stderr: $(head -c 300 "$a/stderr")"
  echo "    ddms stderr: $(head -c 300 "$d/stderr")"
}

for f in "${case_files[@]}"; do
  echo "== $(basename "$f")"
  # shellcheck disable=SC1090
  source "$f"
done

finish
echo "$passed agreed, $failed differed"
if ((failed)); then
  echo "differing: ${failures[*]}"
  echo "files kept in $DIFF_WORK"
  exit 1
fi
rm -rf "$DIFF_WORK"
