// Register maps in the image: an MMIO map over a kmalloc'ed buffer standing
// for registers (byte orders, volatile and FIFO registers, the cache), its
// debugfs files read and written by busybox, the MMIO configuration checks,
// a system-controller map over the board's real RTC registers,
// multi-function cells added and removed by level, and the power-management
// block driver's cells.
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/ktest.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/ioport.h>
#include <ovrel/mfd/core.h>
#include <ovrel/mfd/syscon.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>
#include <ovrel/printk.h>
#include <ovrel/regmap.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <uapi/ovrel/fcntl.h>
#include "ktest_exec.h"
#include "ktest_user.h"

namespace {

// Runs busybox sh -c script; the wait status, or -1.
int regmap_run_shell(const char *script)
{
    const char *argv[] = {"busybox", "sh", "-c", script, nullptr};
    const char *envp[] = {"PATH=/bin", nullptr};
    int err = 0;
    int status = ktest_exec_run("/bin/busybox", argv, envp, &err);
    return err ? -1 : status;
}

// Up to n - 1 bytes of a file, NUL-terminated; the length or an error.
long regmap_read_file(const char *name, char *buf, size_t n)
{
    loff_t pos = 0;
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long r = kernel_read(f, buf, n - 1, &pos);
    fput(f);
    buf[r > 0 ? r : 0] = 0;
    return r;
}

// Registers 0x00-0x1c cached, 0x20-0x3c volatile (0x20 a FIFO), 0x3c
// precious.
const regmap_range vol_ranges[] = {regmap_reg_range(0x20, 0x3c)};
const regmap_access_table vol_table = {vol_ranges, 1, nullptr, 0};
const regmap_range prec_ranges[] = {regmap_reg_range(0x3c, 0x3c)};
const regmap_access_table prec_table = {prec_ranges, 1, nullptr, 0};

regmap_config buffer_config()
{
    regmap_config cfg{};
    cfg.name = "ktest";
    cfg.reg_bits = 32;
    cfg.val_bits = 32;
    cfg.reg_stride = 4;
    cfg.max_register = 0x3c;
    cfg.volatile_table = &vol_table;
    cfg.precious_table = &prec_table;
    cfg.cache_type = REGCACHE_RBTREE;
    return cfg;
}

} // namespace

