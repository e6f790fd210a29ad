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

head -c 1048576 /dev/urandom >"$work/app.apk"
step install "$serial" "$work/app.apk"
step shell "$serial" 'ls /data/local/tmp'
step push "$serial" "$work/app.apk" /sdcard/app.apk
step install-from-device "$serial" /sdcard/app.apk --sdcard
step install-from-device "$serial" /sdcard/missing.apk
step uninstall "$serial" com.example.app --keep-data
step uninstall "$serial" com.example.missing
