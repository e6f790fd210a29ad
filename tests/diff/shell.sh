# Shell-side commands: shell (v2 and v1, stdin, -n, -x, -T, -t, -tt, a
# script on stdin, an old device), exec-out (binary, stderr), logcat,
# screencap, root/unroot/remount. Sourced by run.sh; see there for
# diff_case and the DIFF_* variables.

# ---- helpers of these cases ----
printf 'hi\n' >"$DIFF_WORK/hi.txt"
printf 'echo in; exit 7\n' >"$DIFF_WORK/script.txt"
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 4096 + b"\r\n\n\r")' >"$DIFF_ROOT1/data/local/tmp/bin.dat"
diff_adb -s "$DIFF_S1" shell log -t ddms_diff "'a line for both'" >/dev/null
diff_adb -s "$DIFF_S1" shell log -p w -t other "'a warning'" >/dev/null
# The command's stderr as its side got it (run.sh compares only whether
# there is some): the effect runs in the side's cwd, next to its stderr.
remote_stderr() { cat ../stderr; }
# adbd's state before each side; after it, what remount says of it.
as_root() { diff_adb -s "$DIFF_S1" root; diff_adb -s "$DIFF_S1" wait-for-device; }
as_non_root() { diff_adb -s "$DIFF_S1" unroot; diff_adb -s "$DIFF_S1" wait-for-device; }
root_state() { diff_adb -s "$DIFF_S1" wait-for-device; diff_adb -s "$DIFF_S1" remount; }

# ---- shell ----
diff_case shell-exit-3 -- -s "$DIFF_S1" shell 'exit 3'
diff_case shell-exit-255 -- -s "$DIFF_S1" shell 'exit 255'
diff_case shell-exit-300 -- -s "$DIFF_S1" shell 'exit 300'
diff_case shell-streams-apart --effect remote_stderr -- -s "$DIFF_S1" shell 'echo out; echo err >&2; echo more'
diff_case shell-stderr-only --effect remote_stderr -- -s "$DIFF_S1" shell 'echo only >&2'
diff_case shell-killed -- -s "$DIFF_S1" shell 'echo x; kill -9 $$'
diff_case shell-words-joined -- -s "$DIFF_S1" shell echo a '  b' c
diff_case shell-stdin --stdin "$DIFF_WORK/hi.txt" -- -s "$DIFF_S1" shell cat
diff_case shell-no-stdin --stdin "$DIFF_WORK/hi.txt" -- -s "$DIFF_S1" shell -n cat
diff_case shell-script-on-stdin --stdin "$DIFF_WORK/script.txt" -- -s "$DIFF_S1" shell
diff_case shell-v1 -- -s "$DIFF_S1" shell -x 'echo out; echo err >&2; exit 3'
diff_case shell-no-pty -- -s "$DIFF_S1" shell -T 'echo t'
diff_case shell-pty-not-a-terminal --effect remote_stderr -- -s "$DIFF_S1" shell -t 'echo t'
diff_case shell-pty -- -s "$DIFF_S1" shell -tt 'echo a; echo b >&2'
diff_case shell-old-device -- -s "$DIFF_OLD" shell 'echo out; echo err >&2; exit 3'
diff_case shell-bad-option -- -s "$DIFF_S1" shell -q true

# ---- exec-out ----
diff_case exec-out-binary -- -s "$DIFF_S1" exec-out cat /data/local/tmp/bin.dat
diff_case exec-out-stderr-and-exit -- -s "$DIFF_S1" exec-out 'echo e >&2; exit 4'
diff_case exec-out-screencap -- -s "$DIFF_S1" exec-out screencap -p

# ---- exec-in ----
# adb closes the connection once stdin has ended, without waiting for the
# command: the effect waits (at most 5 s) until the device's file is whole.
exec_in_clean() { rm -f "$DIFF_ROOT1"/data/local/tmp/execin.* "$DIFF_ROOT_OLD"/data/local/tmp/execin.*; }
landed() {  # landed FILE SIZE: the file's checksum once it has SIZE bytes
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -f "$1" && $(stat -c %s "$1") -ge $2 ]] && break
    sleep 0.1
  done
  md5sum <"$1" 2>&1 | cut -c1-12
}
exec_in_text() { landed "$DIFF_ROOT1/data/local/tmp/execin.txt" 3; }
exec_in_binary() { landed "$DIFF_ROOT1/data/local/tmp/execin.bin" "$(stat -c %s "$DIFF_ROOT1/data/local/tmp/bin.dat")"; }
exec_in_old() { landed "$DIFF_ROOT_OLD/data/local/tmp/execin.txt" 3; }
diff_case exec-in --setup exec_in_clean --effect exec_in_text --stdin "$DIFF_WORK/hi.txt" -- \
  -s "$DIFF_S1" exec-in 'cat > /data/local/tmp/execin.txt'
