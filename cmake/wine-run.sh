#!/bin/sh
# Runs one Windows program under Wine for ctest:  wine-run.sh WINE PROGRAM [ARGUMENTS...]
#
# ctest lists the tests of every program before it runs any, so a single Wine start that fails
# while listing ends the whole run (seen once on a loaded CI machine: status 1, no output). A
# listing is therefore tried three times, and what a failed try wrote is kept in the log; a test
# itself runs once, as it is.
wine=$1
shift
case " $* " in
  *" --gtest_list_tests "*) ;;
  *) exec "$wine" "$@" ;;
esac
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
try=1
while :; do
  status=0
  "$wine" "$@" >"$out" 2>"$err" || status=$?
  if [ "$status" -eq 0 ] || [ "$try" -ge 3 ]; then
    cat "$out"
    cat "$err" >&2
    exit "$status"
  fi
  echo "wine-run: listing the tests of $1 failed with status $status (try $try of 3); it wrote:" >&2
  cat "$out" "$err" >&2
  try=$((try + 1))
  sleep 1
done
