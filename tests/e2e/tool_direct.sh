#!/usr/bin/env bash
# The tool straight to a device, with -s direct:HOST:PORT and no server at
# all: the emulated device checks keys (--auth); the tool signs with the
# user's ~/.android/adbkey. Runs under with_adb.sh 1 --device-args --auth
# (the server attaches the device with the same key first), then kills the
# server.
#
#   tool_direct.sh DDMS
set -u
ddms_bin=$1
failed=0
ok() { echo "ok: $1"; }
bad() { echo "FAILED: $1"; failed=1; }
IFS=, read -r port _ <<<"$DDMS_DEVICE_PORTS"
IFS=, read -r root _ <<<"$DDMS_DEVICE_ROOTS"
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-tool-direct.XXXXXX")
trap 'rm -rf "$out"' EXIT
adb -P "$DDMS_ADB_PORT" kill-server >/dev/null 2>&1
d=direct:127.0.0.1:$port
# Whatever the environment says about a server, none is asked.
export ANDROID_ADB_SERVER_PORT=1

if "$ddms_bin" --version | grep -qx "direct transport: OpenSSL"; then ok "--version"; else bad "--version: $("$ddms_bin" --version)"; fi
if [[ $("$ddms_bin" -s "$d" shell 'echo hi; exit 4' 2>&1) == hi ]]; then ok "shell"; else bad "shell"; fi
"$ddms_bin" -s "$d" shell 'exit 4'
if [[ $? == 4 ]]; then ok "the exit status"; else bad "the exit status"; fi
if [[ $("$ddms_bin" -s "$d" get-state 2>&1) == device ]]; then ok "get-state"; else bad "get-state"; fi
head -c 1000000 /dev/urandom >"$out/f"
if "$ddms_bin" -s "$d" push "$out/f" /data/local/tmp/f >/dev/null && cmp -s "$out/f" "$root/data/local/tmp/f"; then
  ok "push"; else bad "push"; fi
if "$ddms_bin" -s "$d" pull /data/local/tmp/f "$out/g" >/dev/null && cmp -s "$out/f" "$out/g"; then
  ok "pull"; else bad "pull"; fi
if ANDROID_SERIAL=$d "$ddms_bin" shell echo env 2>&1 | grep -qx env; then ok "ANDROID_SERIAL"; else bad "ANDROID_SERIAL"; fi
# A key the device does not know: the words of a waiting device.
HOME=$out/home "$ddms_bin" -s "$d" shell true >"$out/unknown.out" 2>&1
if grep -q "waiting for the device to accept this computer's key" "$out/unknown.out"; then ok "an unknown key";
else bad "an unknown key: $(cat "$out/unknown.out")"; fi
# A reverse: no server serves it, so the tool does until Ctrl-C. A host
# socket that echoes one connection; the device's side connects to the port
# it picked (the emulated device stands for tcp:P with loopback port P).
/usr/bin/python3 - "$out/echo.port" <<'PY' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(20)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, _ = s.accept()
c.sendall(c.recv(100).upper())
c.close()
PY
echo_pid=$!
for _ in $(seq 200); do [[ -s $out/echo.port ]] && break; sleep 0.05; done
# A background job starts with SIGINT ignored, which the tool keeps: the
# default restored first, as a terminal's Ctrl-C finds it.
/usr/bin/python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
  "$ddms_bin" -s "$d" reverse tcp:0 "tcp:$(cat "$out/echo.port")" >"$out/rev.out" 2>"$out/rev.err" &
rev_pid=$!
for _ in $(seq 200); do [[ -s $out/rev.out ]] && grep -q "Ctrl-C" "$out/rev.err" && break; sleep 0.05; done
through=$(/usr/bin/python3 - "$(cat "$out/rev.out")" <<'PY'
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
c.sendall(b"through the reverse")
got = b""
while True:
    b = c.recv(100)
    if not b:
        break
    got += b
print(got.decode())
PY
)
if [[ $through == "THROUGH THE REVERSE" ]]; then ok "reverse served by the tool"; else bad "reverse: '$through' $(cat "$out/rev.err")"; fi
kill -INT "$rev_pid"
for _ in $(seq 200); do kill -0 "$rev_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$rev_pid" 2>/dev/null && kill -KILL "$rev_pid"  # a failure, not a hang
wait "$rev_pid"
status=$?
if [[ $status == 130 ]] && grep -q "^ddms: serving tcp:[0-9]* on the device to tcp:[0-9]* here; Ctrl-C ends it$" "$out/rev.err"; then
  ok "reverse ends at Ctrl-C"; else bad "reverse at Ctrl-C: status $status, $(cat "$out/rev.err")"; fi
wait "$echo_pid"
exit "$failed"