diff_case exec-in-binary --setup exec_in_clean --effect exec_in_binary --stdin "$DIFF_ROOT1/data/local/tmp/bin.dat" -- \
  -s "$DIFF_S1" exec-in 'cat > /data/local/tmp/execin.bin'
diff_case exec-in-old-device --setup exec_in_clean --effect exec_in_old --stdin "$DIFF_WORK/hi.txt" -- \
  -s "$DIFF_OLD" exec-in 'cat > /data/local/tmp/execin.txt'
diff_case exec-in-output-and-status --stdin "$DIFF_WORK/hi.txt" -- -s "$DIFF_S1" exec-in 'cat; echo e >&2; exit 3'
diff_case exec-in-no-command -- -s "$DIFF_S1" exec-in

# ---- logcat ----
diff_case logcat-dump -- -s "$DIFF_S1" logcat -d
diff_case logcat-dump-tag -- -s "$DIFF_S1" logcat -d -s ddms_diff
diff_case logcat-dump-brief-filter -- -s "$DIFF_S1" logcat -d -v brief '*:W'
diff_case logcat-old-device -- -s "$DIFF_OLD" logcat -d
# Followed until the time-out ends it; the ticks depend on the timing.
diff_case logcat-follow --timeout 3 --normalise '/ ddms_emu: tick /d' -- -s "$DIFF_S1" logcat

# ---- root, unroot, remount (adbd restarts; each side starts alike) ----
diff_case root-already --setup as_root --effect root_state -- -s "$DIFF_S1" root
diff_case remount-root --setup as_root -- -s "$DIFF_S1" remount
diff_case unroot --setup as_root --effect root_state -- -s "$DIFF_S1" unroot
diff_case unroot-already --setup as_non_root --effect root_state -- -s "$DIFF_S1" unroot
diff_case root-restart --setup as_non_root --effect root_state -- -s "$DIFF_S1" root
diff_case remount-non-root --setup as_non_root \
  --differs status=1 "a refused remount exits 1 (adb exits 0); the text is the same" -- -s "$DIFF_S1" remount
as_root >/dev/null 2>&1

# ---- tcpip, usb (adbd answers, then restarts; neither client waits) ----
# Until the device has left the list (at most 3 s) and is back.
restarted() {
  local i
  for i in $(seq 60); do
    [[ "$(diff_adb -s "$DIFF_S1" get-state 2>/dev/null)" == device ]] || break
    sleep 0.05
  done
  diff_adb -s "$DIFF_S1" wait-for-device && echo back
}
diff_case tcpip --effect restarted -- -s "$DIFF_S1" tcpip 5555
diff_case usb --effect restarted -- -s "$DIFF_S1" usb
diff_case tcpip-no-port -- -s "$DIFF_S1" tcpip
diff_case tcpip-bad-port -- -s "$DIFF_S1" tcpip 70000

# ---- what the runner's form cannot hold ----
# shell_check NAME: counts as one case of run.sh.
shell_check() {
  if "$2"; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    failures+=("$1")
    echo "FAIL $1"
  fi
}
# A pty's window size, from a terminal made by script(1) (its stdin stays
# open: at its end script types an end-of-file byte into the terminal). The
# command waits for the window-size packet, which comes after it started.
window_size() {
  local tool exe
  for tool in adb ddms; do
    exe=adb
    [[ $tool == ddms ]] && exe=$DIFF_DDMS
    sleep 3 | script -qec "stty rows 33 cols 77; $exe -P $DIFF_PORT -s $DIFF_S1 shell -t 'sleep 1; stty size'" \
      /dev/null >"$DIFF_WORK/$tool.size"
  done
  cmp -s "$DIFF_WORK/adb.size" "$DIFF_WORK/ddms.size" && grep -q '^33 77' "$DIFF_WORK/ddms.size"
}
# Beyond adb: `ddms screencap FILE.png` (from the raw framebuffer here)
# holds the pixels of `adb exec-out screencap -p`.
screencap_file() {
  diff_adb -s "$DIFF_S1" exec-out screencap -p >"$DIFF_WORK/adb.png" &&
    "$DIFF_DDMS" -P "$DIFF_PORT" -s "$DIFF_S1" screencap --framebuffer "$DIFF_WORK/ddms.png" >/dev/null &&
    /usr/bin/python3 - "$DIFF_WORK/adb.png" "$DIFF_WORK/ddms.png" <<'PY'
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
}
if [[ -z "$only" || "shell-pty-window-size" =~ $only ]]; then shell_check shell-pty-window-size window_size; fi
if [[ -z "$only" || "screencap-file" =~ $only ]]; then shell_check screencap-file screencap_file; fi
