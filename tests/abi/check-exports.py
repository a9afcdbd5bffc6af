#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""check-exports.py LIBRARY NODE HEADER...: the dynamic symbols that LIBRARY
defines are exactly the functions that the public HEADERs declare, each in
the version node NODE. Prints what is missing or extra."""
import re
import subprocess
import sys


def declared(headers):
    names = set()
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        # A macro body may call a function (SC_TYPE_...): that is no declaration.
        text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
        # A declaration: an identifier right before its parameter list, the
        # whole statement ending in ";" outside any struct.
        for statement in re.split(r";", re.sub(r"\{[^{}]*\}", ";", text)):
            match = re.search(r"\b([A-Za-z_]\w*)\s*\([^()]*\)\s*(?:G_GNUC_\w+\s*)*$", statement.strip())
            if match and not re.search(r"\(\s*\*", statement):
                names.add(match.group(1))
    return names


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        name, _, version = fields[2].partition("@")
        symbols[name] = version.lstrip("@")
    return symbols


def main():
    library, node, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    want = declared(headers)
    have = exported(library)
    # The version node itself appears as an absolute symbol.
    have.pop(node, None)
    problems = []
    for name in sorted(set(have) - want):
        problems.append(f"exported but declared in no public header: {name}")
    for name in sorted(want - set(have)):
        problems.append(f"declared but not exported: {name}")
    for name in sorted(want & set(have)):
        if have[name] != node:
            problems.append(f"{name} has version {have[name] or 'none'}, not {node}")
    for p in problems:
        print(f"{library}: {p}")
    if not want:
        print(f"{library}: no declarations found in the headers")
        return 1
    print(f"{library}: {len(have)} symbols in {node}" if not problems else "")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
