# Host commands: listing, queries, device selection, forward and reverse,
# connect/disconnect, waiting, server control, reboot, backup and restore.
# Sourced by run.sh; see there for diff_case and the DIFF_* variables.

# ---- helpers of these cases ----
no_forwards() {
  diff_adb -s "$DIFF_S1" forward --remove-all
  diff_adb -s "$DIFF_S1" reverse --remove-all
  diff_adb -s "$DIFF_OLD" reverse --remove-all
}
forwards() { diff_adb forward --list; }
reverses() { diff_adb -s "$DIFF_S1" reverse --list; }
one_forward() { no_forwards; diff_adb -s "$DIFF_S1" forward "tcp:$fixed_port" tcp:7100; }
two_forwards() { one_forward; diff_adb -s "$DIFF_S1" forward tcp:0 tcp:7200; }
one_reverse() { no_forwards; diff_adb -s "$DIFF_S1" reverse tcp:6100 tcp:7100; }
two_reverses() { one_reverse; diff_adb -s "$DIFF_S1" reverse tcp:6200 tcp:7200; }
listing() { diff_adb devices; }
spare_out() { diff_adb disconnect "$DIFF_SPARE"; true; }
spare_in() { diff_adb connect "$DIFF_SPARE"; }
# The lines a side added to device 1's log, without their times.
log_mark() { wc -l <"$DIFF_LOG1" >log.mark; }
log_since() { tail -n "+$(($(cat log.mark) + 1))" "$DIFF_LOG1" | sed -E 's/"t":[0-9]+,?//'; }
server_up() { adb -P "$free_port" start-server; }
fixed_port=$(ddms_private_port 2)
printf 'restore data\n%.0s' {1..100} >"$DIFF_WORK/restore.ab"

# ---- listing and queries ----
diff_case devices -- devices
diff_case devices-l -- devices -l
diff_case devices-bad-option -- devices -x
diff_case version --differs stdout "ddms prints its own version" -- version
diff_case host-features -- host-features
diff_case features --differs stdout "ddms lists every feature the device has; adb 29 leaves out the compressed sync's (sendrecv_v2...), which it does not know" \
  -- -s "$DIFF_S1" features
diff_case features-old-device -- -s "$DIFF_OLD" features
diff_case get-state -- -s "$DIFF_S1" get-state
diff_case get-state-old-device -- -s "$DIFF_OLD" get-state
diff_case get-serialno -- -s "$DIFF_S2" get-serialno
diff_case get-devpath -- -s "$DIFF_S1" get-devpath

# ---- device selection ----
diff_case select-several -- get-state
diff_case select-unknown -- -s no.such.device get-state
diff_case select-transport-id -- -t 2 get-serialno
diff_case select-transport-id-unknown -- -t 99 get-serialno
diff_case select-usb-none -- -d get-serialno
diff_case select-local-several -- -e get-serialno

# ---- forward ----
diff_case forward --setup no_forwards --effect forwards -- -s "$DIFF_S1" forward "tcp:$fixed_port" tcp:7100
diff_case forward-tcp0 --setup no_forwards --effect forwards --ports -- -s "$DIFF_S1" forward tcp:0 tcp:7100
diff_case forward-other-kinds --setup no_forwards --effect forwards -- \
  -s "$DIFF_S1" forward "tcp:$fixed_port" localabstract:ddms.test
diff_case forward-rebind --setup one_forward --effect forwards -- -s "$DIFF_S1" forward "tcp:$fixed_port" tcp:7300
diff_case forward-no-rebind --setup one_forward --effect forwards -- \
  -s "$DIFF_S1" forward --no-rebind "tcp:$fixed_port" tcp:7300
diff_case forward-list --setup two_forwards --ports -- forward --list
diff_case forward-list-empty --setup no_forwards -- forward --list
diff_case forward-remove --setup two_forwards --effect forwards --ports -- -s "$DIFF_S1" forward --remove "tcp:$fixed_port"
diff_case forward-remove-unknown --setup one_forward --effect forwards -- -s "$DIFF_S1" forward --remove tcp:1
diff_case forward-remove-all --setup two_forwards --effect forwards -- -s "$DIFF_S1" forward --remove-all
diff_case forward-one-argument -- -s "$DIFF_S1" forward tcp:1
# adb checks tcp: ports itself, before it asks the server for the device.
diff_case forward-bad-source-port --setup no_forwards --effect forwards -- -s "$DIFF_S1" forward tcp:abc tcp:1
diff_case forward-bad-destination-port --setup no_forwards --effect forwards -- \
  -s "$DIFF_S1" forward "tcp:$fixed_port" tcp:0
diff_case forward-bad-port-unknown-device -- -s no.such.device forward tcp:1 tcp:x
diff_case forward-port-for-the-server --setup no_forwards --effect forwards -- -s "$DIFF_S1" forward tcp:99999 tcp:1

