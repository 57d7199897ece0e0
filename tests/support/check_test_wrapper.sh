#!/bin/sh
# Checks a test wrapper with the stand-in test (wrapper_stand_in.sh): run as CI runs it (a session
# of its own, no terminal, Debian's /bin/sh), the wrapper shows the test's output and status, and
# afterwards no process of the test's session runs, nor the wrapper's display server.
#   exit         the test ends normally, leaving its processes: status 0
#   crash        the test crashes, leaving its processes: its status
#   deadline     the test outlives the wrapper's deadline (3 s), deaf to the first signal: a failure
#                naming the deadline
#   interrupted  the wrapper itself gets SIGTERM (CTest interrupted) while the test runs: a failure
# Usage: check_test_wrapper.sh WRAPPER CASE
wrapper=$1
case=$2
here=$(dirname "$0")
record=$(mktemp)
output=$(mktemp)
rm -f "$record"

fail()
{
    echo "FAILED ($case): $1"
    rm -f "$record" "$output"
    exit 1
}

deadline=120
stand_in_case=$case
case "$case" in
    deadline) deadline=3 ;;
    interrupted) stand_in_case=wait ;;
esac
setsid -w sh "$wrapper" --deadline "$deadline" sh "$here/wrapper_stand_in.sh" "$record" "$stand_in_case" \
    < /dev/null > "$output" 2>&1 &
runner=$!
if [ "$case" = interrupted ]; then
    tries=0
    while [ ! -s "$record" ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -TERM "$runner"
fi
wait "$runner"
status=$?
cat "$output"
echo "wrapper status: $status"

if grep -q '^\[  SKIPPED \]' "$output"; then
    rm -f "$record" "$output"
    exit 0
fi
[ -s "$record" ] || fail "the stand-in never started"
grep -q "^stand-in: started" "$output" || fail "the test's output was not shown"
pid=$(sed -n 's/^pid //p' "$record")
session=$(sed -n 's/^session //p' "$record")
groups=$(sed -n 's/^groups //p' "$record")
[ "$session" = "$pid" ] || fail "the test did not lead a session of its own (pid $pid, session $session)"
[ "$session" != "$(ps -o sid= -p $$ | tr -d ' ')" ] || fail "the test ran in the wrapper's session"
[ "$groups" -ge 2 ] || fail "the stand-in made no process group of its own"

# Processes that ended but are not reaped yet (where the machine's first process reaps no orphans)
# do not count.
left=$(ps -s "$session" -o pid=,stat=,args= | awk '$2 !~ /^Z/')
[ -z "$left" ] || fail "processes of the test's session still run: $left"
server=$(sed -n 's/^display-server //p' "$record")
case "$wrapper" in
    *run_with_display.sh) [ -n "$server" ] || fail "the test was given no display" ;;
esac
if [ -n "$server" ]; then
    state=$(ps -p "$server" -o stat= | tr -d ' ')
    case "$state" in "" | Z*) ;; *) fail "the display server $server still runs" ;; esac
fi

case "$case" in
    exit) [ "$status" -eq 0 ] || fail "status $status for a test that passed" ;;
    crash) [ "$status" -ne 0 ] || fail "a crashed test passed" ;;
    deadline)
        [ "$status" -ne 0 ] || fail "a test past its deadline passed"
        grep -q "past the wrapper's deadline of 3 s" "$output" || fail "the deadline was not named"
        ;;
    interrupted)
        [ "$status" -ne 0 ] || fail "an interrupted test passed"
        grep -q "SIGTERM" "$output" || fail "the interruption was not named"
        ;;
esac
rm -f "$record" "$output"
echo "PASSED ($case)"
