# Packages: install (streamed, pushed, on an old device), install-multiple
# (sessions, a refused write), uninstall; the effect is what the device's
# log shows arrived (sizes, names, options, verdicts) and what is installed.
# Sourced by run.sh; see there for diff_case and the DIFF_* variables.

# ---- helpers of these cases ----
IFS=, read -r pkg_config1 _ <<<"$DDMS_DEVICE_CONFIGS"
# mk_apk FILE PACKAGE SIZE [VERSION]: named by the emulated package manager.
mk_apk() {
  { printf 'manifest package="%s" versionCode="%s" ' "$2" "${4:-1}"; head -c "$3" /dev/urandom; } >"$1"
}
mk_apk "$DIFF_WORK/app.apk" com.ddms.diff.app 400000 3
mk_apk "$DIFF_WORK/older.apk" com.ddms.diff.app 1000 2
mk_apk "$DIFF_WORK/base.apk" com.ddms.diff.split 300000
mk_apk "$DIFF_WORK/config.xx.apk" com.ddms.diff.split 20000
printf 'not a package\n' >"$DIFF_WORK/notes.txt"

# Each side starts from the same device: nothing of ours installed, no
# configured failure, and a mark in the logs.
pkg_clean() {
  echo '{}' >"$pkg_config1"
  echo '{}' >"$DIFF_CONFIG_OLD"
  local s
  for s in "$DIFF_S1" "$DIFF_OLD"; do
    diff_adb -s "$s" shell 'pm uninstall com.ddms.diff.app; pm uninstall com.ddms.diff.split' >/dev/null
  done
  wc -l <"$DIFF_LOG1" >log1.mark
  wc -l <"$DIFF_LOG_OLD" >logold.mark
}
pkg_installed() { pkg_clean; diff_adb -s "$DIFF_S1" install "$DIFF_WORK/app.apk" >/dev/null; wc -l <"$DIFF_LOG1" >log1.mark; }
pkg_installed_old() { pkg_clean; diff_adb -s "$DIFF_OLD" install "$DIFF_WORK/app.apk" >/dev/null; wc -l <"$DIFF_LOG_OLD" >logold.mark; }
pkg_fail_install() {
  pkg_clean
  echo '{"pm_failures":[{"step":"install","text":"Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #30 (current version is #29)]"}]}' >"$pkg_config1"
}
pkg_fail_write2() {
  pkg_clean
  echo '{"pm_failures":[{"step":"write","index":2,"text":"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"}]}' >"$pkg_config1"
}
pkg_unknown() { pkg_clean; echo '{"unknown_packages":["com.ddms.diff.missing"]}' >"$pkg_config1"; }
pkg_unknown_old() { pkg_clean; echo '{"unknown_packages":["com.ddms.diff.missing"]}' >"$DIFF_CONFIG_OLD"; }

# What the package manager received, one line per step: the way, the sizes
# and names, the options (as a set: adb and ddms order "-S SIZE" apart), the
# verdict; then what is installed. Session ids and staging names differ.
pkg_summary() {
  local log=$1 mark=$2 serial=$3
  tail -n "+$(($(cat "$mark") + 1))" "$log" | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    j = json.loads(line)
    k = j.get("kind")
    if k not in ("install", "install_session", "uninstall", "clear"):
        continue
    opts = j.get("options", [])
    words = sorted(w for i, w in enumerate(opts) if w != "-S" and not (i and opts[i - 1] == "-S"))
    files = [(f["name"], f["size"], f["received"]) for f in j.get("files", [])]
    print(k, j.get("event", ""), j.get("via"), j.get("mode", ""), j.get("size", j.get("total", "")),
          j.get("received", ""), j.get("name", ""), j.get("package", ""), words, files, j.get("result"))
'
  echo "installed:"
  diff_adb -s "$serial" shell pm list packages -f --show-versioncode com.ddms.diff
  echo "left in /data/local/tmp: $(diff_adb -s "$serial" shell ls /data/local/tmp | grep -c apk)"
  echo "sessions left: $(diff_adb -s "$serial" shell ls /data/system/sessions | wc -w)"
}
pkg_effect() { pkg_summary "$DIFF_LOG1" log1.mark "$DIFF_S1"; }
pkg_effect_old() { pkg_summary "$DIFF_LOG_OLD" logold.mark "$DIFF_OLD"; }