KTEST(regmap_mmio_buffer)
{
    path bb;
    if (kern_path("/bin/busybox", 0, &bb))
        KSKIP("needs busybox in the initial RAM file system");
    path_put(&bb);
    u32 *regs = (u32 *)kzalloc(0x40, GFP_KERNEL);
    KASSERT(regs);
    regmap_config cfg = buffer_config();
    regmap *map = regmap_init_mmio(nullptr, regs, &cfg);
    KASSERT(!IS_ERR(map));

    KEXPECT(regmap_write(map, 0x04, 0x12345678) == 0);
    KEXPECT(regs[1] == 0x12345678);
    KEXPECT(regmap_write(map, 0x06, 1) == -EINVAL); // not a multiple of the stride
    KEXPECT(regmap_update_bits(map, 0x04, 0xff, 0x9a) == 0);
    KEXPECT(regs[1] == 0x1234569a);

    // Volatile registers are read from the buffer every time.
    regs[9] = 0xdead;
    unsigned int v = 0;
    KEXPECT(regmap_read(map, 0x24, &v) == 0 && v == 0xdead);
    regs[9] = 0xbeef;
    KEXPECT(regmap_read(map, 0x24, &v) == 0 && v == 0xbeef);
    u32 bulk[3] = {};
    regs[10] = 10;
    regs[11] = 11;
    KEXPECT(regmap_bulk_read(map, 0x24, bulk, 3) == 0);
    KEXPECT(bulk[0] == 0xbeef && bulk[1] == 10 && bulk[2] == 11);

    // A cached register is answered from the cache.
    regs[1] = 0;
    KEXPECT(regmap_read(map, 0x04, &v) == 0 && v == 0x1234569a);
    regs[1] = 0x1234569a;

    // FIFO writes go to one address; the last value stays.
    const u32 fifo[3] = {1, 2, 3};
    KEXPECT(regmap_noinc_write(map, 0x20, fifo, sizeof(fifo)) == 0);
    KEXPECT(regs[8] == 3 && regs[9] == 0xbeef);
    KEXPECT(regmap_noinc_write(map, 0x04, fifo, sizeof(fifo)) == -EINVAL); // not volatile

    // The same buffer as big-endian registers.
    regmap_config be = buffer_config();
    be.name = "ktest-be";
    be.val_format_endian = REGMAP_ENDIAN_BIG;
    be.cache_type = REGCACHE_NONE;
    regmap *bemap = regmap_init_mmio(nullptr, regs, &be);
    KASSERT(!IS_ERR(bemap));
    KEXPECT(regmap_write(bemap, 0x30, 0x11223344) == 0);
    KEXPECT(((u8 *)regs)[0x30] == 0x11 && ((u8 *)regs)[0x33] == 0x44);
    KEXPECT(regmap_read(map, 0x30, &v) == 0 && v == 0x44332211);
    regmap_exit(bemap);

    // The debugfs files through a real program.
    static const char script[] =
        "busybox mkdir -p /rmdbg && busybox mount -t debugfs none /rmdbg || exit 1\n"
        "D=/rmdbg/regmap/dummy-ktest\n"
        "busybox cat $D/registers > /rm.regs || exit 2\n"
        "busybox cat $D/range > /rm.range || exit 3\n"
        "busybox cat $D/access > /rm.access || exit 4\n"
        "busybox cat $D/name > /rm.name || exit 5\n"
        "busybox cat $D/rbtree > /rm.rbtree || exit 6\n"
        "echo maybe > $D/cache_only || exit 7\n"
        "echo Y > $D/cache_only || exit 8\n"
        "busybox umount /rmdbg\n";
    KEXPECT(regmap_run_shell(script) == 0);

    char *expect = (char *)kzalloc(1024, GFP_KERNEL);
    char *got = (char *)kzalloc(1024, GFP_KERNEL);
    KASSERT(expect && got);
    size_t n = 0;
    for (unsigned int reg = 0; reg < 0x3c; reg += 4) // 0x3c is precious
        n += scnprintf(expect + n, 1024 - n, "%02x: %08x\n", reg, regs[reg / 4]);
    KEXPECT(regmap_read_file("/rm.regs", got, 1024) > 0);
    KEXPECT(!strcmp(got, expect));
    if (strcmp(got, expect))
        pr_err("ktest: registers file:\n%s\nexpected:\n%s\n", got, expect);
    KEXPECT(regmap_read_file("/rm.range", got, 1024) > 0 && !strcmp(got, "0-38\n"));
    KEXPECT(regmap_read_file("/rm.name", got, 1024) > 0 && !strcmp(got, "nodev\n"));
    KEXPECT(regmap_read_file("/rm.access", got, 1024) > 0);
    KEXPECT(!strncmp(got, "00: y y n n\n", 12));
    KEXPECT(strstr(got, "24: y y y n\n") && strstr(got, "3c: y y y y\n"));
    KEXPECT(regmap_read_file("/rm.rbtree", got, 1024) > 0);
    KEXPECT(strstr(got, " nodes, "));

    // Written "Y": cache-only mode; writes wait in the cache until "N"
    // syncs them.
    KEXPECT(regmap_write(map, 0x08, 0xabc) == 0);
    KEXPECT(regs[2] == 0);
    KEXPECT(regmap_run_shell("busybox mount -t debugfs none /rmdbg && "
                             "busybox cat /rmdbg/regmap/dummy-ktest/cache_dirty > /rm.dirty && "
                             "echo N > /rmdbg/regmap/dummy-ktest/cache_only && busybox umount /rmdbg") == 0);
    KEXPECT(regmap_read_file("/rm.dirty", got, 1024) > 0 && got[0] == 'Y');
    KEXPECT(regs[2] == 0xabc);

    // Positions inside a line, from a user program.
    KEXPECT(regmap_run_shell("busybox mount -t debugfs none /rmdbg") == 0);
    int status = -1;
    KEXPECT(ktest_user_run_named_arg("regmap_pos", 0, &status) == 0);
    KEXPECT(status == 0);
    if (status != 0)
        pr_err("ktest: regmap_pos: check %d failed\n", ktest_wexitstatus(status));
    KEXPECT(regmap_run_shell("busybox umount /rmdbg") == 0);

    kfree(expect);
    kfree(got);
    regmap_exit(map);
    kfree(regs);
}

