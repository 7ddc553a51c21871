#!/usr/bin/env python3
"""Run every fuzzer of the fuzz build for a set time and print one line each.

usage: run.py <fuzz build folder> <seconds per fuzzer> [--jobs N] [--rss-mb M]
              [--only NAME[,NAME...]]

The fuzzers and their seeds are listed in fuzzers.txt beside this file. Each
keeps its corpus in <build>/corpus/<name> (so later runs start from what
earlier ones found) and its log and any finding in <build>/findings/<name>/.
A run first runs the inputs of the fuzzer's earlier findings again: the first
that still fails is the run's finding; each that passes is moved to passed/
beside them. A seed longer than the fuzzer's longest input is a finding too
(libFuzzer reads only the first -max_len bytes of a corpus file). A run ends at its time, or at its first finding: a crash or sanitizer report,
a leak, an input that runs longer than the time-out, one that asks for a block
larger than the fuzzer's malloc limit, one that makes the process hold more
heap than the fuzzer's amplification limit allows for its size (the fuzzer's
own judge, ZEK_FUZZ_AMPLIFICATION), one that runs longer than the fuzzer's time
limit allows for its size (ZEK_FUZZ_TIME, judged the same way), or, for the
value fuzzer, an output whose pixels are not those DCMTK decodes from the input. The exit status is 1 when
any fuzzer found something or could not run, else 0.
"""
import argparse
import concurrent.futures
import fcntl
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 30  # libFuzzer's -timeout: seconds one input may run, at the least
TOP = os.path.dirname(os.path.dirname(HERE))
SEED_SECONDS = 600  # the longest a seed program may take: one that runs on is hung

FINDINGS = [  # (what the log says, what it is), first match wins
    ("ZEK-FUZZ amplification:", "memory amplification"),
    ("ZEK-FUZZ time:", "too slow for its size"),
    ("ZEK-FUZZ value oracle", "wrong values"),
    ("ERROR: libFuzzer: out-of-memory", "memory blow-up"),
    ("ERROR: libFuzzer: malloc(", "memory blow-up"),
    ("ERROR: libFuzzer: timeout", "time-out"),
    ("ERROR: LeakSanitizer", "leak"),
    ("ERROR: AddressSanitizer: stack-overflow", "crash (stack overflow)"),
    ("ERROR: AddressSanitizer", "crash (AddressSanitizer)"),
    ("runtime error:", "undefined behaviour"),
    ("ERROR: libFuzzer: deadly signal", "crash"),
    ("ERROR: libFuzzer: fuzz target exited", "exit"),
]


def read_table():
    rows = []
    with open(os.path.join(HERE, "fuzzers.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|")]
            if len(fields) != 6 or not fields[1].isdigit() or not fields[2].isdigit() or \
                    not re.fullmatch(r"-|[1-9][0-9]*x\+[0-9]+M", fields[3]) or \
                    not re.fullmatch(r"-|[0-9]+ms/K\+[0-9]+s", fields[4]):
                sys.exit(f"fuzzers.txt:{number}: want 'program | longest input | malloc MB | amplification | time | seeds'")
            rows.append((fields[0], int(fields[1]), int(fields[2]), fields[3], fields[4], fields[5]))
    return rows


def plant_seeds(build, seeds, corpus, max_len):
    """Copies the fuzzer's seeds into its corpus; an error text or None."""
    if seeds == "-":
        return None
    for one in (x.strip() for x in seeds.split(",")):
        error = plant_one(build, one, corpus, max_len)
        if error:
            return error
    return None


def too_long(path, max_len):
    """libFuzzer reads only the first -max_len bytes of a corpus file, so a seed
    longer than the fuzzer's longest input would only ever run cut; the size or
    None."""
    size = os.path.getsize(path)
    return size if size > max_len else None


def plant_one(build, seeds, corpus, max_len):
    kind, _, what = seeds.partition(":")
    if kind == "dir":
        folder = os.path.join(TOP, what)
        for name in sorted(os.listdir(folder)):
            size = too_long(os.path.join(folder, name), max_len)
            if size is not None:
                return f"{what}/{name} is {size} bytes, past the fuzzer's longest input {max_len}"
            shutil.copy(os.path.join(folder, name), corpus)
        return None
    if kind == "prog":
        program, _, sub = what.partition(" ")
        with tempfile.TemporaryDirectory(dir=build) as root:
            try:
                done = subprocess.run([os.path.join(build, "bin", program), root],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                      timeout=SEED_SECONDS)
            except subprocess.TimeoutExpired:
                return f"{program} did not end in {SEED_SECONDS} s"
            if done.returncode != 0:
                return f"{program} failed: {done.stderr.strip()[-200:]}"
            folder = os.path.join(root, sub or ".")
            planted = 0
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    size = too_long(path, max_len)
                    if size is not None:
                        return f"{program} wrote {name} of {size} bytes, past the fuzzer's longest input {max_len}"
                    shutil.copy(path, os.path.join(corpus, f"seed-{name}"))
                    planted += 1
            # A seed program that ran and planted nothing leaves the fuzzer
            # without the shapes it was written to start from.
            if not planted:
                return f"{program} wrote no file into {sub or 'its folder'}"
        return None
    return f"unknown seeds '{seeds}'"


