"""Reads iscsi-test-cu's verbose output and judges it against the table of expected failures.

Usage: conformance_results.py <table> [--optional <device>:<family>.<suite>,...] <device>=<output file> ...
                              [--peer <name> <device>=<output file> ...]

A case is "<device> <family>.<suite>.<test>". It passes, fails, or is skipped when the suite
finds that it does not apply (no --dataloss, not an SBC device...). A case that the suite skips
because the target answered that the command is not implemented counts as failed: the families
run here are those that the device should implement, except the --optional ones, where it is a
skip. With --peer, the same families run against
another target are shown beside the service's, with the cases that pass there and fail here;
the peer's results are never judged. Exits 1 on a failure that the table does not
list, on a listed case that did not fail, on a case that did not run, or on a malformed table.
"""
import re
import sys

SUITE = re.compile(r"^Suite: (\S+)")
TEST = re.compile(r"^  Test: (\S+) \.\.\.(.*)$")
ASSERTION = re.compile(r"^\s+\d+\. \S+:\d+\s+- ")
SUMMARY = re.compile(r"^\s+tests\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)")
NOT_IMPLEMENTED = re.compile(r"\[SKIPPED\].*not (working/)?implemented", re.IGNORECASE)


class Case:
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.outcome = None
        self.raw = None
        self.not_implemented = False

    def finish(self, outcome):
        self.raw = outcome
        if outcome == "passed":
            text = "\n".join(self.lines)
            if NOT_IMPLEMENTED.search(text):
                self.not_implemented = True
                outcome = "failed"
            elif "[SKIPPED]" in text:
                outcome = "skipped"
        self.outcome = outcome

    def reason(self):
        for line in self.lines:
            line = line.strip()
            if line.startswith("[FAILED]") or NOT_IMPLEMENTED.search(line):
                return line
        for line in self.lines:
            if ASSERTION.match(line):
                return line.strip()
        return ""


def parse_run(text):
    """Returns the cases of one run in order and the suite's own count of tests run, or None."""
    cases = []
    suite = None
    case = None
    counted = None
    for line in text.splitlines():
        summary = SUMMARY.match(line)
        if summary:
            counted = (int(summary.group(2)), int(summary.group(4)))
            continue
        match = SUITE.match(line)
        if match:
            suite = match.group(1)
            case = None
            continue
        match = TEST.match(line)
        if match and suite:
            case = Case(f"{family_of(suite)}.{suite}.{match.group(1)}")
            cases.append(case)
            line = match.group(2)
        if case is None:
            continue
        if case.outcome is None:
            # CUnit writes its verdict after the case's last line; what follows "passed" on that
            # line belongs to the next suite's set-up.
            stripped = line.strip()
            if stripped.startswith("passed"):
                case.finish("passed")
            elif stripped == "FAILED":
                case.finish("failed")
            else:
                case.lines.append(line)
        elif case.outcome == "failed" and ASSERTION.match(line):
            case.lines.append(line)
    service_problem = next((line for line in text.splitlines() if line.startswith("conformance: ")), None)
    for case in cases:
        if service_problem:
            case.lines.insert(0, "[FAILED] " + service_problem[len("conformance: "):])
            case.outcome = "failed"
        if case.outcome is None:
            case.lines.append("[FAILED] the run ended inside this case")
            case.finish("failed")
    return cases, counted


def read_table(path):
    """The table: a case line ("<device> <case>"), then indented "reason:" and "quote:" lines."""
    table = {}
    current = None
    errors = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            if not line[0].isspace():
                current = line.strip()
                if current in table:
                    errors.append(f"line {number}: '{current}' is listed twice")
                table[current] = {}
                continue
            key, _, value = line.strip().partition(":")
            if current is None or key not in ("reason", "quote") or not value.strip():
                errors.append(f"line {number}: expected 'reason: ...' or 'quote: ...' under a case")
                continue
            table[current][key] = (table[current].get(key, "") + " " + value.strip()).strip()
    for name, fields in table.items():
        for key in ("reason", "quote"):
            if key not in fields:
                errors.append(f"'{name}' has no {key}")
    return table, errors


def family_of(suite):
    return "iSCSI" if suite.startswith("iSCSI") else "SCSI"


