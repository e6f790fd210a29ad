#!/usr/bin/env bash
# The tool's messages where its words are the point:
#
#   messages.sh DDMS
#
# - a server's text of several sentences gets the hint as one more sentence;
# - forward and reverse refuse a tcp: socket that is no port, in adb's words,
#   before asking the server (and pass on what adb passes on);
# - start-server with no adb on PATH says so and how to get one.
# Under with_adb.sh (a private server with a device) also:
# - a full disk gets a hint about space, a refused folder one about folders;
# - a failed uninstall adds the tool's own line;
# - install draws the progress bar of push and pull on a terminal.
set -u
ddms=$1
failed=0 passed=0
ok() { passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-messages.XXXXXX")
server_pid=
trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; rm -rf "$out"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- a server that answers every request with the text of an unauthorized device ----
python3 - "$out/port" <<'PY' &
import socket, sys
text = (b"device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
        b"Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your device.")
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = s.accept()
    n = int(c.recv(4), 16)
    while n > 0:
        n -= len(c.recv(n))
    c.sendall(b"FAIL%04x" % len(text) + text)
    c.close()
PY
server_pid=$!
for _ in $(seq 50); do [[ -s "$out/port" ]] && break; sleep 0.1; done
"$ddms" -P "$(cat "$out/port")" -s X get-state 2>"$out/unauthorized"
want="ddms: getting the state: device unauthorized.
This adb server's \$ADB_VENDOR_KEYS is not set
Try 'adb kill-server' if that seems wrong.
Otherwise check for a confirmation dialog on your device.
Allow USB debugging for this computer on the device's screen."
got=$(cat "$out/unauthorized")
if [[ "$got" == "$want" ]]; then ok; else bad "unauthorized: want
$want
got
$got"; fi
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=

# ---- forward and reverse: adb's checks of tcp: sockets, before the server ----
port=$(free_port)
refused=(
  "forward tcp:abc tcp:1|Invalid source port: 'abc'"
  "forward tcp: tcp:1|Invalid source port: ''"
  "forward tcp:-1 tcp:1|Invalid source port: '-1'"
  "forward tcp:1x tcp:1|Invalid source port: '1x'"
  "forward tcp:localhost:5000 tcp:1|Invalid source port: 'localhost:5000'"
  "forward tcp:99999999999 tcp:1|Invalid source port: '99999999999'"
  "forward --no-rebind tcp:abc tcp:1|Invalid source port: 'abc'"
  "forward tcp:1 tcp:abc|Invalid destination port: 'abc'"
  "forward tcp:0 tcp:0|Invalid destination port: '0'"
  "forward tcp:1 tcp:-0|Invalid destination port: '-0'"
  "forward tcp:1 tcp:2147483648|Invalid destination port: '2147483648'"
  "reverse tcp:abc tcp:1|Invalid source port: 'abc'"
  "reverse tcp:1 tcp:0|Invalid destination port: '0'"
)
for c in "${refused[@]}"; do
  args=${c%%|*} want=${c#*|}
  # shellcheck disable=SC2086
  "$ddms" -P "$port" $args >/dev/null 2>"$out/err"
  rc=$?
  if [[ $rc == 1 ]] && grep -qF "ddms: $want" "$out/err"; then ok; else bad "$args: status $rc, $(cat "$out/err")"; fi
done
# What adb lets through goes to the server (here: none answers).
for args in "forward tcp:0 tcp:1" "forward tcp:+5 tcp:1" "forward tcp:99999 tcp:1" "forward foo:1 tcp:1" \
  "forward tcp:1 localabstract:x" "reverse tcp:0 tcp:1"; do
  # shellcheck disable=SC2086
  "$ddms" -P "$port" $args >/dev/null 2>"$out/err"
  if grep -q "cannot reach the ADB server" "$out/err" && ! grep -q Invalid "$out/err"; then ok; else
    bad "$args: passed on to the server: $(cat "$out/err")"; fi
done

# ---- start-server without adb ----
mkdir "$out/empty"
PATH=$out/empty "$ddms" -P "$port" start-server >/dev/null 2>"$out/start"
rc=$?
if [[ $rc == 1 ]] && grep -q 'no `adb` program was found' "$out/start" && grep -q 'apt install adb' "$out/start"; then
  ok; else bad "start-server without adb: status $rc, $(cat "$out/start")"; fi

# ---- with a server and a device ----
if [[ -n "${DDMS_SERIALS:-}" && -n "${DDMS_ADB_PORT:-}" ]]; then
  serial=${DDMS_SERIALS%%,*} config=${DDMS_DEVICE_CONFIGS%%,*}
  on=("$ddms" -P "$DDMS_ADB_PORT" -s "$serial")
  echo '{"refuse": [{"dir": "/sdcard/full", "text": "No space left on device"},
                    {"dir": "/system", "text": "Read-only file system"}],
         "unknown_packages": ["com.ddms.missing"]}' >"$config"
  echo payload >"$out/file"
  "${on[@]}" push "$out/file" /sdcard/full/x >/dev/null 2>"$out/full"
  if grep -q "No space left on device; free space on the device" "$out/full" && ! grep -q "choose a folder" "$out/full"; then
    ok; else bad "a full disk: $(cat "$out/full")"; fi
  "${on[@]}" push "$out/file" /system/x >/dev/null 2>"$out/ro"
  if grep -q "Read-only file system; choose a folder the device lets you write" "$out/ro"; then ok; else
    bad "a refused folder: $(cat "$out/ro")"; fi
  "${on[@]}" uninstall com.ddms.missing >"$out/un.out" 2>"$out/un.err"
  rc=$?
  if [[ $rc == 1 ]] && grep -q "^Failure" "$out/un.out" &&
    grep -qx "ddms: uninstalling com.ddms.missing: the package manager reports a failure" "$out/un.err"; then ok; else
    bad "a failed uninstall: status $rc, $(cat "$out/un.out" "$out/un.err")"; fi
  echo '{}' >"$config"
  if command -v script >/dev/null; then
    { printf 'manifest package="com.ddms.bar" versionCode="1" '; head -c $((3 << 20)) /dev/urandom; } >"$out/bar.apk"
    timeout 60 script -qec "$(printf '%q ' "${on[@]}") install '$out/bar.apk'" /dev/null | tr '\r' '\n' >"$out/bars"
    if grep -q '^\[100%\] bar.apk (1/1 files) [0-9.]* MB/s, .* left' "$out/bars"; then ok; else
      bad "install's progress bar: $(cat -v "$out/bars")"; fi
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
