#!/usr/bin/env bash
# Checks the Windows archive that cpack made from the MinGW build:
#
#   check_archive.sh ZIP [DEVICE_BIN]
#
# - it holds the DLL, the tool, both import libraries, the CMake package,
#   the headers, the example, the API reference, the licence and the README;
# - it is a Release build, stripped: no debug information in what it ships;
# - ddms.lib offers the C entry points and DDMS_* and nothing of the C++ class;
# - the MSVC route: a C program for the MSVC ABI, configured through the
#   archive's CMake package with clang-cl and lld-link (tests/windows/
#   msvc_consumer/), links ddms.lib, runs under Wine and gets the right
#   answers from ddms.dll;
# - the MinGW route: the archive's example, built through the same CMake
#   package with MinGW-w64, runs under Wine against Debian's adb server and
#   the native emulated device DEVICE_BIN (built only, without it);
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
device_bin=${2:-}
for f in bin/ddms.dll bin/ddms.exe lib/libddms.dll.a lib/ddms.lib lib/ddms.def include/ddms.h include/ddms/ddms_c.h \
  include/ddms/ddms.hpp include/ddms/version.h lib/cmake/ddms/ddmsConfig.cmake lib/cmake/ddms/ddmsMsvcTargets.cmake \
  examples/CMakeLists.txt examples/devices.cpp doc/html/index.html doc/html/namespaceddms.html LICENSE README.txt; do
  check "archive holds $f" test -s "$root/$f"
done
# grep reads all of objdump's output: with -q it would stop at the first
# match, and objdump's SIGPIPE would pass for a failed match.
no_debug_sections() { ! x86_64-w64-mingw32-objdump -h "$1" | grep '[.]debug_' >/dev/null; }
for f in bin/ddms.dll bin/ddms.exe lib/libddms_static.a; do
  check "$f has no debug information" no_debug_sections "$root/$f"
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

# clang in its cl mode: a link named clang-cl (Debian's clang package has
# none of its own).
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  mkdir -p "$tmp/clang-cl"
  ln -s "$(command -v clang)" "$tmp/clang-cl/clang-cl"
  msvc=$tmp/msvc-consumer
  if cmake -S "$src/tests/windows/msvc_consumer" -B "$msvc" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 -DCMAKE_C_COMPILER="$tmp/clang-cl/clang-cl" \
    -DCMAKE_C_COMPILER_TARGET=x86_64-pc-windows-msvc -DCMAKE_LINKER=lld-link -DCMAKE_C_COMPILER_WORKS=ON \
    -DCMAKE_PREFIX_PATH="$root" -DKERNEL32=/usr/x86_64-w64-mingw32/lib/libkernel32.a >"$tmp/msvc.log" 2>&1 &&
    cmake --build "$msvc" >>"$tmp/msvc.log" 2>&1; then
    check "an MSVC-style project links ddms.lib through the archive's CMake package" test -f "$msvc/msvc_consumer.exe"
    cp "$root/bin/ddms.dll" "$msvc/"
    check "the MSVC-linked program runs with ddms.dll" wine "$msvc/msvc_consumer.exe"
  else
    cat "$tmp/msvc.log"
    check "an MSVC-style project links ddms.lib through the archive's CMake package" false
  fi
else
  echo "skipped: the MSVC route (needs clang and lld)"
fi

example=$tmp/example
if cmake -S "$root/examples" -B "$example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -Dddms_DIR="$root/lib/cmake/ddms" >"$tmp/example.log" 2>&1 &&
  cmake --build "$example" >>"$tmp/example.log" 2>&1; then
  check "the archive's example builds with MinGW through its CMake package" test -f "$example/ddms-example-devices.exe"
  cp "$root/bin/ddms.dll" "$example/"
  if [ -n "$device_bin" ]; then
    check "the archive's example runs under Wine against the emulated device" \
      bash "$src/tests/support/with_adb.sh" 1 --device-bin "$device_bin" -- wine "$example/ddms-example-devices.exe"
  fi
else
  cat "$tmp/example.log"
  check "the archive's example builds with MinGW through its CMake package" false
fi

version=$(sed -n 's/^#define DDMS_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/ddms/version.h")
# Debian has no MinGW builds of the compression libraries.
check "ddms.exe --version" test "$(wine "$root/bin/ddms.exe" --version | tr -d '\r')" = "ddms $version"$'\n'"compression: none"$'\n'"direct transport: CNG"
imports=$(x86_64-w64-mingw32-objdump -p "$root/bin/ddms.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' |
  grep -vxE 'kernel32.dll|msvcrt.dll|oleaut32.dll|ws2_32.dll|advapi32.dll|bcrypt.dll|ucrtbase.dll|api-ms-win-crt-.*')
check "ddms.exe imports system DLLs only${imports:+ (also: $(echo $imports))}" test -z "$imports"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
