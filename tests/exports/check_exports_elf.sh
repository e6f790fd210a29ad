#!/usr/bin/env bash
# Checks the shared library's dynamic symbols: every Cddms member (private
# ones too), the five DDMS_* functions unmangled, fnddms and nddms, and no
# internal helper; the C entry points (ddms_version) unmangled.
set -u
lib=$1
members=$(dirname "$0")/members.txt
syms=$(nm -DC --defined-only "$lib")
raw=$(nm -D --defined-only "$lib")
fail=0
pass=0
check() {
  if grep -qF -- "$2" <<<"$1"; then pass=$((pass + 1)); else echo "missing: $2"; fail=$((fail + 1)); fi
}
while read -r m; do
  [[ -z "$m" || "$m" == \#* ]] && continue
  check "$syms" "Cddms::$m("
done <"$members"
for f in DDMS_Open DDMS_Close DDMS_SetReadTimeOut DDMS_SetWriteTimeOut DDMS_GetDevices ddms_version; do
  check "$raw" " T $f"
done
check "$syms" " fnddms()"
check "$syms" " nddms"
for internal in formatRequest readFully writeBytes openService platform::; do
  if grep -qF -- "$internal" <<<"$syms"; then echo "exported by mistake: $internal"; fail=$((fail + 1)); fi
done
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
