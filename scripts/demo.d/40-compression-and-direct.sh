# Compressed sync and the direct transport: a log file pushed with the best
# compression both sides have and without (-Z), with what the device's log
# says of each; then commands straight to the device's adbd, no server
# between. Sourced by scripts/demo with $serial, $work and step() set.
seq -f "%06g I ActivityManager: a line of a log, the kind of text that shrinks" 1 200000 >"$work/app.log"
step -s "$serial" push "$work/app.log" /data/local/tmp/app.log
step -s "$serial" push -Z "$work/app.log" /data/local/tmp/app-plain.log
echo "  the device's log, for each file: the algorithm and the bytes on the wire"
/usr/bin/python3 - "$work/device.log" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("sync") == "DONE" and e.get("path", "").startswith("/data/local/tmp/app"):
        print(f"    {e['path']}: {e.get('compression', 'none')}, {e['bytes']} bytes in {e.get('wire_bytes', e['bytes'])}")
PY
step -s "direct:$serial" shell 'echo straight to the device, no server; getprop ro.product.model'
step -s "direct:$serial" pull /data/local/tmp/app.log "$work/app-direct.log"
