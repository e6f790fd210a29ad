#!/usr/bin/env bash
# The tool's commands beyond adb's shapes, against a private server with two
# emulated devices: the --json forms of the listings (the same records that
# adb's text gives), ls and stat (what the device's sandbox holds), the
# device chosen by ANDROID_SERIAL, what only a terminal or a signal shows
# (an interactive shell, progress bars, Ctrl-C in logcat), push and pull
# with -z and -Z (the device log says what each used). track-devices
# across a restart of the server is in tool_track_restart.sh.
#
#   tool_beyond_adb.sh DDMS DEVICE_BIN
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/adb_harness.sh
source "$here/../support/adb_harness.sh"
ddms_tool_test_setup tool-beyond "$1" "$2"
IFS=, read -r root1 _ <<<"$DDMS_DEVICE_ROOTS"
IFS=, read -r log1 _ <<<"$DDMS_DEVICE_LOGS"

# ---- --json carries what adb's text carries ----
adbp devices -l >"$out/devices.txt"
ddms devices -l --json >"$out/devices.json"
adbp -s "$s1" features >"$out/features.txt"
ddms -s "$s1" features --json >"$out/features.json"
adbp host-features >"$out/host-features.txt"
ddms host-features --json >"$out/host-features.json"
adbp -s "$s1" forward tcp:0 tcp:7100 >/dev/null
adbp -s "$s2" forward tcp:0 localabstract:ddms.test >/dev/null
adbp forward --list >"$out/forwards.txt"
ddms forward --list --json >"$out/forwards.json"
adbp -s "$s1" reverse tcp:6100 tcp:7100
adbp -s "$s1" reverse --list >"$out/reverses.txt"
ddms -s "$s1" reverse --list --json >"$out/reverses.json"
if /usr/bin/python3 - "$out" <<'EOF'; then ok "the --json listings hold adb's records"; else bad "the --json listings"; fi
import json, sys
d = sys.argv[1]
text = lambda n: open(f"{d}/{n}.txt").read().splitlines()
js = lambda n: json.load(open(f"{d}/{n}.json"))
problems = []
def same(what, want, got):
    if want != got:
        problems.append(f"{what}: adb {want!r}, ddms {got!r}")
records = []
for line in text("devices")[1:]:
    if not line.strip():
        continue
    words = line.split()
    r = {"serial": words[0], "state": words[1]}
    r.update(w.split(":", 1) for w in words[2:] if ":" in w)
    records.append(r)
got = js("devices")
same("device count", len(records), len(got))
for want, g in zip(records, got):
    for key in ("serial", "state", "product", "model", "device"):
        same(f"{want['serial']} {key}", want.get(key, ""), g.get(key))
    same(f"{want['serial']} transport_id", int(want["transport_id"]), g.get("transport_id"))
# adb prints the device's features in its hash set's order; --json keeps the
# device's. adb 29 leaves out those it does not know (the compressed sync's,
# delayed_ack).
unknown_to_adb29 = {"sendrecv_v2", "sendrecv_v2_brotli", "sendrecv_v2_lz4", "sendrecv_v2_zstd", "delayed_ack"}
same("features", sorted(text("features")), sorted(f for f in js("features") if f not in unknown_to_adb29))
same("host features", sorted(",".join(text("host-features")).split(",")), sorted(js("host-features")))
for name in ("forwards", "reverses"):
    want = [line.split() for line in text(name) if line.strip()]
    same(name, want, [[f["serial"], f["local"], f["remote"]] for f in js(name)])
if problems:
    print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF

# ---- ls and stat show what the device holds ----
tree=$root1/data/local/tmp/listed
mkdir -p "$tree/empty folder"
printf 'abc' >"$tree/three"
printf '%.0s-' {1..70000} >"$tree/größer datei"
chmod 0640 "$tree/three"
touch -d '2021-03-04 05:06:07 UTC' "$tree/three"
ln -s three "$tree/link"
printf '%s\n' "empty folder" "größer datei" link three >"$out/names.want"
if ddms -s "$s1" ls /data/local/tmp/listed >"$out/names" && cmp -s "$out/names.want" "$out/names"; then
  ok "ls gives the folder's names, sorted"
else
  bad "ls: $(cat "$out/names")"
