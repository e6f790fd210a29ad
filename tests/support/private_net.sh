#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with its own loopback:
#
#   private_net.sh -- COMMAND [ARGS...]
#
# Inside, port 5037 and every other port belong to the command alone: an
# adb server it starts, the emulated devices and the listeners of its test
# never meet another test's, and no port another test freed can be taken.
# The command sees DDMS_PRIVATE_NET=1. A process of the command still running
# in the namespace when the command ends is ended, and fails the run unless
# it is a shell command of an emulated device the test killed.
# Already inside one (DDMS_PRIVATE_NET=1, set by this script or by
# with_private_hosts.sh), the command just runs.
# Where no namespace can be made (not root and no user namespaces), the
# command runs on the shared loopback with DDMS_PRIVATE_NET=0: the harness
# then checks that the server it started owns the port it talks to.
set -u
if [[ "${1:-}" != "--" ]] || (($# < 2)); then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
shift

if [[ "${DDMS_PRIVATE_NET:-}" == 1 ]]; then exec "$@"; fi

if [[ "${DDMS_PRIVATE_NET_INSIDE:-}" != 1 ]]; then
  flags=(--net)
  [[ "$(id -u)" == 0 ]] || flags+=(--map-root-user)
  if command -v unshare >/dev/null && unshare "${flags[@]}" true 2>/dev/null; then
    DDMS_PRIVATE_NET_INSIDE=1 exec unshare "${flags[@]}" bash "$0" -- "$@"
  fi
  echo "private_net.sh: no private network namespace here; on the shared loopback" >&2
  DDMS_PRIVATE_NET=0 exec "$@"
fi

unset DDMS_PRIVATE_NET_INSIDE
source "$(dirname "${BASH_SOURCE[0]}")/adb_harness.sh"
ddms_loopback_up || { echo "private_net.sh: cannot bring the namespace's loopback up" >&2; exit 1; }
DDMS_PRIVATE_NET=1 "$@"
rc=$?

# Nothing of the test may outlive it: a process left in the namespace (a
# tracker that reconnects for ever, a server) fails the test, and is ended.
# Builtins only, so that the scan finds no process of its own.
left=()
for d in /proc/[0-9]*; do
  p=${d#/proc/}
  [[ "$p" == "$$" ]] && continue
  [[ "$d/ns/net" -ef "/proc/$$/ns/net" ]] && left+=("$p")
done
if ((${#left[@]})); then
  for p in "${left[@]}"; do
    what="$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    # A shell command of an emulated device (it runs in the device's
    # sandbox) outlives a device that its test killed on purpose: ended,
    # not a fault of the test.
    if [[ "$(readlink "/proc/$p/cwd" 2>/dev/null)" == */dev[0-9]*/root* ]]; then
      echo "private_net.sh: ended a shell command of a stopped emulated device: $what" >&2
    else
      echo "private_net.sh: FAILED: left running after the test: $what" >&2
      ((rc == 0)) && rc=1
    fi
  done
  kill -TERM "${left[@]}" 2>/dev/null
  sleep 0.5
  kill -KILL "${left[@]}" 2>/dev/null
fi
exit "$rc"
