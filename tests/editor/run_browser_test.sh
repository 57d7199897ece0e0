#!/bin/sh
# Runs one browser test with its output in a file, shown when it ends. A test that dies without
# ending the browser's helper processes leaves them holding that file instead of CTest's output
# pipe (CTest would wait for them for ever); they are ended with the test's process group.
set -m
log=$(mktemp) || exit 1
"$@" > "$log" 2>&1 &
test_pid=$!
wait "$test_pid"
status=$?
kill -KILL -- "-$test_pid" 2> /dev/null
cat "$log"
rm -f "$log"
exit "$status"