fi
ddms -s "$s1" ls --json /data/local/tmp/listed >"$out/ls.json"
ddms -s "$s1" stat --json /data/local/tmp/listed/link >"$out/stat.json"
if /usr/bin/python3 - "$out" "$tree" <<'EOF'; then ok "ls --json and stat --json give the device's stat fields"; else bad "ls --json / stat --json"; fi
import json, os, stat, sys
d, tree = sys.argv[1:]
problems = []
entries = {e["name"]: e for e in json.load(open(f"{d}/ls.json"))}
if sorted(entries) != sorted(os.listdir(tree)):
    problems.append(f"names {sorted(entries)}")
for name, e in entries.items():
    st = os.lstat(os.path.join(tree, name))
    want = {"mode": st.st_mode, "size": st.st_size, "mtime": int(st.st_mtime),
            "permissions": "%04o" % stat.S_IMODE(st.st_mode)}
    got = {k: e.get(k) for k in want}
    if stat.S_ISDIR(st.st_mode):
        del want["size"], got["size"]
    if got != want:
        problems.append(f"{name}: want {want}, got {got}")
link = json.load(open(f"{d}/stat.json"))
if link.get("type") != "symbolic link" or link.get("path") != "/data/local/tmp/listed/link":
    problems.append(f"stat of a link: {link}")
if problems:
    print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
ddms -s "$s1" stat /data/local/tmp/listed/three >"$out/stat.txt"
if grep -q "Size: 3$" "$out/stat.txt" && grep -q "Mode: 0640 (-rw-r-----)" "$out/stat.txt" &&
  grep -q "Modify: 2021-03-04" "$out/stat.txt"; then
  ok "stat's text"
else
  bad "stat's text: $(cat "$out/stat.txt")"
fi
for cmd in ls stat; do
  if ddms -s "$s1" "$cmd" /data/local/tmp/no.such >"$out/missing" 2>"$out/missing.err"; then
    bad "$cmd of a missing path succeeded"
  elif [[ -s "$out/missing" ]] || ! grep -q "No such file or directory" "$out/missing.err"; then
    bad "$cmd of a missing path: $(cat "$out/missing" "$out/missing.err")"
  else
    ok "$cmd of a missing path fails with the device's reason"
  fi
done

# ---- ANDROID_SERIAL picks the device; -s wins over it ----
for args in "" "-s $s1"; do
  # shellcheck disable=SC2086
  want=$(ANDROID_SERIAL=$s2 adbp $args get-serialno) got=$(ANDROID_SERIAL=$s2 ddms $args get-serialno)
  if [[ "$got" == "$want" && -n "$got" ]]; then ok "ANDROID_SERIAL with '$args'"; else
    bad "ANDROID_SERIAL with '$args': adb $want, ddms $got"; fi
done

# ---- an interactive shell on a terminal; Ctrl-C in logcat ----
if command -v script >/dev/null; then
  # The typing comes a line at a time, as from a user; the terminal's
  # settings must be the same after the shell as before it.
  (sleep 1; printf 'echo typed\n'; sleep 1; printf 'exit 3\n'; sleep 1) |
    timeout 30 script -qec "stty -g >'$out/tty.before'; '$ddms_bin' -P $DDMS_ADB_PORT -s $s1 shell; \
      echo status=\$?; stty -g >'$out/tty.after'" /dev/null >"$out/interactive"
  if grep -q "^typed" "$out/interactive" && grep -q "^status=3" "$out/interactive" &&
    cmp -s "$out/tty.before" "$out/tty.after"; then
    ok "an interactive shell: typed lines run, the exit status, the terminal restored"
  else
    bad "interactive shell: $(cat -v "$out/interactive")"
  fi
  # Transfers draw a progress bar on a terminal, and none elsewhere.
  head -c $((8 << 20)) /dev/urandom >"$out/eight.bin"
  timeout 60 script -qec "'$ddms_bin' -P $DDMS_ADB_PORT -s $s1 push '$out/eight.bin' /data/local/tmp/eight.bin; \
    '$ddms_bin' -P $DDMS_ADB_PORT -s $s1 pull /data/local/tmp/eight.bin '$out/back.bin'" /dev/null |
    tr '\r' '\n' >"$out/bars"
  ddms -s "$s1" push "$out/eight.bin" /data/local/tmp/eight.bin >/dev/null 2>"$out/nobar"
  if [[ $(grep -c '^\[100%\] .*eight.bin (1/1 files) .* left' "$out/bars") == 2 ]] && cmp -s "$out/eight.bin" "$out/back.bin" &&
    ! grep -q '%]' "$out/nobar"; then
    ok "push and pull draw a progress bar on a terminal only"
  else
    bad "progress bars: $(cat -v "$out/bars" "$out/nobar")"
  fi
