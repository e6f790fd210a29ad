# Device commands: queries, waiting, shell, forward and reverse, backup and
# restore, reboot. Sourced by scripts/demo with $serial, $work and step() set.
step devices -l
step -s "$serial" wait-for-device
step -s "$serial" get-state
step -s "$serial" features
step -s "$serial" shell 'echo hello from the emulated device; mkdir -p /sdcard/tmp; ls /data/local'
step -s "$serial" shell 'seq 1 5 | tr "\n" " "; echo'
step -s "$serial" shell 'echo to stdout; echo to stderr >&2; exit 3'
step -s "$serial" exec-out 'printf "raw bytes\r\n"'
step -s "$serial" logcat -d -t 3
step -s "$serial" screencap "$work/screen.png"
step -s "$serial" root
step -s "$serial" remount

# A forward that carries traffic: a one-shot echo server on the device's side.
# The server binds port 0 and says which port it got; the forward's host
# port is the one the server picks for tcp:0.
/usr/bin/python3 -u - <<'PY' >"$work/echo.port" &
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); s.settimeout(10)
print(s.getsockname()[1])
c, _ = s.accept(); c.sendall(c.recv(100).upper()); c.close()
PY
echo_pid=$!
echo_port=""
for _ in $(seq 100); do echo_port=$(head -n1 "$work/echo.port"); [[ -n "$echo_port" ]] && break; sleep 0.05; done
echo
echo "\$ ddms -s $serial forward tcp:0 tcp:$echo_port"
host_port=$("$DDMS" -s "$serial" forward tcp:0 "tcp:$echo_port")
echo "$host_port"
step forward --list
echo "  through the forward: $(/usr/bin/python3 -c "
import socket,sys
c=socket.create_connection(('127.0.0.1',$host_port),5); c.sendall(b'ping through the forward'); print(c.recv(100).decode())")"
step -s "$serial" forward --remove "tcp:$host_port"
wait "$echo_pid" 2>/dev/null || true
step -s "$serial" reverse tcp:0 tcp:7100
step -s "$serial" reverse --list --json
step -s "$serial" reverse --remove-all

step -s "$serial" backup -f "$work/apps.ab" -apk -nosystem com.example.app
step -s "$serial" restore "$work/apps.ab"
step -s "$serial" reboot bootloader
step -s "$serial" reboot
step -s "$serial" wait-for-device
