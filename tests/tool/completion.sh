#!/usr/bin/env bash
# The bash completion, in a bash with bash-completion loaded:
#
#   completion.sh BIN_DIR [COMPLETION_FILE]
#
# BIN_DIR holds the ddms to complete for (put first on PATH). Without
# COMPLETION_FILE the completion is the one bash-completion finds by itself
# (the installed one, as a user's shell loads it).
# Checks that `ddms <TAB>` offers every command of `ddms --help`, that a
# prefix narrows them, that global and command options complete, that the
# fixed words of reboot, wait-for-* and forward/reverse complete, and that
# files complete for push; under with_adb.sh also that serials and device
# paths complete.
set -u
bin_dir=$(cd "$1" && pwd)
completion=${2:-}
main=/usr/share/bash-completion/bash_completion
if [ ! -r "$main" ]; then
  echo "completion: bash-completion is not installed (apt-get install bash-completion)"
  exit 77
fi
export PATH="$bin_dir:$PATH"
# shellcheck disable=SC1090
. "$main"
if [ -n "$completion" ]; then
  # shellcheck disable=SC1090
  . "$completion"
else
  __load_completion ddms
fi

passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}
# complete_line WORDS...: COMPREPLY for the line, the cursor in the last word.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _ddms ddms "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
has() { grep -qxF -- "$2" <<<"$1"; }

check "complete -p ddms names _ddms" grep -q -- '-F _ddms ddms$' <<<"$(complete -p ddms 2>&1)"

# "wait-for[-TRANSPORT]-STATE" is offered as "wait-for-".
commands=$(ddms --help | awk '
  /^[^[:space:]].*:[[:space:]]*$/ { inside = (tolower($0) ~ /command/); next }
  inside && /^  [a-z][a-z0-9-]*([[:space:][]|$)/ { w = $1; if (sub(/\[.*/, "", w)) w = w "-"; print w }' | sort -u)
check "ddms --help lists commands" test -n "$commands"
offered=$(complete_line ddms "")
check "ddms <TAB> offers exactly the commands of ddms --help" test "$offered" = "$commands"
for c in devices push shell; do
  check "ddms <TAB> offers $c" has "$offered" "$c"
done
check "ddms dev<TAB> gives devices" test "$(complete_line ddms dev)" = "devices"
check "ddms --vers<TAB> gives --version" test "$(complete_line ddms --vers)" = "--version"
check "ddms -s X <TAB> offers commands after global options" test "$(complete_line ddms -s X "")" = "$commands"
check "ddms <TAB> offers wait-for-" has "$offered" "wait-for-"
check "ddms wait-for-device <TAB> offers the commands" test "$(complete_line ddms wait-for-device "")" = "$commands"

# Fixed words: the line (a blank at its end: a new word) | the words offered.
while IFS='|' read -r line want; do
  if [[ $line == *" " ]]; then
    # shellcheck disable=SC2086
    got=$(complete_line ddms $line "" | paste -sd' ')
  else
    # shellcheck disable=SC2086
    got=$(complete_line ddms $line | paste -sd' ')
  fi
  check "ddms $line<TAB> gives '$want' (got '$got')" test "$got" = "$want"
done <<'CASES'
wait-for-u|wait-for-usb-bootloader wait-for-usb-device wait-for-usb-disconnect wait-for-usb-recovery wait-for-usb-rescue wait-for-usb-sideload
wait-for-any-s|wait-for-any-sideload
wait-for-device sh|shell
wait-for-device shell -|-T -n -t -x
reboot |bootloader fastboot recovery sideload sideload-auto-reboot
reboot recovery |
forward |localabstract: localfilesystem: localreserved: tcp:
forward lo|localabstract: localfilesystem: localreserved:
forward tcp:1 |dev: jdwp: localabstract: localfilesystem: localreserved: tcp:
forward --no-rebind tcp:1 j|jdwp:
forward --list |
forward --remove t|tcp:
reverse tcp:1 |localabstract: localfilesystem: localreserved: tcp:
reverse tcp:1 j|
forward --r|--remove --remove-all
backup -nos|-noshared -nosystem
CASES

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/picture.png" "$tmp/pic.txt"
check "ddms push <TAB> completes local files" test "$(cd "$tmp" && complete_line ddms push pic)" = "$(printf 'pic.txt\npicture.png')"

# Under with_adb.sh (a private server with a device): serials come from
# `ddms devices` on the server that -P names.
if [ -n "${DDMS_SERIALS:-}" ] && [ -n "${DDMS_ADB_PORT:-}" ]; then
  serial=${DDMS_SERIALS%%,*}
  check "ddms -P PORT -s <TAB> offers the device's serial" \
    has "$(complete_line ddms -P "$DDMS_ADB_PORT" -s "")" "$serial"
  # Device paths come from `ddms ls` on that device: folders go on with "/".
  root=${DDMS_DEVICE_ROOTS%%,*}
  mkdir -p "$root/data/local/tmp/compl/sub dir"
  touch "$root/data/local/tmp/compl/abc.txt" "$root/data/local/tmp/compl/two words.txt"
  on_device=(ddms -P "$DDMS_ADB_PORT" -s "$serial")
  check "ddms ls /data/local/t<TAB> gives the folder" \
    test "$(complete_line "${on_device[@]}" ls /data/local/t)" = "/data/local/tmp/"
  check "ddms pull <TAB> in a device folder gives its entries" \
    test "$(complete_line "${on_device[@]}" pull /data/local/tmp/compl/)" = \
    "$(printf '%s\n' /data/local/tmp/compl/abc.txt "/data/local/tmp/compl/sub dir/" "/data/local/tmp/compl/two words.txt")"
  check "ddms push FILE /d<TAB> completes on the device" \
    test "$(complete_line "${on_device[@]}" push pic.txt /d)" = "/data/"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
