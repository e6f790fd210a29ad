#!/usr/bin/env bash
# Checks the Windows archive that cpack made from the MinGW build:
#
#   check_archive.sh ZIP
#
# - it holds the DLL, the tool, both import libraries, the headers, the
#   licence and the README;
# - ddms.lib offers the C entry points and DDMS_* and nothing of the C++ class;
# - a program compiled for the MSVC ABI and linked by an MSVC-style linker
#   (clang and lld-link) against ddms.lib alone runs under Wine and gets the
#   right answers from ddms.dll;
# - ddms.exe runs under Wine and imports system DLLs only.
# Runs under the caller's WINEPREFIX.
set -uo pipefail
zip=$(readlink -f "${1:?zip}")
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}

(cd "$tmp" && unzip -q "$zip") || { echo "cannot unpack $zip"; exit 1; }
root=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
for f in bin/ddms.dll bin/ddms.exe lib/libddms.dll.a lib/ddms.lib lib/ddms.def include/ddms.h include/ddms/ddms_c.h \
  include/ddms/ddms.hpp include/ddms/version.h LICENSE README.txt; do
  check "archive holds $f" test -s "$root/$f"
done

symbols=$(x86_64-w64-mingw32-nm "$root/lib/ddms.lib" 2>/dev/null | awk '$2 == "I" && $3 ~ /^__imp_/ { sub(/^__imp_/, "", $3); print $3 }' | sort)
exports=$(sed -n 's/^  \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' "$root/lib/ddms.def" | sort)
check "ddms.lib imports exactly the names of ddms.def" test "$symbols" = "$exports"
for name in ddms_version ddms_client_new DDMS_Open DDMS_GetDevices; do
  check "ddms.lib offers $name" grep -qx "$name" <<<"$symbols"
done
check "ddms.lib has nothing of the C++ class" test -z "$(grep -E 'Cddms|^_Z' <<<"$symbols")"

# Every C entry point declared in the headers is in ddms.def.
declared=$(cat "$root"/include/ddms/*.h "$root"/include/ddms/c/*.h "$root/include/ddms.h" 2>/dev/null |
  grep -oE '^(DDMS_C_API|DDMS_API) [^(]*[ *]((ddms|DDMS)_[A-Za-z0-9_]+)\(' | grep -oE '(ddms|DDMS)_[A-Za-z0-9_]+\($' | tr -d '(' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$exports"))
check "every C function of the headers is in ddms.def${missing:+ (missing: $(echo $missing))}" test -z "$missing"

if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O1 -Wall -Wextra -Werror \
    -I "$root/include" -c "$src/tests/windows/msvc_consumer.c" -o "$tmp/msvc_consumer.obj" &&
    lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$tmp/msvc_consumer.exe" \
      "$tmp/msvc_consumer.obj" "$root/lib/ddms.lib" /usr/x86_64-w64-mingw32/lib/libkernel32.a
  check "an MSVC-style link against ddms.lib" test -f "$tmp/msvc_consumer.exe"
  cp "$root/bin/ddms.dll" "$tmp/"
  check "the MSVC-linked program runs with ddms.dll" wine "$tmp/msvc_consumer.exe"
else
  echo "skipped: the MSVC-style link (needs clang and lld)"
fi

version=$(sed -n 's/^#define DDMS_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/ddms/version.h")
check "ddms.exe --version" test "$(wine "$root/bin/ddms.exe" --version | tr -d '\r')" = "ddms $version"
imports=$(x86_64-w64-mingw32-objdump -p "$root/bin/ddms.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' |
  grep -vxE 'kernel32.dll|msvcrt.dll|oleaut32.dll|ws2_32.dll|ucrtbase.dll|api-ms-win-crt-.*')
check "ddms.exe imports system DLLs only${imports:+ (also: $(echo $imports))}" test -z "$imports"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
