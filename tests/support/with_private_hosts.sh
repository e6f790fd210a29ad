#!/usr/bin/env bash
# Runs a command in a private mount and network namespace:
#
#   with_private_hosts.sh -- COMMAND [ARGS...]
#
# Inside, /etc/hosts is a writable copy of its own, exported as
# DDMS_HOSTS_FILE: the command may add names to it, and an adb server started
# inside resolves `adb connect NAME:PORT` through it, so devices can be
# attached under any host name. The loopback interface is the namespace's
# own, so the command may use port 5037 without meeting anyone else's server.
# Exits 77 (skipped) where the namespaces cannot be made (no unshare, no
# privilege for them).
set -u
if [[ "${1:-}" != "--" ]] || (($# < 2)); then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
shift

if [[ "${DDMS_PRIVATE_HOSTS_INSIDE:-}" != 1 ]]; then
  flags=(--mount --net)
  [[ "$(id -u)" == 0 ]] || flags+=(--map-root-user)
  if ! command -v unshare >/dev/null || ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "with_private_hosts.sh: cannot make a private mount and network namespace here: skipped" >&2
    exit 77
  fi
  hosts=$(mktemp "${TMPDIR:-/tmp}/ddms-hosts.XXXXXX") || exit 1
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$hosts"
  DDMS_PRIVATE_HOSTS_INSIDE=1 DDMS_HOSTS_FILE=$hosts unshare "${flags[@]}" bash "$0" -- "$@"
  rc=$?
  rm -f "$hosts"
  exit "$rc"
fi

# Inside the namespaces: the private hosts file over the system's.
mount --bind "$DDMS_HOSTS_FILE" /etc/hosts || { echo "with_private_hosts.sh: cannot mount /etc/hosts: skipped" >&2; exit 77; }
# The rest as in a namespace of private_net.sh's: the loopback up, the
# command run with DDMS_PRIVATE_NET=1, and nothing left running after it.
DDMS_PRIVATE_NET_INSIDE=1 exec bash "$(dirname "${BASH_SOURCE[0]}")/private_net.sh" -- "$@"