def read_runs(args, errors, optional=()):
    """The cases of "<device>=<output file>" arguments, by "<device> <case>"."""
    results = {}
    for arg in args:
        device, _, path = arg.partition("=")
        with open(path, encoding="utf-8", errors="replace") as f:
            cases, counted = parse_run(f.read())
        failed = sum(1 for c in cases if c.raw == "failed")
        if counted is None:
            errors.append(f"{device}: iscsi-test-cu ended before its summary (see {path})")
        elif counted != (len(cases), failed):
            errors.append(f"{device}: the suite ran {counted[0]} tests with {counted[1]} failed, "
                          f"read {len(cases)} with {failed} failed (see {path})")
        for case in cases:
            suite = ".".join(case.name.split(".")[:2])
            if case.not_implemented and f"{device}:{suite}" in optional:
                case.outcome = "skipped"
            results[f"{device} {case.name}"] = case
    return results


def family_counts(results, table):
    families = {}
    for name, case in results.items():
        device, test = name.split(" ", 1)
        family = f"{device} {'.'.join(test.split('.')[:2])}"
        counts = families.setdefault(family, {"passed": 0, "failed": 0, "skipped": 0, "listed": 0})
        counts[case.outcome] += 1
        if case.outcome == "failed" and name in table:
            counts["listed"] += 1
    return families


def print_families(families):
    print(f"{'family':<36} {'passed':>7} {'failed':>7} {'listed':>7} {'skipped':>8}")
    for family in sorted(families):
        c = families[family]
        print(f"{family:<36} {c['passed']:>7} {c['failed']:>7} {c['listed']:>7} {c['skipped']:>8}")
    total = {k: sum(c[k] for c in families.values()) for k in ("passed", "failed", "listed", "skipped")}
    print(f"{'total':<36} {total['passed']:>7} {total['failed']:>7} {total['listed']:>7} {total['skipped']:>8}")
    print("(listed: failures that the table expects; skipped: cases the suite found not to apply)")


def print_comparison(results, name, peer_results):
    """Pass/fail/skip per family for the service and the peer, then where the peer does better."""
    ours = family_counts(results, {})
    theirs = family_counts(peer_results, {})
    cell = lambda c: f"{c['passed']}/{c['failed']}/{c['skipped']}" if c else "-"
    print(f"{'family':<36} {'service':>12} {name:>12}   (passed/failed/skipped)")
    for family in sorted(set(ours) | set(theirs)):
        print(f"{family:<36} {cell(ours.get(family)):>12} {cell(theirs.get(family)):>12}")
    total = lambda f: {k: sum(c[k] for c in f.values()) for k in ("passed", "failed", "skipped")}
    print(f"{'total':<36} {cell(total(ours)):>12} {cell(total(theirs)):>12}")
    for case_name, case in sorted(peer_results.items()):
        mine = results.get(case_name)
        if case.outcome == "passed" and mine and mine.outcome != "passed":
            print(f"conformance: {name} passes, the service {mine.outcome}: {case_name}: {mine.reason()}")


def main(argv):
    table, errors = read_table(argv[1])
    for error in errors:
        print(f"conformance: {argv[1]}: {error}")
    args = argv[2:]
    optional = set()
    if args[:1] == ["--optional"]:
        optional = set(args[1].split(","))
        args = args[2:]
    peer_args = []
    if "--peer" in args:
        at = args.index("--peer")
        args, peer_name, peer_args = args[:at], args[at + 1], args[at + 2:]
    results = read_runs(args, errors, optional)

    unexpected = []
    for name, case in results.items():
        listed = name in table
        if case.outcome == "failed" and not listed:
            unexpected.append(f"FAIL  {name}: {case.reason()}")
        elif case.outcome != "failed" and listed:
            unexpected.append(f"PASS  {name}: listed as failing, but it {case.outcome}")
    for name in table:
        if name not in results:
            unexpected.append(f"NOT RUN  {name}: listed, but the suite did not report it")

    print_families(family_counts(results, table))
    if peer_args:
        print_comparison(results, peer_name, read_runs(peer_args, [], optional))
    for line in unexpected + errors:
        print(f"conformance: {line}")
    if unexpected or errors:
        print(f"conformance: FAILED ({len(unexpected)} unexpected results)")
        return 1
    print("conformance: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
