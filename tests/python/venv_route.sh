#!/usr/bin/env bash
# The guide's venv route, offline: a venv over Debian's Python with its
# packages, pip install --no-build-isolation of bindings/python with no
# index, then the first script against the emulated device.
#   venv_route.sh WORK_DIR   (under with_adb.sh; DDMS_LIBRARY names the library)
set -euo pipefail
work=$1
src=$(cd "$(dirname "$0")/../../bindings/python" && pwd)
rm -rf "$work" && mkdir -p "$work"
# A copy: pip's in-tree build writes build/ and *.egg-info next to the sources.
cp -r "$src" "$work/src"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install --no-build-isolation --disable-pip-version-check -q "$work/src"
cd "$work"
out=$(env -u PYTHONPATH "$work/venv/bin/python" -c \
  'import ddms; assert ddms.__file__.startswith("'"$work"'/venv/"), ddms.__file__; print(ddms.Client().devices())')
echo "$out"
grep -qF "serial='${DDMS_SERIALS%%,*}'" <<<"$out"
