#!/usr/bin/env python3
"""Run every benchmark program once and print one table: path, ours, peer, ratio.

usage: table.py <bin folder> <out folder>

Which benchmark is measured against which peer stands in pairs.txt beside this
file. A pair names the two benchmarks without their arguments; every run of
ours is matched with the peer's run of the same arguments (or the peer's only
run). Benchmarks of ours with no peer are listed with "-" for the peer.

Every time shown is wall-clock time per iteration (Google Benchmark's
real_time): a peer that runs as a child process (cp, find, cat, tar) spends
its time outside the benchmark's own CPU time, so CPU time would misread it.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def read_pairs():
    pairs = []  # (program, ours, peer, label)
    with open(os.path.join(HERE, "pairs.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|")]
            if len(fields) != 4:
                sys.exit(f"pairs.txt:{number}: want 'program | ours | peer | path'")
            pairs.append(tuple(fields))
    return pairs


def run(program, out_dir):
    """Runs one program, returns (results by name in run order, error text)."""
    name = os.path.basename(program)
    out = os.path.join(out_dir, name + ".json")
    print(f"bench: running {name}", file=sys.stderr, flush=True)
    try:
        done = subprocess.run([program, "--benchmark_out=" + out, "--benchmark_out_format=json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError as e:
        return {}, str(e)
    error = None
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [""]
        error = f"exit status {done.returncode}: {last[0]}"
    results = {}
    try:
        with open(out, encoding="utf-8") as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type", "iteration") == "iteration":
                    results[b["name"]] = b
    except (OSError, ValueError) as e:
        error = error or f"no results ({e})"
    return results, error


SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def nanoseconds(b):
    """Wall-clock time per iteration, for every benchmark alike (manual time
    where a benchmark measures its own)."""
    return b["real_time"] * SCALE[b.get("time_unit", "ns")]


def shown(b):
    if b is None:
        return "-"
    if b.get("error_occurred"):
        return "skipped: " + b.get("error_message", "")
    ns = nanoseconds(b)
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def ratio(ours, peer):
    if ours is None or peer is None or ours.get("error_occurred") or peer.get("error_occurred"):
        return "-"
    p = nanoseconds(peer)
    return f"{nanoseconds(ours) / p:.2f}x" if p > 0 else "-"


def rows_for(program, results, pairs):
    mine = [p for p in pairs if p[0] == program]
    used = set()
    rows = []

    def runs_of(base):
        return [n for n in results if n == base or n.startswith(base + "/")]

    for _, ours, peer, label in mine:
        peers = runs_of(peer)
        used.update(peers)
        for name in runs_of(ours):
            used.add(name)
            suffix = name[len(ours):]
            partner = results.get(peer + suffix) or (results[peers[0]] if len(peers) == 1 else None)
            rows.append((label + suffix, shown(results[name]), shown(partner), ratio(results[name], partner)))
    for name, b in results.items():
        if name not in used:
            rows.append((name, shown(b), "-", "-"))
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    bin_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    pairs = read_pairs()
    programs = sorted(p for p in os.listdir(bin_dir)
                      if p.endswith("_bench") and os.access(os.path.join(bin_dir, p), os.X_OK))
    table = [("path", "ours", "peer", "ratio")]
    failed = []
    for program in programs:
        results, error = run(os.path.join(bin_dir, program), out_dir)
        if error:
            failed.append(f"{program}: {error}")
        for label, ours, peer, r in rows_for(program, results, pairs):
            table.append((f"{program}: {label}", ours, peer, r))
    widths = [max(len(row[i]) for row in table) for i in range(4)]
    lines = []
    for i, row in enumerate(table):
        lines.append("  ".join(cell.ljust(widths[c]) if c == 0 else cell.rjust(widths[c])
                               for c, cell in enumerate(row)).rstrip())
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    footer = ["", "Clock: wall-clock time per iteration (real time), ours and peer alike. Ratio = ours / peer."]
    try:
        footer.append(f"Load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores: the figures are "
                      "indicative unless the machine was quiet.")
    except OSError:
        pass
    text = "\n".join(lines + footer) + "\n"
    with open(os.path.join(out_dir, "table.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    for line in failed:
        print("bench: " + line, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