else
  echo "skipped: no script(1) for a terminal"
fi
# A background job of a script has SIGINT ignored; the user's terminal does not.
/usr/bin/python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
  "$ddms_bin" -P "$DDMS_ADB_PORT" -s "$s1" logcat >"$out/logcat" 2>&1 &
logcat=$!
pids+=("$logcat")
for ((i = 0; i < 100; i++)); do [[ -s "$out/logcat" ]] && break; sleep 0.1; done
kill -INT "$logcat"
if _ddms_wait_gone "$logcat" 50; then
  wait "$logcat"
  status=$?
  # The device writes its line when it has seen the stream close.
  for ((i = 0; i < 50; i++)); do grep -q '"command":"exec logcat".*"kind":"shell"' "$log1" && break; sleep 0.1; done
  if ((status == 130)) && grep -q '"command":"exec logcat".*"kind":"shell"' "$log1"; then
    ok "logcat ends on Ctrl-C, and so does the device's logcat"
  else
    bad "logcat after Ctrl-C: status $status; $(grep logcat "$log1" | tail -n2)"
  fi
else
  bad "logcat went on after Ctrl-C"
fi

# ---- push and pull: -z ALGORITHM and -Z choose the compression ----
# The device's log says what each transfer used; adb 29 has neither option.
IFS=, read -r s1 _ <<<"$DDMS_SERIALS"
python3 -c 'import sys; sys.stdout.write("".join("I/ActivityManager: Start proc %d for activity\n" % i for i in range(20000)))' \
  >"$out/z.txt"
builtin=$(ddms --version | sed -n 's/^compression: //p')
last_compression() {  # the compression of the last push (DONE) or pull (RCV2/RECV) of PATH
  python3 - "$log1" "$1" "$2" <<'PY'
import json, sys
log, path, way = sys.argv[1:]
found = "(not logged)"
for line in open(log):
    j = json.loads(line)
    if j.get("kind") != "sync" or j.get("path") != path:
        continue
    if way == "push" and j.get("sync") == "DONE" and j.get("result") == "OKAY":
        found = j.get("compression", "none")
    if way == "pull" and j.get("sync") == "RCV2":
        found = j.get("compression")
    if way == "pull" and j.get("sync") == "RECV":
        found = "none"
print(found)
PY
}
for algo in zstd lz4 brotli; do
  case ", $builtin, " in *", $algo, "*) ;; *) continue ;; esac
  if ddms -s "$s1" push -z "$algo" "$out/z.txt" /data/local/tmp/z.txt >/dev/null 2>"$out/z.err" &&
    [[ "$(last_compression /data/local/tmp/z.txt push)" == "$algo" ]] &&
    ddms -s "$s1" pull -z "$algo" /data/local/tmp/z.txt "$out/z.back" >/dev/null 2>>"$out/z.err" &&
    [[ "$(last_compression /data/local/tmp/z.txt pull)" == "$algo" ]] && cmp -s "$out/z.txt" "$out/z.back"; then
    ok "push and pull -z $algo"
  else
    bad "push and pull -z $algo: $(cat "$out/z.err"); last: $(last_compression /data/local/tmp/z.txt push)"
  fi
done
if ddms -s "$s1" push -Z "$out/z.txt" /data/local/tmp/z.txt >/dev/null 2>"$out/z.err" &&
  [[ "$(last_compression /data/local/tmp/z.txt push)" == none ]] &&
  ddms -s "$s1" pull -Z /data/local/tmp/z.txt "$out/z.back" >/dev/null 2>>"$out/z.err" &&
  [[ "$(last_compression /data/local/tmp/z.txt pull)" == none ]] && cmp -s "$out/z.txt" "$out/z.back"; then
  ok "push and pull -Z go uncompressed"
else
  bad "push and pull -Z: $(cat "$out/z.err"); last: $(last_compression /data/local/tmp/z.txt pull)"
fi
ddms -s "$s1" push -z gzip "$out/z.txt" /data/local/tmp/z.txt >/dev/null 2>"$out/z.err"
status=$?
if ((status != 0)) && grep -q "unknown compression gzip" "$out/z.err"; then
  ok "an unknown -z algorithm is refused"
else
  bad "push -z gzip: status $status, $(cat "$out/z.err")"
fi

exit "$failed"
