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

# No server: every command says it cannot be reached, wait included.
"$ddms" wait 127.0.0.1:5555 2>"$out/wait" && failed=1
expect "wait without a server" "cannot reach the ADB server" "$out/wait"
# Out of descriptors: the local cause, not the device's shell or a bare code.
# (A tool linked dynamically, as in sanitizer builds, cannot even load
# under the limit.)
if (ulimit -n 4 && exec "$ddms" --version) >/dev/null 2>&1; then
  (ulimit -n 4 && exec "$ddms" shell 127.0.0.1:5555 echo hi) 2>"$out/shell" && failed=1
  expect "shell without descriptors" "too many open files" "$out/shell"
  expect "shell without descriptors: what to do" "ulimit -n" "$out/shell"
  (ulimit -n 4 && exec "$ddms" devices) 2>"$out/devices" && failed=1
  expect "devices without descriptors" "too many open files" "$out/devices"
else
  echo "skipped: the tool cannot start with 4 descriptors (linked dynamically)"
fi

# With the server and a device: a refusal that carries no text shows none,
# and no byte the library did not report.
# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
if env_file=$(ddms_harness_start --devices 1 --adb-port 5037 --device-bin "$device_bin" --dir "$out/harness" | tail -n1); then
  # shellcheck disable=SC1090
  source "$env_file"
  echo '{"refuse": [{"dir": "/data/local/tmp/silent", "text": ""}]}' >"$DDMS_DEVICE_CONFIGS"
  echo payload >"$out/file"
  "$ddms" push "$DDMS_SERIALS" "$out/file" /data/local/tmp/silent/x 2>"$out/push" && failed=1
  want="ddms: the device refused /data/local/tmp/silent/x; choose a folder the device lets you write, such as /sdcard or /data/local/tmp"
  if [[ "$(cat -v "$out/push")" == "$want" ]]; then echo "ok: refusal without text"; else
    echo "FAILED: refusal without text:"; cat -v "$out/push"; failed=1; fi
  "$ddms" wait "$DDMS_SERIALS" >"$out/online" 2>&1 || failed=1
  expect "wait with the device online" "is online" "$out/online"
  ddms_harness_stop "$out/harness"
else
  echo "FAILED: no harness"; failed=1
fi
rm -rf "$out"
exit "$failed"
