#!/bin/sh
# test-summary.sh CTEST-OUTPUT JUNIT-XML: what a quiet test run shows of ctest's run: its summary
# (passed, failed, did not run) and, for every test that was skipped, why: the lines of its own
# output that say so (each skipped test prints its reason; ctest's JUnit report keeps it).
set -u
sed -n '/tests passed, /,$p' "$1" | grep -v '^Label Time Summary:$\|sec\*proc\|^$'
[ -f "$2" ] || exit 0
python3 - "$2" <<'PY'
import sys
import xml.etree.ElementTree as ET

skipped = [t for t in ET.parse(sys.argv[1]).getroot().iter("testcase")
           if t.find("skipped") is not None]
if skipped:
    print("Why they were skipped:")
for t in skipped:
    out = [l.strip() for l in (t.findtext("system-out") or "").splitlines() if l.strip()]
    said = [l for l in out if "skip" in l.lower()] or out[-1:] or ["(it gave no reason)"]
    for line in said[:3]:
        print("  %s: %s" % (t.get("name"), line))
PY
