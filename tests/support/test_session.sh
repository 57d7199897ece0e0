# Sourced by the test wrappers (tests/plugin/run_with_display.sh, tests/editor/run_browser_test.sh).
# Plain POSIX sh: CTest runs the wrappers with Debian's /bin/sh (dash), without a terminal.
#
# A test runs in a session of its own (setsid), its output in a file that is shown when it ends.
# When it ends, crashes or runs past the wrapper's deadline, every process left in its session is
# ended: the browser's helpers and the web engine's processes would otherwise run on, holding the
# output (CTest would wait for them for ever). A process group is not enough: without a terminal
# `set -m` makes none, and a test's children may make groups of their own.
#
# The deadline must come before CTest's own time-out for the test: at its time-out CTest ends the
# wrapper itself, and the clean-up would never run (qmv_add_session_test in cmake/QmvHelpers.cmake
# sets both).

qmv_default_deadline=840

# Prints the processes of session $1 that still run (one that ended but is not reaped yet is past
# harm), one pid a line.
qmv_session_members()
{
    qmv_wanted=$1
    for qmv_stat in /proc/[0-9]*/stat; do
        set -f
        qmv_line=
        { read -r qmv_line < "$qmv_stat"; } 2> /dev/null || continue
        # "pid (name) state ppid pgrp session ...": the name may hold anything, so the fields are
        # read after its last ") ".
        # shellcheck disable=SC2086
        set -- ${qmv_line##*) }
        if [ "$#" -ge 4 ] && [ "$4" = "$qmv_wanted" ] && [ "$1" != Z ] && [ "$1" != X ]; then
            qmv_pid=${qmv_stat#/proc/}
            echo "${qmv_pid%/stat}"
        fi
    done
    set +f
}

# Ends every process of session $1, including those started while it is being ended.
qmv_end_session()
{
    qmv_rounds=0
    while qmv_members=$(qmv_session_members "$1") && [ -n "$qmv_members" ]; do
        # shellcheck disable=SC2086
        kill -KILL $qmv_members 2> /dev/null
        qmv_rounds=$((qmv_rounds + 1))
        if [ "$qmv_rounds" -ge 200 ]; then
            echo "The test's session $1 would not end: $(echo $qmv_members)"
            return 1
        fi
        sleep 0.05
    done
    return 0
}

# Where CI runs (CI set and not false or 0) a check that cannot run fails; elsewhere it is listed
# as skipped (the test's SKIP_REGULAR_EXPRESSION matches GoogleTest's word). Returns the status
# to exit with.
qmv_unavailable()
{
    case "${CI-}" in
        "" | false | 0)
            echo "[  SKIPPED ] $1"
            return 0
            ;;
    esac
    echo "cannot run where CI runs: $1"
    return 1
}

# qmv_run_in_session DEADLINE COMMAND [ARGUMENT...]: runs the command in a session of its own and
# ends that session when the command ends; at the deadline (seconds) the command gets SIGABRT (a
# crash handler then shows where it was), ten seconds later SIGKILL. Shows the command's output
# and returns its status; a wrapper ended by SIGTERM, SIGINT or SIGHUP cleans up the same way.
qmv_run_in_session()
{
    qmv_deadline=$1
    shift
    qmv_log=$(mktemp) || return 1
    qmv_session_file=$(mktemp) || return 1
    qmv_signal=
    qmv_started=$(date +%s)
    # A test ended at its deadline leaves no core file behind.
    ulimit -c 0
    # The session's first process notes its id (its own pid) before it becomes the test.
    timeout --signal=ABRT --kill-after=10 "$qmv_deadline" \
        setsid sh -c 'echo "$$" > "$1"; shift; exec "$@"' qmv-test-session "$qmv_session_file" "$@" \
        > "$qmv_log" 2>&1 < /dev/null &
    qmv_runner=$!
    trap 'qmv_signal=TERM; kill -TERM "$qmv_runner" 2> /dev/null' TERM
    trap 'qmv_signal=INT; kill -TERM "$qmv_runner" 2> /dev/null' INT
    trap 'qmv_signal=HUP; kill -TERM "$qmv_runner" 2> /dev/null' HUP
    wait "$qmv_runner"
    qmv_status=$?
    # A trapped signal ends the wait early: wait again for the test's end (timeout passes the signal on).
    while [ -n "$qmv_signal" ] && kill -0 "$qmv_runner" 2> /dev/null; do
        wait "$qmv_runner"
        qmv_status=$?
    done
    trap - TERM INT HUP
    qmv_session=$(cat "$qmv_session_file")
    if [ -n "$qmv_session" ]; then
        qmv_end_session "$qmv_session" >> "$qmv_log" 2>&1 || qmv_status=1
    fi
    qmv_elapsed=$(($(date +%s) - qmv_started))
    cat "$qmv_log"
    if [ -n "$qmv_signal" ]; then
        echo "The test was ended with the wrapper (SIG$qmv_signal); its session was ended with it."
        qmv_status=1
    elif [ "$qmv_status" -eq 124 ] || { [ "$qmv_status" -eq 137 ] && [ "$qmv_elapsed" -ge "$qmv_deadline" ]; }; then
        echo "The test ran past the wrapper's deadline of $qmv_deadline s and was ended, with its session."
        qmv_status=1
    fi
    rm -f "$qmv_log" "$qmv_session_file"
    return "$qmv_status"
}

# Reads "--deadline SECONDS" from the front of the wrapper's arguments into qmv_deadline; the
# caller then drops qmv_shift arguments.
qmv_read_deadline()
{
    qmv_deadline=$qmv_default_deadline
    qmv_shift=0
    if [ "${1-}" = "--deadline" ]; then
        qmv_deadline=$2
        qmv_shift=2
    fi
}