def wall_timeout(max_len, time_limit):
    """libFuzzer's -timeout for a fuzzer: TIMEOUT, or three times what its time
    oracle allows its longest input, whichever is longer. The oracle counts the
    processor time of the product's part only; the wall time-out also covers the
    harness's own judge and a loaded machine, and must not fire first."""
    found = re.fullmatch(r"([0-9]+)ms/K\+([0-9]+)s", time_limit)
    if not found:
        return TIMEOUT
    allowed = int(found.group(1)) * max_len / 1024 / 1000 + int(found.group(2))
    return max(TIMEOUT, math.ceil(3 * allowed))


# The names libFuzzer gives the inputs it writes to the artifact prefix.
FOUND = re.compile(r"(crash|leak|timeout|oom|slow-unit)-")
RERUN_BATCH = 100  # earlier findings given to one fuzzer process at a time


def judge(text, code, out):
    """What a fuzzer's log says it found, for an end at a status other than 0
    (None: it hung): the finding, the oracle's words and the input."""
    found = {"finding": "the fuzzer itself hung", "input": ""}
    if code is None:
        return found
    found["finding"] = next((what for pattern, what in FINDINGS if pattern in text), f"exit {code}")
    # The oracles' own words say what was found.
    said = re.findall(r"ZEK-FUZZ (?:amplification|value oracle|time): .*", text)
    if said:
        found["said"] = said[-1]
    unit = re.findall(r"Test unit written to (\S+)", text)
    if unit:
        found["input"] = os.path.join(out, os.path.basename(unit[-1])) if not os.path.isabs(unit[-1]) else unit[-1]
    return found


def with_time_out(result, timeout):
    """libFuzzer's own time-out, with its figure as the time oracle gives one."""
    if result["finding"] == "time-out" and not result.get("said") and result["input"]:
        try:
            size = os.path.getsize(result["input"])
            result["said"] = f"an input of {size} bytes ran past the fuzzer's time-out of {timeout} s"
        except OSError:
            pass
    return result


def rerun_findings(command, env, out, timeout, log):
    """Runs the inputs of the fuzzer's earlier findings again, whole, each as
    one input. The first that still fails is the run's finding (a dict as
    judge's, with that input); each that ran through is moved to passed/
    beside them, so it is not run again; None when none failed."""
    inputs = sorted(e.path for e in os.scandir(out) if FOUND.match(e.name) and e.is_file(follow_symlinks=False))
    for path in inputs:
        try:
            with open(path, "rb"):
                pass
        except OSError as e:
            return {"finding": f"an earlier finding cannot be read ({e.strerror})", "input": path}
    for first in range(0, len(inputs), RERUN_BATCH):
        batch = inputs[first:first + RERUN_BATCH]
        log.write(f"fuzz: running the inputs of earlier findings again: {len(batch)}\n")
        log.flush()
        start = log.tell()
        # Whatever the fuzzer writes of them now is a copy of an input kept here.
        with tempfile.TemporaryDirectory(dir=out) as scratch:
            try:
                done = subprocess.run(command + ["-artifact_prefix=" + scratch + "/"] + batch, stdout=log,
                                      stderr=subprocess.STDOUT, env=env, cwd=out,
                                      timeout=(timeout + 30) * len(batch) + 120)
                code = done.returncode
            except subprocess.TimeoutExpired:
                code = None
        with open(log.name, encoding="utf-8", errors="replace") as f:
            f.seek(start)
            text = f.read()
        executed = set(re.findall(r"^Executed (.+) in \d+ ms$", text, re.M))
        if code != 0:
            found = judge(text, code, out)
            running = re.findall(r"^Running: (.+)$", text, re.M)
            found["input"] = running[-1] if running else batch[0]
            executed.discard(found["input"])
        passed = [p for p in batch if p in executed]
        if passed:
            os.makedirs(os.path.join(out, "passed"), exist_ok=True)
        for path in passed:
            try:
                os.replace(path, os.path.join(out, "passed", os.path.basename(path)))
            except OSError:
                pass
        if code != 0:
            return found
    return None


def run_one(build, name, max_len, malloc_mb, amplification, time_limit, seeds, seconds, rss_mb):
    program = os.path.join(build, "bin", name)
    corpus = os.path.join(build, "corpus", name)
    out = os.path.join(build, "findings", name)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    # Two runs at once of one fuzzer would share its log and its findings:
    # the second waits for the first.
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return run_locked(build, name, program, corpus, out, max_len, malloc_mb, amplification, time_limit,
                          seeds, seconds, rss_mb)


