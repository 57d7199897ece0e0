# Sourced by the test wrappers (tests/plugin/run_with_display.sh, tests/editor/run_browser_test.sh,
# tests/plugin/run_in_private_namespaces.sh), which set qmv_support_dir to this file's folder first
# (the session's holder sources it again from there).
# Plain POSIX sh: CTest runs the wrappers with Debian's /bin/sh (dash), without a terminal.
#
# A test runs in a session of its own (setsid), its output in a file that is shown when it ends.
# When it ends, crashes or runs past the wrapper's deadline, every process left in its session is
# ended: the browser's helpers and the web engine's processes would otherwise run on, holding the
# output (CTest would wait for them for ever). A process group is not enough: without a terminal
# `set -m` makes none, and a test's children may make groups of their own.
#
# The session is led by a holder, a shell of the wrapper's, which starts the test, waits for it and
# then ends every other process of its session before it ends itself. The session's id is the
# holder's process id, which the kernel gives to no other process while the holder lives: so the
# clean-up can only ever end processes of this test's session. (Were the test itself the leader,
# its id would be free again once it ended and was reaped, and another program that made a
# session of its own could be given it, and be ended in its place.)
#
# The deadline must come before CTest's own time-out for the test: at its time-out CTest ends the
# wrapper itself, and the clean-up would never run (qmv_add_session_test in cmake/QmvHelpers.cmake
# sets both).

qmv_default_deadline=840

# Reads the status line of process $1 into qmv_state, qmv_parent and qmv_session; false when there
# is no such process.
qmv_read_process()
{
    qmv_line=
    { read -r qmv_line < "/proc/$1/stat"; } 2> /dev/null || return 1
    # "pid (name) state ppid pgrp session ...": the name may hold anything, so the fields are read
    # after its last ") ".
    set -f
    # shellcheck disable=SC2086
    set -- ${qmv_line##*) }
    set +f
    [ "$#" -ge 4 ] || return 1
    qmv_state=$1
    qmv_parent=$2
    qmv_session=$4
}

# True while $1 is a child of this shell that it has not reaped yet (after that, its id may belong
# to another process).
qmv_is_child()
{
    qmv_read_process "$1" && [ "$qmv_parent" = "$$" ]
}

# Waits for the child $1 of this shell and returns its status. A trapped signal ends a wait early
# (with a status above 128); the wait then goes on while the child is still there.
qmv_wait_for_child()
{
    wait "$1"
    qmv_waited=$?
    while [ "$qmv_waited" -gt 128 ] && qmv_is_child "$1"; do
        wait "$1"
        qmv_waited=$?
    done
    return "$qmv_waited"
}

# Prints the processes of session $1 that still run (one that ended but is not reaped yet is past
# harm), one pid a line, leaving out this shell and the process that lists them.
qmv_session_members()
{
    qmv_lister=
    { read -r qmv_lister _ < /proc/self/stat; } 2> /dev/null
    for qmv_stat in /proc/[0-9]*/stat; do
        qmv_pid=${qmv_stat#/proc/}
        qmv_pid=${qmv_pid%/stat}
        if [ "$qmv_pid" != "$$" ] && [ "$qmv_pid" != "$qmv_lister" ] && qmv_read_process "$qmv_pid" \
            && [ "$qmv_session" = "$1" ] && [ "$qmv_state" != Z ] && [ "$qmv_state" != X ]; then
            echo "$qmv_pid"
        fi
    done
}

# Ends every other process of this shell's own session (this shell leads it), including those
# started while it is being ended.
qmv_end_own_session()
{
    qmv_rounds=0
    while qmv_members=$(qmv_session_members "$$") && [ -n "$qmv_members" ]; do
        # shellcheck disable=SC2086
        kill -KILL $qmv_members 2> /dev/null
        qmv_rounds=$((qmv_rounds + 1))
        if [ "$qmv_rounds" -ge 200 ]; then
            echo "The test's session $$ would not end: $(echo $qmv_members)"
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

# Traps SIGTERM, SIGINT and SIGHUP: each is noted in qmv_signal and passed on to this shell's child
# $1 as SIGTERM.
qmv_pass_signals_to()
{
    qmv_signal=
    qmv_signal_target=$1
    trap 'qmv_pass_signal TERM' TERM
    trap 'qmv_pass_signal INT' INT
    trap 'qmv_pass_signal HUP' HUP
}

qmv_pass_signal()
{
    qmv_signal=$1
    if qmv_is_child "$qmv_signal_target"; then
        kill -TERM "$qmv_signal_target" 2> /dev/null
    fi
}

# qmv_hold_session DEADLINE COMMAND [ARGUMENT...]: the holder, run as the leader of a session of its
# own (see above). Runs the command; at the deadline (seconds) the command gets SIGABRT (a crash
# handler then shows where it was), ten seconds later SIGKILL; a SIGTERM, SIGINT or SIGHUP reaches
# it as SIGTERM. Then ends every other process of the session, and returns the command's status
# (1 when the session would not end).
qmv_hold_session()
{
    qmv_deadline=$1
    shift
    timeout --signal=ABRT --kill-after=10 "$qmv_deadline" "$@" &
    qmv_command=$!
    qmv_pass_signals_to "$qmv_command"
    qmv_wait_for_child "$qmv_command"
    qmv_status=$?
    # The clean-up runs to its end whatever the wrapper is told meanwhile.
    trap '' TERM INT HUP
    qmv_end_own_session || qmv_status=1
    return "$qmv_status"
}

# qmv_run_in_session DEADLINE COMMAND [ARGUMENT...]: runs the command in a session of its own, led
# by a holder that ends the session when the command ends (see qmv_hold_session). Shows the
# command's output and returns its status; a wrapper ended by SIGTERM, SIGINT or SIGHUP cleans up
# the same way.
qmv_run_in_session()
{
    qmv_deadline=$1
    shift
    if [ ! -r "${qmv_support_dir-}/test_session.sh" ]; then
        echo "The wrapper set no qmv_support_dir (the folder of test_session.sh): the test was not run."
        return 1
    fi
    qmv_log=$(mktemp) || return 1
    qmv_started=$(date +%s)
    # A test ended at its deadline leaves no core file behind.
    ulimit -c 0
    setsid -w sh -c '. "$1/test_session.sh"; shift; qmv_hold_session "$@"' qmv-test-session \
        "$qmv_support_dir" "$qmv_deadline" "$@" > "$qmv_log" 2>&1 < /dev/null &
    qmv_holder=$!
    qmv_pass_signals_to "$qmv_holder"
    qmv_wait_for_child "$qmv_holder"
    qmv_status=$?
    trap - TERM INT HUP
    qmv_elapsed=$(($(date +%s) - qmv_started))
    cat "$qmv_log"
    if [ -n "$qmv_signal" ]; then
        echo "The test was ended with the wrapper (SIG$qmv_signal); its session was ended with it."
        qmv_status=1
    elif [ "$qmv_status" -eq 124 ] || { [ "$qmv_status" -eq 137 ] && [ "$qmv_elapsed" -ge "$qmv_deadline" ]; }; then
        echo "The test ran past the wrapper's deadline of $qmv_deadline s and was ended, with its session."
        qmv_status=1
    fi
    rm -f "$qmv_log"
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
