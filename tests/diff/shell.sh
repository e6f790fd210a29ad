#!/usr/bin/env bash
# The shell-side commands through `adb` and `ddms` on the same emulated
# device: stdout, stderr and the exit status must agree.
#   shell.sh PATH/TO/ddms PATH/TO/ddms-emulated-device
# Declared differences (see tools/ddms/README.md): `remount` refused by a
# non-root adbd exits 1 with ddms, 0 with adb; `screencap FILE` has no adb
# command (compared with `adb exec-out screencap -p`).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../support/adb_harness.sh"

ddms=$(readlink -f "${1:?usage: $0 PATH/TO/ddms PATH/TO/ddms-emulated-device}")
bin=${2:?usage: $0 PATH/TO/ddms PATH/TO/ddms-emulated-device}
work=$(mktemp -d "${TMPDIR:-/tmp}/ddms-diff-shell.XXXXXX")
finish() { [[ -d "$work/h" ]] && ddms_harness_stop "$work/h"; }
trap finish EXIT
trap 'exit 130' INT TERM
ddms_harness_start --devices 1 --dir "$work/h" --device-bin "$bin" >/dev/null || {
  echo "harness did not start"; exit 1; }
source "$work/h/env.sh"
S=$DDMS_SERIALS R=$DDMS_DEVICE_ROOTS

passed=0 failed=0
# same NAME STDIN-FILE ARGS...: runs `adb -s S ARGS` and `ddms -s S ARGS`
# with that stdin; their stdout, stderr and exit status must be equal.
same() {
  local name=$1 in=$2 tool
  shift 2
  for tool in adb ddms; do
    local exe=adb
    [[ $tool == ddms ]] && exe=$ddms
    timeout 30 "$exe" -P "$DDMS_ADB_PORT" -s "$S" "$@" <"$in" >"$work/$tool.out" 2>"$work/$tool.err"
    echo $? >"$work/$tool.rc"
  done
  local what bad=""
  for what in out err rc; do
    cmp -s "$work/adb.$what" "$work/ddms.$what" || bad+=" $what"
  done
  if [[ -z "$bad" ]]; then
    echo "PASS $name"; passed=$((passed + 1))
  else
    echo "FAIL $name (differs:$bad)"; failed=$((failed + 1))
    for what in $bad; do
      echo "  adb  $what: $(head -c 300 "$work/adb.$what" | od -An -c | head -4 | tr -s ' ')"
      echo "  ddms $what: $(head -c 300 "$work/ddms.$what" | od -An -c | head -4 | tr -s ' ')"
    done
  fi
}

