#!/usr/bin/env bash
# An interface's ABI against its committed baseline:
#
#   check_abi.sh LIB BASELINE [--suppressions FILE]            compare; fails on a change
#   check_abi.sh LIB BASELINE [--suppressions FILE] --update   rewrite BASELINE from LIB
#
# Without suppressions it checks the legacy interface (libddms.abi); with
# ddms_c.supp the new interface's C entry points (ddms_c.abi): the file
# keeps the other symbols out of the record and of the verdict, and says
# which struct changes are growth rather than breaks.
#
# LIB must carry debug information (-g) so that the class layout is known.
# abidiff reports symbols that were removed or changed, and layout changes
# of the types they reach (Cddms's size and members, the DDMS_* signatures).
# Added symbols (the C entry points of the new interface, for instance) are
# not a break: --no-added-syms leaves them out of the verdict.
#
# The legacy baseline is the release before the new interface, built RelWithDebInfo
# with Debian's g++ and written with the options below, which leave out the
# paths of the build tree.
set -uo pipefail
lib=${1:?library} baseline=${2:?baseline}
shift 2
mode= supp=()
while [ $# -gt 0 ]; do
  case $1 in
    --update) mode=--update ;;
    --suppressions) supp=(--suppressions "${2:?suppressions file}"); shift ;;
    *) echo "check_abi: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in abidw abidiff; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "check_abi: $tool not found; install Debian's abigail-tools" >&2
    exit 1
  }
done

if [ "$mode" = --update ]; then
  # The new interface's record keeps the whole source locations: with
  # --short-locs abidiff (2.2) no longer sees a layout change of its
  # structs. The suppressions apply to the comparison only, for the same
  # reason.
  locs=--short-locs
  [ ${#supp[@]} -gt 0 ] && locs=
  # shellcheck disable=SC2086
  abidw --no-corpus-path --no-comp-dir-path $locs --exported-interfaces-only \
    --out-file "$baseline" "$lib" || exit 1
  # The source tree's own place is no part of the record.
  root=$(cd "$(dirname "$0")/../.." && pwd)
  sed -i "s#path='$root/#path='#g" "$baseline"
  echo "check_abi: wrote $baseline from $lib"
  exit 0
fi

report=$(abidiff --no-added-syms "${supp[@]}" "$baseline" "$lib")
rc=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 change, 8 incompatible.
if [ "$rc" -ne 0 ]; then
  echo "$report"
  if [ $((rc & 3)) -ne 0 ]; then
    echo "check_abi: abidiff failed (status $rc) on $baseline and $lib" >&2
  else
    echo "check_abi: the ABI of $lib differs from $baseline (status $rc): see above" >&2
  fi
  exit 1
fi
echo "check_abi: $lib keeps every symbol and layout of $baseline"
