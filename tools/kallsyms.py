#!/usr/bin/env python3
"""Generates the kernel symbol table that is linked into the image.

The image is linked twice. The first link carries empty tables:

    kallsyms.py --empty > kallsyms0.S

Its text symbols are then listed and turned into the real tables, which the
second link uses in place of the empty ones:

    kallsyms.py vmovrel.elf > kallsyms.S            (runs llvm-nm itself)
    llvm-nm -n -S --defined-only vmovrel.elf | kallsyms.py - > kallsyms.S

The tables sit in their own section, placed after all kernel text and
boot-only text, so that adding them moves no text symbol: the addresses
listed after the first link are the addresses of the second.

Which symbols go in: text symbols (t, T, w, W) inside the kernel text
[_stext, _etext) and the boot-only text [_sinittext, _einittext); mapping
symbols ($x, $d, ...) and local labels (.L...) stay out. Among symbols of
one address, ones with a size (functions) come before zero-size labels, so
that a function wins over a section landmark that shares its address.

Names: the kernel has no demangler, so C++ names are stored already
demangled, and only as their base name: parameter lists, template
arguments, qualifiers and return types are dropped, so "kaslr_init()"
is stored as "kaslr_init" and "ns::foo<int>(int) const" as "ns::foo".
This is what people type in boot options and read in back-traces;
overloads therefore share a name, and a name lookup finds the one with the
lowest address. Names that are not mangled (extern "C") are unchanged.

Table format (read by kernel/kallsyms.cpp):
  kallsyms_num_syms       u32, N
  kallsyms_relative_base  u64, absolute: it carries a relocation, so that it
                          follows the image to its randomized address
  kallsyms_offsets        N x u32, address - relative_base, ascending
  kallsyms_names          per symbol: length L (one byte if < 128, else two:
                          0x80 | L & 0x7f, L >> 7), then L token indexes;
                          the text is the type letter followed by the name
  kallsyms_markers        u32 offset in kallsyms_names of every 256th symbol
  kallsyms_token_table    256 zero-terminated token strings
  kallsyms_token_index    256 x u16 offsets into the token table
  kallsyms_seqs_of_names  N x 3 bytes, big-endian symbol indexes sorted by
                          name (byte-wise, on the first 511 bytes: what the
                          kernel's expansion yields)

--format cpp writes the same tables as C++ definitions for host tests of the
lookup code, with the image landmarks as kallsyms_host_landmarks.
"""
import argparse
import collections
import re
import shutil
import subprocess
import sys

KSYM_NAME_LEN = 512
MAX_ENTRY_TOKENS = 0x7FFF  # two-byte length: 7 + 8 bits
SECTION = ".kallsyms"
TEXT_TYPES = set("tTwW")
LANDMARKS = ("_text", "_stext", "_etext", "_sinittext", "_einittext")

NM_LINE = re.compile(r"^([0-9a-fA-F]+)\s+(?:([0-9a-fA-F]{2,})\s+)?(\S)\s+(.*)$")


class Symbol:
    __slots__ = ("addr", "size", "kind", "name", "order")

    def __init__(self, addr, size, kind, name, order):
        self.addr, self.size, self.kind, self.name, self.order = addr, size, kind, name, order


def find_tool(name):
    for candidate in (name + "-14", name):
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit(f"kallsyms: {name} not found")


def read_nm(lines):
    """Parses llvm-nm output ("-n", with or without "-S" and "-C")."""
    syms = []
    for order, line in enumerate(lines):
        line = line.rstrip("\n")
        if not line.strip():
            continue
        m = NM_LINE.match(line)
        if not m:
            continue  # undefined symbols and headers have no address
        addr = int(m.group(1), 16)
        size = int(m.group(2), 16) if m.group(2) else None
        syms.append(Symbol(addr, size, m.group(3), m.group(4), order))
    return syms


def demangle_all(names):
    """Demangles the mangled names among NAMES in one run of llvm-cxxfilt."""
    mangled = sorted({n for n in names if n.startswith("_Z")})
    if not mangled:
        return {}
    out = subprocess.run([find_tool("llvm-cxxfilt")], input="\n".join(mangled) + "\n",
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return dict(zip(mangled, out))


OPERATOR_CHARS = set("<>=!+-*/%^&|~,[]")


def _skip_balanced(s, i):
    """Index just past the <...> or (...) group that opens at S[I], nested groups included."""
    depth = {"<": 0, "(": 0}
    closes = {">": "<", ")": "("}
    n = len(s)
    while i < n:
        c = s[i]
        if c in depth:
            depth[c] += 1
        elif c in closes and depth[closes[c]] > 0:
            depth[closes[c]] -= 1
        i += 1
        if depth["("] == 0 and depth["<"] == 0:
            return i
    return n


def base_name(name):
    """The base name of a demangled C++ name: "ns::foo<int>(int) const" -> "ns::foo".

    Parameter lists, template arguments, cv/ref qualifiers, clone suffixes and
    the return type that function templates print are dropped; scope
    components, including those of local entities ("f()::$_0" -> "f::$_0"),
    are kept. Names without any of these are returned unchanged."""
    out = []
    i, n = 0, len(name)
    while i < n:
        c = name[i]
        if name.startswith("(anonymous namespace)", i):
            out.append("(anonymous namespace)")
            i += len("(anonymous namespace)")
        elif (name.startswith("operator", i) and (i == 0 or not _ident(name[i - 1]))
              and (i + 8 == n or not _ident(name[i + 8]))):
            j = i + 8
            if name.startswith("()", j):
                j += 2
            elif j < n and name[j] == " ":
                # new, delete, conversion and literal operators: up to the parameters
                while j < n and name[j] not in "(<":
                    j += 1
            else:
                while j < n and name[j] in OPERATOR_CHARS:
                    j += 1
            out.append(name[i:j])
            i = j
        elif c == "<":
            i = _skip_balanced(name, i)
        elif c == "(":
            i = _skip_balanced(name, i)
            # qualifiers and suffixes up to the next scope, if any
            nxt = name.find("::", i)
            i = n if nxt < 0 else nxt
        elif c == " ":
            out = []  # what came before was a return type
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out).strip() or name


