#!/usr/bin/env bash
# The emulated device's log summary (the demo's last words) from a small log:
#
#   log_summary.sh LOG_SUMMARY
#
# Services are named by their first word and counted, most used first (ties
# by name); other events are left out; a line cut short or a service name
# with control characters does not spoil the rest.
set -u
log=$(mktemp "${TMPDIR:-/tmp}/ddms-log-summary.XXXXXX")
trap 'rm -f "$log"' EXIT
cat >"$log" <<'LOG'
{"kind":"start","pid":1,"port":5555,"root":"/tmp/r","t":1}
{"event":"connected","kind":"transport","t":2}
{"kind":"service","service":"shell,v2,raw:echo hi","t":3}
{"kind":"service","service":"sync:","t":4}
{"kind":"service","service":"shell,v2,TERM=xterm,pty:","t":5}
{"kind":"service","service":"reverse:forward:tcp:0;tcp:80","t":6}
{"kind":"service","service":"sync:","t":7}
{"kind":"service","service":"shell:ls","t":8}
{"kind":"exec","command":"ls","exit":0,"t":9}
{"kind":"service","service":"bad\u001b[2Jname:x","t":10}
{"kind":"service","serv
LOG
want='     3  shell
     2  sync
     1  bad?[2Jname
     1  reverse
(1 line was not JSON)'
got=$(python3 "$1" "$log")
if [[ "$got" == "$want" ]]; then echo "1 passed, 0 failed"; exit 0; fi
printf 'FAILED: want\n%s\ngot\n%s\n' "$want" "$got"
exit 1
