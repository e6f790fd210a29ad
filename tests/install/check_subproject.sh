#!/usr/bin/env bash
# Builds tests/install/subproject, which takes this source tree in with
# add_subdirectory and BUILD_SHARED_LIBS off, and runs its programs.
#
#   check_subproject.sh SOURCE_DIR
set -eu
source_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir/tests/install/subproject" -B "$tmp" "${generator[@]}" -DDDMS_SOURCE_DIR="$source_dir" \
  >"$tmp.log" 2>&1 && cmake --build "$tmp" >>"$tmp.log" 2>&1 || { cat "$tmp.log"; rm -f "$tmp.log"; exit 1; }
rm -f "$tmp.log"
version=$(sed -n 's/^#define DDMS_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/ddms/version.h")
passed=0 failed=0
for check in "app|42 $version" "c_app|$version"; do
  program=${check%%|*} want=${check#*|}
  out=$("$tmp/$program")
  if [ "$out" = "$want" ]; then passed=$((passed + 1)); else echo "$program printed: $out (wanted: $want)"; failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
