"""Prints in one line what a lane's runner counted, read from the lane's log.

What ran and what was skipped, or for the fuzzer its runs and speed.

    python3 scripts/lane-summary.py KIND LOG [JUNIT]

KIND is ctest (with the JUnit file ctest wrote, for the counts of the
Python modules inside it), unittest, fuzz, bench, labs, mistakes, checker, or
ctest+fuzz for a lane that runs both.
"""

import re
import sys


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def unittest_counts(text):
    """Sums what every unittest run in the text reported."""
    ran = sum(int(n) for n in re.findall(r"^Ran (\d+) tests? in", text, re.M))
    skipped = sum(int(n) for n in re.findall(r"^(?:OK|FAILED) \(.*?skipped=(\d+)", text, re.M))
    modules = len(re.findall(r"^Ran \d+ tests? in", text, re.M))
    return ran, skipped, modules


def ctest(log, junit):
    text = read(log)
    total = re.findall(r"tests passed, (\d+) tests? failed out of (\d+)", text)
    if not total:
        return "ctest reported no result"
    failed, count = (int(n) for n in total[-1])
    not_run = len(re.findall(r"^\s*\d+ - .*\((?:Skipped|Disabled|Not Run)\)$", text, re.M))
    ran, skipped, modules = unittest_counts(read(junit).replace("&#10;", "\n")) if junit else (0, 0, 0)
    parts = ["ctest: %d tests, %d skipped" % (count, not_run)]
    if failed:
        parts[0] += ", %d failed" % failed
    if modules:
        parts.append("in its %d Python modules: %d tests, %d skipped" % (modules, ran, skipped))
    return "; ".join(parts)


def unittest(log):
    ran, skipped, modules = unittest_counts(read(log))
    if not modules:
        return "unittest reported no result"
    failures = sum(int(n) for n in re.findall(r"^FAILED \((?:failures|errors)=(\d+)", read(log), re.M))
    line = "unittest: %d tests in %d module%s, %d skipped" % (ran, modules, "" if modules == 1 else "s",
                                                            skipped)
    return line + (", failing in %d" % failures if failures else "")


def fuzz(log):
    text = read(log)
    done = re.findall(r"^Done (\d+) runs in (\d+) second", text, re.M)
    speed = re.findall(r"^stat::average_exec_per_sec:\s*(\d+)", text, re.M)
    corpus = re.findall(r"^#\d+\s+DONE\s.*?corp: (\d+)/", text, re.M)
    if not done:
        crash = re.search(r"^==\d+== ?ERROR: .*$|^SUMMARY: .*$", text, re.M)
        return crash.group(0) if crash else "the fuzzer reported no result"
    runs, seconds = done[-1]
    line = "%s runs in %s s" % (runs, seconds)
    if speed:
        line += ", %s runs/s" % speed[-1]
    if corpus:
        line += ", corpus of %s inputs" % corpus[-1]
    return line


def bench(log):
    lines = read(log).splitlines()
    separator = re.compile(r"^\|[-:| ]+\|$")
    rows = [line for i, line in enumerate(lines) if line.startswith("|") and not separator.match(line)
            and not (i + 1 < len(lines) and separator.match(lines[i + 1]))]
    if not rows:
        return "the benchmark printed no table"
    return "%d figures on a tiny workload (nothing judged), tables in out/bench/results/" % len(rows)


def labs(log):
    text = read(log)
    counts = re.findall(r"^labs: (\d+) passed, (\d+) failed, (\d+) skipped$", text, re.M)
    captures = len(re.findall(r"^ok     \S+\.pcapng: ", text, re.M))
    if not counts:
        return "the labs reported no result (%d captures checked)" % captures
    passed, failed, skipped = counts[-1]
    return "labs: %s passed, %s failed, %s skipped; captures: %d checked" % (
        passed, failed, skipped, captures)


def mistakes(log):
    text = read(log)
    total = re.findall(r"^mistakes: (\d+) of (\d+) caught$", text, re.M)
    if not total:
        built = re.findall(r"^mistakes: (\d+) of (\d+) not built$", text, re.M)
        if built:
            return "%s of %s mistakes not built (a patch that no longer applies?)" % built[-1]
        return "the mistakes lane reported no result"
    caught, count = (int(n) for n in total[-1])
    if caught == count:
        return "%d mistakes caught" % count
    return "%d of %d mistakes caught" % (caught, count)


def checker(log):
    text = read(log)
    total = re.findall(r"^checker: (\d+) of (\d+) runs as they should be$", text, re.M)
    if not total:
        return "the checker's lane reported no result"
    return "checker: %s of %s runs as they should be" % total[-1]


def main():
    kind, log = sys.argv[1], sys.argv[2]
    junit = sys.argv[3] if len(sys.argv) > 3 else None
    if kind == "ctest":
        print(ctest(log, junit))
    elif kind == "ctest+fuzz":
        print("%s; fuzzing: %s" % (ctest(log, junit), fuzz(log)))
    else:
        print({"unittest": unittest, "fuzz": fuzz, "bench": bench, "labs": labs,
               "mistakes": mistakes, "checker": checker}[kind](log))


if __name__ == "__main__":
    main()
