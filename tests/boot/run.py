#!/usr/bin/env python3
"""Boot scenarios: boots the kernel image under QEMU with a given command
line (and optionally an initial RAM file system), captures the serial log,
enforces a time-out and turns what the kernel printed into pass/fail. Every
scenario runs at EL1 and at EL2 (virtualization=on). Ends with the line
"N passed, N failed"; exits non-zero on any failure."""
import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "boot"))
from scenarios import SCENARIOS  # noqa: E402

RAM_BASE = 0x40000000


def assemble_shim(build_dir):
    """Assembles the boot shim, once per run and before any scenario starts
    (scenarios run on several threads and must not build the same files)."""
    obj = os.path.join(build_dir, "bootshim.o")
    elf = os.path.join(build_dir, "bootshim.elf")
    binf = os.path.join(build_dir, "bootshim.bin")
    src = os.path.join(ROOT, "tests", "boot", "bootshim.S")
    subprocess.run(["clang", "--target=aarch64-none-elf", "-c", src, "-o", obj], check=True)
    subprocess.run(["ld.lld", "-Ttext=0", "-e", "_start", obj, "-o", elf], check=True)
    subprocess.run(["llvm-objcopy", "-O", "binary", elf, binf], check=True)
    return open(binf, "rb").read()


SHIM_CODE = None


def build_shim(params):
    """The assembled boot shim with its parameter words patched in."""
    code = bytearray(SHIM_CODE)
    struct.pack_into("<5Q", code, len(code) - 40, *params)
    return bytes(code)


def qemu_command(sc, el2, smp, image, workdir, build_dir):
    machine = "virt" + (",virtualization=on" if el2 else "") + ("," + sc["machine"] if sc.get("machine") else "")
    cmd = ["qemu-system-aarch64", "-M", machine, "-cpu", sc.get("cpu", "max"), "-m",
           sc.get("mem", "1G"), "-smp", str(smp), "-nographic", "-no-reboot", "-nic", "none",
           "-monitor", "none", "-serial", sc.get("serial", "stdio")]
    append = sc.get("append", "")
    if sc.get("shim"):
        # firmware road with our own loader: the device tree sits at the RAM
        # base, the image where the scenario wants it
        load = RAM_BASE + sc.get("load_offset", 0x200000)
        x1, x2, x3 = sc["shim"]
        shim = os.path.join(workdir, "shim.bin")
        # QEMU keeps its own tree at the RAM base for firmware; ours, with
        # the command line, goes 1 MB above it
        dtb_addr = RAM_BASE + sc.get("dtb_offset", 0x100000)
        open(shim, "wb").write(build_shim([load, dtb_addr, x1, x2, x3]))
        dtb = os.path.join(workdir, "virt.dtb")
        # with firmware and ACPI QEMU swaps the GPIO block for an ACPI event
        # device that the dumped tree does not show: keep the board the tree describes
        cmd[cmd.index("-M") + 1] += ",acpi=off"
        subprocess.run(cmd + ["-machine", "dumpdtb=" + dtb], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["fdtput", "-t", "s", dtb, "/chosen", "bootargs", append], check=True)
        for edit in sc.get("fdtput", []):
            subprocess.run(["fdtput", dtb] + edit, check=True)
        if sc.get("memreserve"):
            # entries of the header's reservation block, through a dtc round trip
            dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                                 capture_output=True, text=True).stdout
            head, rest = dts.split("\n", 1)
            lines = "".join(f"/memreserve/ {a:#x} {n:#x};\n" for a, n in sc["memreserve"])
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], check=True,
                           input=head + "\n" + lines + rest, text=True)
        if sc.get("dtb_size"):
            # pad the tree to the given total size
            subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-S", str(sc["dtb_size"]),
                            "-o", dtb, dtb], check=True)
        cmd += ["-bios", shim, "-device", f"loader,file={image},addr={load:#x},force-raw=on",
                "-device", f"loader,file={dtb},addr={dtb_addr:#x},force-raw=on"]
    elif sc.get("uefi"):
        cmd = uefi_command(sc, cmd, el2, image, workdir, append)
    else:
        if "initrd" in sc:
            # the boot loader's way: the archive placed in memory and named
            # on the command line (above QEMU's device tree at 0x48000000)
            initrd = write_initrd(sc, workdir)
            append = "initrd=%#x,%#x %s" % (INITRD_ADDR, os.path.getsize(initrd), append)
            cmd += ["-device", f"loader,file={initrd},addr={INITRD_ADDR:#x},force-raw=on"]
        cmd += ["-kernel", image, "-append", append]
    return cmd + sc.get("qemu", [])


INITRD_ADDR = 0x50000000
# the build directory, where a scenario's "initrd" given by name is found
BUILD_DIR = os.path.join(ROOT, "build")


def write_initrd(sc, workdir):
    """The scenario's initial RAM disk as a file: "initrd" is its content,
    a function that makes it (called when the scenario runs), or a str: the
    name of a file in the build directory."""
    data = sc["initrd"]
    if isinstance(data, str):
        return os.path.join(BUILD_DIR, data)
    if callable(data):
        data = data()
    initrd = os.path.join(workdir, "initrd")
    open(initrd, "wb").write(data)
    return initrd


UEFI_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
UEFI_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
UEFI_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
UEFI_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"


