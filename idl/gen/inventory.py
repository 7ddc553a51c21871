#!/usr/bin/env python3
"""Which methods of the tree's remote interfaces the proxies carry between processes.

Reads every .idl file under the source tree with the generator's own parser and
tables, and prints one row per method of every remote interface (inherited ones
included, [local] ones left out): whether it is carried, and for one that is
not, why the tables cannot describe it.

Usage: inventory.py [source-root]      (default: the tree this file is in)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idlgen  # noqa: E402
import psgen  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def idl_files(root):
    found = []
    for folder, subs, names in os.walk(root):
        # Build trees and hidden folders hold no declarations of ours.
        subs[:] = sorted(s for s in subs if not s.startswith(".") and not s.startswith("build"))
        found += [os.path.join(folder, n) for n in sorted(names) if n.endswith(".idl")]
    return found


def rows(root=ROOT):
    """(file relative to root, interface, slot, method, why or None) for every remote method."""
    files = idl_files(root)
    # Any declaration of the tree may be imported: the file stems are unique (ZekIdl.cmake).
    dirs = sorted({os.path.dirname(f) for f in files})
    out = []
    for f in files:
        model = idlgen.parse_file(f, dirs)
        for itf, slot, method, why in psgen.inventory(model):
            if why != psgen.LOCAL:
                out.append((os.path.relpath(f, root), itf, slot, method, why))
    return out


def main(argv):
    table = rows(os.path.abspath(argv[1]) if len(argv) > 1 else ROOT)
    print("| file | interface | slot | method | carried |")
    print("|---|---|---|---|---|")
    for f, itf, slot, method, why in table:
        print(f"| {f} | {itf} | {slot} | {method} | {'yes' if why is None else 'no: ' + why} |")
    missing = sum(1 for r in table if r[4] is not None)
    print(f"\n{len(table)} remote methods, {missing} not carried")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
