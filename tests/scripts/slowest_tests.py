#!/usr/bin/env python3
"""Prints the slowest tests of ctest's JUnit reports and the count of all.

    slowest_tests.py COUNT REPORT.xml...

Each report is named for its run (sanitizers.xml, release.xml). The reports
are read with a pattern, not an XML parser: a test's captured output may hold
characters that XML does not allow.
"""
import html
import re
import sys
from pathlib import Path

CASE = re.compile(r'<testcase name="([^"]*)" classname="[^"]*" time="([^"]*)" status="([^"]*)"')


def main():
    count = int(sys.argv[1])
    cases = []
    for report in sys.argv[2:]:
        run = Path(report).stem
        text = Path(report).read_text(encoding="utf-8", errors="replace")
        for name, seconds, status in CASE.findall(text):
            cases.append((float(seconds), run, html.unescape(name), status))
    for seconds, run, name, _ in sorted(cases, reverse=True)[:count]:
        print(f"{seconds:8.1f} s  {run:<10}  {name}")
    passed = sum(1 for case in cases if case[3] == "run")
    failed = sum(1 for case in cases if case[3] == "fail")
    skipped = len(cases) - passed - failed
    print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")


if __name__ == "__main__":
    main()