def uefi_command(sc, cmd, el2, image, workdir, append):
    """UEFI road: the firmware starts the image as a UEFI application and
    hands it the device tree (the firmware offers ACPI instead unless QEMU's
    ACPI tables are switched off). "secure_boot" runs the firmware with the
    enrolled test keys and the image signed with them ("unsigned" keeps it
    unsigned); "initrd" is the content of the initial RAM disk."""
    cmd[cmd.index("-M") + 1] += ",acpi=off"
    if sc.get("secure_boot"):
        vars_fd = os.path.join(workdir, "vars.fd")
        shutil.copyfile(UEFI_VARS, vars_fd)
        if not sc.get("unsigned"):
            key = os.path.join(workdir, "key.pem")
            subprocess.run(["openssl", "pkey", "-in", UEFI_KEY, "-passin", "pass:snakeoil", "-out", key],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            signed = os.path.join(workdir, "vmovrel.signed")
            subprocess.run(["sbsign", "--key", key, "--cert", UEFI_CERT, "--output", signed, image],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            image = signed
        cmd += ["-drive", f"if=pflash,format=raw,readonly=on,file={UEFI_CODE}",
                "-drive", f"if=pflash,format=raw,file={vars_fd}"]
    else:
        cmd += ["-bios", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"]
    if "initrd" in sc:
        cmd += ["-initrd", write_initrd(sc, workdir)]
    return cmd + ["-kernel", image, "-append", append]


def run_with_input(cmd, sc):
    """Runs QEMU with its serial input on a pipe: each "stdin" entry
    (pattern, bytes[, delay]) is written once the pattern has appeared in the
    output (and, with a delay, that many seconds later: time for a started
    program to settle before a signal key reaches it), in order. Returns the
    log and whether the time-out ended the run."""
    feeds = list(sc["stdin"])
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.PIPE)
    out = bytearray()
    lock = threading.Lock()

    def reader():
        while True:
            chunk = proc.stdout.read1(4096)
            if not chunk:
                return
            with lock:
                out.extend(chunk)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    deadline = time.time() + sc.get("timeout", 60)
    timed_out = False
    while proc.poll() is None:
        if time.time() > deadline:
            proc.kill()
            timed_out = True
            break
        with lock:
            text = out.decode(errors="replace")
        while feeds and re.search(feeds[0][0], text, re.M):
            if len(feeds[0]) > 2:
                time.sleep(feeds[0][2])
            try:
                proc.stdin.write(feeds.pop(0)[1])
                proc.stdin.flush()
            except BrokenPipeError:
                feeds.clear()
        time.sleep(0.05)
    proc.wait()
    thread.join(timeout=5)
    with lock:
        return out.decode(errors="replace"), timed_out


def run_one(sc, el2, smp, image, build_dir):
    name = f"{sc['name']} [EL{'2' if el2 else '1'}, smp {smp}]"
    workdir = tempfile.mkdtemp(prefix="vmovrel-boot-")
    try:
        cmd = qemu_command(sc, el2, smp, image, workdir, build_dir)
        start = time.time()
        if sc.get("stdin"):
            log, timed_out = run_with_input(cmd, sc)
        else:
            try:
                proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, timeout=sc.get("timeout", 60))
                log = proc.stdout.decode(errors="replace")
                timed_out = False
            except subprocess.TimeoutExpired as e:
                log = (e.stdout or b"").decode(errors="replace")
                timed_out = True
        problems = []
        if timed_out and not sc.get("expect_timeout"):
            problems.append(f"timed out after {sc.get('timeout', 60)} s (QEMU did not exit)")
        level = "el2" if el2 else "el1"
        for pattern in sc.get("expect", []) + sc.get("expect_" + level, []):
            if not re.search(pattern, log, re.M):
                problems.append(f"missing: {pattern}")
        for pattern in sc.get("forbid", []) + sc.get("forbid_" + level, []):
            if re.search(pattern, log, re.M):
                problems.append(f"unexpected: {pattern}")
        for pattern in sc.get("order", []) and [sc["order"]]:
            pos = 0
            for p in pattern:
                m = re.compile(p, re.M).search(log, pos)
                if not m:
                    problems.append(f"out of order or missing: {p}")
                    break
                pos = m.end()
        return name, problems, log, time.time() - start
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--jobs", type=int, default=max(2, (os.cpu_count() or 2)))
    ap.add_argument("--filter", default="", help="run only scenarios whose name matches this regular expression")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    global BUILD_DIR
    BUILD_DIR = os.path.abspath(args.build)

    jobs = []
    for sc in SCENARIOS:
        if args.filter and not re.search(args.filter, sc["name"]):
            continue
        image = os.path.join(args.build, sc.get("image", "vmovrel"))
        for el2 in (False, True):
            for smp in sc.get("smp", [1]):
                jobs.append((sc, el2, smp, image))
    if not jobs:
        print(f"no scenario matches --filter {args.filter!r}")
        return 1
    if any(sc.get("shim") for sc, _, _, _ in jobs):
        global SHIM_CODE
        SHIM_CODE = assemble_shim(args.build)
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_one, sc, el2, smp, image, args.build)
                   for sc, el2, smp, image in jobs]
        for fut in concurrent.futures.as_completed(futures):
            name, problems, log, secs = fut.result()
            if problems:
                failed += 1
                print(f"FAIL {name} ({secs:.1f} s)")
                for p in problems:
                    print(f"     {p}")
                lines = log.splitlines()
                # a failed in-kernel case may lie far above the tail
                early = [l for l in lines[:-40] if "ktest: FAIL" in l or "expectation failed" in l]
                if early:
                    print("     --- failed cases ---")
                    for line in early[:20]:
                        print("     | " + line)
                print("     --- serial log (last 40 lines) ---")
                for line in lines[-40:]:
                    print("     | " + line)
            else:
                passed += 1
                print(f"ok   {name} ({secs:.1f} s)")
                if args.verbose:
                    print(log)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
