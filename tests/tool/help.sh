#!/usr/bin/env bash
# The tool's help and usage errors, with no server anywhere:
#
#   help.sh DDMS MANUAL_SOURCE [DEVICE_BIN DEVICE_MANUAL_SOURCE]
#
# - `ddms help`, `ddms --help` and `ddms -h` agree, exit 0 and fit 80 columns;
# - for every command of the list, `ddms help C`, `ddms C --help` and
#   `ddms C -h` agree, exit 0 without the server and fit 80 columns;
# - what they print is the command's entries of the manual page as groff
#   renders them (when groff is installed), every command has an entry and
#   every entry a command, and the list's synopses are the page's;
# - every usage error exits 1, says so on stderr and asks no server;
# - the emulated device's --help and its manual page name the same
#   --features value for an old device.
set -u
ddms=$1
manual=$2
device_bin=${3:-}
device_manual=${4:-}
failed=0 passed=0
ok() { passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
out=$(mktemp -d "${TMPDIR:-/tmp}/ddms-help.XXXXXX")
trap 'rm -rf "$out"' EXIT
# A port where nothing listens: a command that asked the server would fail.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
run() {  # run NAME ARGS...: $out/NAME.{out,err,rc}
  local name=$1
  shift
  "$ddms" -P "$port" "$@" >"$out/$name.out" 2>"$out/$name.err" </dev/null
  echo $? >"$out/$name.rc"
}
wide() { awk 'length($0) > 80 { print FILENAME ": " $0; found = 1 } END { exit !found }' "$@"; }

# ---- the whole help ----
run help help
run long --help
run short -h
if [[ $(cat "$out/help.rc" "$out/long.rc" "$out/short.rc") == $'0\n0\n0' && ! -s "$out/help.err" ]] &&
  cmp -s "$out/help.out" "$out/long.out" && cmp -s "$out/help.out" "$out/short.out"; then ok; else
  bad "ddms help, --help and -h: status 0 and the same text"; fi
if wide "$out/help.out"; then bad "ddms --help: lines over 80 columns"; else ok; fi
# The command lines of the list: "  NAME USAGE" (more lines of the same
# synopsis from column 6), the summary from column 28.
python3 - "$out/help.out" >"$out/forms" <<'PY'
import re, sys
inside, forms = False, []
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if re.match(r"^\S.*:\s*$", line):
        inside = "command" in line.lower()
        continue
    if not inside or not line.strip():
        continue
    if re.match(r"^  \S", line):
        forms.append(re.split(r"\s{2,}", line.strip())[0])
    elif re.match(r"^      \S", line) and forms:
        forms[-1] += " " + line.strip()
for f in forms:
    print(f)
PY
commands=$(awk '{ w = $1; if (w ~ /^wait-for\[/) w = "wait-for-device"; print w }' "$out/forms" | sort -u)
if [[ $(wc -l <<<"$commands") -gt 20 ]]; then ok; else bad "ddms --help lists the commands: $commands"; fi

# ---- each command's help ----
for c in $commands; do
  run c.help help "$c"
  run c.long "$c" --help
  run c.short "$c" -h
  if [[ $(cat "$out/c.help.rc" "$out/c.long.rc" "$out/c.short.rc") == $'0\n0\n0' && -s "$out/c.help.out" &&
    ! -s "$out/c.help.err" ]] && cmp -s "$out/c.help.out" "$out/c.long.out" &&
    cmp -s "$out/c.help.out" "$out/c.short.out"; then ok; else
    bad "$c: help $c, $c --help and $c -h: status 0 and the same text without a server ($(cat "$out/c.long.err"))"
  fi
  if wide "$out/c.help.out"; then bad "help $c: lines over 80 columns"; else ok; fi
  cp "$out/c.help.out" "$out/cmd.$c"
done

# The prefix command's help by its name as well.
for w in wait-for wait-for-; do
  run prefix help "$w"
  if [[ $(cat "$out/prefix.rc") == 0 ]] && cmp -s "$out/prefix.out" "$out/cmd.wait-for-device"; then ok; else
    bad "help $w: $(cat "$out/prefix.err")"; fi
done

# ---- the manual page ----
if command -v groff >/dev/null; then
  # Lines long enough that groff neither breaks nor hyphenates a paragraph.
  groff -man -Tascii -rLL=4000n -P-cbu "$manual" 2>"$out/groff.err" >"$out/page"
  [[ -s "$out/groff.err" ]] && bad "groff warns: $(cat "$out/groff.err")"
  if python3 - "$out" "$out/page" "$out/forms" $commands <<'PY'; then ok; else bad "the help and the manual page differ (above)"; fi
import re, sys
out, page, forms_file, commands = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
entries, inside = [], False
for line in open(page):
    line = line.rstrip("\n")
    if re.match(r"^\S", line):
        inside = line == "COMMANDS"
        continue
    if not inside or not line.strip() or re.match(r"^   \S", line):
        continue
    if re.match(r"^       \S", line):
        # A tag narrower than the indent has its paragraph on its line.
        m = re.match(r"^       (\S.{0,5}?)\s{2,}(\S.*)$", line)
        entries.append([m.group(1), m.group(2)] if m and len(line) > 14 and line[14] != " " else [line.strip(), ""])
    elif entries:
        entries[-1][1] += " " + line.strip()
norm = lambda t: " ".join(t.split())
def names(form, command):
    word = form.split(" ")[0]
    return word.startswith("wait-for") if command.startswith("wait-for") else word == command
problems = []
for c in commands:
    mine = [e for e in entries if any(names(f, c) for f in e[0].split(", "))]
    if not mine:
        problems.append(f"{c}: no entry in the manual page")
        continue
    want = norm(" ".join(e[0] + " " + e[1] for e in mine))
    got = norm(open(f"{out}/cmd.{c}").read())
    if want != got:
        problems.append(f"{c}:\n  page: {want}\n  help: {got}")
for e in entries:
    if not any(names(f, c) for f in e[0].split(", ") for c in commands):
        problems.append(f"the page's entry '{e[0]}' names no command of ddms --help")
listed = sorted(norm(f) for f in open(forms_file))
paged = sorted(norm(f) for e in entries for f in e[0].split(", "))
if listed != paged:
    problems.append("synopses: --help has " + str(sorted(set(listed) - set(paged))) +
                    ", the page " + str(sorted(set(paged) - set(listed))))
for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PY
else
  echo "skipped: the help against the rendered manual page (groff is not installed)"
fi

# ---- usage errors: status 1 (as adb 29), a word on stderr, no server asked ----
usage_errors=(
  "-s" "-P" "-P abc devices" "-t 0 devices" "--bogus devices"
  "nosuch" "help nosuch" "help push pull" "wait-for-"
  "devices -x" "devices -s x" "get-state extra" "kill-server extra" "start-server extra"
  "connect" "forward" "forward tcp:1" "forward --remove" "reverse --list extra"
  "push" "push onlyone" "pull" "ls" "stat" "stat a b" "screencap"
  "shell -q true" "exec-out" "exec-in"
  "install" "install-multiple" "uninstall" "uninstall -x pkg" "install-from-device serial"
  "install-from-device serial /x.apk --bogus" "restore" "tcpip" "tcpip 70000" "wait-for-device-foo"
)
for args in "${usage_errors[@]}"; do
  # shellcheck disable=SC2086
  run usage $args
  rc=$(cat "$out/usage.rc")
  if [[ $rc == 1 && -s "$out/usage.err" ]] && ! grep -q "cannot reach\|no ADB server" "$out/usage.err"; then ok; else
    bad "ddms $args: status $rc, stderr: $(head -c 200 "$out/usage.err")"
  fi
done
run bare
if [[ $(cat "$out/bare.rc") == 1 ]] && cmp -s "$out/bare.out" "$out/help.out"; then ok; else
  bad "ddms alone: the help, and status 1 as adb"; fi

# ---- one version form ----
run version version
run dashversion --version
if cmp -s "$out/version.out" "$out/dashversion.out" && grep -qE '^ddms [0-9]+\.[0-9]+\.[0-9]+$' "$out/version.out"; then
  ok; else bad "ddms version and --version: $(cat "$out/version.out" "$out/dashversion.out")"; fi

# ---- the emulated device: --help and its page agree on an old device ----
if [[ -n "$device_bin" ]]; then
  "$device_bin" --help >"$out/device.help" 2>&1
  if grep -- '--features' "$out/device.help" | grep -q '"none"' &&
    grep -A3 -- '^\.BI \\-\\-features' "$device_manual" | grep -q '^none$\|^\.B none$'; then ok; else
    bad "the emulated device's --help and manual page name 'none' for an old device"; fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
