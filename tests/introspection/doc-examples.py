#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""doc-examples.py DOC FILE...: each example FILE stands in the Markdown
page DOC unchanged, as one fenced code block."""
import re
import sys

readme = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^```\w*\n(.*?)^```$", readme, flags=re.S | re.M)
status = 0
for path in sys.argv[2:]:
    if open(path, encoding="utf-8").read() not in blocks:
        print(f"{path} differs from its code block in {sys.argv[1]}")
        status = 1
sys.exit(status)
