#!/bin/sh
# Runs a test in namespaces of its own (user, network and mount, no privilege needed) with an X
# socket folder of its own (a private tmpfs on /tmp/.X11-unix), in a session of its own (see
# test_session.sh). An X server the test starts there on ":0" listens on sockets that only the test
# sees (the abstract one is the network namespace's, the path under /tmp/.X11-unix the mount
# namespace's): no other server on the machine is touched or found. Everything else stays where it
# is, /tmp included, so a checkout or a build under /tmp works as anywhere else. The server's lock
# file would be in the shared /tmp: the test starts it with -nolock (its sockets are its own anyway).
# Where such namespaces or Xvfb are missing, the test fails where CI runs and is listed as skipped
# elsewhere.
# Usage: run_in_private_namespaces.sh [--deadline SECONDS] TEST [ARGUMENT...]
qmv_support_dir=$(dirname "$0")/../support
. "$qmv_support_dir/test_session.sh"
qmv_read_deadline "$@"
shift "$qmv_shift"

xvfb=$(command -v "${QMV_XVFB:-Xvfb}") || {
    qmv_unavailable "no display server: Xvfb is not installed (scripts/setup installs xvfb)"
    exit $?
}
# The folder to cover must exist; an X server makes it so, with these rights, when it is missing.
[ -d /tmp/.X11-unix ] || mkdir -p -m 1777 /tmp/.X11-unix 2> /dev/null
if ! unshare --user --map-root-user --net --mount sh -c 'mount -t tmpfs qmv-x11 /tmp/.X11-unix' > /dev/null 2>&1; then
    qmv_unavailable "no private namespaces: unshare --user --map-root-user --net --mount (and a tmpfs on /tmp/.X11-unix in them) is refused here (user namespaces disabled?)"
    exit $?
fi
QMV_XVFB=$xvfb
QMV_PRIVATE_NAMESPACES=1
export QMV_XVFB QMV_PRIVATE_NAMESPACES

qmv_run_in_session "$qmv_deadline" unshare --user --map-root-user --net --mount \
    sh -c 'mount -t tmpfs -o mode=1777 qmv-x11 /tmp/.X11-unix && exec "$@"' qmv-private-namespaces "$@"
exit $?