# ---- install ----
diff_case install --setup pkg_clean --effect pkg_effect -- -s "$DIFF_S1" install "$DIFF_WORK/app.apk"
diff_case install-options --setup pkg_clean --effect pkg_effect -- \
  -s "$DIFF_S1" install -r -t -d -g "$DIFF_WORK/app.apk"
diff_case install-replace --setup pkg_installed --effect pkg_effect -- -s "$DIFF_S1" install -r "$DIFF_WORK/app.apk"
diff_case install-no-streaming --setup pkg_clean --effect pkg_effect -- \
  -s "$DIFF_S1" install --no-streaming "$DIFF_WORK/app.apk"
diff_case install-old-device --setup pkg_clean --effect pkg_effect_old -- -s "$DIFF_OLD" install "$DIFF_WORK/app.apk"
diff_case install-streaming-old-device --setup pkg_clean --effect pkg_effect_old -- \
  -s "$DIFF_OLD" install --streaming "$DIFF_WORK/app.apk"
diff_case install-refused --setup pkg_fail_install --effect pkg_effect -- -s "$DIFF_S1" install "$DIFF_WORK/app.apk"
diff_case install-downgrade --setup pkg_installed --effect pkg_effect -- -s "$DIFF_S1" install "$DIFF_WORK/older.apk"
diff_case install-downgrade-allowed --setup pkg_installed --effect pkg_effect -- \
  -s "$DIFF_S1" install -d "$DIFF_WORK/older.apk"
diff_case install-missing-file --setup pkg_clean --effect pkg_effect -- -s "$DIFF_S1" install "$DIFF_WORK/none.apk"
diff_case install-not-a-package --setup pkg_clean -- -s "$DIFF_S1" install "$DIFF_WORK/notes.txt"

# ---- install-multiple ----
# adb 29 writes sessions through exec:cmd and uninstalls through shell:cmd;
# ddms takes abb_exec where the device has it: the same words arrive.
via_abb='s/^(install_session [a-z]+|install|uninstall) +(abb_exec|cmd) /\1 STREAMED /'
diff_case install-multiple --normalise "$via_abb" --setup pkg_clean --effect pkg_effect -- \
  -s "$DIFF_S1" install-multiple -r "$DIFF_WORK/base.apk" "$DIFF_WORK/config.xx.apk"
diff_case install-multiple-write-refused --normalise "$via_abb" --setup pkg_fail_write2 --effect pkg_effect -- \
  -s "$DIFF_S1" install-multiple "$DIFF_WORK/base.apk" "$DIFF_WORK/config.xx.apk"
diff_case install-multiple-old-device --setup pkg_clean --effect pkg_effect_old -- \
  -s "$DIFF_OLD" install-multiple "$DIFF_WORK/base.apk" "$DIFF_WORK/config.xx.apk"

# ---- uninstall ----
diff_case uninstall --normalise "$via_abb" --setup pkg_installed --effect pkg_effect -- -s "$DIFF_S1" uninstall com.ddms.diff.app
diff_case uninstall-refused --normalise "$via_abb" --setup pkg_unknown --effect pkg_effect \
  --differs stderr=text "ddms adds its own line saying that the uninstall failed" \
  -- -s "$DIFF_S1" uninstall com.ddms.diff.missing
diff_case uninstall-old-device --setup pkg_installed_old --effect pkg_effect_old -- \
  -s "$DIFF_OLD" uninstall com.ddms.diff.app
diff_case uninstall-refused-old-device --setup pkg_unknown_old --effect pkg_effect_old \
  --differs status=1 "without shell v2 adb cannot see the package manager's Failure and exits 0; ddms reads it" \
  --differs stderr=text "ddms adds its own line saying that the uninstall failed" \
  -- -s "$DIFF_OLD" uninstall com.ddms.diff.missing
diff_case uninstall-keep-data --normalise "$via_abb" --setup pkg_installed --effect pkg_effect \
  --differs status=0 "adb refuses -k (it cannot remove the data later); ddms keeps the data as the package manager does" \
  --differs stdout "the package manager's Success" --differs stderr=empty "adb explains its refusal" \
  --differs effect "ddms uninstalled the package" -- -s "$DIFF_S1" uninstall -k com.ddms.diff.app
