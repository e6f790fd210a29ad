#!/usr/bin/env bash
# The legacy interface's ABI against the committed baseline:
#
#   check_abi.sh LIB BASELINE            compare; fails on a change
#   check_abi.sh LIB BASELINE --update   rewrite BASELINE from LIB
#
# LIB must carry debug information (-g) so that the class layout is known.
# abidiff reports symbols that were removed or changed, and layout changes
# of the types they reach (Cddms's size and members, the DDMS_* signatures).
# Added symbols (the C entry points of the new interface, for instance) are
# not a break: --no-added-syms leaves them out of the verdict.
#
# The baseline is the release before the new interface, built RelWithDebInfo
# with Debian's g++ and written with the options below, which leave out the
# paths of the build tree.
set -uo pipefail
lib=${1:?library} baseline=${2:?baseline} mode=${3:-}

for tool in abidw abidiff; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "check_abi: $tool not found; install Debian's abigail-tools" >&2
    exit 1
  }
done

if [ "$mode" = --update ]; then
  abidw --no-corpus-path --no-comp-dir-path --short-locs --exported-interfaces-only \
    --out-file "$baseline" "$lib" || exit 1
  echo "check_abi: wrote $baseline from $lib"
  exit 0
fi

report=$(abidiff --no-added-syms "$baseline" "$lib")
rc=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 change, 8 incompatible.
if [ "$rc" -ne 0 ]; then
  echo "$report"
  if [ $((rc & 3)) -ne 0 ]; then
    echo "check_abi: abidiff failed (status $rc) on $baseline and $lib" >&2
  else
    echo "check_abi: the legacy ABI of $lib differs from $baseline (status $rc): see above" >&2
  fi
  exit 1
fi
echo "check_abi: $lib keeps every symbol and layout of $baseline"
