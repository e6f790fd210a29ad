#!/usr/bin/env bash
# ddms pull against a hostile device, through a private server with two
# emulated devices (device 2 an old one: LIST and STAT only): names that
# are not one path component, symlink loops, a link already below the
# destination, and a destination whose last folder is still to be made
# (compared with adb pull).
#
#   tool_pull_hostile.sh DDMS DEVICE_BIN
set -u
ddms=$1
device_bin=$2
here=$(cd "$(dirname "$0")" && pwd)
failed=0
ok() { echo "ok: $1"; }
bad() { echo "FAILED: $1"; failed=1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-tool-pull-hostile.XXXXXX")
finish() {
  ddms_harness_stop "$out/h" >/dev/null 2>&1
  rm -rf "$out"
}
trap finish EXIT

# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
env_file=$(ddms_harness_start --devices 2 --dir "$out/h" --device-bin "$device_bin" | tail -n1) || {
  echo "FAILED: no harness"; exit 1; }
# shellcheck disable=SC1090
source "$env_file"
unset ANDROID_SERIAL ADB_SERVER_SOCKET ANDROID_ADB_SERVER_ADDRESS
IFS=, read -r s1 s2 <<<"$DDMS_SERIALS"
IFS=, read -r root1 root2 <<<"$DDMS_DEVICE_ROOTS"
IFS=, read -r cfg1 cfg2 <<<"$DDMS_DEVICE_CONFIGS"
adbp() { adb -P "$DDMS_ADB_PORT" "$@"; }
ddms() { "$ddms" -P "$DDMS_ADB_PORT" "$@"; }

hostile='"hostile_names": {"names_dir": "/sdcard/evil", "loops_dir": "/sdcard/loops"}'
echo "{$hostile}" >"$cfg1"
echo "{\"features\": \"none\", $hostile}" >"$cfg2"
adbp disconnect "$s2" >/dev/null 2>&1
adbp connect "$s2" >/dev/null 2>&1
for ((n = 0; n < 100; n++)); do
  [[ "$(adbp -s "$s2" get-state 2>/dev/null)" == device ]] && break
  sleep 0.1
done
[[ "$(adbp -s "$s2" features)" == "" ]] || bad "device 2 still has features"

for s in "$s1" "$s2"; do
  w=$out/${s##*:}
  root=$root1
  [[ "$s" == "$s2" ]] && root=$root2
  mkdir -p "$w/a/b/dest"

  # ---- names from the device that are not one component ----
  ddms -s "$s" pull /sdcard/evil "$w/a/b/dest" >"$w/evil.out" 2>"$w/evil.err"
  rc=$?
  tree=$(cd "$w" && find a | sort | tr '\n' ' ')
  if ((rc != 0)) && [[ "$(grep -c 'unsafe name from the device' "$w/evil.err")" == 4 ]] &&
    [[ "$tree" == 'a a/b a/b/dest a/b/dest/evil a/b/dest/evil/..\up a/b/dest/evil/nul.txt a/b/dest/evil/ok_file a/b/dest/evil/trail. ' ]] &&
    [[ ! -e /ABSOLUTE/PATH ]] && grep -q '4 files pulled' "$w/evil.out"; then
    ok "$s: unsafe names fail the pull, the safe one comes, nothing outside"
  else
    bad "$s: unsafe names: exit $rc, tree: $tree"; cat "$w/evil.out" "$w/evil.err"
  fi
  rm -rf /ABSOLUTE

  # ---- symlink loops end ----
  ddms -s "$s" pull /sdcard/loops "$w/loops" >"$w/loops.out" 2>"$w/loops.err"
  rc=$?
  if [[ "$s" == "$s1" ]]; then
    if ((rc == 0)) && grep -q 'a symlink loop' "$w/loops.err" && [[ -f "$w/loops/D/f" ]]; then
      ok "$s: symlink loops are told by their inodes"
    else bad "$s: loops: exit $rc"; cat "$w/loops.err"; fi
  else
    if ((rc != 0)) && [[ "$(grep -c 'too many symlinked folders (possibly a loop)' "$w/loops.err")" == 1 ]] &&
      [[ -f "$w/loops/D/f" ]]; then
      ok "$s: symlink loops without inodes end at the bound"
    else bad "$s: loops: exit $rc"; cat "$w/loops.err"; fi
  fi

  # ---- a link already below the destination ----
  mkdir -p "$root/data/local/tmp/pl/sub" "$w/dest/pl" "$w/elsewhere"
  echo device >"$root/data/local/tmp/pl/sub/file"
  echo mine >"$w/elsewhere/victim"
  ln -s "$w/elsewhere" "$w/dest/pl/sub"
  ddms -s "$s" pull /data/local/tmp/pl "$w/dest" >"$w/pl.out" 2>"$w/pl.err"
  rc=$?
  if ((rc != 0)) && grep -q 'symbolic link is in the way' "$w/pl.err" &&
    [[ "$(ls "$w/elsewhere")" == victim ]] && [[ "$(cat "$w/elsewhere/victim")" == mine ]]; then
    ok "$s: a link below the destination is not followed"
  else bad "$s: planted link: exit $rc, elsewhere: $(ls "$w/elsewhere")"; cat "$w/pl.err"; fi

  # ---- the destination's last folder is made, as adb makes it ----
  mkdir -p "$root/data/local/tmp/t/in" "$w/out"
  echo x >"$root/data/local/tmp/t/file"
  echo y >"$root/data/local/tmp/t/in/deeper"
  ddms -s "$s" pull /data/local/tmp/t "$w/out/newdir/" >/dev/null 2>"$w/t.err"
  rc=$?
  adbp -s "$s" pull /data/local/tmp/t "$w/out/adbdir/" >/dev/null 2>&1
  mine=$(cd "$w/out/newdir" 2>/dev/null && find . | sort)
  theirs=$(cd "$w/out/adbdir" && find . | sort)
  if ((rc == 0)) && [[ -n "$theirs" && "$mine" == "$theirs" ]]; then
    ok "$s: a missing last folder is made as adb makes it"
  else bad "$s: out/newdir/: exit $rc, ddms: $mine, adb: $theirs"; cat "$w/t.err"; fi
  ddms -s "$s" pull /data/local/tmp/t "$w/nope/newdir/" >/dev/null 2>"$w/nope.err"
  rc=$?
  if ((rc != 0)) && grep -qi 'no such file or directory' "$w/nope.err" && [[ ! -e "$w/nope" ]]; then
    ok "$s: with its parent missing too, nothing is made"
  else bad "$s: nope/newdir/: exit $rc"; cat "$w/nope.err"; fi
done

exit "$failed"
