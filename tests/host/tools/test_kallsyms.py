#!/usr/bin/env python3
"""Tests of tools/kallsyms.py: name handling, the table format (decoded here
independently of the generator), the assembly output and the freshness of
the committed host fixture."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import kallsyms  # noqa: E402


def decode(t):
    """Symbol texts and addresses, as the kernel reads the tables."""
    tokens = []
    for i in range(256):
        start = t["token_index"][i]
        end = t["token_table"].index(b"\0", start)
        tokens.append(t["token_table"][start:end])
    names, off, two_byte = [], 0, 0
    for i in range(t["num_syms"]):
        if i % 256 == 0:
            assert t["markers"][i // 256] == off, (i, off)
        length = t["names"][off]
        off += 1
        if length & 0x80:
            length = (length & 0x7F) | (t["names"][off] << 7)
            off += 1
            two_byte += 1
        names.append(b"".join(tokens[k] for k in t["names"][off:off + length]))
        off += length
    assert off == len(t["names"])
    addrs = [t["relative_base"] + o for o in t["offsets"]]
    seqs = [int.from_bytes(t["seqs_of_names"][3 * i:3 * i + 3], "big")
            for i in range(t["num_syms"])]
    return names, addrs, seqs, two_byte


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


class BaseName(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("kaslr_init()", "kaslr_init"),
            ("ns::foo(int)", "ns::foo"),
            ("plain_c_name", "plain_c_name"),
            ("name.cold", "name.cold"),
            ("void ns::foo<int>(int)", "ns::foo"),
            ("unsigned long max<unsigned long>(unsigned long, unsigned long)", "max"),
            ("ns::Bar<int, (anonymous namespace)::X>::baz() const", "ns::Bar::baz"),
            ("(anonymous namespace)::helper(char const*)", "(anonymous namespace)::helper"),
            ("guard<spinlock>::~guard()", "guard::~guard"),
            ("operator new(unsigned long)", "operator new"),
            ("operator delete[](void*)", "operator delete[]"),
            ("ns::A::operator()(int) const", "ns::A::operator()"),
            ("ns::A::operator==(ns::A const&) const", "ns::A::operator=="),
            ("ns::A::operator<<(int)", "ns::A::operator<<"),
            ("ns::A::operator bool() const", "ns::A::operator bool"),
            ("f(int)::$_0::operator()() const", "f::$_0::operator()"),
            ("foo::bar() (.llvm.123)", "foo::bar"),
        ]
        for demangled, base in cases:
            with self.subTest(demangled):
                self.assertEqual(kallsyms.base_name(demangled), base)


def nm_lines(syms, landmarks):
    lines = [f"{a:016x} T {n}" for n, a in landmarks.items()]
    lines += [f"{a:016x} {s:016x} {k} {n}" for a, s, k, n in syms]
    return lines


class TableFormat(unittest.TestCase):
    def test_round_trip(self):
        rng = random.Random(5)
        chars = "abcdefghijklmnopqrstuvwxyz_0123456789"
        base = 0xFFFF800008010000
        marks = {"_text": base - 0x10000, "_stext": base, "_etext": base + 0x900000,
                 "_sinittext": base + 0x1000000, "_einittext": base + 0x1100000}
        syms, addr = [], base
        for i in range(1500):
            n = rng.choice([4, 12, 30, 200, 700]) if i % 97 == 0 else rng.randint(3, 30)
            name = "".join(rng.choice(chars) for _ in range(n))
            syms.append((addr, 0x10, rng.choice("tTwW"), name))
            if rng.random() < 0.9:
                addr += rng.choice([4, 0x10, 0x40, 0x400])
        syms.append((marks["_sinittext"], 0x40, "t", "boot_fn"))
        syms.append((marks["_sinittext"] + 0x40, 0x40, "t", syms[7][3]))  # a duplicate name
        syms.append((addr + 4, 0x10, "d", "some_data"))
        syms.append((marks["_etext"] + 0x100, 0x10, "t", "between"))
        table, _ = kallsyms.select_symbols(kallsyms.read_nm(nm_lines(syms, marks)))
        t = kallsyms.build_tables(table)
        names, addrs, seqs, two_byte = decode(t)

        want = [(a, False, (k + n).encode()) for a, _, k, n in syms
                if k in "tTwW" and n != "between"]
        # landmarks inside the text are symbols too, after the functions they share an address with
        want += [(marks[m], True, b"T" + m.encode()) for m in ("_stext", "_sinittext")]
        want.sort(key=lambda w: w[:2])
        self.assertEqual(list(zip(addrs, names)), [(a, n) for a, _, n in want])
        self.assertGreater(two_byte, 0)
        # sorted by name as the kernel expands it (at most 511 bytes), then by address
        keys = [(names[s][1:512], s) for s in seqs]
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(sorted(seqs), list(range(len(names))))
        self.assertLess(len(t["names"]), sum(len(n) + 1 for n in names))

    def test_aliases_put_sized_symbols_first(self):
        marks = {"_text": 0, "_stext": 0x100, "_etext": 0x200, "_sinittext": 0x300,
                 "_einittext": 0x400}
        lines = nm_lines([], marks) + ["0000000000000100 0000000000000010 t func",
                                       "0000000000000100 t $x.1",
                                       "0000000000000110 t .Ltmp3"]
        table, _ = kallsyms.select_symbols(kallsyms.read_nm(lines))
        self.assertEqual([n for _, n in table], [b"tfunc", b"T_stext", b"T_sinittext"])

    def test_mangled_names_are_stored_by_base_name(self):
        marks = {"_text": 0, "_stext": 0x100, "_etext": 0x200, "_sinittext": 0x300,
                 "_einittext": 0x400}
        lines = nm_lines([(0x100, 4, "T", "_Z10kaslr_initv"), (0x104, 4, "t", "_ZN2ns3fooEi"),
                          (0x108, 4, "t", "c_function")], marks)
        table, _ = kallsyms.select_symbols(kallsyms.read_nm(lines))
        self.assertEqual([n for _, n in table], [b"Tkaslr_init", b"T_stext", b"tns::foo", b"tc_function", b"T_sinittext"])


@unittest.skipUnless(shutil.which("clang") and shutil.which("llvm-readelf"), "needs clang")
class AssemblyOutput(unittest.TestCase):
    def assemble(self, args):
        with tempfile.TemporaryDirectory() as d:
            src, obj = os.path.join(d, "t.S"), os.path.join(d, "t.o")
            kallsyms.main(args + ["-o", src])
            subprocess.run(["clang", "--target=aarch64-none-elf", "-c", src, "-o", obj], check=True)
            syms = subprocess.run(["llvm-readelf", "-s", obj], capture_output=True, text=True,
                                  check=True).stdout
            relocs = subprocess.run(["llvm-readelf", "-r", obj], capture_output=True, text=True,
                                    check=True).stdout
            sections = subprocess.run(["llvm-readelf", "-S", obj], capture_output=True, text=True,
                                      check=True).stdout
            return syms, relocs, sections

    def test_both_passes_define_the_same_tables(self):
        fixture = os.path.join(ROOT, "tests/host/kernel/kallsyms_fixture_syms.txt")
        for args in (["--empty"], [fixture]):
            with self.subTest(args[0]):
                syms, relocs, sections = self.assemble(args)
                for name in ("kallsyms_num_syms", "kallsyms_relative_base", "kallsyms_offsets",
                             "kallsyms_names", "kallsyms_markers", "kallsyms_token_table",
                             "kallsyms_token_index", "kallsyms_seqs_of_names"):
                    self.assertRegex(syms, rf"GLOBAL\s+HIDDEN\s+\d+\s+{name}\n")
                self.assertIn(" .kallsyms ", sections)
                # the base follows the image: one absolute relocation against _text
                self.assertRegex(relocs, r"R_AARCH64_ABS64\s+0+\s+_text \+ " +
                                 ("0" if args == ["--empty"] else "700") + r"\n")


class CommittedFixture(unittest.TestCase):
    def test_fixture_is_what_the_tool_generates(self):
        cmd = ["--format", "cpp", "tests/host/kernel/kallsyms_fixture_syms.txt",
               "-o", "tests/host/kernel/kallsyms_fixture_table.inc"]
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "fixture_table.inc")
            cwd = os.getcwd()
            os.chdir(ROOT)
            try:
                kallsyms.main(cmd[:-1] + [out])
            finally:
                os.chdir(cwd)
            generated = read_lines(out)[1:]
            committed = read_lines(os.path.join(ROOT, cmd[-1]))
            self.assertEqual(committed[0], "// Generated by: python3 tools/kallsyms.py " +
                             " ".join(cmd))
            self.assertEqual(committed[1:], generated, "regenerate the fixture")
        # the fixture exercises the two-byte entry length
        table, _ = kallsyms.select_symbols(kallsyms.read_nm(read_lines(os.path.join(ROOT, cmd[2]))))
        self.assertGreater(decode(kallsyms.build_tables(table))[3], 0)


if __name__ == "__main__":
    unittest.main()