def run_locked(build, name, program, corpus, out, max_len, malloc_mb, amplification, time_limit, seeds, seconds,
               rss_mb):
    result = {"name": name, "runs": "-", "cov": "-", "ft": "-", "corpus": "-", "rss": "-",
              "finding": "", "input": "", "log": os.path.join(out, "log.txt")}
    if not os.access(program, os.X_OK):
        result["finding"] = "not built"
        return result
    error = plant_seeds(build, seeds, corpus, max_len)
    if error:
        result["finding"] = "seeds: " + error
        return result
    timeout = wall_timeout(max_len, time_limit)
    limits = [f"-max_len={max_len}", f"-rss_limit_mb={max(rss_mb, malloc_mb)}", f"-malloc_limit_mb={malloc_mb}",
              f"-timeout={timeout}"]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1", ZEK_FUZZ_AMPLIFICATION=amplification, ZEK_FUZZ_TIME=time_limit)
    command = [program, f"-max_total_time={seconds}"] + limits + [
        "-print_final_stats=1", "-artifact_prefix=" + out + "/", corpus]
    with open(result["log"], "w", encoding="utf-8", errors="replace") as log:
        # The inputs of earlier findings first: a finding stays one until it passes.
        found = rerun_findings([program] + limits, env, out, timeout, log)
        if found:
            result.update(found)
            return with_time_out(result, timeout)
        log.flush()
        start = log.tell()
        # A fuzzer that hangs outside an input (never expected) is stopped well after its time.
        try:
            done = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=out,
                                  timeout=seconds * 2 + 120)
            code = done.returncode
        except subprocess.TimeoutExpired:
            code = None
    with open(result["log"], encoding="utf-8", errors="replace") as f:
        f.seek(start)
        text = f.read()
    for pattern, key in ((r"stat::number_of_executed_units:\s*(\d+)", "runs"),
                         (r"stat::peak_rss_mb:\s*(\d+)", "rss")):
        found = re.findall(pattern, text)
        if found:
            result[key] = found[-1]
    for key in ("cov", "ft"):
        found = re.findall(rf"\b{key}: (\d+)", text)
        if found:
            result[key] = found[-1]
    found = re.findall(r"corp: (\d+)/", text)
    if found:
        result["corpus"] = found[-1]
    if result["rss"] == "-":
        found = re.findall(r"rss: (\d+)Mb", text)
        if found:
            result["rss"] = str(max(int(x) for x in found))
    if code != 0:
        result.update(judge(text, code, out))
        with_time_out(result, timeout)
    elif result["runs"] in ("-", "0"):
        # An end at status 0 with no input run (no engine's loop, or one left
        # at once) fuzzed nothing: it must not pass as clean.
        result["finding"] = "ran no input"
    elif time_limit != "-" and "ZEK-FUZZ time limit:" not in text:
        # A limit the fuzzer never took up would let a quadratic walk pass as clean.
        result["finding"] = "time limit not enforced (the fuzzer does not read ZEK_FUZZ_TIME)"
    elif amplification != "-" and "ZEK-FUZZ amplification limit:" not in text:
        # As for time: a limit never taken up would let a blow-up pass as clean.
        result["finding"] = "amplification limit not enforced (the fuzzer does not read ZEK_FUZZ_AMPLIFICATION)"
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("seconds", type=int)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--rss-mb", type=int, default=2048)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows = read_table()
    listed = {r[0] for r in rows}
    unlisted = sorted(n for n in os.listdir(os.path.join(build, "bin"))
                      if n.endswith("Fuzz") and n not in listed)
    if unlisted:
        sys.exit(f"fuzz: built but not in fuzzers.txt: {', '.join(unlisted)}")
    if args.only:
        wanted = set(args.only.split(","))
        if wanted - listed:
            parser.error(f"--only: not in fuzzers.txt: {', '.join(sorted(wanted - listed))}")
        rows = [r for r in rows if r[0] in wanted]
    jobs = max(1, min(args.jobs, len(rows)))
    print(f"fuzz: {len(rows)} fuzzers, {args.seconds} s each, {jobs} at a time, "
          f"{args.rss_mb} MB each at most (malloc and amplification limits per fuzzers.txt)", file=sys.stderr)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda r: run_one(build, *r, args.seconds, args.rss_mb), rows))
    header = ("fuzzer", "runs", "cov", "ft", "corpus", "peak MB", "result")
    lines = [header] + [(r["name"], r["runs"], r["cov"], r["ft"], r["corpus"], r["rss"],
                         (r["finding"] + (f": {r['input']}" if r["input"] else "")) or "clean") for r in results]
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(header) - 1)]
    for line in lines:
        print("  ".join(str(v).ljust(w) for v, w in zip(line, widths)) + "  " + str(line[-1]))
    bad = [r for r in results if r["finding"]]
    for r in bad:
        print(f"fuzz: {r['name']}: {r['finding']}; log {r['log']}", file=sys.stderr)
        if r.get("said"):
            print(f"fuzz: {r['name']}: {r['said']}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
