#!/usr/bin/env bash
# Runs a command against a private ADB server with N emulated devices:
#
#   with_adb.sh N [--device-bin PATH] [--config FILE] -- COMMAND [ARGS...]
#
# Exports the variables of adb_harness.sh's env.sh (DDMS_ADB_PORT,
# DDMS_SERIALS, DDMS_DEVICE_ROOTS, DDMS_DEVICE_LOGS, ...), runs COMMAND, tears
# everything down and exits with COMMAND's exit code. The harness folder is
# removed when COMMAND succeeds unless DDMS_KEEP_HARNESS=1. All of it runs
# in a network namespace of its own (private_net.sh), where the server
# listens on 5037 and nothing of another test can be reached.
# A Windows program under Wine is the exception: its sockets are made by
# the wineserver, outside any namespace made here, so it runs on the shared
# loopback (the server used only once it owns its port).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ -z "${DDMS_PRIVATE_NET:-}" ]]; then
  command_word=""
  for ((i = 1; i < $#; i++)); do
    if [[ "${!i}" == "--" ]]; then j=$((i + 1)); command_word=${!j}; break; fi
  done
  if [[ "$(basename -- "$command_word")" == wine* ]]; then export DDMS_PRIVATE_NET=0; else
    exec bash "$here/private_net.sh" -- bash "$here/with_adb.sh" "$@"; fi
fi
source "$here/adb_harness.sh"

if (($# < 2)) || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
n=$1; shift
opts=()
while (($#)) && [[ "$1" != "--" ]]; do opts+=("$1"); shift; done
[[ "${1:-}" == "--" ]] || { echo "with_adb.sh: missing -- before the command" >&2; exit 2; }
shift
(($#)) || { echo "with_adb.sh: missing command" >&2; exit 2; }

harness_dir=$(mktemp -d "${TMPDIR:-/tmp}/ddms-e2e.XXXXXX") || exit 1
# Not in a $(...) subshell: the server and devices stay children of this shell.
ddms_harness_start --devices "$n" --dir "$harness_dir" "${opts[@]}" >/dev/null || exit 1
env_file=$harness_dir/env.sh
cleanup() { ddms_harness_stop "$harness_dir"; }
trap 'cleanup; exit 130' INT TERM

# shellcheck disable=SC1090
source "$env_file"
"$@"
rc=$?
cleanup
if ((rc == 0)) && [[ "${DDMS_KEEP_HARNESS:-0}" != 1 ]]; then
  rm -rf "$harness_dir"
else
  echo "with_adb.sh: exit $rc; harness files kept in $harness_dir" >&2
fi
exit "$rc"