# ---- reverse ----
diff_case reverse --setup no_forwards --effect reverses -- -s "$DIFF_S1" reverse tcp:6100 tcp:7100
diff_case reverse-tcp0 --setup no_forwards --effect reverses --ports -- -s "$DIFF_S1" reverse tcp:0 tcp:7100
diff_case reverse-old-device --setup no_forwards -- -s "$DIFF_OLD" reverse tcp:6100 tcp:7100
diff_case reverse-rebind --setup one_reverse --effect reverses -- -s "$DIFF_S1" reverse tcp:6100 tcp:7300
diff_case reverse-no-rebind --setup one_reverse --effect reverses -- \
  -s "$DIFF_S1" reverse --no-rebind tcp:6100 tcp:7300
diff_case reverse-bad-port --setup no_forwards --effect reverses -- -s "$DIFF_S1" reverse tcp:abc tcp:7100
diff_case reverse-bad-destination-port --setup no_forwards --effect reverses -- -s "$DIFF_S1" reverse tcp:6100 tcp:-1
diff_case reverse-list --setup two_reverses -- -s "$DIFF_S1" reverse --list
diff_case reverse-list-several -- reverse --list
diff_case reverse-remove --setup two_reverses --effect reverses -- -s "$DIFF_S1" reverse --remove tcp:6100
diff_case reverse-remove-unknown --setup one_reverse --effect reverses -- -s "$DIFF_S1" reverse --remove tcp:1
diff_case reverse-remove-all --setup two_reverses --effect reverses -- -s "$DIFF_S1" reverse --remove-all

# ---- network devices ----
diff_case connect --setup spare_out --effect listing -- connect "$DIFF_SPARE"
diff_case connect-already --setup spare_in --effect listing -- connect "$DIFF_SPARE"
diff_case connect-refused --effect listing \
  --differs status=1 "a failed connect exits 1 (adb exits 0)" \
  --differs stdout "ddms says why on stderr, adb on stdout" \
  --differs stderr=text "ddms says why on stderr" -- connect 127.0.0.1:1
diff_case disconnect --setup spare_in --effect listing -- disconnect "$DIFF_SPARE"
diff_case disconnect-unknown --effect listing -- disconnect 127.0.0.1:1
spare_out >/dev/null 2>&1

# ---- waiting ----
diff_case wait-for-device -- -s "$DIFF_S1" wait-for-device
diff_case wait-for-local-device -- -s "$DIFF_S1" wait-for-local-device
diff_case wait-for-any-device -- -s "$DIFF_S1" wait-for-any-device
diff_case wait-for-disconnect-gone -- -s 127.0.0.1:1 wait-for-disconnect
diff_case wait-for-usb-device --timeout 3 -- -s "$DIFF_S1" wait-for-usb-device
diff_case wait-for-sideload --timeout 3 -- -s "$DIFF_S1" wait-for-sideload
diff_case wait-for-bad-transport -- wait-for-device-foo
diff_case wait-for-local-recovery-several -- wait-for-local-recovery
# A command after the wait: adb runs the rest of the line once it ends.
diff_case wait-then-shell -- -s "$DIFF_S1" wait-for-device shell echo back
diff_case wait-then-reboot --setup log_mark --effect log_since -- -s "$DIFF_S1" wait-for-local-device reboot
diff_case wait-usb-recovery-then-reboot --timeout 3 --setup log_mark --effect log_since -- \
  -s "$DIFF_S1" wait-for-usb-recovery reboot
diff_case wait-then-unknown-command -- -s "$DIFF_S1" wait-for-device nosuch
diff_case wait-then-global-option -- -s "$DIFF_S1" wait-for-device -s "$DIFF_S2" get-state

# ---- device control ----
diff_case reboot --setup log_mark --effect log_since -- -s "$DIFF_S1" reboot
diff_case reboot-bootloader --setup log_mark --effect log_since -- -s "$DIFF_S1" reboot bootloader
backup_effect() { log_since; md5sum <got.ab 2>&1 | cut -c1-12; }
# adb quotes every word, ddms only those that need it: the same words arrive.
diff_case backup --setup log_mark --effect backup_effect --normalise "s/'//g" -- -s "$DIFF_S1" backup -f got.ab -apk com.ddms.diff.app
diff_case restore --setup log_mark --effect log_since -- -s "$DIFF_S1" restore "$DIFF_WORK/restore.ab"
diff_case restore-missing-file -- -s "$DIFF_S1" restore "$DIFF_WORK/none.ab"

# ---- server control ----
diff_case kill-server --no-server --setup server_up -- kill-server
diff_case start-server --no-server -- start-server
diff_case no-server --no-server \
  --differs status=1 "with no server ddms says so; adb starts one" \
  --differs stdout "adb lists the devices of the server it started" \
  --differs stderr=text "ddms says that no server answers and how to start one" \
  --differs effect "adb leaves a server running" -- devices

# ---- beyond adb ----
diff_case track-devices --timeout 2 \
  --differs stdout "ddms prints one line per change; adb 29 prints the server's raw lists" -- track-devices
