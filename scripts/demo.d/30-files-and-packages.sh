# Files and packages: a push with its size, time and rate; a refused push;
# installation from the host, from the device, and removal.
# Sourced by scripts/demo with $serial, $work and step() set.
head -c 8388608 /dev/urandom >"$work/sample.bin"
step push "$serial" "$work/sample.bin" /data/local/tmp/sample.bin
if cmp -s "$work/sample.bin" "$work/device/data/local/tmp/sample.bin"; then
  echo "  the device's copy is byte-identical"
else
  echo "  the device's copy differs!"
fi

# The emulated device refuses pushes into a folder named in its config.
printf '{"refuse":[{"dir":"/sdcard/readonly","text":"Permission denied"}]}\n' >"$work/device.json"
step push "$serial" "$work/sample.bin" /sdcard/readonly/sample.bin
printf '{"unknown_packages":["com.example.missing"]}\n' >"$work/device.json"

# Packages: the emulated package manager names a package by the
# package="..." in its first bytes.
{ printf 'package="com.example.app" versionCode="2" '; head -c 1048576 /dev/urandom; } >"$work/app.apk"
{ printf 'package="com.example.app" versionCode="1" '; head -c 4096 /dev/urandom; } >"$work/old.apk"
{ printf 'package="com.example.app" '; head -c 65536 /dev/urandom; } >"$work/split.apk"
step -s "$serial" install "$work/app.apk"
step -s "$serial" install --no-streaming -r "$work/app.apk"
step -s "$serial" install "$work/old.apk"
step -s "$serial" install-multiple -r "$work/app.apk" "$work/split.apk"
step -s "$serial" shell 'pm list packages -f --show-versioncode com.example'
step push "$serial" "$work/app.apk" /sdcard/app.apk
step install-from-device "$serial" /sdcard/app.apk --sdcard
step install-from-device "$serial" /sdcard/missing.apk
step -s "$serial" uninstall -k com.example.app
step -s "$serial" uninstall com.example.missing
