#!/usr/bin/env bash
# Runs each documentation snippet program in a folder of its own against the
# server and the one emulated device of with_adb.sh; each must exit 0 and
# leave there the file its mark names, if any. The device holds what the
# snippets reach for (/sdcard/DCIM with a photo).
#
#   run.sh PROGRAM=LEAVES...     (LEAVES: a path, or - for nothing)
set -u
failed=0
mkdir -p "$DDMS_DEVICE_ROOTS/sdcard/DCIM"
printf 'jpeg' >"$DDMS_DEVICE_ROOTS/sdcard/DCIM/a.jpg"
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-snippets.XXXXXX")
for arg in "$@"; do
  program=${arg%=*}
  leaves=${arg##*=}
  name=$(basename "$program")
  mkdir "$work/$name"
  if ! (cd "$work/$name" && timeout 60 "$program") >"$work/$name.out" 2>&1; then
    echo "FAILED: $name (status $?):"
    cat "$work/$name.out"
    failed=1
  elif [[ "$leaves" != - && ! -e "$work/$name/$leaves" ]]; then
    echo "FAILED: $name left no $leaves; it printed:"
    cat "$work/$name.out"
    failed=1
  else
    echo "ok: $name"
  fi
done
rm -rf "$work"
exit "$failed"