def _ident(c):
    return c.isalnum() or c in "_$"


def select_symbols(syms):
    """The text symbols of the table, in table order, as (address, text bytes)."""
    marks = {s.name: s.addr for s in syms if s.name in LANDMARKS}
    missing = [m for m in LANDMARKS[1:] if m not in marks]
    if missing:
        sys.exit("kallsyms: image landmarks missing: " + ", ".join(missing))
    ranges = ((marks["_stext"], marks["_etext"]), (marks["_sinittext"], marks["_einittext"]))

    chosen = []
    for s in syms:
        if s.kind not in TEXT_TYPES or not s.name:
            continue
        if s.name.startswith("$") or s.name.startswith(".L"):
            continue
        if not any(lo <= s.addr < hi for lo, hi in ranges):
            continue
        chosen.append(s)
    demangled = demangle_all([s.name for s in chosen])
    chosen.sort(key=lambda s: (s.addr, 0 if s.size else 1, s.order))
    table = []
    for s in chosen:
        name = s.name
        if name in demangled:
            name = base_name(demangled[name])
        text = (s.kind + name).encode()
        if b"\0" in text:
            sys.exit(f"kallsyms: symbol name with a NUL byte: {name!r}")
        table.append((s.addr, text))
    return table, marks


def compress(texts):
    """Token-compresses TEXTS. Returns (256 token strings, token-index sequences).

    Every byte that occurs stands for itself; the byte values that never occur
    are free token slots, and each is given to the most frequent pair of
    adjacent tokens, greedily, until the slots run out or no pair is worth
    one."""
    used = set()
    for t in texts:
        used.update(t)
    tokens = [b""] * 256
    for b in used:
        tokens[b] = bytes([b])
    free = [b for b in range(256) if b not in used]
    seqs = list(texts)
    counts = collections.Counter()
    for s in seqs:
        counts.update(zip(s, s[1:]))
    for slot in free:
        if not counts:
            break
        (a, b), count = counts.most_common(1)[0]
        if count < 3:
            break
        pair, repl = bytes([a, b]), bytes([slot])
        tokens[slot] = tokens[a] + tokens[b]
        for k, s in enumerate(seqs):
            if pair not in s:
                continue
            counts.subtract(zip(s, s[1:]))
            s = s.replace(pair, repl)
            counts.update(zip(s, s[1:]))
            seqs[k] = s
        counts = +counts  # drop zero counts
    return tokens, seqs


def build_tables(table):
    """The table contents from (address, text) pairs in table order."""
    n = len(table)
    base = table[0][0] if n else 0
    offsets = []
    for addr, _ in table:
        off = addr - base
        if off >= 1 << 32:
            sys.exit(f"kallsyms: symbol at {addr:#x} too far from {base:#x}")
        offsets.append(off)

    tokens, seqs = compress([t for _, t in table])
    names = bytearray()
    markers = []
    for i, s in enumerate(seqs):
        if i % 256 == 0:
            markers.append(len(names))
        if len(s) > MAX_ENTRY_TOKENS:
            sys.exit(f"kallsyms: symbol name too long: {table[i][1][:60]!r}...")
        if len(s) < 0x80:
            names.append(len(s))
        else:
            names += bytes([0x80 | (len(s) & 0x7F), len(s) >> 7])
        names += s

    token_table = bytearray()
    token_index = []
    for t in tokens:
        token_index.append(len(token_table))
        token_table += t + b"\0"
    if len(token_table) > 0xFFFF:
        sys.exit("kallsyms: token table too large")

    # by name as the kernel sees it (the first 511 bytes), then by address
    order = sorted(range(n), key=lambda i: (table[i][1][1:KSYM_NAME_LEN], i))
    seqs_of_names = bytearray()
    for i in order:
        seqs_of_names += i.to_bytes(3, "big")
    return {
        "num_syms": n, "relative_base": base, "offsets": offsets, "names": bytes(names),
        "markers": markers, "token_table": bytes(token_table), "token_index": token_index,
        "seqs_of_names": bytes(seqs_of_names),
    }


