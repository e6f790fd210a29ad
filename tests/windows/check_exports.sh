#!/usr/bin/env bash
# Checks what ddms.dll offers and needs:
#
#   check_exports.sh OBJDUMP DLL HEADER
#
# - every member that HEADER declares in class Cddms (private ones too, each
#   overload, the constructors and the destructor) is exported;
# - DDMS_Open, DDMS_Close, DDMS_SetReadTimeOut, DDMS_SetWriteTimeOut and
#   DDMS_GetDevices are exported under their plain names, nothing decorated;
# - fnddms and nddms are exported, and nothing else;
# - the DLL imports system DLLs only (the runtime libraries are linked in;
#   bcrypt.dll is Windows' CNG, for the direct transport's keys, advapi32.dll
#   the private key file's access list), so it loads
#   on a machine without a MinGW installation.
# The expected names come from the header, so a member added there and not
# exported (for instance one defined inside the class body) fails the check.
set -uo pipefail

objdump=${1:?objdump} dll=${2:?dll} header=${3:?header}
demangle=${objdump%objdump}c++filt
command -v "$demangle" >/dev/null 2>&1 || demangle=c++filt

dump=$("$objdump" -p "$dll") || { echo "check_exports: cannot read $dll" >&2; exit 1; }

# The export names, one a line, as they stand in the table.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
# Export names carry no leading underscore, on i686 neither.
demangled=$("$demangle" -n <<<"$exports")

# Members declared in the class body, comments removed: NAME COUNT per line,
# COUNT being the number of declarations (overloads) of NAME.
declared=$(awk '/^class DDMS_API Cddms/ {inside = 1} inside {print} inside && /^};/ {exit}' "$header" |
  sed 's://.*$::' | tr '\n' ' ' | sed 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/::g' |
  grep -oE '(~?[A-Za-z_][A-Za-z0-9_]*|operator=)[[:space:]]*\(' | sed 's/[[:space:]]*($//' |
  grep -vxE 'class|friend|struct|public|private|protected' | sort | uniq -c | awk '{print $2, $1}')

failed=0
fail() {
  echo "check_exports: $*" >&2
  failed=1
}

[ -n "$declared" ] || fail "no members of Cddms found in $header"
members=0
while read -r name count; do
  [ -n "$name" ] || continue
  members=$((members + 1))
  # Distinct signatures: constructors and the destructor come in several
  # variants (complete, base) with the same demangled form.
  have=$(grep -F "Cddms::$name(" <<<"$demangled" | sort -u | wc -l)
  [ "$have" -ge "$count" ] || fail "Cddms::$name: $count declared, $have exported"
done <<<"$declared"

for f in DDMS_Open DDMS_Close DDMS_SetReadTimeOut DDMS_SetWriteTimeOut DDMS_GetDevices; do
  grep -qxF "$f" <<<"$exports" || fail "$f is not exported under its plain name"
  if grep -E "^_?$f[@]|^_$f\$" <<<"$exports" >/dev/null; then fail "$f is also exported decorated"; fi
done
grep -qx 'fnddms()' <<<"$demangled" || fail "fnddms is not exported"
grep -qx 'nddms' <<<"$demangled" || fail "nddms is not exported"

# The new interface's C entry points, under their plain names.
grep -qx 'ddms_client_new' <<<"$exports" || fail "ddms_client_new is not exported under its plain name"
grep -qx 'ddms_version' <<<"$exports" || fail "ddms_version is not exported under its plain name"

# Nothing else: internal functions and the test seams stay inside.
extra=$(grep -vE '^Cddms::|^(DDMS_Open|DDMS_Close|DDMS_SetReadTimeOut|DDMS_SetWriteTimeOut|DDMS_GetDevices|fnddms\(\)|nddms)$|^ddms_[a-z0-9_]+$' <<<"$demangled")
[ -z "$extra" ] || fail "exports internal names: $(tr '\n' ' ' <<<"$extra")"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
while read -r lib; do
  [ -n "$lib" ] || continue
  case "${lib,,}" in
    kernel32.dll | msvcrt.dll | oleaut32.dll | ws2_32.dll | advapi32.dll | bcrypt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) fail "imports $lib, which a Windows machine does not have: link the runtime statically" ;;
  esac
done <<<"$imports"

if [ "$failed" -ne 0 ]; then
  echo "check_exports: $dll FAILED" >&2
  exit 1
fi
echo "check_exports: $dll exports $members members of Cddms (every overload), the five DDMS_* functions, fnddms and nddms; imports $(tr '\n' ' ' <<<"$imports")"
