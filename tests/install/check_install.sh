#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a consumer with
# find_package(ddms) and another with pkg-config, and runs both.
set -eu
build=$1
src=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$src/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
out=$(LD_LIBRARY_PATH="$tmp/prefix/lib:$tmp/prefix/lib64" "$tmp/consumer/consumer")
[ "$out" = "42 5500" ] || { echo "find_package consumer printed: $out"; exit 1; }
pcdir=$(dirname "$(find "$tmp/prefix" -name ddms.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs ddms)
# shellcheck disable=SC2086
c++ -std=c++17 "$src/consumer/main.cpp" $flags -o "$tmp/pc-consumer"
out=$(LD_LIBRARY_PATH="$tmp/prefix/lib:$tmp/prefix/lib64" "$tmp/pc-consumer")
[ "$out" = "42 5500" ] || { echo "pkg-config consumer printed: $out"; exit 1; }
echo "2 passed, 0 failed"
