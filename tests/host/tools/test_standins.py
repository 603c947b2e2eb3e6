#!/usr/bin/env python3
"""tools/standins.py against link maps that clang and lld really write: weak
stand-ins replaced by a real definition, dropped by --gc-sections, and a
stand-in file's own helpers are not listed; the rest are, by file."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import standins  # noqa: E402

SCHED = """
#define STANDIN __attribute__((weak))
__attribute__((noinline)) static int helper(int x) { return x * 3; }
STANDIN int schedule_one(int x) { return helper(x) + 1; }
STANDIN int replaced_later(int x) { return x; }
STANDIN int nobody_calls(int x) { return x - 1; }
extern "C" STANDIN int c_named(void) { return 7; }
STANDIN long standin_counter = 5;
"""
VFS = """
#define STANDIN __attribute__((weak))
STANDIN int open_file(const char *name) { return -2; }
"""
MAIN = """
int schedule_one(int);
int replaced_later(int);
extern "C" int c_named(void);
extern long standin_counter;
int open_file(const char *);
// the subsystem that landed: its definition wins over the weak stand-in
int replaced_later(int x) { return x + 100; }
extern "C" int _start(void)
{
    return schedule_one(1) + replaced_later(2) + c_named() + (int)standin_counter + open_file("x");
}
"""


def link_map(d):
    files = {"kernel/standins/sched.cpp": SCHED, "kernel/standins/vfs.cpp": VFS, "init/main.cpp": MAIN}
    objs = []
    for rel, text in files.items():
        src = os.path.join(d, rel)
        os.makedirs(os.path.dirname(src), exist_ok=True)
        with open(src, "w") as f:
            f.write(text)
        obj = os.path.join(d, "objs", rel + ".o")
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        subprocess.run(["clang++", "--target=aarch64-none-elf", "-O1", "-ffunction-sections",
                        "-fdata-sections", "-c", src, "-o", obj], check=True)
        objs.append(obj)
    out = os.path.join(d, "image.map")
    subprocess.run(["ld.lld", "--gc-sections", "-e", "_start", "-Map", out, "-o",
                    os.path.join(d, "image.elf")] + objs, check=True)
    return out


class Standins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.map = link_map(cls.dir.name)
        with open(cls.map) as f:
            cls.found = standins.linked_standins(f)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_lists_the_linked_stand_ins_by_file(self):
        self.assertEqual(self.found, {
            "sched": ["c_named", "schedule_one(int)", "standin_counter"],
            "vfs": ["open_file(char const*)"],
        })

    def test_summary_and_list_file(self):
        out = os.path.join(self.dir.name, "standins.txt")
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "standins.py"), self.map,
                            "-o", out], check=True, capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "stand-ins linked: 4 (sched 3, vfs 1)")
        with open(out) as f:
            lines = [l.strip() for l in f if not l.startswith("#")]
        self.assertIn("sched: schedule_one(int)", lines)
        self.assertIn("vfs: open_file(char const*)", lines)
        self.assertEqual(len(lines), 4)

    def test_no_stand_ins(self):
        self.assertEqual(standins.summary({}), "stand-ins linked: 0")


if __name__ == "__main__":
    unittest.main()
