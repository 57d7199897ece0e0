#!/bin/sh
# Checks a test wrapper with the stand-in test (wrapper_stand_in.sh): run as CI runs it (a session
# of its own, no terminal, Debian's /bin/sh), the wrapper shows the test's output and status, and
# afterwards no process of the test's session runs, nor the wrapper's display server.
#   exit         the test ends normally, leaving its processes: status 0
#   crash        the test crashes, leaving its processes: its status
#   deadline     the test outlives the wrapper's deadline (3 s), deaf to the first signal: a failure
#                naming the deadline
#   interrupted  the wrapper itself gets SIGTERM (CTest interrupted) while the test runs: a failure
#   reused       the test's process ids are given to other programs before the clean-up runs: the
#                clean-up leaves them running (see below)
# Usage: check_test_wrapper.sh WRAPPER CASE
#
# The reused case runs in a user and process-id namespace of its own (unshare; no privilege
# needed), where the next process id handed out can be chosen (/proc/sys/kernel/ns_last_pid).
# While the test runs, the wrapper's own processes are stopped (as a busy machine may keep them off
# the processor for any time); the test then ends, and once it is reaped its process id, and its
# session's id, are asked for by unrelated programs that each lead a session of their own. The
# wrapper then goes on and cleans up: those programs must still run. Where user namespaces are
# disabled the case fails where CI runs and is listed as skipped elsewhere (QMV_UNSHARE names the
# program, for the check of that).
wrapper=$1
case=$2
here=$(dirname "$0")
record=$(mktemp)
output=$(mktemp)
rm -f "$record"
namespace="--user --map-root-user --pid --fork --mount-proc"

fail()
{
    echo "FAILED ($case): $1"
    rm -f "$record" "$record.go" "$output"
    exit 1
}

# The parent of process $1 (empty when there is none).
parent_of()
{
    ps -o ppid= -p "$1" | tr -d ' '
}

if [ "$case" = reused ] && [ "${3-}" != --inside ]; then
    unshare=${QMV_UNSHARE:-unshare}
    # shellcheck disable=SC2086
    if ! problem=$("$unshare" $namespace sh -c 'echo 1 > /proc/sys/kernel/ns_last_pid' 2>&1); then
        rm -f "$output"
        . "$here/test_session.sh"
        qmv_unavailable "no user and process-id namespaces ($unshare $namespace: ${problem:-failed})"
        exit $?
    fi
    rm -f "$output"
    # shellcheck disable=SC2086
    exec "$unshare" $namespace sh "$0" "$wrapper" reused --inside
fi

deadline=120
stand_in_case=$case
case "$case" in
    deadline) deadline=3 ;;
    interrupted) stand_in_case=wait ;;
esac
setsid -w sh "$wrapper" --deadline "$deadline" sh "$here/wrapper_stand_in.sh" "$record" "$stand_in_case" \
    < /dev/null > "$output" 2>&1 &
runner=$!
if [ "$case" = interrupted ] || [ "$case" = reused ]; then
    tries=0
    while [ ! -s "$record" ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
fi
if [ "$case" = interrupted ]; then
    kill -TERM "$runner"
fi
if [ "$case" = reused ] && [ -s "$record" ]; then
    pid=$(sed -n 's/^pid //p' "$record")
    session=$(sed -n 's/^session //p' "$record")
    # The wrapper's processes: the test's forebears up to this check, save its parent, which reaps it.
    held=
    forebear=$(parent_of "$(parent_of "$pid")")
    while [ -n "$forebear" ] && [ "$forebear" != "$$" ] && [ "$forebear" -gt 1 ]; do
        kill -STOP "$forebear"
        held="$held $forebear"
        forebear=$(parent_of "$forebear")
    done
    : > "$record.go"
    tries=0
    while [ -e "/proc/$pid" ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    # Nothing else in this namespace starts a process meanwhile: each program gets the id asked for
    # when it is free.
    others=
    ids=$pid
    [ "$session" = "$pid" ] || ids="$pid $session"
    for id in $ids; do
        echo $((id - 1)) > /proc/sys/kernel/ns_last_pid
        setsid sleep 300 < /dev/null > /dev/null 2>&1 &
        others="$others $!"
        echo "asked for $id, got $!"
    done
    for other in $others; do
        tries=0
        while [ "$(ps -o sid= -p "$other" | tr -d ' ')" != "$other" ] && [ "$tries" -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
    done
    # shellcheck disable=SC2086
    [ -z "$held" ] || kill -CONT $held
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
[ "$session" != "$(ps -o sid= -p $$ | tr -d ' ')" ] || fail "the test ran in this check's session"
[ "$session" != "$runner" ] || fail "the test ran in the wrapper's session"
[ "$case" = reused ] || [ "$groups" -ge 2 ] || fail "the stand-in made no process group of its own"

# Processes that ended but are not reaped yet (where the machine's first process reaps no orphans)
# do not count.
left=$(ps -s "$session" -o pid=,stat=,args= | awk '$2 !~ /^Z/')
[ -z "$left" ] || fail "processes of the test's session still run: $left"
server=$(sed -n 's/^display-server //p' "$record")
case "$wrapper" in
    *run_with_display.sh) [ -n "$server" ] || fail "the test was given no display" ;;
    *run_in_private_namespaces.sh)
        folder=$(sed -n 's/^x-socket-folder //p' "$record")
        [ -n "$folder" ] && [ "$folder" != "$(stat -c %d /tmp/.X11-unix 2> /dev/null)" ] \
            || fail "the test was given no X socket folder of its own"
        [ "$(sed -n 's/^network //p' "$record")" != "$(readlink /proc/self/ns/net)" ] \
            || fail "the test shared the machine's network"
        ;;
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
    reused)
        [ "$status" -eq 0 ] || fail "status $status for a test that passed"
        # shellcheck disable=SC2086
        set -- $others
        [ "$1" = "$pid" ] || fail "the test's process id $pid was not given to another program (it got $1)"
        for other in $others; do
            state=$(ps -p "$other" -o stat= | tr -d ' ')
            case "$state" in
                "" | Z*) fail "the clean-up ended process $other, which led a session of its own" ;;
            esac
            kill "$other"
        done
        ;;
esac
rm -f "$record" "$record.go" "$output"
echo "PASSED ($case)"
