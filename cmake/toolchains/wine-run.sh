#!/usr/bin/env bash
# Runs a Windows program of the build under Wine for ctest and for test
# discovery: wine-run.sh WINE64 PROGRAM [ARGUMENTS...]
#
# Now and then Wine ends a program that has not started yet, with no output
# at all (its start-up messages are silenced by WINEDEBUG=-all). Such a run
# is said on standard error with its exit status and made once more; a
# program that failed after writing anything, or fails the second time too,
# fails as it did.
set -u
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/lp-wine-out-XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/lp-wine-err-XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run: $1 ended with status $status before writing anything; started once more" >&2
  "$wine" "$@"
  exit $?
fi
cat "$out"
cat "$err" >&2
exit "$status"
