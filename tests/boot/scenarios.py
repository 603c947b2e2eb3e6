"""Boot scenarios of tests/boot/run.py. Each entry: name, command line
("append"), patterns that must appear ("expect"), must not ("forbid") or must
appear in this order ("order"), and options: "smp" (list of CPU counts),
"image" (relative to the build directory), "shim" (x1-x3 for the test boot
loader), "load_offset", "timeout", "qemu" (extra arguments)."""

PANIC_ROOT = r"Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)"
CONSOLE = "earlycon panic=-1"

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
        "timeout": 5,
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
        # a tree of exactly 2 MB straddling a 2 MB boundary is still mapped
        "name": "dtb-2m-across-boundary",
        "append": CONSOLE,
        "shim": (0, 0, 0),
        "dtb_offset": 0x8100000,
        "dtb_size": 2 * 1024 * 1024,
        "expect": [r"Machine model: ", PANIC_ROOT],
    },
    {
        # in-kernel test cases of the test image
        "name": "ktest",
        "image": "ktest/vmovrel",
        "append": "ktest earlycon arm64.nosve id-aa64pfr1.bt=0",
        "smp": [1],
        "expect": [r"ktest: \d+ passed, 0 failed"],
        "forbid": [r"ktest: FAIL"],
        "timeout": 120,
    },
]
