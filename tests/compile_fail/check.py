#!/usr/bin/env python3
"""Compiles one snippet with the kernel's flags and checks the outcome.

The snippet's first line says what must happen:
  // expect: <regex>   compilation fails, and the compiler's diagnostics (the
                       errors and the notes that explain them) match <regex>
  // expect-success    compilation succeeds (a control: a broken harness or
                       broken flags cannot then pass every snippet)

usage: check.py <compiler> <snippet.cpp> [compiler flags...]
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    compiler, snippet, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(snippet, encoding="utf-8") as f:
        first = f.readline().strip()
    m = re.fullmatch(r"//\s*expect:\s*(.+)", first)
    if m:
        want_regex = re.compile(m.group(1))
    elif first == "// expect-success":
        want_regex = None
    else:
        print(f"{snippet}: first line must be '// expect: <regex>' or '// expect-success'")
        return 2

    with tempfile.TemporaryDirectory() as tmp:
        cmd = [compiler, *flags, "-c", snippet, "-o", os.path.join(tmp, "snippet.o")]
        proc = subprocess.run(cmd, capture_output=True, text=True)
    output = proc.stdout + proc.stderr

    if want_regex is None:
        if proc.returncode == 0:
            print(f"PASS: {snippet} compiles")
            return 0
        print(output)
        print(f"FAIL: {snippet} was expected to compile")
        return 1

    if proc.returncode == 0:
        print(f"FAIL: {snippet} compiled, but must not")
        return 1
    lines = [line for line in output.splitlines() if "error:" in line or "note:" in line]
    hits = [line for line in lines if want_regex.search(line)]
    if hits:
        print(f"PASS: {snippet} is refused: {hits[0]}")
        return 0
    print(output)
    print(f"FAIL: {snippet} failed to compile, but no diagnostic matches /{want_regex.pattern}/")
    return 1


if __name__ == "__main__":
    sys.exit(main())
