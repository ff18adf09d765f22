#!/bin/sh
# test-summary.sh CTEST-OUTPUT BUILD-DIR: what a quiet test run shows of ctest's output, its
# summary (passed, failed, did not run) and, for every test that was skipped, why: the lines of
# its own output that say so (each skipped test prints its reason, which ctest keeps in its log).
set -u
out=$1
last="$2/Testing/Temporary/LastTest.log"
sed -n '/tests passed, /,$p' "$out" | grep -v '^Label Time Summary:$\|sec\*proc'
skipped=$(sed -n 's/^ *[0-9]* - \(.*\) (Skipped)$/\1/p' "$out")
[ -n "$skipped" ] && [ -f "$last" ] || exit 0
echo "Why they were skipped:"
for name in $skipped; do
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { mine = 1; next }
    mine && /^Output:$/ { getline; inside = 1; next }
    inside && /^<end of output>$/ { exit }
    inside && tolower($0) ~ /skip/ { print "  " name ": " $0 }
  ' "$last"
done
