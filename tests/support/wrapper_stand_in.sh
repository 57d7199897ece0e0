#!/bin/sh
# A stand-in for a test, for the check of the test wrappers. It starts long-lived processes as a
# browser test does (a child, a grandchild, a child in a process group of its own), notes its
# session in the record file once they all run, then ends as its case says:
#   exit      ends normally, its processes still running
#   crash     dies of SIGSEGV, its processes still running
#   deadline  runs on past the wrapper's deadline, deaf to SIGABRT and SIGTERM
#   wait      runs on until something ends it
# Usage: wrapper_stand_in.sh RECORD CASE
record=$1
case=$2

sleep 600 &
sh -c 'sleep 600 & wait' &
perl -e 'setpgrp(0, 0); exec "sleep", "600"' &

# The four processes above and this one.
session=$(ps -o sid= -p $$ | tr -d ' ')
tries=0
while [ "$(ps -s "$session" -o pid= | wc -l)" -lt 5 ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
echo "stand-in: started in session $session with $(ps -s "$session" -o pid= | wc -l) processes"
{
    echo "pid $$"
    echo "session $session"
    echo "groups $(ps -s "$session" -o pgid= | sort -u | wc -l)"
    # The wrapper's display server: its child, beside the time-out runner that is this one's parent.
    if [ -n "${DISPLAY-}" ]; then
        wrapper=$(ps -o ppid= -p "$PPID" | tr -d ' ')
        echo "display-server $(ps --ppid "$wrapper" -o pid=,comm= | awk '$2 == "Xvfb" { print $1 }')"
    fi
} > "$record.part"
mv "$record.part" "$record"

case "$case" in
    exit) exit 0 ;;
    crash) kill -SEGV $$ ;;
    deadline)
        trap '' ABRT TERM
        sleep 600
        ;;
    wait) sleep 600 ;;
esac
echo "stand-in: still running after its case ($case)"
exit 3
