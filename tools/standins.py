#!/usr/bin/env python3
"""Lists the stand-ins still linked into an image.

Usage: tools/standins.py MAP [-o OUT]

Reads the linker map of the image (lld's -Map output) and, for each file
kernel/standins/NAME.cpp, the definitions the image takes from it: a stand-in
is weak, so once its subsystem defines the name the map shows the
subsystem's object instead, and a stand-in nobody calls is dropped by
--gc-sections. Writes the list (one "NAME: symbol" line each, by file) to OUT
and prints a one-line summary: "stand-ins linked: N (sched 5, vfs 12, ...)".
"""
import argparse
import collections
import re
import sys

# A map line: "<vma> <lma> <size> <align> <name>", the name indented by its
# level: none for an output section, 8 for an input section
# ("<object>:(<section>)"), 16 for a symbol of the input section above.
MAP_LINE = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+ ( *)(\S.*?)\s*$")
INPUT_SECTION = re.compile(r"^(\S+\.o):\((\S+)\)$")
STANDIN_OBJECT = re.compile(r"kernel/standins/([A-Za-z0-9_.-]+)\.cpp\.o$")


def internal(section):
    """A section of a function or object with internal linkage (a helper of
    the stand-in file, not a stand-in itself)."""
    name = section.split(".", 2)[-1] if section.count(".") >= 2 else ""
    return name.startswith("_ZL") or name.startswith("_ZN12_GLOBAL__N_")


def linked_standins(lines):
    """Maps stand-in file name -> sorted list of symbols the image uses."""
    found = collections.defaultdict(set)
    current = None  # stand-in file of the input section being read
    for line in lines:
        m = MAP_LINE.match(line)
        if not m:
            current = None
            continue
        indent, name = len(m.group(1)), m.group(2)
        if indent < 16:
            # an output section, or an input section that may be a stand-in's
            s = INPUT_SECTION.match(name) if indent else None
            obj = STANDIN_OBJECT.search(s.group(1)) if s else None
            current = obj.group(1) if obj and not internal(s.group(2)) else None
            continue
        if current is None or name.startswith("$") or name.startswith("."):
            continue  # mapping symbols ($x, $d) and section names
        found[current].add(name)
    return {k: sorted(v) for k, v in found.items()}


def summary(found):
    total = sum(len(v) for v in found.values())
    parts = ", ".join(f"{name} {len(syms)}" for name, syms in
                      sorted(found.items(), key=lambda kv: (-len(kv[1]), kv[0])))
    return f"stand-ins linked: {total}" + (f" ({parts})" if parts else "")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("map")
    ap.add_argument("-o", "--output")
    args = ap.parse_args(argv)
    with open(args.map, errors="replace") as f:
        found = linked_standins(f)
    if args.output:
        with open(args.output, "w") as out:
            out.write("# Stand-ins linked into the image, by stand-in file "
                      "(kernel/standins/NAME.cpp)\n")
            out.write(f"# {summary(found)}\n")
            for name in sorted(found):
                for sym in found[name]:
                    out.write(f"{name}: {sym}\n")
    print(summary(found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
