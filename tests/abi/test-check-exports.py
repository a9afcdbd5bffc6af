#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""test-check-exports.py CHECKER CC: check-exports.py on small libraries
built here, one per version script: functions in a later node that
inherits the first pass, directly or through another node; a function in a
node of its own fails."""
import os
import subprocess
import sys
import tempfile

checker, cc = sys.argv[1], sys.argv[2]

HEADER = "int a (void);\nint b (void);\nint c (void);\n"
SOURCE = "int a (void) { return 1; }\nint b (void) { return 2; }\nint c (void) { return 3; }\n"

# name, version script, passes, what the checker must say
CASES = [
    ("later node inherits the first",
     "X_0 { global: a; c; local: *; };\nX_1 { global: b; } X_0;\n", True, "symbols in X_0, X_1"),
    ("inherits through another node",
     "X_0 { global: a; local: *; };\nX_1 { global: b; } X_0;\nX_2 { global: c; } X_1;\n", True,
     "symbols in X_0, X_1, X_2"),
    ("node of its own",
     "X_0 { global: a; c; local: *; };\nY_1 { global: b; };\n", False,
     "b has version Y_1, not X_0 or a node that inherits it"),
    ("a node that the first inherits",
     "W_0 { global: b; };\nX_0 { global: a; c; local: *; } W_0;\n", False,
     "b has version W_0, not X_0 or a node that inherits it"),
]

status = 0
with tempfile.TemporaryDirectory() as work:
    header = os.path.join(work, "x.h")
    source = os.path.join(work, "x.c")
    with open(header, "w") as f:
        f.write(HEADER)
    with open(source, "w") as f:
        f.write(SOURCE)
    for name, script, passes, says in CASES:
        version_script = os.path.join(work, "x.map")
        library = os.path.join(work, "libx.so")
        with open(version_script, "w") as f:
            f.write(script)
        subprocess.run([cc, "-shared", "-fPIC", f"-Wl,--version-script={version_script}", "-o", library, source],
                       check=True)
        run = subprocess.run([sys.executable, checker, library, "X_0", header], capture_output=True, text=True)
        if (run.returncode == 0) != passes or says not in run.stdout:
            print(f"{name}: exit {run.returncode}, expected {'success' if passes else 'failure'} "
                  f"saying {says!r}:\n{run.stdout}{run.stderr}")
            status = 1
sys.exit(status)
