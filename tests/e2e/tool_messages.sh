#!/usr/bin/env bash
# The ddms tool's messages where the cause is local or the server's: run in
# the private namespaces of tests/support/with_private_hosts.sh, where port
# 5037 is free until this script starts a server there.
#
#   tool_messages.sh DDMS DEVICE_BIN
set -u
ddms=$1
device_bin=$2
here=$(cd "$(dirname "$0")" && pwd)
failed=0
expect() {  # expect NAME TEXT FILE: FILE holds TEXT
  if grep -qF -- "$2" "$3"; then echo "ok: $1"; else echo "FAILED: $1: want \"$2\", got:"; cat "$3"; failed=1; fi
}
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-tool-messages.XXXXXX")

# No server: every command says it cannot be reached, the waits included.
"$ddms" -s 127.0.0.1:5555 wait-for-device 2>"$out/wait" && failed=1
expect "wait without a server" "cannot reach the ADB server" "$out/wait"
"$ddms" -s 127.0.0.1:5555 shell echo hi 2>"$out/shell" && failed=1
expect "shell without a server" "cannot reach the ADB server" "$out/shell"
# Out of descriptors: the local cause, not the device's shell or a bare code.
# The tool gets standard input, output and error and room for one more,
# whatever descriptors this script inherited; a shell command needs two
# connections (the command's and the features query), so the second fails.
limited() {
  local fds fd
  fds=$(ls /proc/$BASHPID/fd)
  for fd in $fds; do ((fd > 2)) && eval "exec $fd>&-"; done
  ulimit -n 4 && exec "$@"
}

# With the server and a device: a refusal that carries no text shows none,
# and no byte the library did not report.
# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
if env_file=$(ddms_harness_start --devices 1 --adb-port 5037 --device-bin "$device_bin" --dir "$out/harness" | tail -n1); then
  # shellcheck disable=SC1090
  source "$env_file"
  echo '{"refuse": [{"dir": "/data/local/tmp/silent", "text": ""}]}' >"$DDMS_DEVICE_CONFIGS"
  echo payload >"$out/file"
  "$ddms" -s "$DDMS_SERIALS" push "$out/file" /data/local/tmp/silent/x >/dev/null 2>"$out/push" && failed=1
  want="ddms: pushing $out/file to /data/local/tmp/silent/x: the device refused it without a reason; choose a folder the device lets you write, such as /sdcard or /data/local/tmp"
  if [[ "$(cat -v "$out/push")" == "$want" ]]; then echo "ok: refusal without text"; else
    echo "FAILED: refusal without text:"; cat -v "$out/push"; failed=1; fi
  # A device whose listing never ends: the tool stops at the listing's bound
  # (one million entries), says so, prints no part of it and fails.
  mkdir -p "$DDMS_DEVICE_ROOTS/data/local/tmp/endless"
  echo '{"hostile_streams": {"endless_listing": ["/data/local/tmp/endless"]}}' >"$DDMS_DEVICE_CONFIGS"
  "$ddms" -s "$DDMS_SERIALS" ls /data/local/tmp/endless >"$out/ls" 2>"$out/ls.err" && failed=1
  expect "endless listing" "ddms: ls: listing /data/local/tmp/endless: the device sent more than 1000000 entries" "$out/ls.err"
  if [[ -s "$out/ls" ]]; then echo "FAILED: endless listing: a part was printed"; failed=1; else echo "ok: endless listing prints nothing"; fi
  echo '{}' >"$DDMS_DEVICE_CONFIGS"
  if "$ddms" -s "$DDMS_SERIALS" wait-for-device; then echo "ok: wait with the device online"; else
    echo "FAILED: wait with the device online"; failed=1; fi
  if (limited "$ddms" version) >/dev/null 2>&1; then
    (limited "$ddms" -s "$DDMS_SERIALS" shell echo hi) 2>"$out/shell" && failed=1
    expect "shell without descriptors" "too many open files" "$out/shell"
    expect "shell without descriptors: what to do" "ulimit -n" "$out/shell"
    (limited "$ddms" install-from-device "$DDMS_SERIALS" /data/local/tmp/x.apk) 2>"$out/fromdev" && failed=1
    expect "install-from-device without descriptors" "too many open files" "$out/fromdev"
  else
    echo "skipped: the tool cannot start with 4 descriptors"
  fi
  ddms_harness_stop "$out/harness"
else
  echo "FAILED: no harness"; failed=1
fi
rm -rf "$out"
exit "$failed"