KTEST(regmap_mmio_config_checks)
{
    u32 *regs = (u32 *)kzalloc(0x40, GFP_KERNEL);
    KASSERT(regs);
    struct {
        int val_bits, reg_stride;
        bool relaxed, io_port;
        int err;
    } const cases[] = {
        {16, 1, false, false, -EINVAL}, {16, 2, false, false, 0}, {64, 8, false, false, -EINVAL},
        {32, 4, true, true, -EINVAL},   {32, 4, true, false, 0},  {8, 0, false, true, 0},
    };
    for (const auto &c : cases) {
        regmap_config cfg{};
        cfg.reg_bits = 32;
        cfg.val_bits = c.val_bits;
        cfg.reg_stride = c.reg_stride;
        cfg.use_relaxed_mmio = c.relaxed;
        cfg.io_port = c.io_port;
        regmap *map = regmap_init_mmio(nullptr, regs, &cfg);
        KEXPECT(c.err ? PTR_ERR(map) == c.err : !IS_ERR(map));
        if (!IS_ERR(map)) {
            KEXPECT(regmap_write(map, 4, 0x5a) == 0);
            KEXPECT(((u8 *)regs)[4] == 0x5a);
            regmap_exit(map);
        }
    }
    kfree(regs);
}

KTEST(regmap_syscon_rtc)
{
    // The board's PL031 real-time clock as a register block: its PrimeCell
    // identification registers have fixed values.
    device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl031");
    KASSERT(np);
    regmap *map = device_node_to_regmap(np);
    KASSERT(!IS_ERR(map));
    KEXPECT(device_node_to_regmap(np) == map); // one map per node
    KEXPECT(regmap_get_max_register(map) == 0xffc);
    KEXPECT(regmap_get_reg_stride(map) == 4);
    static const unsigned int cell_id[4] = {0x0d, 0xf0, 0x05, 0xb1};
    for (unsigned int i = 0; i < 4; i++) {
        unsigned int v = 0;
        KEXPECT(regmap_read(map, 0xff0 + 4 * i, &v) == 0 && v == cell_id[i]);
    }
    KEXPECT(PTR_ERR(syscon_node_to_regmap(np)) == -EINVAL); // not a "syscon"
    KEXPECT(PTR_ERR(syscon_regmap_lookup_by_compatible("arm,pl031")) == -EINVAL);
    KEXPECT(PTR_ERR(syscon_regmap_lookup_by_compatible("ovrel,no-such-block")) == -ENODEV);
    KEXPECT(syscon_regmap_lookup_by_phandle_optional(np, "no-such-phandle") == nullptr);
    KEXPECT(of_syscon_register_regmap(np, map) == -EEXIST);
    KEXPECT(of_syscon_register_regmap(nullptr, map) == -EINVAL);
    of_node_put(np);
}

namespace {

int mfd_count_fn(device *dev, void *data)
{
    if (!strncmp(dev_name(dev), "mfdt-", 5))
        ++*(int *)data;
    return 0;
}

int mfd_children(device *parent)
{
    int n = 0;
    (void)device_for_each_child(parent, &n, mfd_count_fn);
    return n;
}

int mfd_find_fn(device *dev, void *data)
{
    return !strcmp(dev_name(dev), (const char *)data);
}

platform_device *mfd_child(device *parent, const char *name)
{
    device *d = device_find_child(parent, (void *)name, mfd_find_fn);
    if (!d)
        return nullptr;
    put_device(d);
    return to_platform_device(d);
}

} // namespace

