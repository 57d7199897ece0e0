#!/bin/sh
# Runs one browser test (which starts its own display) in a session of its own, its output in a
# file shown when it ends; whatever the test leaves in its session (the browser's helper processes,
# the web engine's processes, the display) is ended with it, also after a crash or at the deadline.
# Usage: run_browser_test.sh [--deadline SECONDS] TEST [ARGUMENT...]
qmv_support_dir=$(dirname "$0")/../support
. "$qmv_support_dir/test_session.sh"
qmv_read_deadline "$@"
shift "$qmv_shift"
qmv_run_in_session "$qmv_deadline" "$@"
exit $?
