"""The ddms tool shows a hostile device's text safely, through the real
server and an emulated device: file names (ls, ls -l, ls --json), the
banner's device field (devices -l, devices --json, track-devices --json)
and failure texts (a refused push, a failed install) carry escape
sequences, carriage returns, DEL, C1 characters and bytes that are not
UTF-8. The terminal gets them escaped (\\x1b, \\r, \\u009b); --json output
parses, and a name that is not UTF-8 comes with its bytes in name_bytes.

    with_adb.sh 1 -- python3 tool_hostile_text.py DDMS
"""
import json
import os
import subprocess
import sys
import time

DDMS = sys.argv[1]
PORT = os.environ["DDMS_ADB_PORT"]
SERIAL = os.environ["DDMS_SERIALS"]
ROOT = os.environ["DDMS_DEVICE_ROOTS"]
CONFIG = os.environ["DDMS_DEVICE_CONFIGS"]
failures = []


def check(name, ok, detail=""):
    print(("ok: " if ok else "FAILED: ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def ddms(*args, timeout=30):
    return subprocess.run([DDMS, "-P", PORT, "-s", SERIAL, *args], capture_output=True, timeout=timeout)


def inert(data):
    """UTF-8 holding no control character but the line ends."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return all(c == "\n" or not (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F) for c in text)


# ---- file names ----
NAMES = {
    b"clear\x1b[2Jscreen": "clear\\x1b[2Jscreen",
    b"hide\rline": "hide\\rline",
    b"clip\x1b]52;c;aGk=\x07": "clip\\x1b]52;c;aGk=\\a",
    b"csi\xc2\x9b2J": "csi\\u009b2J",
    b"raw\x9bbyte": "raw\\x9bbyte",
    b"del\x7f": "del\\x7f",
    b"tab\tnl\n": "tab\\tnl\\n",
    "caf\u00e9".encode(): "caf\u00e9",
}
folder = os.path.join(ROOT.encode(), b"data/local/tmp/hostile")
os.makedirs(folder)
for raw in NAMES:
    with open(os.path.join(folder, raw), "wb") as f:
        f.write(b"x")

r = ddms("ls", "/data/local/tmp/hostile")
check("ls: inert output", r.returncode == 0 and inert(r.stdout), repr(r.stdout))
check("ls: the names escaped", sorted(r.stdout.decode("utf-8", "replace").splitlines()) == sorted(NAMES.values()),
      repr(r.stdout))

r = ddms("ls", "-l", "/data/local/tmp/hostile")
lines = r.stdout.decode("utf-8", "replace").splitlines()
check("ls -l: inert output", r.returncode == 0 and inert(r.stdout), repr(r.stdout))
check("ls -l: the names escaped", sorted(line.split(" ")[-1] for line in lines) == sorted(NAMES.values()), repr(lines))

r = ddms("ls", "--json", "/data/local/tmp/hostile")
check("ls --json: no raw DEL or C1", r.returncode == 0 and inert(r.stdout), repr(r.stdout))
try:
    entries = json.loads(r.stdout)
    got = set()
    for e in entries:
        if "name_bytes" in e:
            check("ls --json: U+FFFD for a byte that is not UTF-8", "\ufffd" in e["name"], repr(e))
            got.add(bytes.fromhex(e["name_bytes"]))
        else:
            got.add(e["name"].encode())
    check("ls --json: every name, byte for byte", got == set(NAMES), repr(got))
except ValueError as err:
    check("ls --json: parses", False, f"{err}: {r.stdout!r}")

# ---- the device field of the banner (the server passes it on as it comes;
# it replaces the model's odd characters; white space ends a field) ----
HOSTILE_DEVICE = "D\x1b[2JX\x7f\u009b"
with open(CONFIG, "w") as f:
    json.dump({"features": ["shell_v2", "x;ro.product.device=" + HOSTILE_DEVICE]}, f)
adb = ["adb", "-P", PORT]
subprocess.run(adb + ["disconnect", SERIAL], capture_output=True)
subprocess.run(adb + ["connect", SERIAL], capture_output=True)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    listing = subprocess.run(adb + ["devices", "-l"], capture_output=True).stdout
    if b"device:D\x1b" in listing:
        break
    time.sleep(0.05)
check("the server passes the device field on raw", b"device:D\x1b[2JX\x7f" in listing, repr(listing))

r = ddms("devices", "-l")
check("devices -l: inert output", r.returncode == 0 and inert(r.stdout), repr(r.stdout))
check("devices -l: the field escaped", b"device:D\\x1b[2JX\\x7f\\u009b transport_id:" in r.stdout, repr(r.stdout))
for args in (["devices", "--json"], ["track-devices", "--json"]):
    try:
        r = subprocess.run([DDMS, "-P", PORT, *args], capture_output=True, timeout=2)
        out = r.stdout
    except subprocess.TimeoutExpired as t:  # track-devices goes on until stopped
        out = t.stdout or b""
    first = out.splitlines()[0] if out else b""
    try:
        doc = json.loads(first)
        device = doc[0] if isinstance(doc, list) else doc["device"]
        check(" ".join(args) + ": parses, the field whole", inert(first) and device["device"] == HOSTILE_DEVICE,
              repr(first))
    except (ValueError, KeyError, IndexError) as err:
        check(" ".join(args) + ": parses", False, f"{err}: {out!r}")

# ---- failure texts ----
with open(CONFIG, "w") as f:
    json.dump({"refuse": [{"dir": "/data/local/tmp/refused", "text": "no\x1b[2J\rway\u009b"}],
               "pm_failures": [{"step": "install", "text": "Failure [\x1b]52;c;aGk=\x07\rOK]"}]}, f)
local = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"ddms-hostile-{os.getpid()}.apk")
with open(local, "wb") as f:
    f.write(b"PK\x03\x04" + b"\0" * 64)
try:
    r = ddms("push", local, "/data/local/tmp/refused/x")
    check("a refused push: inert failure line", r.returncode != 0 and inert(r.stderr), repr(r.stderr))
    check("a refused push: the device's text escaped", b"no\\x1b[2J\\rway\\u009b" in r.stderr, repr(r.stderr))
    r = ddms("install", local)
    check("a failed install: inert failure line", r.returncode != 0 and inert(r.stderr), repr(r.stderr))
    check("a failed install: the device's text escaped", b"Failure [\\x1b]52;c;aGk=\\a\\rOK]" in r.stderr,
          repr(r.stderr))
finally:
    os.unlink(local)

sys.exit(1 if failures else 0)