def _rows(values, per_row):
    for i in range(0, len(values), per_row):
        yield values[i:i + per_row]


def emit_asm(t, text_link, out):
    w = out.write
    w("/* Generated by tools/kallsyms.py: the kernel symbol table. Do not edit. */\n")
    w(f'\t.section {SECTION}, "a"\n')

    def start(name, align, kind="%object"):
        w(f"\n\t.balign {align}\n\t.globl {name}\n\t.hidden {name}\n\t.type {name}, {kind}\n{name}:\n")

    def end(name):
        w(f"\t.size {name}, . - {name}\n")

    def data(directive, values, per_row):
        for row in _rows(values, per_row):
            w(f"\t{directive} " + ", ".join(str(v) for v in row) + "\n")

    # The base is written relative to _text so that it gets a relocation and
    # follows the image when it is moved at boot.
    delta = t["relative_base"] - text_link if t["num_syms"] else 0
    start("kallsyms_relative_base", 8)
    w(f"\t.quad _text {'+' if delta >= 0 else '-'} {abs(delta):#x}\n")
    end("kallsyms_relative_base")
    start("kallsyms_num_syms", 4)
    w(f"\t.long {t['num_syms']}\n")
    end("kallsyms_num_syms")
    start("kallsyms_offsets", 4)
    data(".long", [f"{v:#x}" for v in t["offsets"]], 8)
    end("kallsyms_offsets")
    start("kallsyms_markers", 4)
    data(".long", t["markers"], 8)
    end("kallsyms_markers")
    start("kallsyms_token_index", 2)
    data(".short", t["token_index"], 16)
    end("kallsyms_token_index")
    start("kallsyms_names", 1)
    data(".byte", list(t["names"]), 16)
    end("kallsyms_names")
    start("kallsyms_seqs_of_names", 1)
    data(".byte", list(t["seqs_of_names"]), 15)
    end("kallsyms_seqs_of_names")
    start("kallsyms_token_table", 1)
    data(".byte", list(t["token_table"]), 16)
    end("kallsyms_token_table")


def emit_cpp(t, marks, command, out):
    w = out.write
    w(f"// Generated by: {command}\n// Do not edit: regenerate with that command.\n")

    def array(ctype, name, values, per_row):
        vals = list(values) or [0]  # C++ has no empty arrays; the count says 0
        w(f'extern "C" const {ctype} {name}[] = {{\n')
        for row in _rows(vals, per_row):
            w("    " + ", ".join(str(v) for v in row) + ",\n")
        w("};\n")

    w(f'extern "C" const unsigned int kallsyms_num_syms = {t["num_syms"]};\n')
    w(f'extern "C" const unsigned long kallsyms_relative_base = {t["relative_base"]:#x}UL;\n')
    array("unsigned int", "kallsyms_offsets", [f"{v:#x}" for v in t["offsets"]], 8)
    array("unsigned int", "kallsyms_markers", t["markers"], 8)
    array("unsigned short", "kallsyms_token_index", t["token_index"], 16)
    array("unsigned char", "kallsyms_names", t["names"], 16)
    array("unsigned char", "kallsyms_seqs_of_names", t["seqs_of_names"], 15)
    array("char", "kallsyms_token_table", [v - 256 if v > 127 else v for v in t["token_table"]], 16)
    array("unsigned long", "kallsyms_host_landmarks",
          [f"{marks.get(m, 0):#x}UL" for m in LANDMARKS[1:]], 4)


def read_input(path):
    if path == "-":
        return sys.stdin.read().splitlines()
    with open(path, "rb") as f:
        is_elf = f.read(4) == b"\x7fELF"
    if is_elf:
        return subprocess.run([find_tool("llvm-nm"), "-n", "-S", "--defined-only", path],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().splitlines()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generate the kernel symbol table.")
    ap.add_argument("input", nargs="?",
                    help="linked image (ELF), or llvm-nm -n [-S] output; - for standard input")
    ap.add_argument("--empty", action="store_true", help="empty tables for the first link")
    ap.add_argument("--format", choices=("asm", "cpp"), default="asm")
    ap.add_argument("-o", "--output", help="output file (default: standard output)")
    args = ap.parse_args(argv)
    if args.empty == bool(args.input):
        ap.error("give either an input or --empty")

    if args.empty:
        table, marks = [], {}
    else:
        table, marks = select_symbols(read_nm(read_input(args.input)))
        if not table:
            sys.exit("kallsyms: no text symbols found")
    tables = build_tables(table)
    out = open(args.output, "w") if args.output else sys.stdout
    try:
        if args.format == "asm":
            emit_asm(tables, marks.get("_text", 0), out)
        else:
            command = "python3 tools/kallsyms.py --format cpp " + (
                "--empty" if args.empty else args.input)
            if args.output:
                command += " -o " + args.output
            emit_cpp(tables, marks, command, out)
    finally:
        if args.output:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
