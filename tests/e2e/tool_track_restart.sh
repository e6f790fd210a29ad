#!/usr/bin/env bash
# track-devices across a restart of the real server: without --reconnect it
# ends with a message, with it it goes on and reports the changes against
# the list from before. Run in a private network namespace
# (tests/support/with_private_hosts.sh): the port that the stopped server
# frees must not be taken by another test's listener while the tracker
# keeps knocking on it.
#
#   tool_track_restart.sh DDMS DEVICE_BIN
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
ddms_tool_test_setup tool-track "$1" "$2"

# ---- track-devices across a restart of the server ----
# wait_for FILE REGEX: up to 20 s for a line of FILE to match.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# The tool itself in the background, not the ddms function: stopping the
# function's subshell would leave the tool running, and a tracker with
# --reconnect knocks on its port every 250 ms for ever.
"$ddms_bin" -P "$DDMS_ADB_PORT" track-devices >"$out/plain" 2>"$out/plain.err" &
plain=$!
"$ddms_bin" -P "$DDMS_ADB_PORT" track-devices --reconnect >"$out/again" 2>&1 &
again=$!
pids+=("$plain" "$again")
if wait_for "$out/plain" "^added	$s2	device" && wait_for "$out/again" "^added	$s2	device"; then
  _ddms_stop_pid "$DDMS_ADB_SERVER_PID"
  if _ddms_wait_gone "$plain" 100; then
    wait "$plain"
    status=$?
    if ((status != 0)) && [[ -s "$out/plain.err" ]]; then ok "track-devices ends when the server goes"; else
      bad "track-devices at the server's end: status $status, stderr: $(cat "$out/plain.err")"; fi
  else
    bad "track-devices went on without a server"
  fi
  _ddms_server_pid=""
  if _ddms_start_server "$DDMS_ADB_PORT" "$out/server2.log"; then
    pids+=("$_ddms_server_pid")
    # Only the first device comes back: the changes are against the list
    # from before the restart, so the second is removed; the first gives no
    # event, or, when the tracker saw the new server before the connect,
    # is removed and added again (maybe offline first, then changed).
    adbp connect "$s1" >/dev/null
    back_again() {
      local i
      grep -q "^removed	$s1	" "$out/again" || return 0
      for ((i = 0; i < 200; i++)); do
        sed -n "/^removed	$s1	/,\$p" "$out/again" | grep -qE "^(added|changed)	$s1	device" && return 0
        sleep 0.1
      done
      return 1
    }
    if wait_for "$out/again" "^reconnected$" && wait_for "$out/again" "^removed	$s2	" && back_again &&
      _ddms_alive "$again"; then
      ok "track-devices --reconnect goes on with the new server"
    else
      bad "track-devices --reconnect: $(cat "$out/again")"
    fi
  else
    bad "the server did not start again"
  fi
else
  bad "track-devices: $(cat "$out/plain" "$out/plain.err" "$out/again")"
fi

exit "$failed"
