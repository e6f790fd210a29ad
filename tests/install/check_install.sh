#!/usr/bin/env bash
# Builds programs against an installed ddms, with find_package(ddms) and with
# pkg-config (ddms and ddms-static), in C++ and in C, and runs them:
#
#   check_install.sh BUILD            installs BUILD into a temporary prefix first
#   check_install.sh --prefix PREFIX  uses what is installed in PREFIX (/usr for
#                                     the Debian packages)
#
# find_package(ddms) must also accept an older minor version of the same
# major and refuse the next major (the SONAME policy).
set -eu
src=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$1" = --prefix ]; then
  prefix=$2
else
  prefix=$tmp/prefix
  # What a program builds and runs with: a package build (DDMS_DEB) also
  # installs the API reference, which needs the `doc` target built first.
  for component in runtime dev; do
    cmake --install "$1" --prefix "$prefix" --component "$component" >/dev/null
  done
fi
libdirs=$(find "$prefix" -name 'libddms.so*' -printf '%h\n' 2>/dev/null | sort -u | tr '\n' ':')
version=$(sed -n 's/^#define DDMS_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/ddms/version.h")
major=${version%%.*}
passed=0 failed=0
expect() {  # expect NAME WANTED COMMAND...: runs COMMAND, compares its output
  local name=$1 want=$2 out
  shift 2
  if out=$(LD_LIBRARY_PATH="$libdirs" "$@" 2>&1) && [ "$out" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "$name printed: $out (wanted: $want)"
    failed=$((failed + 1))
  fi
}

log=$tmp/cmake.log
if cmake -S "$src/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DDDMS_WANT="$major.0" >"$log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$log" 2>&1; then
  expect "find_package C++ consumer" "42 5500 $version" "$tmp/consumer/consumer"
  expect "find_package C consumer" "$version 127.0.0.1:5037" "$tmp/consumer/c_consumer"
else
  cat "$log"
  failed=$((failed + 1))
fi
if cmake -S "$src/consumer" -B "$tmp/next-major" -DCMAKE_PREFIX_PATH="$prefix" \
  -DDDMS_WANT="$((major + 1)).0" >"$log" 2>&1; then
  echo "find_package(ddms $((major + 1)).0) accepted $version"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

pcdir=$(dirname "$(find "$prefix" -name ddms.pc -path '*pkgconfig*' | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs ddms)
# shellcheck disable=SC2086
if c++ -std=c++17 "$src/consumer/main.cpp" $flags -o "$tmp/pc-consumer" &&
  cc -std=c99 -Wall -Wextra -pedantic-errors "$src/consumer/main.c" $flags -o "$tmp/pc-c-consumer"; then
  expect "pkg-config C++ consumer" "42 5500 $version" "$tmp/pc-consumer"
  expect "pkg-config C consumer" "$version 127.0.0.1:5037" "$tmp/pc-c-consumer"
else
  failed=$((failed + 1))
fi
# The static library through ddms-static.pc: DDMS_STATIC, and for a C
# program the C++ runtime of Libs.private (pkg-config --static).
static_flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs ddms-static)
# shellcheck disable=SC2086
if c++ -std=c++17 "$src/consumer/main.cpp" $static_flags -o "$tmp/pc-static-consumer" &&
  cc -std=c99 -Wall -Wextra -pedantic-errors "$src/consumer/main.c" $static_flags -o "$tmp/pc-static-c-consumer"; then
  expect "pkg-config static C++ consumer" "42 5500 $version" "$tmp/pc-static-consumer"
  expect "pkg-config static C consumer" "$version 127.0.0.1:5037" "$tmp/pc-static-c-consumer"
  for program in pc-static-consumer pc-static-c-consumer; do
    if LD_LIBRARY_PATH="$libdirs" ldd "$tmp/$program" | grep -q libddms; then
      echo "$program is linked to the shared library"
      failed=$((failed + 1))
    fi
  done
else
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
