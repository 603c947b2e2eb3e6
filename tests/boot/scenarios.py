"""Boot scenarios of tests/boot/run.py. Each entry: name, command line
("append"), patterns that must appear ("expect"), must not ("forbid") or must
appear in this order ("order"), and options: "smp" (list of CPU counts),
"image" (relative to the build directory), "shim" (x1-x3 for the test boot
loader), "load_offset", "timeout", "qemu" (extra arguments), "cpu" (the QEMU CPU
model, "max" by default), "serial" (the QEMU serial back end, "stdio" by
default; "mon:stdio" lets Ctrl-A b send a break); "expect_el1", "expect_el2", "forbid_el1" and
"forbid_el2" add patterns for one exception level only; "machine" adds
options to the -M argument (the dumped tree of a "shim" scenario follows them);
"initrd" is the initial RAM disk (bytes, or a function that makes them);
"stdin" is input for the serial line: a list of (pattern, bytes) or
(pattern, bytes, delay), each written once the pattern has appeared in the
output (delay seconds later when given)."""

import mmap
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkinitrd  # noqa: E402
import lzma

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
INITRAMFS = os.path.join(FIXTURES, "initramfs.cpio")
BUSYBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".deps", "arm64", "bin",
                       "busybox")
PANIC_ROOT = r"Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)"
CONSOLE = "earlycon panic=-1"
PANIC_NO_INIT = r"Kernel panic - not syncing: No working init found\."



def feature(text):
    """A "CPU features: detected:" line of the boot log."""
    return r"CPU features: detected: " + text + r"\r?$"


def busybox_initrd(init=None):
    """An archive holding Debian's static arm64 busybox as /bin/busybox and,
    when given, the text of an /init script."""
    import shutil
    import subprocess
    import tempfile
    busybox = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".deps", "arm64", "bin",
                           "busybox")
    root = tempfile.mkdtemp(prefix="vmovrel-busybox-")
    try:
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
        os.symlink("busybox", os.path.join(root, "bin", "sh"))
        names = "bin\nbin/busybox\nbin/sh\n"
        if init is not None:
            with open(os.path.join(root, "init"), "w") as fh:
                fh.write(init)
            os.chmod(os.path.join(root, "init"), 0o755)
            names += "init\n"
        return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names.encode(),
                              stdout=subprocess.PIPE, check=True).stdout
    finally:
        shutil.rmtree(root)


DEBIAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".deps", "debian")


def debian_initrd(init):
    """An archive holding Debian's dynamically linked arm64 programs and the
    libraries they load (unpacked by tools/setup.sh), the static busybox as
    /bin/busybox and the given /init script. Documentation, locales and
    character-set modules stay out: the programs run in the C locale."""
    import shutil
    import subprocess
    import tempfile
    root = tempfile.mkdtemp(prefix="vmovrel-debian-")
    try:
        for top in ("bin", "sbin", "lib", "usr/bin", "usr/sbin", "usr/lib"):
            src = os.path.join(DEBIAN, top)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(root, top), symlinks=True,
                                ignore=shutil.ignore_patterns("gconv", "locale"))
        shutil.copy(BUSYBOX, os.path.join(root, "bin", "busybox"))
        for d in ("proc", "sys", "dev", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "init"), "w") as fh:
            fh.write(init)
        os.chmod(os.path.join(root, "init"), 0o755)
        names = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
        return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                              stdout=subprocess.PIPE, check=True).stdout
    finally:
        shutil.rmtree(root)


def default_initramfs():
    """The archive tools/mkinitramfs.sh builds: busybox with its applet
    links and an /init that starts a shell on the console."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory(prefix="vmovrel-initramfs-") as tmp:
        out = os.path.join(tmp, "initramfs.cpio")
        subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                     "mkinitramfs.sh"), out], check=True)
        with open(out, "rb") as fh:
            return fh.read()


def cpus_online(n):
    """The allocator's start-up line, which counts the CPUs the kernel knows."""
    return r"SLUB: HWalign=\d+, Order=\d+-\d+, MinObjects=\d+, CPUs=%d, Nodes=1" % n


# what no CPU model may produce
CPU_FORBID = [r"------------\[ cut here", r"Unhandled .* exception", r"CPU\d+: will not boot"]

