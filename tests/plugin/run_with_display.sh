#!/bin/sh
# Runs a test on an X display of its own (Xvfb picks a free number and reports it), in a session of
# its own, its output in a file shown when it ends. Whatever the test leaves in its session is
# ended with it, also after a crash or at the deadline; the server ends with the wrapper.
# Without Xvfb the test fails where CI runs and is listed as skipped elsewhere (QMV_XVFB names
# the server's program, for the check of that).
# Usage: run_with_display.sh [--deadline SECONDS] TEST [ARGUMENT...]
qmv_support_dir=$(dirname "$0")/../support
. "$qmv_support_dir/test_session.sh"
qmv_read_deadline "$@"
shift "$qmv_shift"

xvfb=${QMV_XVFB:-Xvfb}
if ! command -v "$xvfb" > /dev/null 2>&1; then
    qmv_unavailable "no display server: Xvfb is not installed (scripts/setup installs xvfb)"
    exit $?
fi
report=$(mktemp) || exit 1
# The server dies with the wrapper however that ends (the parent-death signal).
setpriv --pdeathsig KILL -- "$xvfb" -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp -noreset \
    3> "$report" > /dev/null 2>&1 < /dev/null &
server=$!
tries=0
while [ ! -s "$report" ] && [ "$tries" -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
if [ ! -s "$report" ]; then
    echo "The test display did not start (Xvfb is installed, but did not report a display within 30 s)"
    kill -KILL "$server" 2> /dev/null
    wait "$server"
    rm -f "$report"
    exit 1
fi
DISPLAY=":$(cat "$report")"
export DISPLAY
GDK_BACKEND=x11
export GDK_BACKEND
NO_AT_BRIDGE=1
export NO_AT_BRIDGE

qmv_run_in_session "$qmv_deadline" "$@"
status=$?
kill "$server" 2> /dev/null
wait "$server"
rm -f "$report"
exit "$status"
