# Files and packages: a push with its size, time and rate; a refused push;
# a folder both ways, its listing and a stat; installation from the host,
# from the device, and removal.
# Sourced by scripts/demo with $serial, $work and step() set.
head -c 8388608 /dev/urandom >"$work/sample.bin"
step -s "$serial" push "$work/sample.bin" /data/local/tmp/sample.bin
if cmp -s "$work/sample.bin" "$work/device/data/local/tmp/sample.bin"; then
  echo "  the device's copy is byte-identical"
else
  echo "  the device's copy differs!"
fi

# The emulated device refuses pushes into a folder named in its config.
printf '{"refuse":[{"dir":"/sdcard/readonly","text":"Permission denied"}]}\n' >"$work/device.json"
step -s "$serial" push "$work/sample.bin" /sdcard/readonly/sample.bin
printf '{"unknown_packages":["com.example.missing"]}\n' >"$work/device.json"

# A folder both ways: where it lands, its listing, modes and times kept.
mkdir -p "$work/photos/2024" "$work/photos/empty"
for n in 1 2 3; do head -c 300000 /dev/urandom >"$work/photos/2024/img$n.jpg"; done
echo "trip notes" >"$work/photos/notes.txt"
step -s "$serial" push "$work/photos" /sdcard/
step -s "$serial" ls -l /sdcard/photos
step -s "$serial" stat /sdcard/photos/2024/img1.jpg
step -s "$serial" pull -a /sdcard/photos "$work/photos-back"
if diff -r "$work/photos" "$work/photos-back" >/dev/null; then
  echo "  the folder came back byte-identical"
else
  echo "  the folder came back different!"
fi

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
step -s "$serial" push "$work/app.apk" /sdcard/app.apk
step install-from-device "$serial" /sdcard/app.apk --sdcard
step install-from-device "$serial" /sdcard/missing.apk
step -s "$serial" uninstall -k com.example.app
step -s "$serial" uninstall com.example.missing
