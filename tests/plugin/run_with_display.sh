#!/bin/sh
# Runs a test on an X display of its own (Xvfb picks a free number and reports it). The server,
# and whatever the test left in its process group, ends with the test.
set -m
report=$(mktemp) || exit 1
setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3> "$report" > /dev/null 2>&1 &
server=$!
tries=0
while [ ! -s "$report" ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
if [ ! -s "$report" ]; then
    echo "The test display did not start (is xvfb installed? scripts/setup installs it)"
    kill "$server" 2> /dev/null
    rm -f "$report"
    exit 1
fi
DISPLAY=":$(cat "$report")"
export DISPLAY
GDK_BACKEND=x11
export GDK_BACKEND
NO_AT_BRIDGE=1
export NO_AT_BRIDGE
log=$(mktemp) || exit 1
"$@" > "$log" 2>&1 &
test_pid=$!
wait "$test_pid"
status=$?
kill -KILL -- "-$test_pid" 2> /dev/null
kill "$server" 2> /dev/null
cat "$log"
rm -f "$log" "$report"
exit "$status"
