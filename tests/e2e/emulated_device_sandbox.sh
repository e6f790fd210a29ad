#!/usr/bin/env bash
# The emulated device's sync: keeps every path inside its sandbox, links
# included, checked with the adb client through a private server.
#   emulated_device_sandbox.sh PATH/TO/ddms-emulated-device [--sandbox-walk]
# --sandbox-walk makes the device resolve paths with its openat walk instead
# of openat2.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/adb_harness.sh"

bin=$(readlink -f "${1:?usage: $0 PATH/TO/ddms-emulated-device [--sandbox-walk]}")
walk=0
[[ "${2:-}" == --sandbox-walk ]] && walk=1
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-sandbox.XXXXXX")
if ((walk)); then
  printf '#!/bin/sh\nexec %q --sandbox-walk "$@"\n' "$bin" >"$work/device"
  chmod +x "$work/device"
  bin=$work/device
fi
finish() { [[ -d "$work/h" ]] && ddms_harness_stop "$work/h"; }
trap finish EXIT
trap 'exit 130' INT TERM

ddms_harness_start --devices 1 --dir "$work/h" --device-bin "$bin" >/dev/null || {
  echo "harness did not start"; exit 1; }
source "$work/h/env.sh"
S=$DDMS_SERIALS R=$DDMS_DEVICE_ROOTS L=$DDMS_DEVICE_LOGS
a() { timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" "$@"; }
fail() { echo "    $*"; return 1; }

# The host folder that links in the sandbox name: nothing may reach it.
host=$work/host
mkdir -p "$host" && printf 'host secret' >"$host/secret"
# The tree pushed to /data/local/tmp/f: links out of the sandbox (to a host
# folder, a host file, and up past the root) and links inside it (an
# absolute device path, as /sdcard is on a phone, and a relative one).
rm -rf "$work/f" && mkdir -p "$work/f/inner"
printf inside >"$work/f/inner/file.txt"
ln -s "$host" "$work/f/l"
ln -s "$host/secret" "$work/f/hf"
ln -s ../../../../../../../../../../.. "$work/f/up"
ln -s /data/local/tmp/f/inner "$work/f/abs"
ln -s inner "$work/f/rel"
printf planted >"$work/x"

t_resolver() {
  local want=openat2
  ((walk)) && want=walk
  python3 - "$L" "$want" <<'PY' || fail "the device's start line does not say sandbox=$want"
import json, sys
starts = [json.loads(l) for l in open(sys.argv[1]) if '"start"' in l]
want = sys.argv[2]
# Without the switch a kernel without openat2 uses the walk too.
sys.exit(0 if starts and (starts[0].get("sandbox") == want or want == "openat2") else 1)
PY
}

t_push_links() {
  a push "$work/f" /data/local/tmp/ >/dev/null || fail "push of the tree failed" || return 1
  [[ "$(readlink "$R/data/local/tmp/f/l")" == "$host" ]] || fail "l not pushed as a link" || return 1
}

# Pulls through a link out of the sandbox read nothing of the host's.
t_pull_escapes() {
  local p
  for p in f/l/secret f/hf "f/up$host/secret"; do
    rm -f "$work/got"
    ! a pull "/data/local/tmp/$p" "$work/got" >/dev/null 2>&1 || fail "pull of $p succeeded" || return 1
    [[ ! -s "$work/got" ]] || fail "pull of $p read: $(cat "$work/got")" || return 1
  done
}

# Pushes through them write nothing on the host; a push onto a link to a
# host file replaces the link, as before, and leaves the file alone.
t_push_escapes() {
  local p
  for p in f/l/planted "f/up$host/planted" f/hf; do
    a push "$work/x" "/data/local/tmp/$p" >/dev/null 2>&1
  done
  [[ -z "$(ls "$host" | grep -vx secret)" ]] || fail "written on the host: $(ls "$host")" || return 1
  [[ "$(cat "$host/secret")" == 'host secret' ]] || fail "host file changed: $(cat "$host/secret")" || return 1
  [[ -f "$R/data/local/tmp/f/hf" && ! -L "$R/data/local/tmp/f/hf" ]] || fail "link not replaced by the pushed file"
}

# Links inside the sandbox still lead where they point, both ways.
t_inside_links() {
  local l
  for l in abs rel; do
    rm -f "$work/got"
    a pull "/data/local/tmp/f/$l/file.txt" "$work/got" >/dev/null || fail "pull through $l failed" || return 1
    [[ "$(cat "$work/got")" == inside ]] || fail "pull through $l read: $(cat "$work/got")" || return 1
    a push "$work/x" "/data/local/tmp/f/$l/new-$l.txt" >/dev/null || fail "push through $l failed" || return 1
    [[ "$(cat "$R/data/local/tmp/f/inner/new-$l.txt")" == planted ]] || fail "push through $l went elsewhere" || return 1
  done
  # The device's own /storage/emulated/0 -> ../../sdcard.
  printf sd >"$work/sd"
  a push "$work/sd" /storage/emulated/0/Download/sd.txt >/dev/null || fail "push through /storage/emulated/0 failed" || return 1
  [[ "$(cat "$R/sdcard/Download/sd.txt")" == sd ]] || fail "push through /storage/emulated/0 went elsewhere"
}

# A listing shows links as links (lstat), and a trailing slash lists what
# a link to a folder points to.
t_listing() {
  local out
  out=$(a ls /data/local/tmp/f) || fail "ls failed" || return 1
  grep -Eq '^0000a1ff [0-9a-f]{8} [0-9a-f]{8} abs$' <<<"$out" && grep -Eq '^0000a1ff [0-9a-f]{8} [0-9a-f]{8} l$' <<<"$out" ||
    fail "links not listed as links: $out" || return 1
  out=$(a ls /data/local/tmp/f/abs/) || fail "ls of abs/ failed" || return 1
  grep -q ' file.txt$' <<<"$out" || fail "abs/ does not list the folder it points to: $out" || return 1
  out=$(a ls /data/local/tmp/f/l/ 2>&1)
  ! grep -q ' secret$' <<<"$out" || fail "l/ lists the host folder: $out"
}

ddms_run_cases "$work" t_resolver t_push_links t_pull_escapes t_push_escapes t_inside_links t_listing