printf 'hi\n' >"$work/hi.txt"
printf 'echo in; exit 7\n' >"$work/script.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 4096 + b"\r\n\n\r")' >"$R/data/local/tmp/bin.dat"
log() { timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" shell log "$@"; }
log -t ddms_diff 'a line for both'
log -p w -t other 'a warning'
N=/dev/null

same "shell exit 3" $N shell 'exit 3'
same "shell exit 255" $N shell 'exit 255'
same "shell stdout and stderr" $N shell 'echo out; echo err >&2; echo more'
same "shell killed by a signal" $N shell 'echo x; kill -9 $$'
same "shell words joined" $N shell echo a '  b' c
same "shell stdin forwarded" "$work/hi.txt" shell cat
same "shell -n" "$work/hi.txt" shell -n cat
same "shell no command, stdin script" "$work/script.txt" shell
same "shell -x (v1)" $N shell -x 'echo out; echo err >&2; exit 3'
same "shell -T" $N shell -T 'echo t'
same "shell -t without a terminal" $N shell -t 'echo t'
same "shell -tt (pty)" $N shell -tt 'echo a; echo b >&2'
same "exec-out binary" $N exec-out cat /data/local/tmp/bin.dat
same "exec-out stderr and exit" $N exec-out 'echo e >&2; exit 4'
same "exec-out screencap -p" $N exec-out screencap -p
same "logcat -d" $N logcat -d
same "logcat -d -s TAG" $N logcat -d -s ddms_diff
same "logcat -d -v brief filter" $N logcat -d -v brief '*:W'
same "root (already)" $N root
same "remount (root)" $N remount
# State changes: each tool runs the whole sequence from the same start.
sequence() {
  local name=$1 tool exe step
  shift
  for tool in adb ddms; do
    exe=adb
    [[ $tool == ddms ]] && exe=$ddms
    : >"$work/$tool.seq"
    for step in "$@"; do
      # shellcheck disable=SC2086
      timeout 30 "$exe" -P "$DDMS_ADB_PORT" -s "$S" $step >>"$work/$tool.seq" 2>&1
      echo "[$step: $?]" >>"$work/$tool.seq"
    done
  done
  if cmp -s "$work/adb.seq" "$work/ddms.seq"; then
    echo "PASS $name"; passed=$((passed + 1))
  else
    echo "FAIL $name"; diff "$work/adb.seq" "$work/ddms.seq" | head -10; failed=$((failed + 1))
  fi
}
sequence "unroot, root (adbd restarts, the device comes back)" unroot unroot "shell echo back" root root "shell echo back"
# Declared: remount refused by a non-root adbd exits 0 with adb, 1 with ddms.
timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" unroot >/dev/null
a=$(timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" remount 2>&1)
d=$(timeout 30 "$ddms" -P "$DDMS_ADB_PORT" -s "$S" remount 2>&1)
drc=$?
timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" root >/dev/null
if [[ "$a" == "$d" && $drc == 1 ]]; then
  echo "PASS remount (non-root): same text, exit 1"; passed=$((passed + 1))
else
  echo "FAIL remount (non-root): adb [$a], ddms [$d] exit $drc"; failed=$((failed + 1))
fi

# A pty's window size, from a terminal made by script(1). Its stdin stays
# open meanwhile: at the end of its input script types an end-of-file byte
# into the terminal, which a client in raw mode would pass on.
for tool in adb ddms; do
  exe=adb
  [[ $tool == ddms ]] && exe=$ddms
  sleep 2 | script -qec "stty rows 33 cols 77; $exe -P $DDMS_ADB_PORT -s $S shell -t 'sleep 0.2; stty size'" /dev/null \
    >"$work/$tool.size"
done
if cmp -s "$work/adb.size" "$work/ddms.size"; then
  echo "PASS shell -t window size"; passed=$((passed + 1))
else
  echo "FAIL shell -t window size: adb $(od -c "$work/adb.size" | head -1), ddms $(od -c "$work/ddms.size" | head -1)"
  failed=$((failed + 1))
fi

# Declared: ddms screencap FILE.png (the framebuffer made into a PNG here)
# shows the same pixels as adb exec-out screencap -p.
timeout 30 adb -P "$DDMS_ADB_PORT" -s "$S" exec-out screencap -p >"$work/adb.png"
if timeout 30 "$ddms" -P "$DDMS_ADB_PORT" -s "$S" screencap --framebuffer "$work/ddms.png" >/dev/null &&
  python3 - "$work/adb.png" "$work/ddms.png" <<'PY'; then
import struct, sys, zlib
def pixels(path):
    d = open(path, "rb").read()
    assert d[:8] == b"\x89PNG\r\n\x1a\n"
    i, raw, size = 8, b"", None
    while i < len(d):
        n, = struct.unpack(">I", d[i:i + 4]); t = d[i + 4:i + 8]; body = d[i + 8:i + 8 + n]
        assert zlib.crc32(t + body) == struct.unpack(">I", d[i + 8 + n:i + 12 + n])[0]
        if t == b"IHDR": size = body[:8]
        if t == b"IDAT": raw += body
        i += 12 + n
    return size, zlib.decompress(raw)
sys.exit(0 if pixels(sys.argv[1]) == pixels(sys.argv[2]) else 1)
PY
  echo "PASS screencap FILE.png (pixels of exec-out screencap -p)"; passed=$((passed + 1))
else
  echo "FAIL screencap FILE.png"; failed=$((failed + 1))
fi

finish
echo "$passed passed, $failed failed"
if ((failed)); then
  echo "files kept in $work"
  exit 1
fi
rm -rf "$work"
