#!/usr/bin/env python3
"""Prints one suite's summary from what ctest and the test programs wrote.

    test-summary.py NAME CTEST_JUNIT REPORTS_FOLDER

CTEST_JUNIT is ctest's --output-junit file; REPORTS_FOLDER holds one GoogleTest XML
report per ctest test (GTEST_OUTPUT, set by tests/CMakeLists.txt), named after it.
A test program's cases are counted one by one; a test without such a report (a
script) counts as one case. The first line reads "NAME: P passed, F failed, S skipped";
the lines after it give the time and name every skipped and failed case. Exits 1
when a case failed.
"""
import os
import sys
import xml.etree.ElementTree as ET


def reason(message):
    """A GoogleTest message's first line after its "file:line" one, with that place."""
    lines = [line for line in (message or "").splitlines() if line.strip()]
    if len(lines) > 1:
        return [f"{lines[0]}: {lines[1].strip()}"]
    return lines


def gtest_cases(report):
    """(name, outcome, reason) of each case in a GoogleTest XML report."""
    cases = []
    for case in ET.parse(report).getroot().iter("testcase"):
        name = f'{case.get("classname")}.{case.get("name")}'
        failure = case.find("failure")
        skipped = case.find("skipped")
        if failure is not None:
            cases.append((name, "failed", reason(failure.get("message"))))
        elif skipped is not None or case.get("result") == "skipped":
            cases.append((name, "skipped",
                          reason(skipped.get("message") if skipped is not None else "")))
        elif case.get("status") == "notrun":
            continue  # a case the filter left out
        else:
            cases.append((name, "passed", []))
    return cases


def main():
    name, junit, reports = sys.argv[1:4]
    suite = ET.parse(junit).getroot()
    seconds = float(suite.get("time") or 0)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    notes = []
    for test in suite.iter("testcase"):
        test_name = test.get("name")
        status = test.get("status")
        report = os.path.join(reports, test_name + ".xml")
        cases = []
        if os.path.exists(report):
            try:
                # A program that runs on several rigs: its cases are told apart by the
                # ctest test that ran them.
                cases = [(f"{case} in {test_name}", outcome, why)
                         for case, outcome, why in gtest_cases(report)]
            except ET.ParseError:
                cases = []
        ctest_failed = status == "fail" or test.find("failure") is not None
        if ctest_failed and not any(outcome == "failed" for _, outcome, _ in cases):
            # Crashed, timed out or failed outside its cases: the test itself failed.
            cases.append((test_name, "failed", ["the test program failed (see its output)"]))
        if not cases:
            if status in ("notrun", "disabled") or test.find("skipped") is not None:
                # A script that skips says why in its last line of output.
                output = test.findtext("system-out") or ""
                said = [line for line in output.splitlines() if line.strip()]
                cases = [(test_name, "skipped", said[-1:] or [status])]
            else:
                cases = [(test_name, "passed", [])]
        for case, outcome, reason in cases:
            counts[outcome] += 1
            if outcome != "passed":
                notes.append(f"  {outcome}: {case}" + (f" ({reason[0]})" if reason else ""))
    print(f'{name}: {counts["passed"]} passed, {counts["failed"]} failed, '
          f'{counts["skipped"]} skipped')
    print(f"  time: {int(seconds) // 60} min {int(seconds) % 60} s")
    for note in notes:
        print(note)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
