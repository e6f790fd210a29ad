#!/usr/bin/env bash
# Ctrl-C in the tool's transfers, through the real server and an emulated
# device: a pull to a new file and over an existing one leaves neither a
# partial nor a hidden file (the existing one unchanged); a push leaves no
# device file; a pull from a device that stopped answering ends at the first
# SIGINT; a second signal ends the tool at once where the first cannot (a
# streamed install to a stopped device). Each run ends as killed by the
# signal (status 130 for SIGINT). The transfers are of large sparse files, interrupted once
# the file shows that they have begun.
#
#   tool_interrupt.sh DDMS DEVICE_BIN
set -u
ddms=$1
device_bin=$2
here=$(cd "$(dirname "$0")" && pwd)
failed=0
ok() { echo "ok: $1"; }
bad() { echo "FAILED: $1"; failed=1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-tool-interrupt.XXXXXX")
pids=()
devpid=""
finish() {
  local p
  [[ -n "$devpid" ]] && kill -CONT "$devpid" 2>/dev/null
  for p in "${pids[@]}"; do _ddms_stop_pid "$p"; done
  ddms_harness_stop "$out/h" >/dev/null 2>&1
  rm -rf "$out"
  exit "$failed"
}
trap finish EXIT

# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
env_file=$(ddms_harness_start --devices 1 --dir "$out/h" --device-bin "$device_bin" | tail -n1)
[[ -n "$env_file" ]] || {
  echo "FAILED: no harness"; failed=1; exit 1; }
# shellcheck disable=SC1090
source "$env_file"
unset ANDROID_SERIAL ADB_SERVER_SOCKET ANDROID_ADB_SERVER_ADDRESS
root=$DDMS_DEVICE_ROOTS

# until_true N CONDITION...: CONDITION held within N seconds (polled every 10 ms).
until_true() {
  local n=$(($1 * 100)) i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.01; done
  return 1
}
# start ARGS...: the tool in the background ($tool), its output in $out/log.
# A script's background job has SIGINT ignored; a user's terminal does not.
start() {
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$ddms" -P "$DDMS_ADB_PORT" -s "$DDMS_SERIALS" "$@" >"$out/log" 2>&1 &
  tool=$!
  pids+=("$tool")
}
# ended NAME: the tool ended within 10 s, as killed by SIGINT.
ended() {
  local status
  if ! _ddms_wait_gone "$tool" 100; then bad "$1: still running after SIGINT"; return 1; fi
  wait "$tool"
  status=$?
  ((status == 130)) && return 0
  bad "$1: status $status, not 130: $(cat "$out/log")"
  return 1
}
entries() { ls -A "$1"; }
grown() { [[ -s "$1" ]]; }
two() { (($(ls -A "$1" | wc -l) >= 2)); }
there() { [[ -e "$1" ]]; }
gone() { [[ ! -e "$1" ]]; }
logged() { grep -q -- "$1" "$2"; }

truncate -s 8G "$root/data/local/tmp/big"

# ---- pull to a new file: no partial file under the final name ----
mkdir "$out/new"
start pull /data/local/tmp/big "$out/new/big"
if until_true 10 grown "$out/new/big"; then
  kill -INT "$tool"
  if ended "pull to a new file"; then
    [[ -z "$(entries "$out/new")" ]] && ok "pull to a new file: Ctrl-C leaves no file" ||
      bad "pull to a new file: left $(entries "$out/new")"
  fi
else
  bad "pull to a new file: never began: $(cat "$out/log")"
fi

# ---- pull over an existing file: it stays as it was, nothing beside it ----
mkdir "$out/over"
echo old >"$out/over/big"
start pull /data/local/tmp/big "$out/over/big"
if until_true 10 two "$out/over"; then
  kill -INT "$tool"
  if ended "pull over a file"; then
    [[ "$(entries "$out/over")" == big && "$(cat "$out/over/big")" == old ]] &&
      ok "pull over a file: Ctrl-C leaves it unchanged and nothing beside it" ||
      bad "pull over a file: left $(entries "$out/over"), holding $(head -c 20 "$out/over/big" | od -c | head -n1)"
  fi
else
  bad "pull over a file: never began: $(cat "$out/log")"
fi

# ---- push: the device file it began is removed ----
truncate -s 8G "$out/push"
start push "$out/push" /data/local/tmp/pushed
# The device writes zeros as holes: the file is there before it has a size.
if until_true 10 there "$root/data/local/tmp/pushed"; then
  kill -INT "$tool"
  if ended "push"; then
    until_true 10 gone "$root/data/local/tmp/pushed" && ok "push: Ctrl-C leaves no device file" ||
      bad "push: the device file stayed ($(stat -c %s "$root/data/local/tmp/pushed") bytes)"
  fi
else
  bad "push: never began: $(cat "$out/log")"
fi
rm -f "$out/push"

# ---- a device that stopped answering: the first SIGINT ends a pull ----
IFS=' ' read -r devpid _ <<<"$DDMS_DEVICE_PIDS"
mkdir "$out/stalled"
start pull /data/local/tmp/big "$out/stalled/big"
if until_true 10 grown "$out/stalled/big"; then
  kill -STOP "$devpid"
  kill -INT "$tool"
  if ended "pull from a stopped device"; then
    [[ -z "$(entries "$out/stalled")" ]] && ok "pull from a stopped device: one Ctrl-C ends it, no file left" ||
      bad "pull from a stopped device: left $(entries "$out/stalled")"
  fi
  kill -CONT "$devpid"
else
  bad "pull from a stopped device: never began: $(cat "$out/log")"
fi

# ---- a second signal ends the tool at once where the first cannot stop
# it: a streamed install waits on a stopped device with no progress to
# report, until the library's time-out. Once the tool has taken the SIGINT
# (no longer pending), a SIGTERM ends it as killed by SIGTERM; a tool that
# only waited for its time-out would leave as killed by SIGINT. ----
truncate -s 64M "$out/app.apk"
kill -STOP "$devpid"
start install --streaming "$out/app.apk"
taken() {  # the SIGINT sent to $tool is no longer pending
  local p
  p=$(awk '/^ShdPnd:/ {print $2}' "/proc/$tool/status" 2>/dev/null) || return 0
  [[ -z "$p" ]] || (((16#$p & 2) == 0))
}
if until_true 10 logged "Performing Streamed Install" "$out/log"; then
  kill -INT "$tool"
  until_true 10 taken
  kill -TERM "$tool"
  if ! _ddms_wait_gone "$tool" 100; then
    bad "a second signal: the tool still runs"
  else
    wait "$tool"
    status=$?
    ((status == 143)) && ok "a second signal ends the tool at once" ||
      bad "a second signal: status $status, not 143 (killed by the second signal): $(cat "$out/log")"
  fi
else
  bad "install to a stopped device: never began: $(cat "$out/log")"
fi
kill -CONT "$devpid"
devpid=""
