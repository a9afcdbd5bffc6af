#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""check-exports.py LIBRARY NODE HEADER...: the dynamic symbols that LIBRARY
defines are exactly the functions that the public HEADERs declare, each in
the version node NODE or in a later node that inherits NODE (a release that
adds functions gives them a node of its own). Prints what is missing or
extra."""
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


def version_parents(library):
    """Each version node LIBRARY defines, with the nodes it inherits."""
    out = subprocess.run(["readelf", "--version-info", "--wide", library],
                         check=True, capture_output=True, text=True).stdout
    parents = {}
    name = None
    in_definitions = False
    for line in out.splitlines():
        if line.startswith("Version"):
            in_definitions = line.startswith("Version definition section")
        if not in_definitions:
            continue
        definition = re.search(r"Flags: (\S+)\s+Index: \d+\s+Cnt: \d+\s+Name: (\S+)", line)
        parent = re.search(r"Parent \d+: (\S+)", line)
        if definition:
            # The BASE entry names the file, not a node.
            name = None if definition.group(1) == "BASE" else definition.group(2)
            if name:
                parents[name] = []
        elif parent and name:
            parents[name].append(parent.group(1))
    return parents


def inheriting(node, parents):
    """node and every node that inherits it, directly or through others."""
    nodes = {node}
    while True:
        more = {n for n, ps in parents.items() if nodes.intersection(ps)} - nodes
        if not more:
            return nodes
        nodes |= more


def main():
    library, node, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    want = declared(headers)
    have = exported(library)
    parents = version_parents(library)
    allowed = inheriting(node, parents)
    # Each version node appears as an absolute symbol of its own.
    for name in parents:
        have.pop(name, None)
    problems = []
    for name in sorted(set(have) - want):
        problems.append(f"exported but declared in no public header: {name}")
    for name in sorted(want - set(have)):
        problems.append(f"declared but not exported: {name}")
    for name in sorted(want & set(have)):
        if have[name] not in allowed:
            problems.append(f"{name} has version {have[name] or 'none'}, not {node} or a node that inherits it")
    for p in problems:
        print(f"{library}: {p}")
    if not want:
        print(f"{library}: no declarations found in the headers")
        return 1
    print(f"{library}: {len(have)} symbols in {', '.join(sorted(allowed))}" if not problems else "")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
