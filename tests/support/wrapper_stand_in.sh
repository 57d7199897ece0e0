#!/bin/sh
# A stand-in for a test, for the check of the test wrappers. It starts long-lived processes as a
# browser test does (a child, a grandchild, a child in a process group of its own), notes its
# session in the record file once they all run, then ends as its case says:
#   exit      ends normally, its processes still running
#   crash     dies of SIGSEGV, its processes still running
#   deadline  runs on past the wrapper's deadline, deaf to SIGABRT and SIGTERM
#   wait      runs on until something ends it
#   reused    starts no process, and ends normally once the file RECORD.go exists
# Usage: wrapper_stand_in.sh RECORD CASE
record=$1
case=$2
# Deaf from the start: on a loaded machine the deadline may come before all is started and noted.
[ "$case" != deadline ] || trap '' ABRT TERM

session=$(ps -o sid= -p $$ | tr -d ' ')
groups=1
if [ "$case" != reused ]; then
    sleep 600 &
    sh -c 'sleep 600 & wait' &
    parent=$!
    perl -e 'setpgrp(0, 0); exec "sleep", "600"' &
    loner=$!
    # Until the grandchild runs and the last child leads a group of its own.
    tries=0
    while { [ -z "$(ps --ppid "$parent" -o pid=)" ] || [ "$(ps -o pgid= -p "$loner" | tr -d ' ')" != "$loner" ]; } \
        && [ "$tries" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    groups=$(ps -o pgid= -p "$$,$loner" | sort -u | wc -l)
fi
echo "stand-in: started in session $session"
{
    echo "pid $$"
    echo "session $session"
    echo "groups $groups"
    # What the test sees as the X socket folder and its network (a private-namespaces wrapper gives
    # it its own of both).
    echo "x-socket-folder $(stat -c %d /tmp/.X11-unix 2> /dev/null)"
    echo "network $(readlink /proc/self/ns/net)"
    # The wrapper's display server: a child of one of this one's forebears (one look at the process
    # table: the deadline case has a few seconds for all of this on a loaded machine).
    if [ -n "${DISPLAY-}" ]; then
        server=$(ps -e -o pid=,ppid=,comm= | awk -v start="$PPID" '
            { parent[$1] = $2; if ($3 == "Xvfb") server[$2] = $1 }
            END { for (p = start; p > 1 && !(p in server); p = parent[p]); if (p in server) print server[p] }')
        echo "display-server $server"
    fi
} > "$record.part"
mv "$record.part" "$record"

case "$case" in
    exit) exit 0 ;;
    crash) kill -SEGV $$ ;;
    deadline) sleep 600 ;;
    wait) sleep 600 ;;
    reused)
        tries=0
        while [ ! -e "$record.go" ] && [ "$tries" -lt 600 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        exit 0
        ;;
esac
echo "stand-in: still running after its case ($case)"
exit 3
