#!/bin/sh
# Runs check_test_wrapper.sh as a clone under /tmp has it: the wrapper, the check and their
# support files copied to a fresh folder under /tmp (the checkout), the check's own files there too
# (TMPDIR, the build), wherever this checkout lives. A wrapper that hides any of /tmp from its test
# fails the check: the stand-in test never starts.
# Usage: check_wrapper_under_tmp.sh WRAPPER CASE, WRAPPER as a path below tests/
# (plugin/run_in_private_namespaces.sh).
tests=$(cd "$(dirname "$0")/.." && pwd) || exit 1
wrapper=$1
case=$2
root=$(mktemp -d /tmp/qmv-checkout.XXXXXX) || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tests/support" "$root/tests/$(dirname "$wrapper")" "$root/build" || exit 1
cp "$tests"/support/*.sh "$root/tests/support/" && cp "$tests/$wrapper" "$root/tests/$wrapper" || exit 1
echo "checkout and build under $root"
TMPDIR=$root/build sh "$root/tests/support/check_test_wrapper.sh" "$root/tests/$wrapper" "$case"
exit $?