SCENARIOS = [
    {
        # the whole road from the entry to the documented end, with a reset
        # through PSCI that makes QEMU (run with -no-reboot) exit
        "name": "boot-to-root-panic",
        "append": CONSOLE,
        "smp": [1, 2],
        "order": [
            r"Booting Ovrel on physical CPU 0x0000000000 \[0x[0-9a-f]{8}\]",
            r"Ovrel version \S+",
            r"Machine model: linux,dummy-virt|Machine model: \S+",
            r"psci: PSCIv1\.\d detected in firmware\.",
            r"Kernel command line: earlycon panic=-1",
            PANIC_ROOT,
        ],
        "forbid": [r"WARNING: x1-x3 nonzero", r"Unhandled .* exception", r"------------\[ cut here"],
    },
    {
        # panic=0 waits for ever: the end-of-panic line is printed and QEMU
        # has to be stopped by the time-out
        "name": "panic-waits-forever",
        "append": "earlycon panic=0",
        "expect": [PANIC_ROOT, r"---\[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\) \]---"],
        "expect_timeout": True,
        # long enough for a boot on a loaded machine to reach the panic
        "timeout": 15,
    },
    {
        "name": "kaslr-default-on",
        "append": CONSOLE,
        "expect": [r"KASLR enabled"],
    },
    {
        "name": "nokaslr",
        "append": "nokaslr " + CONSOLE,
        "expect": [r"KASLR disabled on command line", PANIC_ROOT],
    },
    {
        "name": "unknown-parameters-go-to-init",
        "append": CONSOLE + ' foo bar=1 mod.param=2 "q=a b"',
        "expect": [r'Unknown kernel command line parameters "foo bar=1 q=a b", will be passed to user space\.'],
    },
    {
        # "log_buf_len=" moves the log to a larger ring during start-up, with
        # every record stored so far
        "name": "log-buf-len",
        "append": "log_buf_len=1M " + CONSOLE,
        "smp": [2],
        "order": [
            r"Booting Ovrel on physical CPU",
            r"printk: log_buf_len: 1048576 bytes",
            r"printk: early log buf free: \d+\(\d+%\)",
            PANIC_ROOT,
        ],
    },
    {
        "name": "too-many-init-args",
        "append": CONSOLE + " " + " ".join(f"w{i}" for i in range(33)),
        "expect": [r"Kernel panic - not syncing: Too many boot init vars at `w32'"],
    },
    {
        "name": "initcall-debug",
        "append": "initcall_debug loglevel=8 " + CONSOLE,
        "expect": [r"calling  \S+ @ 1", r"initcall \S+ returned 0 after \d+ usecs"],
    },
    {
        "name": "initcall-blacklist",
        "append": "initcall_blacklist=kaslr_init " + CONSOLE,
        "forbid": [r"KASLR enabled", r"KASLR disabled"],
        "expect": [PANIC_ROOT],
    },
    {
        # a boot loader that breaks the protocol: the boot goes on, warned
        "name": "bad-boot-protocol-x1-x3",
        "append": CONSOLE,
        "shim": (1, 2, 0xdeadbeef),
        "expect": [
            r"WARNING: x1-x3 nonzero in violation of boot protocol:",
            r"x1: 0000000000000001",
            r"x3: 00000000deadbeef",
            r"This indicates a broken bootloader or old kernel",
            PANIC_ROOT,
        ],
    },
    {
        # an image 1 MB above a 2 MB boundary still boots, with the warning
        "name": "misaligned-image",
        "append": CONSOLE,
        "shim": (0, 0, 0),
        "load_offset": 0x300000,
        "expect": [r"\[Firmware Bug\]: Kernel image misaligned at boot, please fix your bootloader!",
                   PANIC_ROOT],
    },
    {
        # misplaced by the boot loader but not randomized: the 1 MB the
        # image keeps from its placement is no randomization
        "name": "misaligned-image-without-seed",
        "append": CONSOLE,
        "cpu": "cortex-a57",
        "shim": (0, 0, 0),
        "load_offset": 0x300000,
        "fdtput": [["-t", "x", "/chosen", "kaslr-seed", "0", "0"]],
        "expect": [r"KASLR disabled due to lack of seed", PANIC_ROOT],
        "forbid": [r"KASLR enabled"],
    },
    {
        # a seed of the wrong size is ignored; without RNDR nothing else
        # can randomize the kernel
        "name": "kaslr-seed-wrong-size",
        "append": CONSOLE,
        "cpu": "cortex-a57",
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/chosen", "kaslr-seed", "12345678"]],
        "expect": [r"KASLR disabled due to lack of seed", PANIC_ROOT],
    },
    {
        "name": "kaslr-seed-zero-falls-back",
        "append": CONSOLE,
        "cpu": "cortex-a57",
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/chosen", "kaslr-seed", "0", "0"]],
        "expect": [r"KASLR disabled due to lack of seed", PANIC_ROOT],
    },
    {
        "name": "kaslr-seed-used",
        "append": CONSOLE,
        "cpu": "cortex-a57",
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/chosen", "kaslr-seed", "12345678", "9abcdef0"]],
        "expect": [r"KASLR enabled", PANIC_ROOT],
    },
    {
        # CPU nodes that repeat a hardware id: each repeat is reported and
        # skipped, so no CPU gets two logical numbers
        "name": "cpus-duplicate-boot-reg",
        "append": CONSOLE,
        "smp": [2],
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/cpus/cpu@1", "reg", "0"]],
        "expect": [r"/cpus/cpu@1: duplicate boot cpu reg property in DT",
                   cpus_online(1), PANIC_ROOT],
        "forbid": [r"duplicate cpu reg properties"],
    },
    {
        "name": "cpus-duplicate-secondary-reg",
        "append": CONSOLE,
        "smp": [3],
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/cpus/cpu@2", "reg", "1"]],
        "expect": [r"/cpus/cpu@2: duplicate cpu reg properties in the DT",
                   cpus_online(2), PANIC_ROOT],
    },
    {
        # 256 CPU nodes besides the boot CPU's: the last one no longer fits,
        # and the warning gives the full count
        "name": "cpus-clipped",
        "append": CONSOLE,
        "smp": [1],
        "shim": (0, 0, 0),
        "fdtput": [["-c"] + [f"/cpus/cpu@{0x1000 + i:x}" for i in range(256)]]
                  + [e for i in range(256) for e in (
                      ["-t", "s", f"/cpus/cpu@{0x1000 + i:x}", "device_type", "cpu"],
                      ["-t", "x", f"/cpus/cpu@{0x1000 + i:x}", "reg", f"{0x1000 + i:x}"])],
        # the added nodes name no enable method: they stay impossible
        "expect": [r"Number of cores \(257\) exceeds configured maximum of 256 - clipping",
                   r"/cpus/cpu@10ff: missing enable-method property",
                   cpus_online(1), PANIC_ROOT],
    },
    {
        # an invalid cell count for the CPU ids: no id can be read, so only
        # the boot CPU is kept
        "name": "cpus-bad-address-cells",
        "append": CONSOLE,
        "smp": [2],
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/cpus", "#address-cells", "5"]],
        "expect": [r"missing boot CPU MPIDR, not enabling secondaries",
                   cpus_online(1), PANIC_ROOT],
    },
    {
        # a tree that does not list the boot CPU: only the boot CPU is kept
        "name": "cpus-missing-boot-cpu",
        "append": CONSOLE,
        "smp": [2],
        "shim": (0, 0, 0),
        "fdtput": [["-t", "x", "/cpus/cpu@0", "reg", "5"]],
        "expect": [r"missing boot CPU MPIDR, not enabling secondaries",
                   cpus_online(1), PANIC_ROOT],
    },
    {
        # a tree of exactly 2 MB straddling a 2 MB boundary is still mapped
        "name": "dtb-2m-across-boundary",
        "append": CONSOLE,
        "shim": (0, 0, 0),
        "dtb_offset": 0x8100000,
        "dtb_size": 2 * 1024 * 1024,
        "expect": [r"Machine model: ", PANIC_ROOT],
    },
    # early consoles: from the device tree's stdout path, from the
    # parameter, and a node whose registers are big-endian
    {
        "name": "earlycon-stdout-path",
        "append": CONSOLE,
        "expect": [r"earlycon: pl11 at MMIO 0x0000000009000000 \(options ''\)",
                   r"printk: bootconsole \[pl11\] enabled", PANIC_ROOT],
    },
    {
        "name": "earlycon-parameter",
        "append": "earlycon=pl011,mmio32,0x9000000,115200n8 panic=-1",
        "expect": [r"earlycon: pl11 at MMIO32 0x0000000009000000 \(options '115200n8'\)",
                   PANIC_ROOT],
    },
    {
        # a bare address is byte-wide memory
        "name": "earlycon-parameter-bare-address",
        "append": "earlycon=pl011,0x9000000 panic=-1",
        "expect": [r"earlycon: pl11 at MMIO 0x0000000009000000 \(options ''\)",
                   r"printk: bootconsole \[pl11\] enabled", PANIC_ROOT],
    },
    {
        # the PL011 writer that waits for an empty FIFO instead of the busy
        # flag carries the whole boot log
        "name": "earlycon-qdf2400-e44",
        "append": "earlycon=qdf2400_e44,mmio32,0x9000000 panic=-1",
        "expect": [r"earlycon: qdf2400_e44 at MMIO32 0x0000000009000000 \(options ''\)",
                   r"printk: bootconsole \[qdf2400_e44\] enabled", PANIC_ROOT],
    },
    {
        # what the firmware keeps for itself, given by the tree (the layout
        # is the one tests/kernel/test_of_reserved_mem.cpp checks)
        "name": "of-reserved-memory",
        "image": "ktest/vmovrel",
        "append": "ktest=of_reserved_mem earlycon",
        "shim": (0, 0, 0),
        "memreserve": [(0x49000000, 0x10000)],
        "fdtput": [["-c", "/reserved-memory"], ["-t", "x", "/reserved-memory", "#address-cells", "2"],
                   ["-t", "x", "/reserved-memory", "#size-cells", "2"],
                   ["-t", "x", "/reserved-memory", "ranges"],
                   ["-c", "/reserved-memory/fw@48000000"],
                   ["-t", "x", "/reserved-memory/fw@48000000", "reg", "0", "48000000", "0", "100000"],
                   ["-c", "/reserved-memory/ov@480ff000"],
                   ["-t", "x", "/reserved-memory/ov@480ff000", "reg", "0", "480ff000", "0", "2000"],
                   ["-c", "/reserved-memory/nomap@4a000000"],
                   ["-t", "x", "/reserved-memory/nomap@4a000000", "reg", "0", "4a000000", "0", "200000"],
                   ["-t", "x", "/reserved-memory/nomap@4a000000", "no-map"],
                   ["-c", "/reserved-memory/two@4c000000"],
                   ["-t", "x", "/reserved-memory/two@4c000000", "reg", "0", "4c000000", "0", "10000",
                    "0", "4c100000", "0", "10000"],
                   ["-c", "/reserved-memory/pool"],
                   ["-t", "s", "/reserved-memory/pool", "compatible", "shared-dma-pool"],
                   ["-t", "x", "/reserved-memory/pool", "size", "0", "400000"],
                   ["-t", "x", "/reserved-memory/pool", "alignment", "0", "1000"],
                   ["-t", "x", "/reserved-memory/pool", "reusable"],
                   ["-c", "/reserved-memory/off@4d000000"],
                   ["-t", "x", "/reserved-memory/off@4d000000", "reg", "0", "4d000000", "0", "10000"],
                   ["-t", "s", "/reserved-memory/off@4d000000", "status", "disabled"],
                   ["-c", "/reserved-memory/bad@4e000000"],
                   ["-t", "x", "/reserved-memory/bad@4e000000", "reg", "0", "4e000000", "0"]],
        "expect": [r"OF: fdt: Reserved memory: invalid reg property in 'bad@4e000000', skipping node\.",
                   r"OF: reserved mem: OVERLAP DETECTED!",
                   r"fw@48000000 \(0x0000000048000000--0x0000000048100000\) overlaps with "
                   r"ov@480ff000 \(0x00000000480ff000--0x0000000048101000\)",
                   r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"off@4d000000"],
    },
    {
        # the stdout path names an alias and carries the line settings
        "name": "earlycon-stdout-path-alias",
        "append": CONSOLE,
        "shim": (0, 0, 0),
        "fdtput": [["-c", "/aliases"], ["-t", "s", "/aliases", "serial0", "/pl011@9000000"],
                   ["-t", "s", "/chosen", "stdout-path", "serial0:115200n8"]],
        "expect": [r"earlycon: pl11 at MMIO 0x0000000009000000 \(options '115200n8'\)", PANIC_ROOT],
    },
    {
        "name": "earlycon-big-endian-node",
        "append": CONSOLE,
        "shim": (0, 0, 0),
        "fdtput": [["-t", "s", "/pl011@9000000", "big-endian", ""]],
        "expect": [r"earlycon: pl11 at MMIO32be 0x0000000009000000 \(options ''\)", PANIC_ROOT],
    },
    # CPU models as hardware variety: capabilities, errata and mitigations
    # follow from each model's ID registers; the system-wide alternatives
    # are applied after the last detection
    {
        "name": "cpu-cortex-a57",
        "cpu": "cortex-a57",
        "append": CONSOLE,
        "expect": [feature(x) for x in (
            "Spectre-v2", "Spectre-v3a", "Spectre-v4", "Spectre-BHB", "ARM erratum 832075",
            "ARM erratum 834220", "ARM errata 1165522, 1319367, or 1530923", "ARM erratum 1742098",
            "CRC32 instructions", "32-bit EL0 Support")] + [PANIC_ROOT],
        "forbid": [feature(x) for x in ("LSE atomic instructions", "Privileged Access Never")] + CPU_FORBID,
        "order": [feature("CRC32 instructions"), r"alternatives: applying system-wide alternatives"],
    },
    {
        "name": "cpu-cortex-a72",
        "cpu": "cortex-a72",
        "append": CONSOLE,
        "expect": [feature(x) for x in (
            "Spectre-v2", "Spectre-v3a", "Spectre-v4", "Spectre-BHB",
            "ARM errata 1165522, 1319367, or 1530923", "ARM erratum 1742098", "CRC32 instructions")],
        "forbid": [feature(x) for x in ("ARM erratum 832075", "ARM erratum 834220",
                                        "LSE atomic instructions")] + CPU_FORBID,
    },
    {
        "name": "cpu-cortex-a76",
        "cpu": "cortex-a76",
        "append": CONSOLE,
        "expect": [feature(x) for x in (
            "Spectre-v4", "Spectre-BHB", "LSE atomic instructions", "Privileged Access Never",
            "Broken broadcast TLBI completion", "SSBS not fully self-synchronizing",
            "Data cache clean to Point of Persistence", r"Speculative Store Bypassing Safe \(SSBS\)")],
        "forbid": [feature(x) for x in ("Spectre-v2", "Spectre-v3a", "ARM erratum 1418040",
                                        "ARM errata 1165522, 1319367, or 1530923")] + CPU_FORBID,
    },
    {
        "name": "cpu-neoverse-n1",
        "cpu": "neoverse-n1",
        "append": CONSOLE,
        "expect": [feature(x) for x in (
            "Spectre-v4", "Spectre-BHB", "LSE atomic instructions", "Broken broadcast TLBI completion",
            "SSBS not fully self-synchronizing")],
        "forbid": [feature(x) for x in ("Spectre-v2", r"ARM erratum 1542419 \(kernel portion\)",
                                        "Instruction cache invalidation not required")] + CPU_FORBID,
    },
    {
        "name": "cpu-max",
        "cpu": "max",
        "append": CONSOLE,
        "expect": [feature(x) for x in (
            "LSE atomic instructions", "Scalable Vector Extension", "Branch Target Identification",
            "E0PD", "Speculation barrier \\(SB\\)", "Spectre-v4", "Spectre-BHB")] + [PANIC_ROOT],
        "forbid": [feature(x) for x in ("Spectre-v2", "Spectre-v3a", r"Kernel page table isolation \(KPTI\)")]
                  + CPU_FORBID,
    },
    {
        # KPTI follows KASLR on a CPU without E0PD, and stays off with both
        # KASLR and mitigations off
        "name": "cpu-kpti-decisions",
        "cpu": "cortex-a57",
        "append": "nokaslr mitigations=off " + CONSOLE,
        "expect": [r"CPU features: kernel page table isolation forced OFF by mitigations=off", PANIC_ROOT],
        "forbid": [feature(r"Kernel page table isolation \(KPTI\)")] + CPU_FORBID,
    },
    {
        "name": "cpu-kpti-param",
        "cpu": "cortex-a57",
        "append": "kpti=0 " + CONSOLE,
        "expect": [r"CPU features: kernel page table isolation forced OFF by kpti command line option",
                   PANIC_ROOT],
        "forbid": [feature(r"Kernel page table isolation \(KPTI\)")] + CPU_FORBID,
    },
    {
        "name": "cpu-kpti-kaslr",
        "cpu": "cortex-a57",
        "append": CONSOLE,
        "expect": [r"CPU features: kernel page table isolation forced ON by KASLR",
                   feature(r"Kernel page table isolation \(KPTI\)")],
    },
    {
        # signals: queue order and records, the pending-signal limit, stop and
        # continue, actions, timer records, sigtimedwait, the alternate stack,
        # group-stop counting, kernel threads woken from interruptible sleeps.
        # FIXME: also 4 CPUs once creating kernel threads there no longer
        # hangs (ktest-workqueue hangs the same way)
        "name": "ktest-signal",
        "image": "ktest/vmovrel",
        "append": "ktest=signal_ earlycon",
        "smp": [1],
        "expect": [r"ktest: 11 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # job control from user programs: a sleeping child stopped by
        # SIGTSTP and SIGSTOP, the parent's stop and continue reports, the
        # sleep restarted with its time left; SIGTSTP dropped in an orphaned
        # process group
        "name": "ktest-jobctl",
        "image": "ktest/vmovrel",
        "append": "ktest=jobctl_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the driver core: a fake bus binding devices and drivers in either
        # order, deferred probing, resources released after a failed probe
        # and on unbind, platform resources, names and forced drivers,
        # system-core ordering, misc minors, the memory devices and the bus's
        # sysfs control files from user programs, and the deferred-probe
        # timeout naming a pending device
        "name": "ktest-bus",
        "image": "ktest/vmovrel",
        "append": "ktest=bus_ deferred_probe_timeout=4 earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 11 passed, 0 failed, 0 skipped", r"kt-d-0: deferred probe pending"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # proc: entry names refused and accepted, listing order, removal
        # while a file is open (EIO, one release), permanent entries, and a
        # user program mounting proc and reading its files and options;
        # the registry's misuse warnings are expected here
        "name": "ktest-proc",
        "image": "ktest/vmovrel",
        "append": "ktest=proc_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 5 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"CPU\d+: will not boot"],
        "timeout": 120,
    },
    {
        # program execution: kernel_execve and execve from user programs,
        # strings, close-on-exec, signal actions, ETXTBSY, script rewrites,
        # the depth limit, missing interpreters, failed execs, exec beside
        # other threads; whole-file reads into the kernel
        "name": "ktest-exec",
        "image": "ktest/vmovrel",
        "append": "ktest=exec_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 19 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the terminal core against a fake driver: names, open and close
        # counting, writes, flip-buffer input, discipline switching, hangup,
        # locked settings, /dev/console and its redirection, in-kernel opens,
        # a session leader's exit, the ioctls from a user program, and the
        # line nodes devtmpfs makes
        "name": "ktest-tty",
        "image": "ktest/vmovrel",
        "append": "ktest=tty_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 12 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # kernfs trees built directly (lookups, ids, paths, renames,
        # activation, removal while open and while a callback runs) and
        # sysfs objects through a mount: groups, binary attributes, chunked
        # reads, stores, links, renames, moves and listings; a user program
        # mounts sysfs and walks it
        "name": "ktest-sysfs",
        "image": "ktest/vmovrel",
        "append": "ktest=sysfs_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 12 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"invalid sysfs_emit", r"fill_read_buffer"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the inode cache and inode lifetime over a bare super block: I_NEW
        # publication and waiting, LRU caching and eviction, keyed lookups,
        # inode numbers, whole-super-block eviction, bad inodes, ACLs; and
        # the attribute-change calls from a user program
        "name": "ktest-inode",
        "image": "ktest/vmovrel",
        "append": "ktest=inode_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the path walk over a ramfs tree (errors, dots, scoped roots, link
        # chains, mounts, the lock-free fall-back) and user programs of the
        # name-taking calls (open errors, directory changes, the working and
        # root directories, bad inputs).
        # FIXME: every case skips while the boot has no root file system
        # (before the mount code is linked in); then only "8 passed" is right.
        "name": "ktest-namei",
        "image": "ktest/vmovrel",
        "append": "ktest=namei_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: (8 passed, 0 failed, 3 skipped|3 passed, 0 failed, 8 skipped)"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 180,
    },
    {
        # user address spaces: first-touch, zero-page and copy-on-write
        # faults through the real abort path, zapping and table freeing,
        # page insertion and raw-frame remapping
        "name": "ktest-fault-pagetables",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_pt_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 20 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"BUG: Bad page", r"Bad rss-counter"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the same on a model with kernel page-table isolation (user-view
        # ASIDs flushed too) and without range invalidation
        "name": "ktest-fault-pagetables-cortex-a76",
        "cpu": "cortex-a76",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_pt_ earlycon panic=-1",
        "smp": [2],
        "expect": [feature(r"Kernel page table isolation \(KPTI\)"),
                   r"ktest: 20 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"BUG: Bad page", r"Bad rss-counter"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # page faults of real processes: copy-on-write after fork, and the
        # signals of bad accesses
        "name": "ktest-fault-user",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_user_ earlycon panic=-1",
        "smp": [1, 4],
        # skipped while processes cannot be waited for or signalled
        "expect": [r"ktest: (?:2 passed, 0 failed, 0|1 passed, 0 failed, 1|0 passed, 0 failed, 2) skipped"],
        "forbid": [r"ktest: FAIL", r"BUG: Bad page", r"Bad rss-counter"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the page cache over an in-test RAM file: the index, reads and
        # writes through iterators, truncation, write-back error cursors,
        # sleeping folio locks and bit waits, shared and private mappings;
        # a user program's files (offsets, holes, truncation, a mapping
        # shared with a child)
        "name": "ktest-filemap",
        "image": "ktest/vmovrel",
        "append": "ktest=filemap_ earlycon panic=-1",
        "smp": [1, 2],
        # the user program is skipped while no root file system is mounted
        "expect": [r"ktest: (?:7 passed, 0 failed, 0|6 passed, 0 failed, 1) skipped"],
        "forbid": [r"ktest: FAIL", r"BUG: Bad page"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # file status, attribute calls, fcntl, ioctl, select and poll and
        # extended attributes: getattr on the root file system, the
        # attribute rules over an in-memory handler, the poll engine and
        # notification lists, and user programs of the calls
        "name": "ktest-filectl",
        "image": "ktest/vmovrel",
        "append": "ktest=filectl_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 9 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"BUG: Bad page"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # workqueues and kthread workers: where items run, delays, flush and
        # cancel, order, max_active, kthread workers, every CPU, the files
        "name": "ktest-workqueue",
        "image": "ktest/vmovrel",
        "append": "ktest=wq_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # memory areas of an address space: mmap, munmap, brk, merging,
        # splitting, bad input, fork duplication and teardown
        "name": "ktest-vma",
        "image": "ktest/vmovrel",
        "append": "ktest=vma_ earlycon panic=-1",
        "smp": [1, 4],
        # (the user-program case is skipped until processes can be waited for)
        "expect": [r"ktest: (?:13 passed, 0 failed, 0|12 passed, 0 failed, 1) skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # program loading (real programs, static, position-independent and
        # with an interpreter, Debian's busybox, and malformed files), memory protection
        # (mprotect on live address spaces and from a user program), pipes
        # and FIFOs from user programs, and the reboot call's checks
        "name": "ktest-elf",
        "image": "ktest/vmovrel",
        "append": "ktest=elf_ earlycon panic=-1",
        "smp": [1, 2],
        "initrd": busybox_initrd,
        "expect": [r"ktest: 9 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the whole road to a real program: /init is a script run by
        # busybox's shell (script loader, ELF loader, initial stack), which
        # powers the machine off through the reboot call
        "name": "elf-busybox-init",
        "append": CONSOLE,
        "smp": [1, 2],
        "initrd": lambda: busybox_initrd("#!/bin/sh\n/bin/busybox poweroff -f\n"),
        "order": [r"Run /init as init process", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Failed to execute /init"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # reverse mapping, user-page lookups and pins, access to another
        # address space and the page-table walker on real address spaces
        "name": "ktest-rmap",
        "image": "ktest/vmovrel",
        "append": "ktest=rmap_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped"],
        # refused flag combinations warn by design
        "forbid": [r"ktest: FAIL", r"BUG:", r"Unhandled .* exception", r"CPU\d+: will not boot"],
        "timeout": 60,
    },
    {
        # slab caches flushed on every CPU while the other CPUs allocate
        "name": "ktest-slab-smp",
        "image": "ktest/vmovrel",
        "append": "ktest=slab_smp_ earlycon panic=-1",
        "smp": [1, 4],
        # (skipped on one CPU)
        "expect": [r"ktest: (?:1 passed, 0 failed, 0|0 passed, 0 failed, 1) skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # open files and descriptor tables: growth past 64 and 1024 slots,
        # dup and close_range rules, the character-device registry and
        # lookup, sequential files read in small pieces; user programs that
        # read, write, seek, list and copy ramfs files
        "name": "ktest-files",
        "image": "ktest/vmovrel",
        "append": "ktest=files_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 13 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # kernel threads and the scheduler core: creation, sleeping, waking,
        # sharing a CPU by weight, parking and stopping
        "name": "ktest-sched",
        "image": "ktest/vmovrel",
        "append": "ktest=sched_ earlycon panic=-1",
        "smp": [1, 4],
        # the prefix also selects the cases of the other scheduler areas
        # (sched_lb_, sched_rt_)
        "expect": [r"ktest: (?:[7-9]|[1-9]\d+) passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # credentials: commit on a kernel thread, nested overrides, user
        # namespaces down to the deepest level, id-map and setgroups writes,
        # per-user records, limits, and a user program that drops its
        # privilege
        "name": "ktest-cred",
        "image": "ktest/vmovrel",
        "append": "ktest=cred_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 8 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the sleeping locks and primitives with kernel threads contending:
        # mutex, completion from an hrtimer, msleep, reader-writer semaphore,
        # priority inheritance of an RT mutex, per-CPU reader-writer semaphore
        "name": "ktest-locks",
        "image": "ktest/vmovrel",
        "append": "ktest=lock_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 7 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the in-kernel cases on a model without the features of "max"
        # (alternatives left unpatched, no SSBS)
        "name": "ktest-cortex-a57",
        "cpu": "cortex-a57",
        "image": "ktest/vmovrel",
        "append": "ktest earlycon",
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        # the trap cases raise warnings on purpose
        "forbid": [r"ktest: FAIL"] + CPU_FORBID[1:],
        "timeout": 120,
    },
    {
        # user entry and exit through the vectors each model selects: with
        # KASLR the isolation trampoline's loop variant, without it the loop
        # hardening copy; on "max" SVE lengths at EL1 after an EL2 entry
        "name": "ktest-entry-cortex-a76",
        "cpu": "cortex-a76",
        "image": "ktest/vmovrel",
        "append": "ktest=entry earlycon",
        "expect": [feature(r"Kernel page table isolation \(KPTI\)"), r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        "name": "ktest-entry-cortex-a76-nokaslr",
        "cpu": "cortex-a76",
        "image": "ktest/vmovrel",
        "append": "ktest=entry nokaslr earlycon",
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", feature(r"Kernel page table isolation \(KPTI\)")] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # isolation asked for on a kernel that started with global mappings:
        # they are rewritten as non-global on the way, and every in-kernel
        # case (user round trips, the W+X check) runs on the rewritten tables
        "name": "ktest-kpti-rewrite-cortex-a57",
        "cpu": "cortex-a57",
        "image": "ktest/vmovrel",
        "append": "ktest kpti=1 nokaslr earlycon",
        "expect": [r"CPU features: kernel page table isolation forced ON by kpti command line option",
                   feature(r"Kernel page table isolation \(KPTI\)"),
                   r"Checked W\+X mappings: passed",
                   r"swapper/0\[1\]: unhandled exception: undefined instruction",
                   r"ktest: PASS entry_kpti_kernel_mappings_not_global",
                   r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID[1:],
        "timeout": 120,
    },
    {
        "name": "ktest-entry-max",
        "cpu": "max",
        "image": "ktest/vmovrel",
        "append": "ktest=entry earlycon",
        "expect": [feature("Scalable Vector Extension"), r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # user programs in processes of their own: system calls, fork, exit
        # and wait, on one CPU and across four
        "name": "ktest-user",
        "image": "ktest/vmovrel",
        "append": "ktest=user_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Kernel panic"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # text patching after start-up, when neither the kernel text nor its
        # linear alias is writable: through the text-poke slot only
        "name": "ktest-text-patching-rodata-full",
        "image": "ktest/vmovrel",
        "append": "ktest=text_patching rodata=full earlycon",
        "expect": [r"ktest: PASS text_patching_linear_alias_read_only", r"ktest: 5 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # in-kernel test cases of the test image
        "name": "ktest",
        "image": "ktest/vmovrel",
        "append": "ktest earlycon arm64.nosve id-aa64pfr1.bt=0",
        "smp": [1],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"],
        "timeout": 120,
    },
    {
        # a filter that selects no case is a failed run, not "0 passed"
        "name": "ktest-filter-selects-nothing",
        "image": "ktest/vmovrel",
        "append": "ktest=no_such_case earlycon",
        "smp": [1],
        "expect": [r'ktest: FAIL no case matches "no_such_case"', r"ktest: 0 passed, 1 failed, 0 skipped"],
        "forbid": [r"ktest: running"],
    },
    {
        # the generic timer drives the tick and becomes the clock source, on
        # both interrupt controllers; the time ktests count ticks against
        # the counter and watch hrtimers and wheel timers fire
        "name": "time-base-gicv3",
        "image": "ktest/vmovrel",
        "append": "ktest=time earlycon panic=-1",
        "smp": [1, 4],
        "qemu": ["-machine", "gic-version=3"],
        "order": [r"arch_timer: cp15 timer\(s\) running at 62\.50MHz \((virt|phys)\)\.",
                  r"sched_clock: 57 bits at 63MHz, resolution 16ns",
                  r"clocksource: Switched to clocksource arch_sys_counter",
                  r"ktest: 3 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"Could not switch to high resolution"],
        "timeout": 60,
    },
    {
        # sleepable RCU, Tasks RCU, rcu_sync and asynchronous calls in the
        # image; the cases that need worker or kernel threads skip until
        # those run
        "name": "ktest-srcu",
        "image": "ktest/vmovrel",
        "append": "ktest=srcu_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: \d+ passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        "name": "ktest-rcu-tasks",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_tasks_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 4 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        "name": "ktest-rcu-sync",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_sync_ earlycon panic=-1",
        "expect": [r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        "name": "ktest-umh",
        "image": "ktest/vmovrel",
        "append": "ktest=umh_ earlycon panic=-1",
        "expect": [r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        "name": "ktest-rcu-update",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_update_ earlycon panic=-1",
        "expect": [r"ktest: 3 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        "name": "ktest-async",
        "image": "ktest/vmovrel",
        "append": "ktest=async_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        # tickless idle: a sleeping CPU stops its tick and gives the jiffies
        # duty away, its timers still fire on time, jiffies and the idle
        # time keep pace; the hrtimer broadcast device is set up
        "name": "nohz-idle",
        "image": "ktest/vmovrel",
        "append": "ktest=nohz_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 4 passed, 0 failed", r"nohz: cpu \d+ slept \d+ ms"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"NOHZ tick-stop error"],
        "timeout": 60,
    },
    {
        # "nohz=off": idle CPUs keep their tick
        "name": "nohz-off",
        "image": "ktest/vmovrel",
        "append": "ktest=nohz_off nohz=off earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        # offloaded RCU callbacks: CPUs 1-3 hand their callbacks to rcuo
        # threads; every RCU case passes so, and the offloaded CPUs'
        # callbacks run on those threads
        "name": "rcu-nocb",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_ rcu_nocbs=1-3 earlycon",
        "smp": [4],
        "order": [r"rcu: \tOffload RCU callbacks from CPUs: 1-3\.",
                  r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"ktest: SKIP rcu_nocb"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the hot-plug lock holds a removal off while readers are inside; a
        # CPU is taken down by a thread running on it; affinity changes move
        # the caller at once
        "name": "cpuhp-lock-and-self-removal",
        "image": "ktest/vmovrel",
        "append": "ktest=cpuhp_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: \d+ passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the same with polling group threads
        "name": "rcu-nocb-poll",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_nocb_ rcu_nocbs=1-3 rcu_nocb_poll earlycon",
        "smp": [4],
        "order": [r"rcu: \tPoll for callbacks from no-CBs CPUs\.",
                  r"ktest: 3 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        "name": "time-base-gicv2",
        "image": "ktest/vmovrel",
        "append": "ktest=time earlycon panic=-1",
        "smp": [1, 4],
        "qemu": ["-machine", "gic-version=2"],
        "order": [r"arch_timer: cp15 timer\(s\) running at 62\.50MHz \((virt|phys)\)\.",
                  r"clocksource: Switched to clocksource arch_sys_counter",
                  r"ktest: 3 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"Could not switch to high resolution"],
        "timeout": 60,
    },
    {
        # tick accounting charges busy kernel time as system time on every
        # CPU count; the load-average text is well formed; a busy kernel
        # thread builds up utilization, runnable and load averages
        "name": "sched-lb",
        "image": "ktest/vmovrel",
        "append": "ktest=sched_lb earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        # real-time and deadline classes, policy changes and affinity, on
        # one CPU and on four (the affinity case needs a second CPU)
        "name": "sched-rt-dl",
        "image": "ktest/vmovrel",
        "append": "ktest=sched_rt_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: \d+ passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here"],
        "timeout": 30,
    },
    {
        # "mem=" limits memory to its first 256 MB
        "name": "mem-limit",
        "append": "memblock=debug mem=256M " + CONSOLE,
        "smp": [1, 2],
        "expect": [r"Memory limited to 256MB", r" memory size = 0x0*10000000 reserved size",
                   PANIC_ROOT],
        "forbid": [r"Unhandled .* exception", r"------------\[ cut here"],
    },
    {
        "name": "memory-256M",
        "mem": "256M",
        "smp": [1, 2],
        "append": "memblock=debug " + CONSOLE,
        "expect": [r" memory size = 0x0*10000000 reserved size", PANIC_ROOT],
        "forbid": [r"Unhandled .* exception", r"------------\[ cut here"],
    },
    {
        "name": "memory-4G",
        "mem": "4G",
        "smp": [1, 2],
        "append": "memblock=debug " + CONSOLE,
        "expect": [r" memory size = 0x0*100000000 reserved size", PANIC_ROOT],
        "forbid": [r"Unhandled .* exception", r"------------\[ cut here"],
        "timeout": 120,
    },
    {
        # the boot loader places an archive and passes it with "initrd=":
        # it is reserved, reached through the linear map and unpacked (QEMU keeps
        # its device tree at 0x48000000, so the archive goes above it)
        "name": "initrd-from-command-line",
        "append": "initrd=0x50000000,%#x " % os.path.getsize(INITRAMFS) + CONSOLE,
        "qemu": ["-device", "loader,file=%s,addr=0x50000000,force-raw=on" % INITRAMFS],
        "expect": [r"Trying to unpack rootfs image as initramfs\.\.\."],
        "forbid": [r"disabling initrd", r"initrd not fully accessible", r"Unhandled .* exception"],
    },
    {
        # a disk that ends inside a page is given back with that page (the
        # reservation covered it whole)
        "name": "initrd-partial-page-freed",
        "append": "initrd=0x50000100,%#x " % os.path.getsize(INITRAMFS) + CONSOLE,
        "qemu": ["-device", "loader,file=%s,addr=0x50000100,force-raw=on" % INITRAMFS],
        # the archive has an /init, which cannot run before program execution exists
        "order": [r"Trying to unpack rootfs image as initramfs\.\.\.", r"Freeing initrd memory: 4K",
                  PANIC_ROOT + "|" + PANIC_NO_INIT],
        "forbid": [r"Initramfs unpacking failed", r"disabling initrd", r"Unhandled .* exception"],
    },
    {
        # an empty name in "rootfstype=" is skipped: the types after it are
        # still tried (none is registered, so the mount fails with -19)
        "name": "rootfstype-empty-name-skipped",
        "append": "rootfstype=,ext4 " + CONSOLE,
        "expect": [r'VFS: Cannot open root device "" or unknown-block\(0,0\): error -19', PANIC_ROOT],
        "forbid": [r"No filesystem could mount root", r"Unhandled .* exception"],
    },
    {
        # archives made by the host's cpio, uncompressed and with every
        # compressor the unpacker knows, concatenated: unpacked into the root
        # file system and checked entry by entry against the manifest they
        # carry; then the mount cases run over the result
        "name": "mount-ktest-initramfs",
        "image": "ktest/vmovrel",
        "append": "ktest=mount_ earlycon",
        "initrd": mkinitrd.build,
        "expect": [r"ktest: initramfs manifest: \d+ entries checked", r"ktest: \d+ passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Initramfs unpacking failed", r"Unhandled .* exception",
                   r"------------\[ cut here"],
        "timeout": 120,
    },
    {
        # namespace files over the boot's mount namespace, and the pins a
        # mount's final clean-up kills
        "name": "ktest-nsfs",
        "image": "ktest/vmovrel",
        "append": "ktest=nsfs_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"------------\[ cut here"],
    },
    {
        # an initial RAM file system without a first program: the boot goes
        # on to the root device and ends in the documented panic
        "name": "initramfs-without-init",
        "append": CONSOLE,
        "initrd": lambda: mkinitrd.build(["none", "gzip"]),
        "order": [r"Trying to unpack rootfs image as initramfs\.\.\.", PANIC_ROOT],
        "forbid": [r"Initramfs unpacking failed", r"Unhandled .* exception", r"------------\[ cut here"],
    },
    {
        # the first program: /init is a script whose interpreter is missing,
        # /etc/init exists but is no program; every fallback is tried in
        # order and the boot ends in the documented panic
        "name": "init-fallback-order",
        "append": CONSOLE,
        "initrd": lambda: mkinitrd.tree([
            ("/init", 0o755, b"#!/bin/missing\necho never\n"),
            ("/sbin", 0o755, None), ("/bin", 0o755, None), ("/etc", 0o755, None),
            ("/etc/init", 0o755, b"\x01\x02\x03\x04 not a program\n"),
        ]),
        "order": [r"Run /init as init process", r"Failed to execute /init \(error -2\)",
                  r"Run /sbin/init as init process", r"Run /etc/init as init process",
                  r"Starting init: /etc/init exists but couldn't execute it \(error -8\)",
                  r"Run /bin/init as init process", r"Run /bin/sh as init process", PANIC_NO_INIT],
        "forbid": [r"Unhandled .* exception", r"------------\[ cut here", PANIC_ROOT],
    },
    {
        # the real static busybox runs a shell script as the first program,
        # on /dev/console: its line reaches the serial console, its exit
        # status ends init and the kernel reports it
        "name": "busybox-init-script",
        "append": "print-fatal-signals=1 " + CONSOLE,
        "initrd": lambda: mkinitrd.tree([
            ("/dev", 0o755, None), ("/dev/console", 0o600, ("chardev", 5, 1)),
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", BUSYBOX)),
            ("/bin/sh", 0o777, ("symlink", "busybox")),
            ("/init", 0o755, b"#!/bin/sh\necho \"init script: hello from busybox sh\"\nexit 5\n"),
        ]),
        "order": [r"Run /init as init process", r"^init script: hello from busybox sh\r?$",
                  r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000500"],
        "forbid": [r"Unhandled .* exception", r"------------\[ cut here", r"Failed to execute /init",
                   r"Warning: unable to open an initial console"],
    },
    {
        # a failing /init goes on to init=, which must work: its failure
        # panics without trying the fallbacks
        "name": "init-requested-missing",
        "append": "init=/bin/nothing " + CONSOLE,
        "initrd": lambda: mkinitrd.tree([("/init", 0o755, b"plain text, no program\n"),
                                         ("/sbin", 0o755, None), ("/sbin/init", 0o755, b"#!/bin/x\n")]),
        "order": [r"Failed to execute /init \(error -8\)", r"Run /bin/nothing as init process",
                  r"Kernel panic - not syncing: Requested init /bin/nothing failed \(error -2\)\."],
        "forbid": [r"Run /sbin/init as init process", r"------------\[ cut here"],
    },
    {
        # rdinit= naming a program the initial RAM file system lacks: it is
        # not run, and the boot turns to the root device
        "name": "rdinit-missing-goes-to-root",
        "append": "rdinit=/nothing " + CONSOLE,
        "initrd": lambda: mkinitrd.tree([("/init", 0o755, b"#!/bin/missing\n")]),
        "expect": [PANIC_ROOT],
        "forbid": [r"Run /nothing as init process", r"Run /init as init process", r"------------\[ cut here"],
    },
    {
        # a RAM disk below the start of memory is dropped with a warning
        "name": "initrd-outside-memory",
        "mem": "256M",
        "append": "initrd=0x3f000000,0x400 " + CONSOLE,
        "expect": [r"initrd not fully accessible via the linear mapping -- please check your bootloader",
                   PANIC_ROOT],
        "forbid": [r"Trying to unpack rootfs image as initramfs"],
    },
    {
        # the same with a linear map of pages only, on more memory
        "name": "ktest-mm-page-granular",
        "image": "ktest/vmovrel",
        "mem": "4G",
        "append": "ktest=mm_ rodata=full earlycon",
        "smp": [1],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed", r"Checked W\+X mappings: passed, no W\+X pages found"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 120,
    },
    {
        # in-kernel memory-management cases, with the W+X check's verdict
        "name": "ktest-mm",
        "image": "ktest/vmovrel",
        "append": "ktest=mm_ earlycon",
        "smp": [1],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed", r"Checked W\+X mappings: passed, no W\+X pages found"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 120,
    },
    {
        # "crashkernel=" keeps memory below the DMA limit for a crash kernel
        "name": "crashkernel-64M",
        "append": "crashkernel=64M " + CONSOLE,
        "order": [r"crashkernel reserved: 0x0000000[0-7][0-9a-f]{8} - 0x0000000[0-8][0-9a-f]{8} \(64 MB\)",
                  PANIC_ROOT],
        "forbid": [r"cannot allocate crashkernel", r"Malformed early option"] + CPU_FORBID,
    },
    {
        # ",high" goes above 4 GB, with the ",low" part below it
        "name": "crashkernel-high-low",
        "mem": "4G",
        "append": "crashkernel=256M,high crashkernel=64M,low " + CONSOLE,
        "order": [r"crashkernel low memory reserved: 0x[0-9a-f]{8} - 0x[0-9a-f]{8,9} \(64 MB\)",
                  r"crashkernel reserved: 0x00000001[0-9a-f]{8} - 0x00000001[0-9a-f]{8} \(256 MB\)",
                  PANIC_ROOT],
        "forbid": [r"cannot allocate crashkernel"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # a low part that does not fit gives the main area back
        "name": "crashkernel-low-too-large",
        "mem": "4G",
        "append": "crashkernel=256M,high crashkernel=4G,low " + CONSOLE,
        "expect": [r"cannot allocate crashkernel low memory \(size:0x100000000\)\.", PANIC_ROOT],
        "forbid": [r"crashkernel reserved"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # more than there is: the boot goes on without a crash area
        "name": "crashkernel-too-large",
        "append": "crashkernel=2G " + CONSOLE,
        "expect": [r"cannot allocate crashkernel \(size:0x80000000\)", PANIC_ROOT],
        "forbid": [r"crashkernel reserved"] + CPU_FORBID,
    },
    {
        # a crash area beside the RAM disk leaves the disk to be freed whole;
        # the boot loader passes the archive padded to three pages
        "name": "crashkernel-beside-initrd",
        "append": "crashkernel=64M initrd=0x50000000,0x3000 " + CONSOLE,
        "qemu": ["-device", "loader,file=%s,addr=0x50000000,force-raw=on" % INITRAMFS],
        "order": [r"crashkernel reserved: 0x0000000[0-7][0-9a-f]{8} - 0x0000000[0-8][0-9a-f]{8} \(64 MB\)",
                  r"Trying to unpack rootfs image as initramfs\.\.\.",
                  r"Freeing initrd memory: 12K"],
        "forbid": [r"Initramfs unpacking failed", r"disabling initrd", r"cannot allocate crashkernel"]
        + CPU_FORBID,
    },
    {
        # a disk overlapping a crash area frees only what lies outside it,
        # and the memory report that start-up failures print, on the console
        "name": "ktest-initrd-free-and-mem-report",
        "image": "ktest/vmovrel",
        "append": "ktest=initrd_ earlycon",
        "smp": [1],
        "order": [r"Freeing initrd memory: 8K", r"Freeing initrd memory: 8K", r"Mem-Info:",
                  r"Node 0 DMA: .*= \d+kB", r"^\[[ 0-9.]+\] 262144 pages RAM",
                  r"0 pages HighMem/MovableOnly", r"\] [1-9]\d* pages reserved", r"0 pages cma reserved",
                  r"0 pages hwpoisoned", r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
    },
    {
        # a malformed value is reported and ignored
        "name": "crashkernel-malformed",
        "append": "crashkernel=256Mx " + CONSOLE,
        "expect": [r"crashkernel: unrecognized char: x", PANIC_ROOT],
        "forbid": [r"crashkernel reserved", r"cannot allocate crashkernel"] + CPU_FORBID,
    },
    {
        # the reserved areas and the linear map of pages seen from inside;
        # "rodata=on" alone would allow blocks in the linear map
        "name": "ktest-crashkernel",
        "image": "ktest/vmovrel",
        "append": "ktest=crash_ rodata=on crashkernel=64M earlycon",
        "smp": [1],
        "expect": [r"crashkernel reserved", r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
    },
    {
        "name": "ktest-crashkernel-high",
        "image": "ktest/vmovrel",
        "mem": "4G",
        "append": "ktest=crash_ rodata=on crashkernel=128M,high crashkernel=32M,low earlycon",
        "smp": [1],
        "expect": [r"crashkernel low memory reserved", r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 120,
    },
    {
        # super blocks, file-system types and contexts: the registry, ramfs
        # mounted through a context, freezing, single-instance types, and
        # user programs over fsopen/fsconfig/fsmount and statfs
        "name": "ktest-super",
        "image": "ktest/vmovrel",
        "append": "ktest=super_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"VFS: Busy inodes"] + CPU_FORBID,
        "timeout": 120,
    },
]

# UEFI road: the image started as a UEFI application by the firmware.
UEFI_INITRD = b"not an archive, just bytes to load " * 64

SCENARIOS += [
    {
        # the stub's whole road with an RNG, a frame buffer and a RAM disk on
        # the loader's device path; an over-long command line is cut at its
        # last unquoted white space
        "name": "uefi-boot",
        "uefi": True,
        "append": CONSOLE + " " + "x" * 3000,
        "initrd": UEFI_INITRD,
        "qemu": ["-device", "virtio-rng-pci", "-device", "ramfb"],
        "timeout": 120,
        "order": [
            r"EFI stub: ERROR: Command line is too long: truncated to 17 bytes",
            r"EFI stub: Booting Ovrel Kernel\.\.\.",
            r"EFI stub: Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path",
            r"EFI stub: Using DTB from configuration table",
            r"EFI stub: Exiting boot services\.\.\.",
            r"Booting Ovrel on physical CPU",
            # the kernel's UEFI start-up: tables (the stub's seed and RAM
            # disk among them), then memory from the UEFI map, whose flash
            # region the device tree does not describe
            r"efi: EFI v\d+\.\d+ by EDK II",
            r"efi: (?=.*RNG=0x[0-9a-f]+ )(?=.*INITRD=0x[0-9a-f]+ )(?=.*MEMRESERVE=0x[0-9a-f]+ )",
            r"secureboot: Secure boot disabled",
            r"node   0: \[mem 0x0000000004000000-0x0000000007ffffff\]",
            r"Kernel command line: earlycon panic=-1\s*$",
            r"Remapping and enabling EFI services\.",
            r"KASLR enabled",
            # the RAM disk handed over in the configuration table is found
            # (its bytes are not an archive)
            r"Trying to unpack rootfs image as initramfs\.\.\.",
            r"Initramfs unpacking failed: invalid magic at start of compressed archive",
            PANIC_ROOT,
        ],
        "forbid": [r"EFI_RNG_PROTOCOL unavailable", r"Firmware Bug", r"Synchronous Exception",
                   r"Unhandled .* exception", r"UEFI virtual mapping missing or invalid",
                   r"memattr: !", r"Could not map"],
    },
    {
        # a real archive handed over by the firmware reaches the kernel
        # through the stub's configuration table and is unpacked
        "name": "uefi-initramfs",
        "uefi": True,
        "append": CONSOLE,
        "initrd": open(INITRAMFS, "rb").read(),
        "timeout": 120,
        "order": [r"EFI stub: Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path",
                  r"efi: .*INITRD=0x[0-9a-f]+ ",
                  r"Trying to unpack rootfs image as initramfs\.\.\.",
                  PANIC_ROOT],
        "forbid": [r"Initramfs unpacking failed", r"disabling initrd", r"initrd not fully accessible",
                   r"Unhandled .* exception"],
    },
    {
        # the kernel's UEFI start-up checked from inside: memory from the
        # UEFI map, the seed wiped, the RAM disk from the configuration
        # table, the runtime mapping and persistent reservations
        "name": "uefi-ktest-efi",
        "uefi": True,
        "image": "ktest/vmovrel",
        "append": "ktest=efi_ earlycon",
        "initrd": UEFI_INITRD,
        "qemu": ["-device", "virtio-rng-pci"],
        "timeout": 120,
        # QEMU's firmware gives all four tables the cases read, so none may
        # be skipped
        "expect": [r"efi: (?=.*MEMATTR=0x[0-9a-f]+ )(?=.*RNG=0x[0-9a-f]+ )(?=.*INITRD=0x[0-9a-f]+ )"
                   r"(?=.*MEMRESERVE=0x[0-9a-f]+ )",
                   r"ktest: PASS efi_random_seed_wiped",
                   r"ktest: PASS efi_initrd_from_config_table",
                   r"ktest: PASS efi_runtime_mapping_memory_attributes",
                   r"ktest: PASS efi_persistent_reservation_full_page_links_a_new_one",
                   r"ktest: [1-9]\d* passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"ktest: SKIP", r"Unhandled .* exception", r"Synchronous Exception"],
    },
    {
        # signed with the enrolled test key: the firmware runs it, the stub
        # reports Secure Boot and refuses a device tree from the command line
        "name": "uefi-secure-boot",
        "uefi": True,
        "secure_boot": True,
        "append": CONSOLE + " dtb=initrd",
        "timeout": 120,
        "order": [
            r"EFI stub: UEFI Secure Boot is enabled\.",
            r"EFI stub: ERROR: Ignoring DTB from command line\.",
            r"EFI stub: Using DTB from configuration table",
            r"secureboot: Secure boot enabled",
            PANIC_ROOT,
        ],
    },
    {
        # an unsigned image is refused by the firmware: the stub never runs
        "name": "uefi-secure-boot-unsigned",
        "uefi": True,
        "secure_boot": True,
        "unsigned": True,
        "append": CONSOLE,
        "expect_timeout": True,
        "timeout": 20,
        "expect": [r"UEFI firmware"],
        "forbid": [r"EFI stub:", r"Booting Ovrel on physical CPU"],
    },
    {
        # a "dtb=" file that is not a device tree ends the stub with its
        # messages, back in the firmware, without a fault
        "name": "uefi-dtb-not-a-tree",
        "uefi": True,
        "append": CONSOLE + " dtb=initrd",
        "initrd": UEFI_INITRD,
        "expect_timeout": True,
        "timeout": 20,
        "order": [
            r"EFI stub: Exiting boot services\.\.\.",
            r"EFI stub: ERROR: Device Tree header not valid!",
            r"EFI stub: ERROR: Failed to update FDT and exit boot services",
        ],
        # (the firmware's own shell, started next, faults in this firmware
        # build whatever the image returned: not checked here)
        "forbid": [r"Booting Ovrel on physical CPU"],
    },
    {
        # a RAM disk the firmware can still hold but the stub cannot copy in
        # what memory is left: reported, and the boot goes on without it
        # (zero pages of an anonymous mapping: nothing is held until written)
        "name": "uefi-initrd-too-large",
        "uefi": True,
        "mem": "128M",
        "append": CONSOLE,
        "initrd": mmap.mmap(-1, 40 << 20),
        "timeout": 60,
        "order": [
            r"EFI stub: Booting Ovrel Kernel\.\.\.",
            r"EFI stub: ERROR: Failed to load initrd: 0x8000000000000009",
            r"EFI stub: Exiting boot services\.\.\.",
            r"Booting Ovrel on physical CPU",
            PANIC_ROOT,
        ],
        "forbid": [r"efi: .*INITRD=", r"Trying to unpack rootfs", r"Synchronous Exception",
                   r"Unhandled .* exception"],
    },
    {
        # WARN through the bug table: the cut line, the site's file:line and
        # the register dump with a call trace, then the boot goes on
        "name": "ktest-warn-report",
        "image": "ktest/vmovrel",
        "append": "ktest=traps_warn earlycon",
        "smp": [1],
        "order": [
            r"------------\[ cut here \]------------",
            r"WARNING: CPU: 0 PID: 1 at \S+test_traps\.cpp:\d+ warn_site\+",
            r"pc : warn_site\+",
            r"Call trace:",
            r" ktest_fn_traps_warn\+",
            r"---\[ end trace [0-9a-f]+ \]---",
            r"ktest: 1 passed, 0 failed",
        ],
        "forbid": [r"ktest: FAIL", r"Internal error"],
        "timeout": 60,
    },
    {
        # a one-time WARN after read-only data has become read-only: the
        # bug table still takes the flag that it has reported
        "name": "ktest-warn-once-rodata-ro",
        "image": "ktest/vmovrel",
        "append": "ktest=bug_warn_once_rodata_ro earlycon",
        "smp": [1],
        "expect": [r"ktest: PASS bug_warn_once_rodata_ro", r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Internal error"],
        "timeout": 60,
    },
    {
        # BUG ends the kernel: the oops report with registers, call trace
        # and code line, then the panic of the dying first task
        "name": "ktest-bug-oops",
        "image": "ktest/vmovrel",
        "append": "ktest=bug_oops earlycon panic=-1",
        "smp": [1],
        "order": [
            r"------------\[ cut here \]------------",
            r"kernel BUG at \S+test_traps\.cpp:\d+!",
            r"Internal error: Oops - BUG: 00000000f2000800 \[#1\] SMP",
            r"pstate: [0-9a-f]{8} \(",
            r"pc : ktest_fn_bug_oops\+",
            r"x29: [0-9a-f]{16} x28: [0-9a-f]{16} x27: [0-9a-f]{16}",
            r"Call trace:",
            r"Code: ([0-9a-f]{8} ){4}\(d4210000\)",
            r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b",
        ],
        "forbid": [r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        # kernel-mode NEON from a hard interrupt is a bug that ends the kernel
        "name": "ktest-fpsimd-neon-in-hardirq",
        "image": "ktest/vmovrel",
        "append": "ktest=fpsimd_neon_in_hardirq earlycon panic=-1",
        "smp": [1],
        "order": [
            r"------------\[ cut here \]------------",
            r"kernel BUG at \S+fpsimd\.cpp:\d+!",
            r"pc : kernel_neon_begin\+",
            r"Kernel panic - not syncing: Oops - BUG: Fatal exception in interrupt",
        ],
        "forbid": [r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        # the page allocator comes up in start-up order, hands boot memory to
        # the buddy lists and passes its in-kernel cases (every order, filling
        # memory until allocation fails cleanly)
        "name": "page-allocator",
        "image": "ktest/vmovrel",
        "append": "ktest=page_alloc earlycon panic=-1",
        "smp": [1, 2],
        "order": [
            r"Zone ranges:",
            r"Initmem setup node 0 \[mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}\]",
            r"Fallback order for Node 0: 0 ",
            r"Built 1 zonelists, mobility grouping on\.  Total pages: \d+",
            r"mem auto-init: stack:off, heap alloc:on, heap free:off",
            r"Memory: \d+K/1048576K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, "
            r"\d+K bss, \d+K reserved, 0K cma-reserved\)",
            r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=\d+, Nodes=1\r?$",
            r"ktest: 2 passed, 0 failed",
        ],
        "forbid": [r"------------\[ cut here", r"BUG: Bad page state"],
        "timeout": 60,
    },
    {
        # debug caches report corruption in the log and the boot goes on
        "name": "ktest-slab-debug-reports",
        "image": "ktest/vmovrel",
        "append": "ktest=slab_debug earlycon",
        "order": [
            r"BUG ktest_redzone \(.*\): Right Redzone overwritten",
            r"First byte 0x0 instead of 0xcc",
            r"Allocated in ",
            r"FIX ktest_redzone: Restoring Right Redzone 0x[0-9a-f]+-0x[0-9a-f]+=0xcc",
            r"FIX ktest_redzone: Object at 0x[0-9a-f]+ not freed",
            r"BUG ktest_double \(.*\): Object already free",
            r"ktest: 2 passed, 0 failed",
        ],
        "forbid": [r"ktest: FAIL"],
    },
    {
        # every in-kernel case passes with every cache debugged
        "name": "ktest-slub-debug",
        "image": "ktest/vmovrel",
        "append": "ktest earlycon slub_debug",
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"BUG kmalloc-", r"BUG kmem_cache", r"Kernel panic"],
        "timeout": 120,
    },
    {
        # the slab-order and merging options are taken by the allocator
        "name": "slub-boot-options",
        "append": "slub_max_order=99 slub_min_order=1 slub_min_objects=8 slab_nomerge " + CONSOLE,
        "expect": [r"SLUB: HWalign=\d+, Order=1-10, MinObjects=8, CPUs=\d+, Nodes=1\r?$", PANIC_ROOT],
        "forbid": [r"Unknown kernel command line parameters.*sl[au]b", r"------------\[ cut here"],
    },
    {
        # descriptors beyond the first section of the top zone are written
        # and freed late, after the secondary CPUs would have come up
        "name": "deferred-memmap",
        "append": CONSOLE,
        "order": [
            r"Memory: \d+K/1048576K available",
            r"node 0 deferred pages initialised in \d+ms",
            PANIC_ROOT,
        ],
        "forbid": [r"------------\[ cut here", r"BUG: Bad page state"],
    },
    {
        # 256 MB for the kernel: the Movable zone starts 256 MB into memory
        "name": "kernelcore-size",
        "append": "kernelcore=256M " + CONSOLE,
        "order": [
            r"Movable zone start for each node",
            r"  Node 0: 0x0000000050000000",
            r"Early memory node ranges",
            r"node 0 deferred pages initialised in \d+ms",
            PANIC_ROOT,
        ],
        "forbid": [r"------------\[ cut here"],
    },
    {
        # a quarter of memory Movable, free memory shuffled, and the page
        # allocator's cases still pass
        "name": "movablecore-percent-shuffled",
        "image": "ktest/vmovrel",
        "append": "movablecore=25% page_alloc.shuffle=1 ktest=page_alloc earlycon panic=-1",
        "order": [
            r"  Node 0: 0x0000000070000000",
            r"ktest: 2 passed, 0 failed",
        ],
        "forbid": [r"------------\[ cut here", r"BUG: Bad page state", r"Unknown .*page_alloc\.shuffle"],
        "timeout": 60,
    },
    {
        # the boot options of memory auto-initialisation switch the allocators
        "name": "mem-auto-init-options",
        "append": "init_on_alloc=0 init_on_free=1 " + CONSOLE,
        "order": [
            r"mem auto-init: stack:off, heap alloc:off, heap free:on",
            r"mem auto-init: clearing system memory may take some time\.\.\.",
            PANIC_ROOT,
        ],
        "forbid": [r"------------\[ cut here", r"BUG: Bad page state"],
    },
    {
        # stack traces name their callers, stop at interrupt entry frames,
        # and back the stack depot's printers
        "name": "stack-trace",
        "image": "ktest/vmovrel",
        "append": "ktest=stacktrace earlycon panic=-1",
        "expect": [r"ktest: 5 passed, 0 failed"],
        "forbid": [r"------------\[ cut here"],
        "timeout": 60,
    },
    # kernel faults outside any fix-up: the fault report with the decoded
    # syndrome and the page-table walk, then the oops and the panic of the
    # dying first task
    {
        "name": "ktest-fault-oops-paging",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_oops_paging earlycon panic=-1",
        "smp": [1],
        "order": [
            r"ktest: reading (ffff[0-9a-f]{12})",
            r"Unable to handle kernel paging request at virtual address ffff[0-9a-f]{12}\r?$",
            r"Mem abort info:",
            r"  ESR = 0x0000000096000004",
            r"  EC = 0x25: DABT \(current EL\), IL = 32 bits",
            r"  SET = 0, FnV = 0",
            r"  EA = 0, S1PTW = 0",
            r"  FSC = 0x04: level 0 translation fault",
            r"Data abort info:",
            r"  ISV = 0, ISS = 0x00000004",
            r"  CM = 0, WnR = 0",
            r"swapper pgtable: 4k pages, 48-bit VAs, pgdp=[0-9a-f]{16}",
            r"\[ffff[0-9a-f]{12}\] pgd=0000000000000000\r?$",
            r"Internal error: Oops: 0000000096000004 \[#1\] SMP",
            r"pc : ktest_fn_fault_oops_paging\+",
            r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b",
        ],
        "forbid": [r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        "name": "ktest-fault-oops-null",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_oops_null earlycon panic=-1",
        "smp": [1],
        "order": [
            r"Unable to handle kernel NULL pointer dereference at virtual address 0000000000000000",
            r"Mem abort info:",
            r"  EC = 0x25: DABT \(current EL\), IL = 32 bits",
            r"  FSC = 0x0[4-7]: level [0-3] translation fault",
            r"  CM = 0, WnR = 0",
            r"\[0000000000000000\] user address but active_mm is swapper",
            r"Internal error: Oops: 00000000960000\d\d \[#1\] SMP",
            r"pc : ktest_fn_fault_oops_null\+",
            r"Kernel panic - not syncing: Attempted to kill init!",
        ],
        "forbid": [r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        "name": "ktest-fault-oops-rodata",
        "image": "ktest/vmovrel",
        "append": "ktest=fault_oops_rodata earlycon panic=-1",
        "smp": [1],
        "order": [
            r"Checked W\+X mappings: passed, no W\+X pages found",
            r"Unable to handle kernel write to read-only memory at virtual address ffff[0-9a-f]{12}",
            r"  FSC = 0x0[def]: level [123] permission fault",
            r"  CM = 0, WnR = 1",
            r"swapper pgtable: 4k pages, 48-bit VAs",
            r"\] pgd=[0-9a-f]{16}, p4d=[0-9a-f]{16}, pud=[0-9a-f]{16}, pmd=[0-9a-f]{16}",
            r"Internal error: Oops: 00000000960000[0-9a-f]{2} \[#1\] SMP",
            r"Kernel panic - not syncing: Attempted to kill init!",
        ],
        "forbid": [r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        # the end of start-up: init memory freed and unmapped, read-only
        # data sealed, W+X check clean
        "name": "ktest-free-initmem",
        "image": "ktest/vmovrel",
        "append": "ktest=initmem_free_initmem earlycon panic=-1",
        "smp": [1, 2],
        "order": [
            r"Freeing unused kernel memory: \d+K",
            r"Checked W\+X mappings: passed, no W\+X pages found",
            r"ktest: free_initmem passed",
        ],
        "forbid": [r"ktest: free_initmem FAILED", r"Internal error", r"------------\[ cut here"],
        "timeout": 60,
    },
    {
        # "reserve=" pairs become busy ranges no driver may claim; a fifth
        # pair is ignored
        "name": "ktest-reserve-option",
        "image": "ktest/vmovrel",
        "append": "ktest=resource_reserve_option reserve=0x3f8,8,0x10000000,0x1000,0x400,1,0x500,1,0x600,1 earlycon",
        "smp": [1],
        "expect": [r"ktest: PASS resource_reserve_option", r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"],
        "timeout": 60,
    },
    {
        # per-CPU areas embedded in the linear map at boot, the boot CPU on
        # its own unit, and dynamic per-CPU memory up to a second chunk
        "name": "percpu-embed",
        "image": "ktest/vmovrel",
        "append": "ktest=percpu earlycon panic=-1",
        "smp": [1, 4],
        "order": [
            r"percpu: Embedded \d+ pages/cpu s\d+ r8192 d\d+ u\d+",
            r"Kernel command line: ktest=percpu",
            r"ktest: 3 passed, 0 failed",
        ],
        "forbid": [r"------------\[ cut here", r"percpu: allocation failed", r"falling back"],
        "timeout": 60,
    },
    {
        # the page-by-page first chunk, mapped in the vmalloc space
        "name": "percpu-page",
        "image": "ktest/vmovrel",
        "append": "percpu_alloc=page ktest=percpu earlycon panic=-1",
        "smp": [2],
        "order": [
            r"percpu: \d+ 4K pages/cpu s\d+ r8192 d\d+",
            r"ktest: 3 passed, 0 failed",
        ],
        "forbid": [r"------------\[ cut here", r"percpu: Embedded", r"percpu: allocation failed"],
        "timeout": 60,
    },
]

# vmalloc: its in-kernel cases (vmalloc of 1 page to 64 MB, vmap, vm_map_ram,
# I/O mappings of the UART, kvmalloc), also with 2 MB mappings switched off
# by the boot options, and on a machine with more memory.
SCENARIOS += [
    {
        "name": "vmalloc",
        "image": "ktest/vmovrel",
        "append": "ktest=vmalloc earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"Unhandled .* exception"],
        "timeout": 60,
    },
    {
        "name": "vmalloc-nohuge",
        "image": "ktest/vmovrel",
        "mem": "4G",
        "append": "ktest=vmalloc nohugevmalloc nohugeiomap earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"Unhandled .* exception",
                   r"Unknown kernel command line parameters"],
        "timeout": 60,
    },
]

SCENARIOS += [
    {
        # memory pools over a slab cache, DMA pools over the direct DMA road
        # and managed resources of a static device; the busy report comes
        # from the managed pool released with a block still in use; memory
        # is not cleared on allocation, so that zeroing is the code's own
        "name": "ktest-pools",
        "image": "ktest/vmovrel",
        "append": "ktest=pools_ init_on_alloc=0 earlycon",
        "smp": [1],
        "expect": [r"ktest: 3 passed, 0 failed",
                   r"ktest-dma: dma_pool_destroy ktest-managed, \S+ busy"],
        "forbid": [r"ktest: FAIL", r"------------\[ cut here", r"Unhandled .* exception", r"\(bad dma\)"],
        "timeout": 60,
    },
]

SCENARIOS += [
    {
        # the printk module parameters: no time stamps once the parameters
        # are parsed, and debug messages shown
        "name": "printk-parameters",
        "append": "printk.time=0 printk.ignore_loglevel=1 " + CONSOLE,
        "smp": [1],
        "expect": [r"^doing late, parsing ARGS: ", r"^" + PANIC_ROOT],
        "forbid": [r"^\[\s*\d+\.\d+\] Kernel panic"],
    },
    {
        # the in-kernel cases of taint, log and start-up checks; a dumper of
        # the test image reads the log at the power-off that ends the run
        "name": "ktest-taint-and-shutdown-dump",
        "image": "ktest/vmovrel",
        "append": "ktest=taint selftest_dumper earlycon",
        "smp": [1],
        "order": [r"ktest: PASS taint_string_after_warning", r"Disabling lock debugging due to kernel taint",
                  r"ktest: 3 passed, 0 failed", r"reboot: Power down",
                  r"ktest: dumper called for Shutdown, its line is in the log"],
        "forbid": [r"ktest: FAIL", r"ktest: dumper called for (Panic|Oops|Emergency)"],
    },
    {
        # panic: the memory report of panic_print, then the dumpers, which
        # find the panic line in the log
        "name": "panic-print-and-dump",
        "image": "ktest/vmovrel",
        "append": "selftest_dumper panic_print=2 " + CONSOLE,
        "smp": [1],
        "order": [PANIC_ROOT, r"Mem-Info:", r"\d+ pages RAM",
                  r"ktest: dumper called for Panic, its line is in the log"],
    },
    {
        # kernel.warn_limit 3: the third warning panics
        "name": "warn-limit",
        "image": "ktest/vmovrel",
        "append": "selftest_warn_limit=3 selftest_warns=4 " + CONSOLE,
        "smp": [1],
        "order": [r"ktest: boot warning 3",
                  r"Kernel panic - not syncing: kernel: system warned too often \(kernel\.warn_limit is 3\)"],
        "forbid": [r"ktest: boot warning 4", r"Unable to mount root"],
    },
    {
        # no warning limit: warnings never panic
        "name": "warn-limit-none",
        "image": "ktest/vmovrel",
        "append": "selftest_warns=3 " + CONSOLE,
        "smp": [1],
        "order": [r"ktest: boot warning 3", PANIC_ROOT],
        "forbid": [r"warned too often"],
    },
    {
        # the warning taint (bit 9) is in the panic mask: the first warning
        # panics
        "name": "panic-on-taint",
        "image": "ktest/vmovrel",
        "append": "panic_on_taint=200 selftest_warns=2 " + CONSOLE,
        "smp": [1],
        "order": [r"panic_on_taint: bitmask=0x200 nousertaint_mode=disabled", r"ktest: boot warning 1",
                  r"Kernel panic - not syncing: panic_on_taint set \.\.\."],
        "forbid": [r"ktest: boot warning 2", r"Unable to mount root"],
    },
    {
        # a mask without a valid bit is refused
        "name": "panic-on-taint-refused",
        "image": "ktest/vmovrel",
        "append": "panic_on_taint=80000,nousertaint selftest_warns=1 " + CONSOLE,
        "smp": [1],
        "order": [r"ktest: boot warning 1", PANIC_ROOT],
        "forbid": [r"panic_on_taint: bitmask", r"panic_on_taint set"],
    },
]

# "ktest=fdt_" followed by one long (environment) variable up to a
# "bootargs" of 3000 characters
LONG_BOOTARGS = "ktest=fdt_ earlycon pad="
LONG_BOOTARGS += "x" * (3000 - len(LONG_BOOTARGS))

SCENARIOS += [
    {
        # a tree of the test loader with a boot-loader seed and a command
        # line longer than the kernel keeps
        "name": "fdt-seed-and-long-command-line",
        "image": "ktest/vmovrel",
        "shim": [0, 0, 0],
        "append": LONG_BOOTARGS,
        "fdtput": [["-t", "x", "/chosen", "rng-seed", "11223344", "55667788", "99aabbcc"]],
        "smp": [1],
        "expect": [r"ktest: 2 passed, 0 failed", r"ktest: command line of 2047 bytes from bootargs of 3001"],
        "forbid": [r"ktest: FAIL"],
    },
    {
        # memory blocks that cannot hold a whole page: one is trimmed to
        # nothing, one too small even for that is reported
        "name": "fdt-memory-blocks-below-a-page",
        "shim": [0, 0, 0],
        "append": CONSOLE,
        "fdtput": [["-c", "/memory@80000800"], ["-t", "s", "/memory@80000800", "device_type", "memory"],
                   ["-t", "x", "/memory@80000800", "reg", "0", "80000800", "0", "1000"],
                   ["-c", "/memory@90000800"], ["-t", "s", "/memory@90000800", "device_type", "memory"],
                   ["-t", "x", "/memory@90000800", "reg", "0", "90000800", "0", "7ff"]],
        "smp": [1],
        "order": [r"OF: fdt: Ignoring memory block 0x90000800 - 0x90000fff",
                  r"node   0: \[mem 0x0000000040000000-0x000000007fffffff\]\r?$", PANIC_ROOT],
        "forbid": [r"Ignoring memory block 0x80000800", r"node   0: \[mem 0x00000000[89]"],
    },
    {
        # two usable ranges (as a crash kernel gets them): memory is capped to
        # the first and the second is added back
        "name": "fdt-usable-memory-range",
        "shim": [0, 0, 0],
        "append": CONSOLE,
        "fdtput": [["-t", "x", "/chosen", "ovrel,usable-memory-range",
                    "0", "40000000", "0", "20000000", "0", "70000000", "0", "8000000"]],
        "smp": [1],
        "order": [r"node   0: \[mem 0x0000000040000000-0x000000005fffffff\]\r?$",
                  r"node   0: \[mem 0x0000000070000000-0x0000000077ffffff\]\r?$", PANIC_ROOT],
        "forbid": [r"node   0: \[mem 0x0000000078", r"node   0: \[mem 0x000000006"],
    },
]

# The interrupt controllers of the virt machine: their start-up lines, an
# SGI to this CPU and the self-interrupt of irq_work, and trees with a broken
# controller node or interrupt specifier that the boot survives.
GIC_V3_LINES = [r"NR_IRQS: 64, nr_irqs: 64, preallocated irqs: 0",
                r"GICv3: \d+ SPIs implemented", r"GICv3: 0 Extended SPIs implemented",
                r"Root IRQ handler: gic_handle_irq", r"GICv3: GICv3 features: 16 PPIs",
                r"GICv3: CPU0: found redistributor 0 region 0:0x0*80a0000"]
SPLIT_EOI_V3 = r"GICv3: GIC: Using split EOI/Deactivate mode"
SPLIT_EOI_V2 = r"GIC: Using split EOI/Deactivate mode"
SCENARIOS += [
    {
        "name": "gic-v3",
        "machine": "gic-version=3",
        "append": CONSOLE,
        "smp": [1, 4],
        "order": GIC_V3_LINES + [PANIC_ROOT],
        "expect_el2": [SPLIT_EOI_V3],
        "forbid_el1": [SPLIT_EOI_V3],
        "forbid": CPU_FORBID,
    },
    {
        "name": "gic-v2",
        "machine": "gic-version=2",
        "append": CONSOLE,
        "smp": [1, 4],
        "order": [r"NR_IRQS: 64, nr_irqs: 64, preallocated irqs: 0", r"Root IRQ handler: gic_handle_irq",
                  PANIC_ROOT],
        "expect_el2": [SPLIT_EOI_V2],
        "forbid_el1": [SPLIT_EOI_V2],
        "forbid": CPU_FORBID + [r"GICv3"],
    },
    {
        "name": "ktest-irq-gic-v3",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=irq earlycon",
        "expect": [r"ktest: 6 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the live device tree: lookups, reads, the UART's interrupt, a device
        # for every compatible node and the PrimeCell ids from the hardware;
        # the interrupt controller and the timer came up through it
        "name": "ktest-of",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=of_ earlycon",
        "smp": [1, 2],
        "expect": [r"ktest: 9 passed, 0 failed", r"GICv3: \d+ SPIs implemented",
                   r"clocksource: arch_sys_counter"],
        "forbid": [r"ktest: FAIL", r"has no device"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        "name": "ktest-irq-gic-v2",
        "machine": "gic-version=2",
        "image": "ktest/vmovrel",
        "append": "ktest=irq earlycon",
        "expect": [r"ktest: 6 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # handler threads and the per-CPU softirq threads
        "name": "ktest-irq-threads",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=irq_thread_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        "name": "ktest-softirq-threads",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=softirq_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # forced threading: device handlers run in threads and interrupt
        # exits leave softirqs to ksoftirqd
        "name": "ktest-softirq-threadirqs",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=softirq_ threadirqs earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"WARNING", r"BUG"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # a controller node without registers: its driver refuses it and the
        # boot goes on without interrupts
        "name": "gic-node-without-registers",
        "machine": "gic-version=3",
        "shim": (0, 0, 0),
        "append": CONSOLE,
        "fdtput": [["-d", "/intc@8000000", "reg"]],
        "order": [r"GICv3: /intc@8000000: unable to map gic dist registers",
                  r"OF: of_irq_init: Failed to init /intc@8000000", PANIC_ROOT],
        "forbid": [r"Root IRQ handler"] + CPU_FORBID[1:],
    },
    {
        # the UART's interrupts point at a node that is no registered
        # controller: its interrupt does not map, and nothing else breaks
        "name": "irq-specifier-without-controller",
        "machine": "gic-version=3",
        "shim": (0, 0, 0),
        "image": "ktest/vmovrel",
        "append": "ktest=irq_of_bad_tree earlycon",
        "fdtput": [["-c", "/fake-intc"], ["-t", "x", "/fake-intc", "phandle", "7777"],
                   ["-t", "x", "/fake-intc", "#interrupt-cells", "3"],
                   ["-t", "x", "/pl011@9000000", "interrupt-parent", "7777"]],
        "expect": [r"irq: no irq domain found for /fake-intc !", r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the secondary CPUs come online through PSCI, one after another
        "name": "smp-bring-up-gicv2",
        "append": CONSOLE,
        "smp": [4],
        "order": [r"smp: Bringing up secondary CPUs \.\.\.",
                  r"CPU1: Booted secondary processor 0x0000000001 \[0x[0-9a-f]{8}\]",
                  r"CPU2: Booted secondary processor 0x0000000002 \[0x[0-9a-f]{8}\]",
                  r"CPU3: Booted secondary processor 0x0000000003 \[0x[0-9a-f]{8}\]",
                  r"smp: Brought up 1 node, 4 CPUs\r?$",
                  r"SMP: Total of 4 processors activated\.",
                  PANIC_ROOT],
        "expect_el1": [r"CPU: All CPU\(s\) started at EL1"],
        "expect_el2": [r"CPU: All CPU\(s\) started at EL2"],
        "forbid": [r"failed to come online", r"CPU\d+: failed to boot"] + CPU_FORBID,
    },
    {
        "name": "smp-bring-up-gicv3",
        "machine": "gic-version=3",
        "append": CONSOLE,
        "smp": [4],
        "order": [r"smp: Bringing up secondary CPUs \.\.\.",
                  r"GICv3: CPU1: found redistributor 1 region",
                  r"CPU1: Booted secondary processor 0x0000000001",
                  r"CPU3: Booted secondary processor 0x0000000003",
                  r"smp: Brought up 1 node, 4 CPUs\r?$",
                  r"SMP: Total of 4 processors activated\.",
                  PANIC_ROOT],
        "forbid": [r"failed to come online"] + CPU_FORBID,
    },
    {
        # "maxcpus=1": the second CPU is possible but not brought up
        "name": "smp-maxcpus-1",
        "append": "maxcpus=1 " + CONSOLE,
        "smp": [2],
        "expect": [cpus_online(2), r"smp: Brought up 1 node, 1 CPU\r?$",
                   r"SMP: Total of 1 processors activated\.", PANIC_ROOT],
        "forbid": [r"Booted secondary processor"] + CPU_FORBID,
    },
    {
        # "nr_cpus=2" limits the CPU ids below what the machine has, and
        # leaves a machine of that size alone
        "name": "smp-nr-cpus-2",
        "append": "nr_cpus=2 " + CONSOLE,
        "smp": [2, 4],
        "expect": [cpus_online(2), r"CPU1: Booted secondary processor",
                   r"smp: Brought up 1 node, 2 CPUs\r?$", PANIC_ROOT],
        "forbid": [r"CPU2: Booted"] + CPU_FORBID,
    },
    {
        # malformed counts are reported and ignored; "nosmp" keeps the boot CPU alone
        "name": "smp-bad-counts-and-nosmp",
        "append": "maxcpus=two nr_cpus=1x nosmp " + CONSOLE,
        "smp": [2],
        "expect": [r"maxcpus=two: not a CPU count, ignored", r"nr_cpus=1x: not a CPU count, ignored",
                   cpus_online(2), r"smp: Brought up 1 node, 1 CPU\r?$", PANIC_ROOT],
        "forbid": [r"Booted secondary processor"] + CPU_FORBID,
    },
    {
        # cross-CPU calls, stop-machine and a CPU going down (PSCI CPU_OFF)
        # and up again (CPU_ON), with both interrupt controllers
        "name": "ktest-smp-gicv2",
        "image": "ktest/vmovrel",
        "append": "ktest=smp_ earlycon",
        "smp": [4],
        "expect": [r"psci: CPU3 killed \(polled \d+ ms\)", r"ktest: 8 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        "name": "ktest-smp-gicv3",
        "machine": "gic-version=3",
        "image": "ktest/vmovrel",
        "append": "ktest=smp_ earlycon",
        "smp": [4],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the non-global rewrite with secondary CPUs online: they wait on the
        # reserved tables inside stop-machine while the boot CPU rewrites
        "name": "ktest-kpti-rewrite-smp-cortex-a57",
        "cpu": "cortex-a57",
        "image": "ktest/vmovrel",
        "append": "ktest=entry kpti=1 nokaslr earlycon",
        "smp": [4],
        "expect": [feature(r"Kernel page table isolation \(KPTI\)"),
                   r"CPU3: Booted secondary processor",
                   r"ktest: PASS entry_kpti_kernel_mappings_not_global",
                   r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID[1:],
        "timeout": 120,
    },
    {
        # RCU in the test image: callbacks, barrier, a grace period through
        # the engine (one CPU, before the thread), cookies, expedited grace
        # periods, batched freeing, and with several CPUs a grace period
        # while every other CPU spins in a kernel thread
        "name": "ktest-rcu",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_ earlycon",
        "smp": [1, 4],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        "name": "ktest-context-tracking",
        "image": "ktest/vmovrel",
        "append": "ktest=ct_ earlycon",
        "expect": [r"ktest: 2 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # CPUs offloaded by the boot option, the polling option announced,
        # the tree dumped; the boot goes on to its documented end
        "name": "rcu-nocbs-list",
        "append": CONSOLE + " rcu_nocbs=0-1 rcu_nocb_poll rcutree.dump_tree=1",
        "smp": [1, 2],
        "order": [r"rcu: Hierarchical RCU implementation\.", r"rcu: rcu_node tree layout dump",
                  r"rcu:  0:\d \^0", r"rcu: \tOffload RCU callbacks from CPUs: 0(-1)?\.",
                  r"rcu: \tPoll for callbacks from no-CBs CPUs\.", PANIC_ROOT],
        "forbid": [r"bad CPU range"] + CPU_FORBID,
    },
    {
        # a malformed CPU list is reported and every CPU is offloaded instead
        "name": "rcu-nocbs-malformed",
        "append": CONSOLE + " rcu_nocbs=1-x",
        "order": [r"rcu: rcu_nocbs= bad CPU range, all CPUs set",
                  r"rcu: \tOffload RCU callbacks from CPUs: 0\.", PANIC_ROOT],
        "forbid": CPU_FORBID,
    },
    {
        # a CPU spinning in the kernel past the stall timeout (3 s here) is
        # reported, and the grace period ends once it lets go
        "name": "rcu-stall-reported",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_stall_reported earlycon",
        "smp": [2],
        # reported by the stalled CPU itself, or by the other one when the
        # stalled CPU's tick comes late
        "order": [r"rcu: INFO: rcu_sched (self-detected stall on CPU|detected stalls on CPUs/tasks:)",
                  r"rcu: \t1-O[o.][N.].: \(\d+ (ticks this GP|GPs behind)\) idle=",
                  r"\t\((detected by \d+, )?t=\d+ jiffies,? g=-?\d+,? q=\d+ ncpus=2\)",
                  r"ktest: 1 passed, 0 failed"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # processes and threads created, exited, reparented and reaped; task work
        "name": "ktest-task",
        "image": "ktest/vmovrel",
        "append": "ktest=task_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 16 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the dentry cache over a small file system of the test's own: lookups,
        # caching and killing at the last reference, renames, aliases, the
        # parallel-lookup wait, path texts and shrinking; getcwd from a user program
        "name": "ktest-dcache",
        "image": "ktest/vmovrel",
        "append": "ktest=dcache_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 18 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the driver core: class devices and their glue directories, names,
        # numbers and uevent variables, class interfaces, devtmpfs nodes,
        # probe-error messages, and all of it seen through sysfs (also by a
        # user program)
        "name": "ktest-kobj",
        "image": "ktest/vmovrel",
        "append": "ktest=kobj_ devtmpfs.mount=1 earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"devtmpfs: initialized", r"ktest: 12 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # the PL011 found through the AMBA bus becomes ttyAMA0 and the
        # console (the early console hands over to it); text written through
        # the terminal reaches the UART
        "name": "serial-console",
        "image": "ktest/vmovrel",
        "append": "ktest=serial_ earlycon panic=-1",
        "smp": [1, 2],
        "order": [r"Serial: AMBA PL011 UART driver",
                  r"9000000\.pl011: ttyAMA0 at MMIO 0x9000000 \(irq = \d+, base_baud = \d+\) is a PL011 rev\d",
                  r"printk: console \[ttyAMA0\] enabled",
                  r"^serial: written through the terminal\r?$",
                  r"ktest: 2 passed, 0 failed, 1 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
    },
    {
        # a line typed on the serial input is read through N_TTY in
        # canonical mode (the carriage return becomes the line end)
        "name": "serial-input",
        "image": "ktest/vmovrel",
        "append": "ktest=serial_input earlycon panic=-1",
        "stdin": [(r"serial: type a line", b"hello serial\r")],
        "expect": [r"serial: read 13 bytes: hello serial", r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
    },
    {
        # the kernel log's readers: /dev/kmsg and syslog(2) from a user
        # program (privileged and not), the console-level actions and a
        # reader overtaken by the writers
        "name": "ktest-kmsg",
        "image": "ktest/vmovrel",
        "append": "ktest=kmsg_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 5 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 90,
    },
    {
        # the devkmsg boot option locks /dev/kmsg off
        "name": "ktest-kmsg-off",
        "image": "ktest/vmovrel",
        "append": "ktest=kmsg_devkmsg_option printk.devkmsg=off earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"printk.devkmsg: bad option", r"Unknown kernel command line"] + CPU_FORBID,
    },
    {
        # busybox's shell writes a line into the kmsg node and busybox reads
        # the log back with dmesg (syslog read-all); only the raw dmesg line
        # carries "<12>" (user facility, default level). (dmesg is exec'd:
        # the shell does not yet survive waiting for a child; init then
        # exits and the machine restarts.)
        "name": "kmsg-busybox-dmesg",
        "append": CONSOLE,
        "smp": [1],
        "initrd": lambda: mkinitrd.tree([
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                          ".deps", "arm64", "bin", "busybox"))),
            ("/bin/sh", 0o777, ("symlink", "busybox")),
            ("/kmsg", 0o644, ("chardev", 1, 11)),
            ("/init", 0o755, b"#!/bin/sh\necho 'kmsg from init' > /kmsg\nexec /bin/busybox dmesg -r\n"),
        ]),
        "expect": [r"<12>\[\s*\d+\.\d+\] kmsg from init"],
        "forbid": CPU_FORBID,
    },
    {
        # the default archive's shell driven like a person at the console:
        # each command ends with an echo of an arithmetic marker, whose
        # result (unlike the echoed input) shows that the command finished
        "name": "busybox-shell",
        "append": "panic=-1",
        "smp": [1, 4],
        "timeout": 90,
        "initrd": default_initramfs,
        "stdin": [
            (r"^vmovrel: busybox shell", b"echo hello-$((6*7))\r", 1),
            (r"^hello-42\r?$", b"ls /; echo m-$((1+1))\r"),
            (r"^m-2\r?$", b"uname -a; echo m-$((1+2))\r"),
            (r"^m-3\r?$", b"ls /dev /sys; echo m-$((1+3))\r"),
            (r"^m-4\r?$", b"sleep 100\r"),
            (r"sleep 100\r?\n", b"\x03", 1),
            (r"sleep 100\r?\n(.|\n)*# ", b"echo rc=$?\r"),
            # Ctrl-Z stops a job, fg brings it back (and Ctrl-C ends it)
            (r"^rc=\d+\r?$", b"sleep 31\r"),
            (r"sleep 31\r?\n", b"\x1a", 1),
            (r"Stopped\s+sleep 31", b"fg\r"),
            (r"^sleep 31\r?$", b"\x03", 1),
            (r"^sleep 31\r?\n\^C", b"echo fg-$?\r"),
            (r"^fg-\d+\r?$", b"echo abx\x7fc\r"),
            # a fresh serial line has no window size (0x0), and stty then
            # reports an error: give it one as a user of the console would
            (r"^abc\r?$", b"stty rows 24 cols 80; stty -a; echo m-$((1+5))\r"),
            (r"^m-6\r?$", b"poweroff -f\r"),
        ],
        "order": [r"Run /init as init process",
                  r"^vmovrel: busybox shell on the initial RAM file system\r?$",
                  r"^hello-42\r?$",
                  r"^bin\s.*\binit\b.*\bsys\b",
                  r"^m-2\r?$",
                  r"^Ovrel \S+ \S+ .*aarch64",
                  r"^m-3\r?$",
                  r"^/dev:\r?$", r"\bconsole\b", r"\bttyAMA0\b",
                  r"^/sys:\r?$", r"\bdevices\b",
                  r"^m-4\r?$",
                  r"^rc=130\r?$",
                  r"\[1\]\+\s+Stopped\s+sleep 31",
                  r"^fg-130\r?$",
                  r"^abc\r?$",
                  r"^speed \d+ baud; rows 24; columns 80; line = 0;",
                  r"\bicanon\b.*\becho\b",
                  r"^m-6\r?$",
                  r"reboot: Power down"],
        "forbid": [r"Function not implemented", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },

    # Debian's own dynamically linked programs (C library, loader, coreutils,
    # procps, util-linux, bash) read this kernel's /proc, /sys and mount table
    {
        "name": "debian-userspace",
        "append": CONSOLE,
        "smp": [1, 4],
        "timeout": 120,
        "initrd": lambda: debian_initrd("""#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
echo "debian: ls"; /bin/ls -l /init
echo "debian: uname"; /bin/uname -sm
echo "debian: ps"; /bin/ps -e -o pid,comm
echo "debian: free"; /usr/bin/free
echo "debian: mount"; /bin/mount
echo "debian: findmnt"; /bin/findmnt
echo "debian: dmesg"; /bin/dmesg
echo "debian: stat"; /usr/bin/stat -c 'size=%s mode=%a' /init
echo "debian: sort"; /bin/ls /usr/bin | /usr/bin/sort -r | /usr/bin/tail -n 1
echo "debian: vmstat"; /usr/bin/vmstat
echo "debian: bash"; /bin/bash-static -c 'echo bash-$((6*7)) ${BASH_VERSINFO[0]}'
echo "debian: done"
/bin/busybox poweroff -f
"""),
        "order": [r"Run /init as init process",
                  r"^debian: ls\r?$", r"^-rwxr-xr-x 1 0 0 \d+ .* /init\r?$",
                  r"^debian: uname\r?$", r"^Ovrel aarch64\r?$",
                  r"^debian: ps\r?$", r"^\s+PID COMMAND\r?$", r"^\s+1 init\r?$", r"^\s+2 kthreadd\r?$",
                  r"^debian: free\r?$", r"^Mem:\s+\d+\s+\d+\s+\d+",
                  r"^debian: mount\r?$", r"^proc on /proc type proc \(rw,relatime\)\r?$",
                  r"^debian: findmnt\r?$", r"^\S+/sys\s+sysfs\s+sysfs\s+rw",
                  r"^debian: dmesg\r?$", r"\] Run /init as init process\r?$",
                  r"^debian: stat\r?$", r"^size=\d+ mode=755\r?$",
                  r"^debian: sort\r?$", r"^\[\r?$",
                  r"^debian: vmstat\r?$", r"^ r  b\s+swpd\s+free",
                  r"^debian: bash\r?$", r"^bash-42 5\r?$",
                  r"^debian: done\r?$", r"reboot: Power down"],
        "forbid": [r"error while loading shared libraries", r": not found", r"Segmentation fault",
                   r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    # --- address-space calls after mmap ---
    # mremap, msync, the mlock family, mincore and madvise over live
    # address spaces
    {
        "name": "ktest-mmcalls",
        "image": "ktest/vmovrel",
        "append": "ktest=mmcalls_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 6 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"BUG:", r"Bad rss-counter"] + CPU_FORBID,
        "timeout": 60,
    },
]

SCENARIOS += [
    # ---- futexes and the user-program runner ----
    {
        # futex keys and queue entries in the kernel, and the idle-futex wake
        # from a user program
        "name": "ktest-futex",
        "image": "ktest/vmovrel",
        "append": "ktest=futex_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 3 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the musl test programs of tests/user, run one after the other by the
        # runner as /init: every program passes, then the machine powers off
        "name": "user-programs",
        "append": CONSOLE,
        "initrd": "user/tests.cpio",
        "smp": [1, 4],
        "timeout": 300,
        "expect": [r"^runner: \d+ programs\r?$", r"^\d+ passed, 0 failed\r?$", r"reboot: Power down"],
        "forbid": [r"^FAIL ", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

# ---- procfs: the per-process files as the real busybox tools read them ----
PROCFS_INIT = b"""#!/bin/sh
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t tmpfs tmp /tmp
echo procfs: ps
$bb ps
echo procfs: fd
$bb sleep 30 < /init > /tmp/out &
$bb sleep 1
$bb ls -l /proc/$!/fd
echo procfs: links
$bb readlink /proc/self/exe
cd /tmp && $bb readlink /proc/self/cwd && cd /
echo procfs: statm
$bb cat /proc/self/statm
echo procfs: maps
$bb cat /proc/self/maps
echo procfs: top
$bb top -b -n 1
echo procfs: task
$bb ls /proc/self/task
echo procfs: environ
PROCFS_MARK=seen-in-environ $bb cat /proc/self/environ | $bb tr '\\0' '\\n'
echo procfs: ns
$bb readlink /proc/self/ns/mnt
echo procfs: map_files
$bb ls -l /proc/self/map_files/
echo procfs: uid_map
$bb cat /proc/self/uid_map /proc/self/setgroups
echo procfs: status
$bb grep -E '^(VmRSS|Threads|SigCgt):' /proc/self/status
echo procfs: end
$bb poweroff -f
"""

SCENARIOS += [
    {
        # a user program reads its own per-process files and, as another
        # user, is refused its parent's; a second thread in the thread
        # directories
        "name": "ktest-procfs",
        "image": "ktest/vmovrel",
        "append": "ktest=procfs_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"------------\[ cut here"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        "name": "procfs-busybox",
        "append": CONSOLE,
        "initrd": lambda: mkinitrd.tree([
            ("/dev", 0o755, None), ("/dev/console", 0o600, ("chardev", 5, 1)),
            ("/dev/null", 0o666, ("chardev", 1, 3)), ("/proc", 0o755, None), ("/tmp", 0o755, None),
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", BUSYBOX)),
            ("/bin/sh", 0o777, ("symlink", "busybox")),
            ("/init", 0o755, PROCFS_INIT),
        ]),
        "order": [r"^procfs: ps\r?$", r"^\s*PID\s+USER\s+COMMAND\r?$", r"^\s*1 0\s+\{init\} /bin/sh /init\r?$", r"\[kthreadd\]",
                  r"^procfs: fd\r?$", r"\b0 -> /init\r?$", r"\b1 -> /tmp/out\r?$",
                  r"^procfs: links\r?$", r"^/bin/busybox\r?$", r"^/tmp\r?$",
                  r"^procfs: statm\r?$", r"^\d+ \d+ \d+ \d+ 0 \d+ 0\r?$",
                  r"^procfs: maps\r?$", r"^[0-9a-f]{8,}-[0-9a-f]{8,} r-xp [0-9a-f]{8} [0-9a-f]{2}:[0-9a-f]{2} \d+ +/bin/busybox\r?$",
                  r"\[stack\]\r?$",
                  r"^procfs: top\r?$", r"^Mem: ", r"\bPID\s+PPID\s+USER\s+STAT\s+VSZ",
                  r"^procfs: task\r?$", r"^\d+\r?$",
                  r"^procfs: environ\r?$", r"^PROCFS_MARK=seen-in-environ\r?$",
                  r"^procfs: ns\r?$", r"^mnt:\[\d+\]\r?$",
                  r"^procfs: map_files\r?$", r"^lr--------\s.*\s400000-[0-9a-f]+ -> /bin/busybox\r?$",
                  r"^procfs: uid_map\r?$", r"^\s+0\s+0\s+4294967295\r?$", r"^allow\r?$",
                  r"^procfs: status\r?$", r"^VmRSS:\s+\d+ kB\r?$", r"^Threads:\t1\r?$", r"^SigCgt:\t[0-9a-f]{16}\r?$",
                  r"^procfs: end\r?$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"No such file"] + CPU_FORBID,
    },
    # ---- sysctl: /proc/sys through busybox ----
    {
        # the sysctl tree's in-kernel cases and the /proc/sys user program
        "name": "ktest-sysctl",
        "image": "ktest/vmovrel",
        "append": "ktest=sysctl_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: [1-9]\d* passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"------------\[ cut here"],
        "timeout": 120,
    },
    {
        # busybox's sysctl lists the tree, reads and sets the host name
        # (uname sees it), and a read-only entry refuses a write
        "name": "sysctl-busybox",
        "append": CONSOLE,
        "timeout": 60,
        "initrd": lambda: mkinitrd.tree([
            ("/dev", 0o755, None), ("/dev/console", 0o600, ("chardev", 5, 1)),
            ("/proc", 0o755, None),
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", BUSYBOX)),
            ("/bin/sh", 0o777, ("symlink", "busybox")),
            ("/init", 0o755, b"#!/bin/sh\n"
             b"/bin/busybox mount -t proc proc /proc\n"
             b"/bin/busybox sysctl -a > /all; echo all-rc=$?\n"
             b"/bin/busybox cat /all\n"
             b"/bin/busybox grep -c . /all | /bin/busybox sed 's/^/lines=/'\n"
             b"/bin/busybox grep '^kernel.ostype' /all\n"
             b"/bin/busybox grep '^kernel.sysctl_writes_strict' /all\n"
             b"/bin/busybox sysctl -w kernel.hostname=sysctl-box; echo set-rc=$?\n"
             b"echo \"uname-n=$(/bin/busybox uname -n)\"\n"
             b"echo \"file=$(/bin/busybox cat /proc/sys/kernel/hostname)\"\n"
             b"/bin/busybox sysctl -w kernel.ostype=other 2>&1; echo ro-rc=$?\n"
             b"/bin/busybox ls /proc/sys\n"
             b"/bin/busybox ls -l /proc/sys/user/max_user_namespaces\n"
             b"echo 1000 > /proc/sys/user/max_user_namespaces\n"
             b"/bin/busybox sysctl user.max_user_namespaces\n"
             b"echo sysctl-done\n"
             b"/bin/busybox poweroff -f\n"),
        ]),
        "order": [r"^all-rc=0\r?$", r"^lines=[1-9]\d*\r?$", r"^kernel\.ostype = Ovrel\r?$",
                  r"^kernel\.sysctl_writes_strict = 1\r?$", r"^set-rc=0\r?$",
                  r"^uname-n=sysctl-box\r?$", r"^file=sysctl-box\r?$", r"^ro-rc=[1-9]",
                  r"\bdebug\b.*\bdev\b.*\bkernel\b.*\buser\b.*\bvm\b",
                  r"^-rw-r--r--\s.*max_user_namespaces\r?$", r"^user\.max_user_namespaces = 1000\r?$",
                  r"^sysctl-done\r?$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"sysctl table check failed",
                   r"sysctl duplicate entry", r"failed when register_sysctl"] + CPU_FORBID,
    },
    # ---- pseudo terminals, devpts and SysRq ----
    {
        # pty pairs over devpts instances of the test programs: the slave lock,
        # lines and echo both ways, packet mode, peer opens, index reuse and
        # limits, the hangup when the master closes; the SysRq key table,
        # its enable mask and the serial break sequence
        "name": "ktest-pty",
        "image": "ktest/vmovrel",
        "append": "ktest=pty_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 6 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # a real pty user: busybox telnetd in inetd mode (the telnet stream on
        # its standard input and output) opens /dev/ptmx, unlocks and opens
        # the slave by its name and runs a shell on it
        "name": "busybox-telnetd-pty",
        "append": "panic=-1",
        "smp": [1, 4],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mount -t devtmpfs devtmpfs /dev\n"
            "/bin/busybox mkdir -p /dev/pts\n"
            "/bin/busybox mount -t devpts devpts /dev/pts\n"
            "/bin/busybox mkdir -p /proc && /bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox grep devpts /proc/mounts\n"
            "(/bin/busybox sleep 1; /bin/busybox printf '/bin/busybox tty; echo pty-$((6*7));"
            " echo nr-$(/bin/busybox cat /proc/sys/kernel/pty/nr)\\r\\n';"
            " /bin/busybox sleep 1; /bin/busybox printf 'exit\\r\\n'; /bin/busybox sleep 1)"
            " | /bin/busybox telnetd -i -l /bin/sh\n"
            "echo telnetd-done max-$(/bin/busybox cat /proc/sys/kernel/pty/max)"
            " nr-$(/bin/busybox cat /proc/sys/kernel/pty/nr)\n"
            "/bin/busybox ls /dev/pts\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^devpts /dev/pts devpts rw\S*,mode=600,ptmxmode=000 0 0\s*$", r"^/dev/pts/0\s*$", r"^pty-42\s*$", r"^nr-1\s*$",
                  r"^telnetd-done max-4096 nr-0\s*$", r"^ptmx\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    {
        # the console line's serial attributes in sysfs; SysRq from
        # /proc/sysrq-trigger (never masked) and from the serial console's
        # break sequence (masked: the default mask has no dumps, until
        # kernel.sysrq says 1); the reboot key ends the run
        "name": "busybox-sysrq",
        "append": "panic=-1",
        "smp": [1, 2],
        "timeout": 60,
        "serial": "mon:stdio",
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /proc && /bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox ls -l /proc/sysrq-trigger\n"
            "/bin/busybox mkdir -p /sys && /bin/busybox mount -t sysfs sysfs /sys\n"
            "cd /sys/class/tty/ttyAMA0 && for a in type line iomem_base io_type console; do"
            " echo \"serial-$a=$(/bin/busybox cat $a)\"; done; cd /\n"
            "/bin/busybox cat /proc/tty/driver/ttyAMA\n"
            "echo h > /proc/sysrq-trigger\n"
            "echo m > /proc/sysrq-trigger\n"
            "echo t > /proc/sysrq-trigger\n"
            "for k in l q w n j p; do echo $k > /proc/sysrq-trigger; done\n"
            "echo 5 > /proc/sysrq-trigger\n"
            "echo 7 > /proc/sysrq-trigger\n"
            "echo sysrq-mask-$(/bin/busybox cat /proc/sys/kernel/sysrq)\n"
            "echo sysrq-ready\n"
            "exec /bin/sh\n"),
        "stdin": [(r"^sysrq-ready\s*$", b"\x01b", 1),
                  (r"^sysrq-ready\s*$", b"t", 1),
                  # the mask through kernel.sysrq: 1 lets the dumps through
                  (r"This sysrq operation is disabled", b"echo 1 > /proc/sys/kernel/sysrq; "
                   b"echo now-$(/bin/busybox cat /proc/sys/kernel/sysrq)\r", 1),
                  (r"^now-1\s*$", b"\x01b", 1),
                  (r"^now-1\s*$", b"t", 1),
                  (r"Show State(.|\n)*Show State", b"\x01b", 1),
                  (r"Show State(.|\n)*Show State", b"h", 1),
                  (r"sysrq: HELP :(.|\n)*sysrq: HELP :", b"\x01b", 1),
                  (r"sysrq: HELP :(.|\n)*sysrq: HELP :", b"b", 1)],
        "order": [r"^--w-------\s+1 0\s+0\s+0 .* /proc/sysrq-trigger",
                  r"^serial-type=32\s*$", r"^serial-line=0\s*$", r"^serial-iomem_base=0x9000000\s*$",
                  r"^serial-io_type=[23]\s*$", r"^serial-console=Y\s*$",
                  r"^serinfo:1\.0 driver revision:\s*$",
                  r"^0: uart:PL011 rev\d mmio:0x09000000 irq:\d+ tx:\d+ rx:\d+( \S+)?\s*$",
                  r"sysrq: HELP : loglevel\(0-9\) reboot\(b\) crash\(c\) terminate-all-tasks\(e\) "
                  r"kill-all-tasks\(i\) thaw-filesystems\(j\) show-backtrace-all-active-cpus\(l\) "
                  r"show-memory-usage\(m\) nice-all-RT-tasks\(n\) show-registers\(p\) show-all-timers\(q\) "
                  r"show-task-states\(t\) unmount\(u\) show-blocked-tasks\(w\) \s*$",
                  r"sysrq: Show Memory", r"Mem-Info:",
                  r"sysrq: Show State", r"task:init\s+state:",
                  r"sysrq: Show backtrace of all active CPUs", r"sysrq: CPU\d+:",
                  r"sysrq: Show clockevent devices & pending hrtimers \(no others\)",
                  r"sysrq: Show Blocked State", r"sysrq: Nice All RT Tasks",
                  r"sysrq: Emergency Thaw of all frozen filesystems", r"sysrq: Show Regs",
                  r"sysrq: Changing Loglevel", r"sysrq: Loglevel set to 5",
                  r"sysrq: Loglevel set to 7",
                  r"^sysrq-mask-438\s*$",
                  r"^sysrq-ready\s*$",
                  r"sysrq: This sysrq operation is disabled\.",
                  r"^now-1\s*$",
                  r"sysrq: Show State",
                  r"sysrq: HELP : loglevel\(0-9\) ",
                  r"sysrq: Resetting"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    # ---- file locks (locks) ----
    {
        # the waiter trees and the deadlock chain limit over records made in
        # the kernel; record locks, OFD locks, flock and leases between two
        # processes:
        # conflicts, sleeping requests woken at release, deadlock refusal,
        # lease breaks with SIGIO to the holder, and /proc/locks as they go
        "name": "ktest-filelocks",
        "image": "ktest/vmovrel",
        "append": "ktest=locks_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 6 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Leaked", r"------------\[ cut here"] + CPU_FORBID,
        "timeout": 120,
    },
    # ---- splice: splice, tee, vmsplice, sendfile, copy_file_range, range cloning ----
    {
        # user programs moving data between files and pipes, the range
        # cloning answers of a file system without block sharing, and core
        # dumps of busybox's shell to a file and through a pipe helper
        "name": "ktest-splice",
        "image": "ktest/vmovrel",
        "append": "ktest=splice_ earlycon panic=-1",
        "smp": [1, 2],
        "initrd": busybox_initrd,
        "expect": [r"ktest: \d+ passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # busybox's cp and cat copy through sendfile and copy_file_range:
        # file to file, file into a pipe, and a pipe out again; every copy
        # must be byte for byte the original (larger than a pipe holds)
        "name": "splice-busybox-copy",
        "append": CONSOLE,
        "smp": [1, 2],
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "b=/bin/busybox\n"
            "$b seq 1 40000 > /a\n"
            "$b cp /a /b && $b cmp /a /b && echo splice-cp-same\n"
            "$b cat /a > /c && $b cmp /a /c && echo splice-cat-same\n"
            "$b cat /a | $b cat > /d && $b cmp /a /d && echo splice-pipe-same\n"
            "$b wc -c /d\n"
            "$b poweroff -f\n"),
        "order": [r"^splice-cp-same\r?$", r"^splice-cat-same\r?$", r"^splice-pipe-same\r?$",
                  r"^228894 /d\r?$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 90,
    },
    # --- the random-number generator ---
    {
        # with the processor's random register (FEAT_RNG) and no seed in the
        # device tree, start-up credits the register's words: the generator
        # is ready before the memory allocators; then its outputs, user
        # interfaces and the hardware-source core
        "name": "ktest-random",
        "image": "ktest/vmovrel",
        "machine": "dtb-randomness=off",
        "append": "ktest=random_ earlycon panic=-1",
        "smp": [1, 2],
        "order": [r"Kernel command line:", r"random: crng init done", r"Memory: \d+K/\d+K available",
                  r"ktest: 8 passed, 0 failed, 1 skipped"],
        "forbid": [r"ktest: FAIL", r"uninitialized urandom read"] + CPU_FORBID,
        "timeout": 90,
    },
    {
        # no random register and no seed in the device tree: the first test
        # finds the generator not ready; interrupts and timing jitter (the
        # next test waits) make it ready before any hardware source exists
        "name": "ktest-random-no-rndr",
        "image": "ktest/vmovrel",
        "cpu": "cortex-a57",
        "machine": "dtb-randomness=off",
        "append": "ktest=random_ random.trust_bootloader=off random.trust_cpu=off earlycon panic=-1",
        "smp": [2],
        "order": [r"Kernel command line:", r"ktest: PASS random_before_ready", r"random: crng init done",
                  r"ktest: running random_hwrng", r"ktest: 9 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unknown kernel command line"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # busybox at the shell: the device nodes with their modes, random
        # bytes through head/hexdump and dd, a write that mixes data in,
        # /dev/hwrng without a hardware source, and /proc/sys/kernel/random
        # (values, a stable boot id, fresh UUIDs, writes ignored or refused)
        "name": "random-busybox",
        "append": "panic=-1",
        "smp": [2],
        "timeout": 90,
        "initrd": default_initramfs,
        "stdin": [
            (r"^vmovrel: busybox shell", b"ls -l /dev/random /dev/urandom /dev/hwrng; echo r-$((1+1))\r", 1),
            (r"^r-2\r?$", b"head -c 64 /dev/urandom | busybox hexdump -C; echo r-$((1+2))\r"),
            (r"^r-3\r?$", b"dd if=/dev/random of=/dev/null bs=4096 count=16; echo r-$((1+3))\r"),
            (r"^r-4\r?$", b"echo some words > /dev/urandom; echo w-$?; echo r-$((1+4))\r"),
            (r"^r-5\r?$", b"cat /dev/hwrng; echo r-$((1+5))\r"),
            (r"^r-6\r?$", b"cd /proc/sys/kernel/random; cat poolsize entropy_avail urandom_min_reseed_secs boot_id;"
                           b" echo r-$((1+6))\r"),
            (r"^r-7\r?$", b"[ $(cat boot_id) = $(cat boot_id) ] && echo boot-id-same;"
                           b" [ $(cat uuid) != $(cat uuid) ] && echo uuid-differs; echo r-$((1+7))\r"),
            (r"^r-8\r?$", b"echo 64 > write_wakeup_threshold; cat write_wakeup_threshold;"
                           b" echo x > boot_id; echo r-$((1+8))\r"),
            (r"^r-9\r?$", b"poweroff -f\r"),
        ],
        "order": [r"random: crng init done",
                  r"^vmovrel: busybox shell on the initial RAM file system\r?$",
                  r"^crw-------\s+1 0\s+0\s+10,\s+183 .*/dev/hwrng\r?$",
                  r"^crw-rw-rw-\s+1 0\s+0\s+1,\s+8 .*/dev/random\r?$",
                  r"^crw-rw-rw-\s+1 0\s+0\s+1,\s+9 .*/dev/urandom\r?$",
                  r"^r-2\r?$",
                  r"^00000030  [0-9a-f]{2} ",
                  r"^00000040\r?$",
                  r"^r-3\r?$",
                  r"^16\+0 records in\r?$",
                  r"^16\+0 records out\r?$",
                  r"^r-4\r?$",
                  r"^w-0\r?$",
                  r"^r-5\r?$",
                  r"No such device",
                  r"^r-6\r?$",
                  r"^256\r?$", r"^256\r?$", r"^60\r?$",
                  r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\r?$",
                  r"^r-7\r?$",
                  r"^boot-id-same\r?$",
                  r"^uuid-differs\r?$",
                  r"^r-8\r?$",
                  r"^256\r?$",
                  r"boot_id: Permission denied",
                  r"^r-9\r?$",
                  r"reboot: Power down"],
        "forbid": [r"uninitialized urandom read", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    # --- process calls (pcalls): CPU-time clocks and interval timers, prctl,
    # unshare, pidfds and pid namespaces ---
    {
        # user programs: CPU clocks grow, ITIMER_REAL/VIRTUAL/PROF signals,
        # CPU-time POSIX timers, RLIMIT_CPU's SIGXCPU then SIGKILL
        "name": "ktest-pcalls",
        "image": "ktest/vmovrel",
        "append": "ktest=pcalls_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: 6 passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 240,
    },
]

SCENARIOS += [
    {
        # "sysctl." settings of the command line, both spellings, and the
        # reasons a setting is refused; init sees the values
        "name": "sysctl-cmdline",
        "append": CONSOLE + " sysctl.kernel.hostname=from-cmdline sysctl/vm/max_map_count=1000"
                  " sysctl.kernel.nosuch=1 sysctl.kernel.ostype=x sysctl.kernel.pid_max=1 sysctl.kernel.panic=",
        "timeout": 60,
        "initrd": lambda: mkinitrd.tree([
            ("/dev", 0o755, None), ("/dev/console", 0o600, ("chardev", 5, 1)),
            ("/proc", 0o755, None),
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", BUSYBOX)),
            ("/bin/sh", 0o777, ("symlink", "busybox")),
            ("/init", 0o755, b"#!/bin/sh\n"
             b"/bin/busybox mount -t proc proc /proc\n"
             b"/bin/busybox sysctl kernel.hostname vm.max_map_count kernel.pid_max\n"
             b"/bin/busybox poweroff -f\n"),
        ]),
        "expect": [r"Failed to set sysctl parameter 'kernel\.nosuch=1': parameter not found",
                   r"Failed to set sysctl parameter 'kernel\.ostype=x': permission denied \(read-only\?\)",
                   r"Failed to set sysctl parameter 'kernel\.pid_max=1': invalid value",
                   r"Setting sysctl args: `' invalid for parameter `sysctl\.kernel\.panic'",
                   r"^kernel\.hostname = from-cmdline\r?$", r"^vm\.max_map_count = 1000\r?$",
                   r"^kernel\.pid_max = 32768\r?$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    {
        # busybox as a user drives them: timeout ends a sleep with SIGTERM,
        # unshare -u keeps a host name private, unshare -p -f runs a shell
        # as pid 1 of a new namespace, and nsenter enters another process's
        # UTS namespace through its /proc namespace file
        "name": "pcalls-busybox",
        "append": CONSOLE,
        "smp": [1, 2],
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "B=/bin/busybox\n"
            "$B timeout 1 $B sleep 5; echo pcalls-timeout-rc=$?\n"
            "$B unshare -u $B sh -c \"$B hostname pcalls-ns; echo inner-\\$($B hostname)\"\n"
            "echo outer-$($B hostname)\n"
            "$B unshare -p -f $B sh -c 'echo pcalls-pid=$$'\n"
            "$B mkdir -p /proc /dev; $B mount -t proc proc /proc; $B mount -t devtmpfs dev /dev\n"
            "$B unshare -u $B sh -c \"$B hostname nsfile; exec $B sleep 5\" &\n"
            "$B sleep 1\n"
            "echo nsenter-$($B nsenter -t $! -u $B hostname)\n"
            "$B poweroff -f\n"),
        "order": [r"Run /init as init process",
                  r"^pcalls-timeout-rc=143\r?$",
                  r"^inner-pcalls-ns\r?$",
                  r"^outer-\(none\)\r?$",
                  r"^pcalls-pid=1\r?$",
                  r"^nsenter-nsfile\r?$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 90,
    },
]

SCENARIOS += [
    {
        # a shell killed by SIGSEGV dumps core where kernel.core_pattern
        # says; the file starts with an ELF core header for AArch64
        "name": "splice-core-pattern",
        "append": CONSOLE,
        "smp": [1, 2],
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "b=/bin/busybox\n"
            "$b mkdir -p /proc /cores\n"
            "$b mount -t proc proc /proc\n"
            "echo '/cores/core.%e.%s' > /proc/sys/kernel/core_pattern\n"
            "echo pattern=$($b cat /proc/sys/kernel/core_pattern)\n"
            "$b sh -c 'ulimit -c unlimited; $b kill -SEGV $$'\n"
            "echo rc=$?\n"
            "$b ls /cores\n"
            "$b od -A x -t x1 -N 20 /cores/core.busybox.11\n"
            "$b poweroff -f\n"),
        "order": [r"^pattern=/cores/core\.%e\.%s\r?$", r"^rc=139\r?$", r"^core\.busybox\.11\r?$",
                  r"^0+ 7f 45 4c 46 02 01 01 00 00 00 00 00 00 00 00 00\r?$", r"^0+10 04 00 b7 00\r?$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 90,
    },
    {
        # a pipe pattern with %F: the helper gets the dump on its standard
        # input and a process descriptor of the dumping process as
        # descriptor 3
        "name": "core-pattern-pidfd-helper",
        "append": CONSOLE,
        "smp": [1, 2],
        "initrd": lambda: mkinitrd.tree([
            ("/bin", 0o755, None),
            ("/bin/busybox", 0o755, ("copy", BUSYBOX)),
            ("/cores", 0o755, None),
            ("/proc", 0o755, None),
            ("/helper", 0o755, b"#!/bin/busybox sh\n"
                                b"b=/bin/busybox\n"
                                b"echo \"arg=$1 fd3=$($b readlink /proc/$$/fd/3)\" > /cores/helper.txt\n"
                                b"$b cat > /cores/core\n"),
            ("/init", 0o755, b"#!/bin/busybox sh\n"
                              b"b=/bin/busybox\n"
                              b"$b mount -t proc proc /proc\n"
                              b"echo '|/helper %F' > /proc/sys/kernel/core_pattern\n"
                              b"$b sh -c 'ulimit -c unlimited; $b kill -SEGV $$'\n"
                              b"echo rc=$?\n"
                              b"$b sleep 1\n"
                              b"$b cat /cores/helper.txt\n"
                              b"$b od -A x -t x1 -N 4 /cores/core\n"
                              b"$b poweroff -f\n"),
        ]),
        "order": [r"^rc=139\r?$", r"^arg=3 fd3=anon_inode:\[pidfd\]\r?$", r"^0+ 7f 45 4c 46\r?$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"pipe failed"] + CPU_FORBID,
        "timeout": 90,
    },
]

SCENARIOS += [
    # --- tmpfs: memory file systems with limits, and shared anonymous memory ---
    {
        # a user program over a 64 KiB mount (ENOSPC, statfs, inode limit,
        # SEEK_DATA/SEEK_HOLE, hole punching, links, shared mappings across
        # fork) and the unlinked files of the internal mount
        "name": "ktest-tmpfs",
        "image": "ktest/vmovrel",
        "append": "ktest=tmpfs_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: \d+ passed, 0 failed"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: ", r"WARNING: "] + CPU_FORBID,
        "timeout": 180,
    },
    {
        # busybox mounts a sized tmpfs, writes into it and df shows the figures
        "name": "tmpfs-busybox",
        "append": "panic=-1",
        "smp": [2],
        "timeout": 90,
        "initrd": default_initramfs,
        "stdin": [
            (r"^vmovrel: busybox shell", b"mkdir /t; mount -t tmpfs -o size=1m,mode=700 tf /t; echo r-$((1+1))\r", 1),
            (r"^r-2\r?$", b"dd if=/dev/zero of=/t/f bs=4096 count=64; df -k /t; echo r-$((1+2))\r"),
            (r"^r-3\r?$", b"grep tf /proc/mounts; umount /t; echo r-$((1+3))\r"),
            (r"^r-4\r?$", b"poweroff -f\r"),
        ],
        "order": [r"^vmovrel: busybox shell on the initial RAM file system\r?$",
                  r"^r-2\r?$",
                  r"^64\+0 records in\r?$",
                  r"^tf\s+1024\s+256\s+768\s+25% /t\r?$",
                  r"^r-3\r?$",
                  r"^tf /t tmpfs rw,relatime,size=1024k,mode=700,inode64 0 0\r?$",
                  r"^r-4\r?$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    # --- pseudo file systems (pfsys): debugfs, tracefs, /proc/kmsg and the
    # page-frame files, file access advice ---
    {
        "name": "ktest-pseudofs",
        "image": "ktest/vmovrel",
        "append": "ktest=pseudofs_ earlycon panic=-1",
        "smp": [1, 4],
        "expect": [r"ktest: \d+ passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # the debugfs boot switch: creation refused, or the file system not
        # registered
        "name": "ktest-pseudofs-debugfs-off",
        "image": "ktest/vmovrel",
        "append": "ktest=pseudofs_debugfs_switch debugfs=off earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: ", r"Unknown kernel command line"] + CPU_FORBID,
    },
    {
        "name": "ktest-pseudofs-debugfs-nomount",
        "image": "ktest/vmovrel",
        "append": "ktest=pseudofs_debugfs_switch debugfs=no-mount earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: ", r"Unknown kernel command line"] + CPU_FORBID,
    },
    {
        # busybox mounts debugfs and tracefs on their sysfs mount points,
        # remounts debugfs with a mode and reads the mount table, drains
        # /proc/kmsg without blocking and advises the kernel about a file
        "name": "busybox-pseudofs",
        "append": "panic=-1",
        "smp": [1, 2],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /sys /proc\n"
            "/bin/busybox mount -t sysfs sysfs /sys\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox mount -t debugfs debugfs /sys/kernel/debug && echo debugfs-mounted\n"
            "/bin/busybox mount -t tracefs tracefs /sys/kernel/tracing && echo tracefs-mounted\n"
            "/bin/busybox mount -o remount,mode=755,gid=7 /sys/kernel/debug\n"
            "/bin/busybox grep -E 'debugfs|tracefs' /proc/mounts\n"
            "/bin/busybox stat -c 'debug-root %a %g' /sys/kernel/debug\n"
            "/bin/busybox timeout 5 /bin/busybox head -c 1 /proc/kmsg >/dev/null && echo kmsg-read\n"
            "/bin/busybox stat -c 'kpageflags %a' /proc/kpageflags\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^debugfs-mounted\s*$", r"^tracefs-mounted\s*$",
                  r"^debugfs /sys/kernel/debug debugfs rw\S*,gid=7,mode=755 0 0\s*$",
                  r"^tracefs /sys/kernel/tracing tracefs rw\S* 0 0\s*$",
                  r"^debug-root 755 7\s*$", r"^kmsg-read\s*$", r"^kpageflags 400\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    {
        # the CRC32-instruction routines chosen at boot on a CPU that has
        # them agree with the table routines at every length and alignment;
        # the BLAKE2s start-up self-test passes
        "name": "crypto-crc32-instructions",
        "image": "ktest/vmovrel",
        "append": "ktest=crc32_ earlycon panic=-1",
        "smp": [1],
        "expect": [r"crc32: CRC32 instructions in use", r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"blake2s .*self-test .*FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
]

SCENARIOS += [
    {
        # firmware files placed in the initial RAM file system: a plain file
        # (shared between two holders, whole, into a buffer, as a window and
        # asynchronously), a name found first in the directory named by
        # "firmware_class.path", an image only present xz-compressed (made by
        # the host's liblzma), and missing, empty and climbing names
        "name": "ktest-fwload",
        "image": "ktest/vmovrel",
        "append": "ktest=fwload_ firmware_class.path=/fwpath earlycon panic=-1",
        "initrd": lambda: mkinitrd.tree([
            ("/lib", 0o755, None), ("/lib/firmware", 0o755, None),
            ("/lib/firmware/ktest", 0o755, None),
            ("/lib/firmware/ktest/plain.bin", 0o644, bytes((i * 13 + 7) & 255 for i in range(5000))),
            ("/lib/firmware/ktest/over.bin", 0o644, b"libdir"),
            ("/lib/firmware/ktest/packed.bin.xz", 0o644,
             lzma.compress(bytes((i * 13 + 7) & 255 for i in range(10000)),
                           format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)),
            ("/fwpath", 0o755, None), ("/fwpath/ktest", 0o755, None),
            ("/fwpath/ktest/over.bin", 0o644, b"fwpath"),
        ]),
        "expect": [r"ktest: 3 passed, 0 failed, 0 skipped",
                   r"Direct firmware load for ktest/missing\.bin failed with error -2",
                   r"firmware: failed to load ktest/quiet\.bin \(-2\)",
                   r"Firmware load for '\.\./lib/firmware/ktest/plain\.bin' refused, path contains '\.\.' component",
                   r"firmware: direct-loading firmware ktest/packed\.bin"],
        "forbid": [r"ktest: FAIL", r"Direct firmware load for ktest/quiet\.bin"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # device coredumps through a sysfs mount: a dump read whole and at an
        # offset, a second dump for the same device dropped, removal by a
        # write, vmalloc and chained scatter-gather dumps, and the one-way
        # "disabled" switch
        "name": "ktest-devcd",
        "image": "ktest/vmovrel",
        "append": "ktest=devcd_ earlycon panic=-1",
        "expect": [r"ktest: 3 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"devcoredump create_link failed"] + CPU_FORBID,
        "timeout": 120,
    },
]

SCENARIOS += [
    {
        "name": "ktest-devlink",
        "image": "ktest/vmovrel",
        "append": "ktest=devlink_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 8 passed, 0 failed, 0 skipped",
                   r"dl-node-c: Fixed dependency cycle\(s\) with dl-node-d"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        "name": "ktest-devlink-permissive",
        "image": "ktest/vmovrel",
        "append": "ktest=devlinkmode_ fw_devlink=permissive earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        "name": "devlink-sysfs",
        "append": "panic=-1",
        "smp": [1],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /sys\n"
            "/bin/busybox mount -t sysfs sysfs /sys\n"
            "/bin/busybox ls /sys/class/devlink >/dev/null && echo devlink-class\n"
            "/bin/busybox ls /sys/kernel/software_nodes >/dev/null && echo swnode-kset\n"
            "/bin/busybox ls -d /sys/bus/auxiliary && echo aux-bus\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^devlink-class\s*$", r"^swnode-kset\s*$", r"^aux-bus\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"Failed to create device link"] + CPU_FORBID,
    },
]

# ---- NUMA node and memory-block devices in sysfs, read by busybox ----
DVM_SYSFS_INIT = (
    "#!/bin/sh\n"
    "bb=/bin/busybox\n"
    "$bb mkdir -p /sys /proc\n"
    "$bb mount -t sysfs sysfs /sys\n"
    "cd /sys/devices/system/node\n"
    "echo node-ls; $bb ls -1 | $bb grep node\n"
    "for f in possible online has_memory has_normal_memory has_cpu has_generic_initiator; do echo \"$f=$($bb cat $f)\"; done\n"
    "echo \"distance=$($bb cat node0/distance)\"\n"
    "echo \"cpulist=$($bb cat node0/cpulist)\"\n"
    "echo \"cpumap=$($bb cat node0/cpumap)\"\n"
    "$bb grep -E 'MemTotal|MemFree|FilePmdMapped' node0/meminfo\n"
    "$bb head -n 1 node0/numastat\n"
    "echo \"vmstat-lines=$($bb wc -l < node0/vmstat)\"\n"
    "$bb grep -E '^(nr_free_pages|numa_hit|nr_anon_transparent_hugepages) ' node0/vmstat\n"
    "echo \"node-links=$($bb ls node0 | $bb grep -c '^memory')\"\n"
    "cd /sys/devices/system/memory\n"
    "echo \"block_size_bytes=$($bb cat block_size_bytes)\"\n"
    "echo \"auto=$($bb cat auto_online_blocks)\"\n"
    "echo \"blocks=$($bb ls -d memory* | $bb wc -l)\"\n"
    "m=$($bb ls -d memory* | $bb head -n 1)\n"
    "echo \"first=$m index=$($bb cat $m/phys_index) state=$($bb cat $m/state)"
    " zones=$($bb cat $m/valid_zones) removable=$($bb cat $m/removable)"
    " phys_device=$($bb cat $m/phys_device) node=$($bb readlink $m/node0)\"\n"
    "$bb printf 'online_movable\\n' > $m/state && echo online-again-ok\n"
    "echo bogus > $m/state || echo bogus-refused\n"
    "echo online_kernel > auto_online_blocks && echo \"auto=$($bb cat auto_online_blocks)\"\n"
    "echo nonsense > auto_online_blocks || echo auto-refused\n"
    "echo offline > $m/state || echo \"offline-refused state=$($bb cat $m/state)\"\n"
    "exec $bb poweroff -f\n")

SCENARIOS += [
    {
        # one node with 1 GiB at 0x40000000: node 0's files and its links to
        # the eight 128 MiB blocks memory8..memory15; a block already online
        # takes "online_movable\n", unknown words are refused, and boot
        # memory cannot be taken offline (no hot-plug), staying online
        "name": "dvm-sysfs-node-memory",
        "append": "panic=-1",
        "mem": "1G",
        "smp": [2],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(DVM_SYSFS_INIT),
        "order": [r"^node-ls\s*$", r"^node0\s*$",
                  r"^possible=0\s*$", r"^online=0\s*$", r"^has_memory=0\s*$",
                  r"^has_normal_memory=0\s*$", r"^has_cpu=0\s*$", r"^has_generic_initiator=\s*$",
                  r"^distance=10\s*$", r"^cpulist=0-1\s*$", r"^cpumap=3\s*$",
                  r"^Node 0 MemTotal:\s+\d+ kB\s*$", r"^Node 0 MemFree:\s+\d+ kB\s*$",
                  r"^Node 0 FilePmdMapped:\s+0 kB\s*$",
                  r"^numa_hit [1-9]\d*\s*$", r"^vmstat-lines=60\s*$",
                  r"^nr_free_pages [1-9]\d*\s*$", r"^numa_hit [1-9]\d*\s*$",
                  r"^nr_anon_transparent_hugepages 0\s*$", r"^node-links=8\s*$",
                  r"^block_size_bytes=8000000\s*$", r"^auto=offline\s*$", r"^blocks=8\s*$",
                  r"^first=memory10? index=0000000[8a] state=online zones=DMA removable=1 phys_device=0"
                  r" node=\.\./\.\./node/node0\s*$",
                  r"^online-again-ok\s*$", r"^bogus-refused\s*$", r"^auto=online_kernel\s*$",
                  r"^auto-refused\s*$", r"^offline-refused state=online\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"cut here"] + CPU_FORBID,
    },
    {
        # attribute containers and transport classes over a fake class, SoC
        # devices and glob matching, node caches and access classes, memory
        # groups and blocks; a duplicate cache level is refused with a warning
        "name": "ktest-devmisc",
        "image": "ktest/vmovrel",
        "append": "ktest=devmisc_ earlycon panic=-1",
        "mem": "1G",
        "smp": [1, 2],
        # (and an unaligned range for memory blocks warns once)
        "expect": [r"ktest: 5 passed, 0 failed, 0 skipped",
                   r"node node0: attempt to add duplicate cache level:1",
                   r"WARNING: CPU: \d+ PID: \d+ at \S+memory\.cpp:\d+ create_memory_block_devices"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: ", r"Unhandled .* exception"],
        "timeout": 120,
    },
    {
        # a device bound to a reserved-memory region through its
        # "memory-region" phandles and names; a disabled region is skipped
        "name": "ktest-dvm-rmem",
        "image": "ktest/vmovrel",
        "append": "ktest=ofrmem_ earlycon panic=-1",
        "mem": "1G",
        "smp": [1],
        "shim": (0, 0, 0),
        "fdtput": [["-c", "-p", "/reserved-memory/kt-pool@7c000000"],
                   ["-t", "x", "/reserved-memory", "#address-cells", "2"],
                   ["-t", "x", "/reserved-memory", "#size-cells", "2"],
                   ["-t", "s", "/reserved-memory", "ranges", ""],
                   ["-t", "x", "/reserved-memory/kt-pool@7c000000", "reg", "0", "7c000000", "0", "100000"],
                   ["-t", "x", "/reserved-memory/kt-pool@7c000000", "phandle", "7700"],
                   ["-c", "/reserved-memory/kt-off@7c200000"],
                   ["-t", "x", "/reserved-memory/kt-off@7c200000", "reg", "0", "7c200000", "0", "100000"],
                   ["-t", "s", "/reserved-memory/kt-off@7c200000", "status", "disabled"],
                   ["-t", "x", "/reserved-memory/kt-off@7c200000", "phandle", "7701"],
                   ["-c", "/kt-rmem-user"],
                   ["-t", "x", "/kt-rmem-user", "memory-region", "7700", "7701"],
                   ["-t", "s", "/kt-rmem-user", "memory-region-names", "pool", "off"]],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped",
                   r"ktrmem-0: assigned reserved memory node kt-pool@7c000000"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: ", r"Unhandled .* exception"],
        "timeout": 120,
    },
]

SCENARIOS += [
    # --- register maps and multi-function devices: an MMIO map over
    # a buffer standing for registers with its debugfs files read and
    # switched by busybox, the MMIO configuration checks, a system-controller
    # map over the board's RTC registers, cells added and removed by level,
    # and the power-management block's cells ---
    {
        "name": "ktest-regmap",
        "image": "ktest/vmovrel",
        "append": "ktest=regmap_ earlycon panic=-1",
        "smp": [1, 2],
        "initrd": busybox_initrd,
        "expect": [r"ktest: 5 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 90,
    },
]

SCENARIOS += [
    {
        "name": "ktest-sched-domains",
        "image": "ktest/vmovrel",
        "append": "ktest=sched_dom_ earlycon panic=-1",
        "smp": [4],
        "expect": [r"ktest: 6 passed, 0 failed, 0 skipped"],
        # the verbose printout finds nothing wrong with the chains it prints
        "forbid": [r"ktest: FAIL", r"BUG: arch topology borken",
                   r"ERROR: (flag|domain|group|groups|parent|repeated|empty)"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        "name": "sched-domains-relax-option",
        "image": "ktest/vmovrel",
        "append": "relax_domain_level=x ktest=sched_dom_partitions earlycon panic=-1",
        "smp": [4],
        "expect": [r"Unable to set relax_domain_level", r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 120,
    },
]

SCENARIOS += [
    # --- CPU devices, hot-plug control files, workqueue devices and
    # expedited grace periods on a tree of several leaves ---
    {
        # with leaves of two CPUs, the first leaf's CPUs are selected by a
        # worker of "rcu_par_gp"; a reader there still holds the grace period,
        # and callers on every CPU at once all get grace periods of their own
        "name": "cpudev-ktest-rcu-exp-parallel",
        "image": "ktest/vmovrel",
        "append": "ktest=rcu_exp_ rcutree.rcu_fanout_leaf=2 earlycon",
        "smp": [4],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # batched freeing: a full block brings an armed monitor forward
        "name": "cpudev-ktest-kvfree-rcu",
        "image": "ktest/vmovrel",
        "append": "ktest=kvfree_rcu_ earlycon",
        "smp": [1, 2],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 60,
    },
    {
        # "mitigations=": the exact words select the setting; the same words
        # in upper case are reported and leave it at auto
        "name": "cpudev-ktest-mitigations-nosmt",
        "image": "ktest/vmovrel",
        "append": "ktest=cpumitig_ mitigations=auto,nosmt earlycon",
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unsupported mitigations"] + CPU_FORBID,
    },
    {
        "name": "cpudev-ktest-mitigations-upper",
        "image": "ktest/vmovrel",
        "append": "ktest=cpumitig_ mitigations=AUTO,NOSMT earlycon",
        "order": [r"Unsupported mitigations=AUTO,NOSMT, system may still be vulnerable",
                  r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
    },
    {
        # rcutree.sysrq_rcu=1 binds the SysRq key y to the RCU state dump;
        # without the option the key stays unknown
        "name": "cpudev-busybox-sysrq-rcu",
        "append": "panic=-1 rcutree.sysrq_rcu=1",
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /proc\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "echo y > /proc/sysrq-trigger\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"sysrq: Show RCU tree", r"rcu_sched: wait state: ", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    {
        # capacities and sibling masks of every CPU; a frequency-scale source
        # on the tick, overriding cpufreq's scale until it is cleared
        "name": "cpudev-ktest-topology",
        "image": "ktest/vmovrel",
        "append": "ktest=topology_ earlycon",
        "smp": [1, "4,sockets=2,cores=2"],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
    {
        # a user program reads and writes the files of WQ_SYSFS workqueues
        "name": "cpudev-ktest-wq-sysfs",
        "image": "ktest/vmovrel",
        "append": "ktest=wqdev_ earlycon",
        "smp": [2],
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
        "timeout": 90,
    },
    {
        # busybox on two packages of two cores: a CPU taken offline and back
        # through its "online" file and through the hot-plug target, refused
        # targets and failure states, the state list, SMT control, topology
        # ids and sibling masks (also read past their end), capacities and the
        # workqueues' unbound mask
        "name": "cpudev-busybox-cpu-files",
        "append": "panic=-1",
        "smp": ["4,sockets=2,cores=2"],
        "timeout": 90,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "B=/bin/busybox\n"
            "C=/sys/devices/system/cpu\n"
            "$B mkdir -p /sys\n"
            "$B mount -t sysfs sysfs /sys\n"
            "echo \"root online=$($B cat $C/online) possible=$($B cat $C/possible) max=$($B cat $C/kernel_max)\"\n"
            "echo \"devices $($B ls /sys/bus/cpu/devices | $B tr '\\n' ' ')\"\n"
            "echo \"cpu1 online=$($B cat $C/cpu1/online) state=$($B cat $C/cpu1/hotplug/state)\"\n"
            "echo 0 > $C/cpu1/online && echo \"cpu1-down online=$($B cat $C/cpu1/online) all=$($B cat $C/online)"
            " offline=$($B cat $C/offline) state=$($B cat $C/cpu1/hotplug/state)\"\n"
            "echo 1 > $C/cpu1/online && echo \"cpu1-up online=$($B cat $C/cpu1/online) all=$($B cat $C/online)"
            " state=$($B cat $C/cpu1/hotplug/state)\"\n"
            "echo \"cache $($B ls $C/cpu1/cache | $B tr '\\n' ' ')$($B cat $C/cpu1/cache/index0/type)"
            " $($B cat $C/cpu1/cache/index1/type) $($B cat $C/cpu1/cache/index1/level)"
            " $($B cat $C/cpu1/cache/index0/shared_cpu_list)\"\n"
            "echo \"states first=[$($B head -n 1 $C/hotplug/states)] last=[$($B tail -n 1 $C/hotplug/states)]\"\n"
            "echo 150 > $C/cpu1/hotplug/target || echo target-150-refused\n"
            "echo 100 > $C/cpu1/hotplug/fail || echo fail-100-refused\n"
            "echo 0 > $C/cpu2/hotplug/target && echo \"cpu2-target0 state=$($B cat $C/cpu2/hotplug/state)"
            " all=$($B cat $C/online)\"\n"
            "echo 236 > $C/cpu2/hotplug/target && echo \"cpu2-target236 state=$($B cat $C/cpu2/hotplug/state)\"\n"
            "echo \"smt $($B cat $C/smt/control) $($B cat $C/smt/active)\"\n"
            "echo 1 > $C/smt/control || echo smt-control-refused\n"
            "echo \"l1tf $($B cat $C/vulnerabilities/l1tf)\"\n"
            "echo \"ids pkg1=$($B cat $C/cpu1/topology/physical_package_id)"
            " pkg2=$($B cat $C/cpu2/topology/physical_package_id) core3=$($B cat $C/cpu3/topology/core_id)\"\n"
            "echo \"siblings $($B cat $C/cpu1/topology/core_siblings_list) $($B cat $C/cpu2/topology/package_cpus_list)"
            " $($B cat $C/cpu2/topology/core_siblings) $($B cat $C/cpu3/topology/thread_siblings_list)\"\n"
            "echo \"past-end $($B dd if=$C/cpu0/topology/thread_siblings bs=1 skip=100 2>/dev/null | $B wc -c)\"\n"
            "echo \"capacity $($B cat $C/cpu0/cpu_capacity)\"\n"
            "echo \"wq-unbound $($B cat /sys/devices/virtual/workqueue/cpumask)\"\n"
            "exec $B poweroff -f\n"),
        "order": [r"^root online=0-3 possible=0-3 max=255\s*$",
                  r"^devices cpu0 cpu1 cpu2 cpu3 \s*$",
                  r"^cpu1 online=1 state=236\s*$",
                  r"^cpu1-down online=0 all=0,2-3 offline=1 state=0\s*$",
                  r"^cpu1-up online=1 all=0-3 state=236\s*$",
                  r"^cache index0 index1 uevent Data Instruction 1 1\s*$",
                  r"^states first=\[  0: offline\] last=\[236: online\]\s*$",
                  r"^target-150-refused\s*$",
                  r"^fail-100-refused\s*$",
                  r"^cpu2-target0 state=0 all=0-1,3\s*$",
                  r"^cpu2-target236 state=236\s*$",
                  r"^smt notimplemented 0\s*$",
                  r"^smt-control-refused\s*$",
                  r"^l1tf Not affected\s*$",
                  r"^ids pkg1=0 pkg2=1 core3=1\s*$",
                  r"^siblings 0-1 2-3 c 3\s*$",
                  r"^past-end 0\s*$",
                  r"^capacity 1024\s*$",
                  r"^wq-unbound f\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    # --- clock framework: QEMU's fixed 24 MHz bus clock registered from the
    # device tree at start-up, read back through the debugfs views while the
    # serial console (its consumer) keeps working; the end-of-boot pass that
    # turns off unclaimed clocks, and its boot switch
    {
        "name": "clk-debugfs-summary",
        "append": "panic=-1",
        "smp": [1],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /sys\n"
            "/bin/busybox mount -t sysfs sysfs /sys\n"
            "/bin/busybox mount -t debugfs debugfs /sys/kernel/debug\n"
            "cd /sys/kernel/debug/clk\n"
            "/bin/busybox cat clk_summary\n"
            "echo rate=$(/bin/busybox cat clk24mhz/clk_rate)\n"
            "echo enabled=$(/bin/busybox cat clk24mhz/clk_enable_count)\n"
            "echo flags=[$(/bin/busybox cat clk24mhz/clk_flags)]\n"
            "echo duty=$(/bin/busybox cat clk24mhz/clk_duty_cycle)\n"
            "/bin/busybox cat clk_dump\n"
            "echo orphans=[$(/bin/busybox cat clk_orphan_summary | /bin/busybox tail -n +4)]\n"
            "exec /bin/busybox poweroff -f\n"),
        "expect": [r"clk: Disabling unused clocks"],
        "order": [r"^\s+enable\s+prepare\s+protect\s+duty\s+hardware\s+connection\s*$",
                  r"^\s+clock\s+count\s+count\s+count\s+rate\s+accuracy phase\s+cycle\s+enable\s+consumer\s+id\s*$",
                  r"^-{141}\s*$",
                  r"^ clk24mhz\s+[1-9]\d*\s+[1-9]\d*\s+0\s+24000000\s+0\s+0\s+50000\s+Y\s+",
                  r"^rate=24000000\s*$", r"^enabled=[1-9]\d*\s*$", r"^flags=\[\]\s*$", r"^duty=1/2\s*$",
                  r"^\{\"clk24mhz\": \{ \"enable_count\": [1-9]\d*,\"prepare_count\": [1-9]\d*,"
                  r"\"protect_count\": 0,\"rate\": 24000000,\"min_rate\": 0,\"max_rate\": \d+,"
                  r"\"accuracy\": 0,\"phase\": 0,\"duty_cycle\": 50000\}\}\s*$",
                  r"^orphans=\[\]\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING:"] + CPU_FORBID,
    },
    {
        # the consumers listed in the summary: the serial port's baud clock
        # and the bus clock that the AMBA bus takes for it
        "name": "clk-debugfs-consumers",
        "append": "panic=-1 clk_ignore_unused",
        "smp": [1],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /sys\n"
            "/bin/busybox mount -t sysfs sysfs /sys\n"
            "/bin/busybox mount -t debugfs debugfs /sys/kernel/debug\n"
            "/bin/busybox grep -E 'pl011|deviceless' /sys/kernel/debug/clk/clk_summary\n"
            "exec /bin/busybox poweroff -f\n"),
        "expect": [r"clk: Not disabling unused clocks", r"9000000\.pl011\s+no_connection_id",
                   r"deviceless\s+no_connection_id"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"clk: Disabling unused clocks"] + CPU_FORBID,
    },
]

SCENARIOS += [
    {
        "name": "time-timer-list",
        "append": "panic=-1",
        "smp": [1, 2],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /proc\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox stat -c 'timer_list %a' /proc/timer_list\n"
            "/bin/busybox cat /proc/timer_list\n"
            "echo timer-list-end\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^timer_list 400\s*$", r"^Timer List Version: v0\.9\s*$", r"^cpu: 0\s*$",
                  r"^ clock 0:\s*$", r"^  \.expires_next   : \d+ nsecs\s*$", r"^jiffies: \d+\s*$",
                  r"^Tick Device: mode:     \d\s*$", r"^Broadcast device\s*$",
                  r"^tick_broadcast_mask: [0-9a-f,]+\s*$", r"^tick_broadcast_oneshot_mask: [0-9a-f,]+\s*$",
                  r"^Per CPU device: 0\s*$", r"^Clock Event Device: \S+", r"^Wakeup Device: \S+",
                  r"^timer-list-end\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"No such file"] + CPU_FORBID,
    },
]

SCENARIOS += [
    {
        # multiprecision integers: a 2048-bit modular power against a known
        # result (also with a negative base in place of the result) and the
        # shared constants made at start-up
        "name": "ktest-mpi",
        "image": "ktest/vmovrel",
        "append": "ktest=mpi_ earlycon panic=-1",
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 120,
    },
]

SCENARIOS += [
    {
        "name": "mmwalk-ktest",
        "image": "ktest/vmovrel",
        "append": "ktest=mm_walk_ earlycon",
        "smp": [1],
        "expect": [r"ktest: 4 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 120,
    },
    {
        "name": "mmwalk-ktest-uffd",
        "image": "ktest/vmovrel",
        "append": "ktest=mm_uffd_ earlycon",
        "smp": [1],
        "expect": [r"ktest: 3 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"WARNING"],
        "timeout": 120,
    },
]

SCENARIOS += [
    {
        # the algorithm registry in the image: the null cipher and
        # compressor, a fake cipher looked up from two threads while its
        # self-test is held back, a template instance built by the
        # manager's probe thread, and /proc/crypto read by a user program
        "name": "crypto-api-ktest",
        "image": "ktest/vmovrel",
        "append": "ktest=crypto_api_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"alg: Unexpected test result"] + CPU_FORBID,
        "timeout": 120,
    },
    {
        # busybox reads /proc/crypto (the null algorithms, tested) and the
        # FIPS switch set on the command line under /proc/sys/crypto
        "name": "crypto-api-busybox",
        "append": "fips=1 panic=-1",
        "smp": [1],
        "timeout": 60,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "/bin/busybox mkdir -p /proc\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox cat /proc/crypto\n"
            "echo fips=$(/bin/busybox cat /proc/sys/crypto/fips_enabled)\n"
            "/bin/busybox cat /proc/sys/crypto/fips_name\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^name\s+: compress_null\s*$", r"^driver\s+: compress_null-generic\s*$",
                  r"^selftest\s+: passed\s*$", r"^type\s+: compression\s*$",
                  r"^name\s+: cipher_null\s*$", r"^driver\s+: cipher_null-generic\s*$",
                  r"^module\s+: kernel\s*$", r"^type\s+: cipher\s*$", r"^blocksize\s+: 1\s*$",
                  r"^fips=1\s*$", r"^Ovrel Kernel Cryptographic API\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    {
        # /proc/irq: the files of the console's line read back its settings;
        # moving the line to CPU 1 through smp_affinity_list makes CPU 1
        # count its interrupts once the shell reads a line typed on the
        # console (the emulated UART sends without ever filling its FIFO, so
        # only receiving raises its interrupt); refused
        # writes (CPU not online, beyond the mask, empty mask, garbage, a
        # per-CPU line) return their errors and leave the affinity alone
        "name": "irq-proc-affinity",
        "append": "panic=-1",
        "stdin": [(r"^ready-for-input", b"hello\n")],
        "smp": [4],
        "timeout": 90,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "B=/bin/busybox\n"
            "$B mkdir -p /proc /tmp\n"
            "$B mount -t proc proc /proc\n"
            "N=$($B awk '/uart-pl011/ {sub(\":\", \"\", $1); print $1}' /proc/interrupts)\n"
            "T=$($B awk '/arch_timer/ {sub(\":\", \"\", $1); print $1}' /proc/interrupts)\n"
            "D=/proc/irq/$N\n"
            "for f in smp_affinity smp_affinity_list effective_affinity_list affinity_hint node; do\n"
            "  echo \"read $f=$($B cat $D/$f)\"\n"
            "done\n"
            "echo \"read $($B head -n 1 $D/spurious | $B cut -d' ' -f1)\"\n"
            "echo \"read default=$($B cat /proc/irq/default_smp_affinity)\"\n"
            "[ -d $D/uart-pl011 ] && echo handler-dir\n"
            "count() { $B awk -v n=\"$N:\" '$1 == n {print $3}' /proc/interrupts; }\n"
            "w() { if echo \"$2\" 2>/tmp/err >\"$1\"; then echo \"wrote $2\"; else\n"
            "  echo \"refused $2: $($B sed 's/.*: //' /tmp/err)\"; fi; }\n"
            "before=$(count)\n"
            "w $D/smp_affinity_list 1\n"
            "echo \"now $($B cat $D/smp_affinity) $($B cat $D/effective_affinity_list)\"\n"
            "$B seq 1 40\n"
            "echo ready-for-input\n"
            "read line\n"
            "echo \"typed $line\"\n"
            "after=$(count)\n"
            "[ \"$after\" -gt \"$before\" ] && echo cpu1-counted\n"
            "w $D/smp_affinity_list 4\n"
            "w $D/smp_affinity_list 300\n"
            "w $D/smp_affinity 0\n"
            "w $D/smp_affinity xyz\n"
            "w $D/smp_affinity_list 1-\n"
            "echo \"kept $($B cat $D/smp_affinity_list)\"\n"
            "w $D/smp_affinity 5\n"
            "echo \"mask $($B cat $D/smp_affinity_list)\"\n"
            "w /proc/irq/$T/smp_affinity 1\n"
            "w /proc/irq/default_smp_affinity 0\n"
            "w /proc/irq/default_smp_affinity 3\n"
            "echo \"default $($B cat /proc/irq/default_smp_affinity)\"\n"
            "exec /bin/busybox poweroff -f\n"),
        "order": [r"^read smp_affinity=f\s*$", r"^read smp_affinity_list=0-3\s*$",
                  r"^read effective_affinity_list=\d\s*$", r"^read affinity_hint=0\s*$",
                  r"^read node=0\s*$", r"^read count\s*$", r"^read default=f\s*$", r"^handler-dir\s*$",
                  r"^wrote 1\s*$", r"^now 2 1\s*$", r"^40\s*$", r"^typed hello\s*$", r"^cpu1-counted\s*$",
                  r"^refused 4: Invalid argument\s*$", r"^refused 300: Numerical result out of range\s*$",
                  r"^refused 0: Invalid argument\s*$", r"^refused xyz: Invalid argument\s*$",
                  r"^refused 1-: Invalid argument\s*$", r"^kept 1\s*$",
                  r"^wrote 5\s*$", r"^mask 0,2\s*$", r"^refused 1: Input/output error\s*$",
                  r"^refused 0: Invalid argument\s*$", r"^wrote 3\s*$", r"^default 3\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING:"] + CPU_FORBID,
    },
]

# ---- address spaces: notifiers of page-table changes and checked user copies ----
SCENARIOS += [
    {
        # a fake subscriber and an interval notifier see the ranges of munmap,
        # mprotect and exit; shared subscriptions; non-blocking refusals
        "name": "ktest-mm-notifier",
        "image": "ktest/vmovrel",
        "append": "ktest=mmu_notifier_ earlycon panic=-1",
        "smp": [1, 2],
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"WARNING:", r"BUG"],
        "timeout": 120,
    },
    {
        # run-time-sized user copies of sane kernel objects pass the checks
        "name": "ktest-mm-usercopy",
        "image": "ktest/vmovrel",
        "append": "ktest=usercopy_ earlycon panic=-1",
        "smp": [1],
        "expect": [r"ktest: 3 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception", r"usercopy: Kernel memory"],
        "timeout": 60,
    },
    {
        # copying one byte past a 128-byte slab object to user space is
        # reported and stops the task before anything is copied
        "name": "ktest-mm-usercopy-abort",
        "image": "ktest/vmovrel",
        "append": "ktest=usercopy_slab_overread earlycon panic=-1",
        "smp": [1],
        "order": [
            r"usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-128' "
            r"\(offset 0, size 129\)!",
            r"kernel BUG at \S+usercopy\.cpp:\d+!",
            r"Kernel panic - not syncing: Attempted to kill init!",
        ],
        "forbid": [r"usercopy: overread passed", r"ktest: \d+ passed"],
        "timeout": 60,
    },
    {
        # hardened_usercopy=off switches every check off
        "name": "ktest-mm-usercopy-off",
        "image": "ktest/vmovrel",
        "append": "ktest=usercopy_slab_overread hardened_usercopy=off earlycon panic=-1",
        "smp": [1],
        "order": [r"usercopy: overread passed", r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"usercopy: Kernel memory", r"ktest: FAIL"],
        "timeout": 60,
    },
]

# Two NUMA nodes described by QEMU's device tree: CPUs 0-1 and the first
# 512 MB on node 0, CPUs 2-3 and the second 512 MB on node 1, distance 25.
NUMA_TWO_NODES = ["-object", "memory-backend-ram,id=m0,size=512M", "-object", "memory-backend-ram,id=m1,size=512M",
                  "-numa", "node,nodeid=0,cpus=0-1,memdev=m0", "-numa", "node,nodeid=1,cpus=2-3,memdev=m1",
                  "-numa", "dist,src=0,dst=1,val=25"]


NUMA_SYSFS_SCRIPT = (
    "#!/bin/sh\n"
    "/bin/busybox mkdir -p /sys\n"
    "/bin/busybox mount -t sysfs sysfs /sys\n"
    "cd /sys/devices/system/node\n"
    "echo nodes=[$(/bin/busybox ls -d node*)]\n"
    "for f in possible online has_cpu has_memory; do echo $f=$(/bin/busybox cat $f); done\n"
    "for n in node*; do echo $n cpus=$(/bin/busybox cat $n/cpulist) distance=$(/bin/busybox cat $n/distance); done\n"
    "/bin/busybox cat node*/meminfo | /bin/busybox grep MemTotal\n"
    "exec /bin/busybox poweroff -f\n")


SCENARIOS += [
    {
        # the nodes, their memory, CPUs and distances from the tree, in the
        # boot log and in /sys/devices/system/node as busybox reads them
        "name": "numa-two-nodes",
        "append": "panic=-1",
        "smp": [4],
        "timeout": 90,
        "qemu": NUMA_TWO_NODES,
        "initrd": lambda: busybox_initrd(NUMA_SYSFS_SCRIPT),
        "order": [r"OF: NUMA: parsing numa-distance-map-v1",
                  r"NUMA: NODE_DATA \[mem 0x[45][0-9a-f]{7}-0x[45][0-9a-f]{7}\]",
                  r"NUMA: NODE_DATA \[mem 0x[67][0-9a-f]{7}-0x[67][0-9a-f]{7}\]",
                  r"Initmem setup node 0 \[mem 0x0000000040000000-0x000000005fffffff\]",
                  r"Initmem setup node 1 \[mem 0x0000000060000000-0x000000007fffffff\]",
                  r"^nodes=\[node0 node1\]\s*$", r"^possible=0-1\s*$", r"^online=0-1\s*$",
                  r"^has_cpu=0-1\s*$", r"^has_memory=0-1\s*$",
                  r"^node0 cpus=0-1 distance=10 25\s*$", r"^node1 cpus=2-3 distance=25 10\s*$",
                  r"^Node 0 MemTotal:\s+[45]\d{5} kB\s*$", r"^Node 1 MemTotal:\s+[45]\d{5} kB\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING:", r"NUMA: Faking", r"NODE_DATA\(\d+\) on node",
                   r"No NUMA configuration", r"invalid memblk"] + CPU_FORBID,
    },
    {
        # "numa=off" on the same machine: one fake node with all memory and CPUs
        "name": "numa-off",
        "append": "numa=off panic=-1",
        "smp": [4],
        "timeout": 90,
        "qemu": NUMA_TWO_NODES,
        "initrd": lambda: busybox_initrd(NUMA_SYSFS_SCRIPT),
        "order": [r"NUMA: NUMA disabled", r"NUMA: Faking a node at \[mem 0x0+40000000-0x0+7fffffff\]",
                  r"Initmem setup node 0 \[mem 0x0000000040000000-0x000000007fffffff\]",
                  r"^nodes=\[node0\]\s*$", r"^possible=0\s*$", r"^online=0\s*$",
                  r"^has_cpu=0\s*$", r"^has_memory=0\s*$", r"^node0 cpus=0-3 distance=10\s*$",
                  r"^Node 0 MemTotal:\s+(?:9\d{5}|1\d{6}) kB\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING:", r"OF: NUMA: parsing",
                   r"Initmem setup node 1"] + CPU_FORBID,
    },
    {
        # a node with CPUs but no memory: its descriptor lives on node 0 and
        # its CPUs allocate from node 0
        "name": "numa-memoryless-node",
        "append": "panic=-1",
        "smp": [4],
        "timeout": 90,
        "qemu": ["-object", "memory-backend-ram,id=m0,size=1G", "-numa", "node,nodeid=0,cpus=0-1,memdev=m0",
                 "-numa", "node,nodeid=1,cpus=2-3"],
        "initrd": lambda: busybox_initrd(NUMA_SYSFS_SCRIPT),
        "order": [r"NUMA: NODE_DATA \[mem 0x[4-7][0-9a-f]{7}-0x[4-7][0-9a-f]{7}\]",
                  r"NUMA: Initmem setup node 1 \[<memory-less node>\]",
                  r"NUMA: NODE_DATA \[mem 0x[4-7][0-9a-f]{7}-0x[4-7][0-9a-f]{7}\]", r"NUMA: NODE_DATA\(1\) on node 0",
                  r"Initmem setup node 1 as memoryless",
                  r"^nodes=\[node0 node1\]\s*$", r"^possible=0-1\s*$", r"^online=0-1\s*$",
                  r"^has_cpu=0-1\s*$", r"^has_memory=0\s*$",
                  r"^node0 cpus=0-1 distance=10 20\s*$", r"^node1 cpus=2-3 distance=20 10\s*$",
                  r"^Node 0 MemTotal:\s+(?:9\d{5}|1\d{6}) kB\s*$", r"^Node 1 MemTotal:\s+0 kB\s*$",
                  r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING:", r"NUMA: Faking"] + CPU_FORBID,
    },
    {
        # in the kernel: CPU placement, node descriptors, distances and the
        # scheduler's NUMA level of the two-node machine, and the refusals
        "name": "ktest-numa-two-nodes",
        "image": "ktest/vmovrel",
        "append": "ktest=numa_two_ earlycon panic=-1",
        "smp": [4],
        "qemu": NUMA_TWO_NODES,
        "expect": [r"ktest: 2 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 90,
    },
    {
        # the same machine with "numa=off": every CPU on node 0, no NUMA level
        "name": "ktest-numa-off",
        "image": "ktest/vmovrel",
        "append": "ktest=numa_off_ numa=off earlycon panic=-1",
        "smp": [4],
        "qemu": NUMA_TWO_NODES,
        "expect": [r"ktest: 1 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL"] + CPU_FORBID,
        "timeout": 90,
    },
]

SCENARIOS += [
    {
        # the driver core's view as a user walks it: find over /sys and /dev
        # without errors, every readable attribute read, busybox mdev -s
        # making nodes from /sys/class, and devtmpfs holding the memory
        # devices, the console and the PL011 with their numbers (hex)
        "name": "sysfs-walk-mdev",
        "append": "panic=-1",
        "smp": [1, 4],
        "timeout": 90,
        "initrd": lambda: busybox_initrd(
            "#!/bin/sh\n"
            "bb=/bin/busybox\n"
            "$bb mkdir -p /sys /proc /dev /tmp\n"
            "$bb mount -t sysfs sysfs /sys\n"
            "$bb mount -t proc proc /proc\n"
            "$bb mount -t devtmpfs devtmpfs /dev\n"
            "$bb find /sys /dev >/tmp/list 2>/tmp/err; echo find-status $? errors $($bb wc -l </tmp/err)\n"
            "echo entries $($bb wc -l </tmp/list)\n"
            "$bb find /sys -type f -perm -0444 | while read f; do $bb cat \"$f\" >/dev/null 2>&1; done; echo read-all-done\n"
            "$bb mdev -s; echo mdev-status $?\n"
            "for n in null zero console ttyAMA0; do $bb stat -c '%n %t %T' /dev/$n; done\n"
            "exec $bb poweroff -f\n"),
        "order": [r"^find-status 0 errors 0\s*$", r"^entries \d{3,}\s*$", r"^read-all-done\s*$",
                  r"^mdev-status 0\s*$", r"^/dev/null 1 3\s*$", r"^/dev/zero 1 5\s*$",
                  r"^/dev/console 5 1\s*$", r"^/dev/ttyAMA0 cc 40\s*$", r"reboot: Power down"],
        "forbid": [r"Kernel panic", r"Oops", r"BUG: ", r"WARNING: "] + CPU_FORBID,
    },
]

SCENARIOS += [
    {
        # elliptic curves and compact RSA signatures in the image: the X25519
        # vector of the standard, P-256's group order, additivity on Ed448,
        # and the RSA check of openssl-made signatures
        "name": "ktest-ecc",
        "image": "ktest/vmovrel",
        "append": "ktest=ecc_ earlycon panic=-1",
        "expect": [r"ktest: 4 passed, 0 failed, 0 skipped"],
        "forbid": [r"ktest: FAIL", r"Unhandled .* exception"],
        "timeout": 180,
    },
]