KTEST(regmap_mfd_cells)
{
    device *parent = root_device_register("mfdtest");
    KASSERT(!IS_ERR(parent));
    parent->of_node = of_root; // its children include several "virtio,mmio" nodes

    static const resource a_res[] = {
        {.start = 0x10, .end = 0x1f, .name = "regs", .flags = IORESOURCE_MEM},
        {.start = 3, .end = 3, .name = "irq", .flags = IORESOURCE_IRQ},
    };
    static const mfd_cell cells[] = {
        {.name = "mfdt-a", .id = 0, .num_resources = 2, .resources = a_res},
        {.name = "mfdt-b", .id = 1, .level = MFD_DEP_LEVEL_HIGH},
        {.name = "mfdt-c", .id = 2, .of_compatible = "virtio,mmio"},
        {.name = "mfdt-c", .id = 3, .of_compatible = "virtio,mmio"},
    };
    static resource base = {.start = 0x40001000, .end = 0x40001fff, .name = "mfd-base", .flags = IORESOURCE_MEM};
    KEXPECT(mfd_add_devices(parent, 10, cells, 4, &base, 100, nullptr) == 0);
    KEXPECT(mfd_children(parent) == 4);

    platform_device *a = mfd_child(parent, "mfdt-a.10");
    KASSERT(a);
    resource *mem = platform_get_resource(a, IORESOURCE_MEM, 0);
    KEXPECT(mem && mem->start == 0x40001010 && mem->end == 0x4000101f);
    KEXPECT(platform_get_irq(a, 0) == 103);
    KEXPECT(mfd_get_cell(a) && !strcmp(mfd_get_cell(a)->name, "mfdt-a"));
    KEXPECT(mfd_cell_enable(a) == 0);

    // Two cells of one compatible string bind to two different nodes.
    platform_device *c1 = mfd_child(parent, "mfdt-c.12"), *c2 = mfd_child(parent, "mfdt-c.13");
    KASSERT(c1 && c2);
    KEXPECT(c1->dev.of_node && c2->dev.of_node && c1->dev.of_node != c2->dev.of_node);
    KEXPECT(of_device_is_compatible(c2->dev.of_node, "virtio,mmio"));

    mfd_remove_devices(parent);
    KEXPECT(mfd_children(parent) == 1); // the late cell stays
    KEXPECT(mfd_child(parent, "mfdt-b.11"));
    mfd_remove_devices_late(parent);
    KEXPECT(mfd_children(parent) == 0);

    parent->of_node = nullptr;
    root_device_unregister(parent);
}

namespace {

int pm_count_fn(device *dev, void *data)
{
    if (!strncmp(dev_name(dev), "bcm2835-", 8))
        ++*(int *)data;
    return 0;
}

// Binds the power-management block driver to a device with `windows`
// register windows in the board's unused platform-bus area: the number of
// its cells (-1 when it did not bind), *power whether the power-domain cell
// is among them. The device is unregistered again.
int pm_cells(unsigned int windows, bool *power)
{
    resource res[2] = {
        {.start = 0x0c000000, .end = 0x0c000fff, .name = "pm", .flags = IORESOURCE_MEM},
        {.start = 0x0c001000, .end = 0x0c001fff, .name = "asb", .flags = IORESOURCE_MEM},
    };
    platform_device *pdev = platform_device_alloc("pm-block", PLATFORM_ID_NONE);
    if (!pdev)
        return -1;
    pdev->driver_override = kstrdup("bcm2835-pm", GFP_KERNEL);
    if (platform_device_add_resources(pdev, res, windows) || platform_device_add(pdev)) {
        platform_device_put(pdev);
        return -1;
    }
    int n = 0;
    (void)device_for_each_child(&pdev->dev, &n, pm_count_fn);
    device *p = device_find_child_by_name(&pdev->dev, "bcm2835-power");
    *power = p != nullptr;
    if (p)
        put_device(p);
    bool bound = pdev->dev.driver != nullptr;
    platform_device_unregister(pdev);
    return bound ? n : -1;
}

} // namespace

KTEST(regmap_mfd_pm_block)
{
    bool power = true;
    // The power-domain cell needs the bus bridge window.
    KEXPECT(pm_cells(1, &power) == 1);
    KEXPECT(!power);
    KEXPECT(pm_cells(2, &power) == 2);
    KEXPECT(power);
}
