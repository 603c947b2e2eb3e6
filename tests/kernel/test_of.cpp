// The live device tree of the QEMU board: unflattened from the boot blob,
// its lookups and typed reads, interrupt resolution for the UART, the
// devices made for every compatible node, and the PrimeCell ids read from
// the hardware.
#include <ovrel/ktest.h>
#include <ovrel/of.h>
#include <ovrel/of_fdt.h>
#include <ovrel/of_irq.h>
#include <ovrel/of_address.h>
#include <ovrel/of_platform.h>
#include <ovrel/platform_device.h>
#include <ovrel/amba/bus.h>
#include <ovrel/clk.h>
#include <ovrel/property.h>
#include <ovrel/of_device.h>
#include <ovrel/slab.h>
#include <ovrel/device/bus.h>
#include <ovrel/irq.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/cpumask.h>
#include <asm/smp.h>
#include <ovrel/kernfs.h>
#include <ovrel/kobject.h>
#include "../../drivers/of/of_private.h"
#include <libfdt.h>

// The live tree has the blob's nodes, in blob order, with the blob's names
// and property values (pointing into the blob).
KTEST(of_tree_matches_blob)
{
    KASSERT(of_root && boot_fdt);
    KEXPECT(of_find_node_by_path("/") == of_root);
    KEXPECT(of_root->full_name && of_root->full_name[0] == 0);
    int depth = 0, nodes = 0;
    device_node *np = nullptr;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(boot_fdt, off, &depth)) {
        np = of_find_all_nodes(np);
        KASSERT(np);
        KEXPECT(!strcmp(np->full_name, fdt_get_name(boot_fdt, off, nullptr)));
        KEXPECT(np->phandle == fdt_get_phandle(boot_fdt, off));
        int len;
        const void *reg = fdt_getprop(boot_fdt, off, "reg", &len);
        int llen = -1;
        KEXPECT(of_get_property(np, "reg", &llen) == reg);
        if (reg)
            KEXPECT(llen == len);
        nodes++;
    }
    KEXPECT(of_find_all_nodes(np) == nullptr);
    KEXPECT(nodes > 10);
    KEXPECT(of_chosen && of_node_name_eq(of_chosen, "chosen"));
}

KTEST(of_find_and_read)
{
    device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
    KASSERT(uart);
    char path[64];
    snprintf(path, sizeof(path), "%pOF", uart);
    KEXPECT(!strcmp(path, "/pl011@9000000"));
    KEXPECT(of_find_node_by_path(path) == uart);
    KEXPECT(of_find_node_by_name(nullptr, "pl011") == uart);
    KEXPECT(!strcmp(uart->name, "pl011"));
    KEXPECT(of_device_is_available(uart));
    KEXPECT(of_node_name_eq(uart, "pl011") && !of_node_name_eq(uart, "pl011@9000000"));
    KEXPECT(of_property_count_strings(uart, "compatible") == 2);
    KEXPECT(of_property_match_string(uart, "compatible", "arm,primecell") == 1);
    KEXPECT(of_device_is_compatible(uart, "ARM,PL011") > of_device_is_compatible(uart, "arm,primecell"));
    const char *clk_name;
    KEXPECT(of_property_read_string_index(uart, "clock-names", 1, &clk_name) == 0 && !strcmp(clk_name, "apb_pclk"));
    u64 reg[2];
    KEXPECT(of_property_read_u64_array(uart, "reg", reg, 2) == 0 && reg[0] == 0x9000000 && reg[1] == 0x1000);
    u32 cell;
    KEXPECT(of_property_read_u32_index(uart, "reg", 3, &cell) == 0 && cell == 0x1000);
    KEXPECT(of_property_read_u32_index(uart, "reg", 4, &cell) == -EOVERFLOW);
    KEXPECT(of_property_read_u32(uart, "no-such-property", &cell) == -EINVAL);
    KEXPECT(of_n_addr_cells(uart) == 2 && of_n_size_cells(uart) == 2);

    // the clock phandles resolve to the fixed clock, which the stand-in reads
    phandle_args args;
    KASSERT(of_parse_phandle_with_args(uart, "clocks", "#clock-cells", 0, &args) == 0);
    KEXPECT(of_device_is_compatible(args.np, "fixed-clock") && args.args_count == 0);
    KEXPECT(of_find_node_by_phandle(args.np->phandle) == args.np);
    KEXPECT(of_count_phandle_with_args(uart, "clocks", "#clock-cells") == 2);
    clk *c = of_clk_get_by_name(uart, "apb_pclk");
    KEXPECT(!IS_ERR(c) && clk_get_rate(c) == 24000000);

    resource res;
    KEXPECT(of_address_to_resource(uart, 0, &res) == 0 && res.start == 0x9000000 && resource_size(&res) == 0x1000);
    KEXPECT(of_address_to_resource(uart, 1, &res) == -EINVAL);

    // the firmware-node view of the same node
    fwnode_handle *fw = of_fwnode_handle(uart);
    KEXPECT(is_of_node(fw) && to_of_node(fw) == uart);
    KEXPECT(fwnode_property_present(fw, "clock-names"));
    KEXPECT(fwnode_property_read_u32_array(fw, "reg", nullptr, 0) == 4);
    KEXPECT(!strcmp(fwnode_get_name(fw), "pl011@9000000"));
}

// The UART's interrupt goes through its interrupt parent, the GIC.
KTEST(of_irq_uart)
{
    device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
    KASSERT(uart);
    phandle_args oirq;
    KASSERT(of_irq_parse_one(uart, 0, &oirq) == 0);
    KEXPECT(of_property_read_bool(oirq.np, "interrupt-controller"));
    KEXPECT(oirq.args_count == 3 && oirq.args[0] == 0 && oirq.args[1] == 1 && oirq.args[2] == 4);
    KEXPECT(of_irq_find_parent(uart) == oirq.np);
    int irq = of_irq_get(uart, 0);
    KEXPECT(irq > 0);
    KEXPECT(of_irq_count(uart) == 1);
    KEXPECT(of_irq_get(uart, 1) < 0);
    resource r;
    KEXPECT(of_irq_to_resource(uart, 0, &r) == irq && r.start == (resource_size_t)irq &&
            (r.flags & IORESOURCE_IRQ));
}

// Every available node with "compatible" directly under the root has its
// device (the interrupt controller is marked by its own start-up).
KTEST(of_populated)
{
    device_node *np;
    int checked = 0;
    for_each_available_child_of_node(of_root, np) {
        if (!of_get_property(np, "compatible", nullptr))
            continue;
        KEXPECT(of_node_check_flag(np, OF_POPULATED));
        if (!of_node_check_flag(np, OF_POPULATED))
            printk(KERN_ERR "ktest: %pOF has no device\n", np);
        checked++;
    }
    KEXPECT(checked > 5);

    // AMBA devices named after their nodes for the PrimeCells (with the ids
    // read from the hardware), a platform device for the timer
    device_node *rtc = of_find_compatible_node(nullptr, nullptr, "arm,pl031");
    KASSERT(rtc);
    device *found = bus_find_device(&amba_bustype, nullptr, rtc, device_match_of_node);
    KASSERT(found);
    KEXPECT(!strcmp(dev_name(found), "9010000.pl031"));
    put_device(found);
    device_node *timer = of_find_compatible_node(nullptr, nullptr, "arm,armv8-timer");
    KASSERT(timer);
    platform_device *pdev = of_find_device_by_node(timer);
    KASSERT(pdev);
    KEXPECT(!strcmp(dev_name(&pdev->dev), "timer"));
    KEXPECT(pdev->dev.of_node == timer && pdev->dev.parent == &platform_bus);
    put_device(&pdev->dev);
    static const struct {
        const char *compatible, *name;
        u32 periphid;
    } cells[] = {{"arm,pl011", "9000000.pl011", 0x00141011}, {"arm,pl061", "9030000.pl061", 0x00041061}};
    for (const auto &cell : cells) {
        device_node *cnp = of_find_compatible_node(nullptr, nullptr, cell.compatible);
        KASSERT(cnp);
        found = bus_find_device(&amba_bustype, nullptr, cnp, device_match_of_node);
        KASSERT(found);
        KEXPECT(!strcmp(dev_name(found), cell.name));
        KEXPECT(to_amba_device(found)->periphid == cell.periphid);
        // what user space hears about it: the id, and aliases by id and by node
        kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
        KASSERT(env);
        KEXPECT(amba_bustype.uevent(found, env) == 0);
        char want[40];
        snprintf(want, sizeof(want), "MODALIAS=amba:d%08X", cell.periphid);
        KEXPECT(env->envp_idx == 2 && !strcmp(env->envp[1], want));
        kfree(env);
        char alias[96];
        KEXPECT(of_device_get_modalias(found, alias, sizeof(alias)) > 0);
        snprintf(want, sizeof(want), "of:N%.5sT(null)C%s", cell.name + 8, cell.compatible);
        KEXPECT(!strncmp(alias, want, strlen(want)));
        put_device(found);
    }

    // populating again makes nothing new
    KEXPECT(of_platform_default_populate(nullptr, nullptr, nullptr) == 0);
    KEXPECT(of_node_check_flag(of_root, OF_POPULATED_BUS));
}

// The PL011 and PL061 identify themselves through their id registers.
KTEST(of_amba_periphid)
{
    static const struct {
        const char *compatible;
        u32 periphid;
    } cells[] = {{"arm,pl011", 0x00141011}, {"arm,pl061", 0x00041061}};
    for (const auto &cell : cells) {
        device_node *np = of_find_compatible_node(nullptr, nullptr, cell.compatible);
        if (!np)
            KSKIP("the board has no such PrimeCell");
        resource window;
        KASSERT(of_address_to_resource(np, 0, &window) == 0);
        char name[32];
        snprintf(name, sizeof(name), "ktest-%s", cell.compatible + 4);
        amba_device *dev = amba_device_alloc(name, window.start, resource_size(&window));
        KASSERT(dev);
        // claimed in a private tree: the real device holds the window in iomem
        static resource root = {.start = 0, .end = ~(resource_size_t)0, .name = "ktest", .flags = IORESOURCE_MEM};
        // the node gives the bus clock; the override keeps every driver off it
        dev->dev.of_node = np;
        dev->driver_override = "ktest-no-driver";
        KASSERT(amba_device_add(dev, &root) == 0);
        KEXPECT(dev->periphid == cell.periphid);
        KEXPECT(dev->cid == AMBA_CID);
        KEXPECT(amba_part(dev) == (cell.periphid & 0xfff) && amba_manf(dev) == 0x41);
        amba_device_unregister(dev);
    }
}

// The boot CPU's node is the /cpus child whose "reg" is its hardware id.
KTEST(of_cpu_nodes)
{
    unsigned int thread = 99;
    device_node *cpun = of_get_cpu_node(0, &thread);
    KASSERT(cpun);
    KEXPECT(thread == 0);
    KEXPECT(of_node_name_eq(cpun, "cpu"));
    KEXPECT(of_get_cpu_hwid(cpun, 0) == cpu_logical_map(0));
    KEXPECT(of_get_cpu_hwid(cpun, 1) == ~0ULL);
    KEXPECT(of_cpu_node_to_id(cpun) == 0);
    int cpus = 0;
    for (device_node *np = of_get_next_cpu_node(nullptr); np; np = of_get_next_cpu_node(np))
        cpus++;
    KEXPECT(cpus == (int)num_possible_cpus());
}

// The tree in sysfs: a directory per node under devicetree/base, a file per
// property sized to its value, kept in step with edits; the raw blob as "fdt".
KTEST(of_sysfs_view)
{
    KASSERT(of_node_is_attached(of_root));
    KEXPECT(!strcmp(kobject_name(&of_root->kobj), "base"));
    kernfs_node *kn = kernfs_walk_and_get(of_root->kobj.sd, "pl011@9000000/reg");
    KASSERT(kn);
    KEXPECT(kn->attr.size == 16);
    kernfs_put(kn);
    device_node *uart = of_find_node_by_path("/pl011@9000000");
    KASSERT(uart && of_node_is_attached(uart));
    property *reg = of_find_property(uart, "reg", nullptr);
    KASSERT(reg);
    char buf[16];
    KEXPECT(reg->attr.read(nullptr, &uart->kobj, &reg->attr, buf, 8, 16) == 8);
    KEXPECT(!memcmp(buf, (const char *)reg->value + 8, 8));

    static char value[] = "replaced";
    static property newprop = {.name = "ktest-prop", .length = 3, .value = value};
    static property update = {.name = "ktest-prop", .length = sizeof(value), .value = value};
    KASSERT(of_add_property(uart, &newprop) == 0);
    kn = kernfs_find_and_get(uart->kobj.sd, "ktest-prop");
    KASSERT(kn);
    KEXPECT(kn->attr.size == 3);
    kernfs_put(kn);
    KASSERT(of_update_property(uart, &update) == 0);
    kn = kernfs_find_and_get(uart->kobj.sd, "ktest-prop");
    KASSERT(kn);
    KEXPECT(kn->attr.size == sizeof(value));
    kernfs_put(kn);
    KEXPECT(of_remove_property(uart, &update) == 0);
    kn = kernfs_find_and_get(uart->kobj.sd, "ktest-prop");
    KEXPECT(!kn);

    kn = kernfs_find_and_get(firmware_kobj->sd, "fdt");
    KASSERT(kn);
    KEXPECT(kn->attr.size == fdt_totalsize(boot_fdt));
    kernfs_put(kn);
}

// --- device creation over a tree of our own ---------------------------------------

// Builds a small detached tree: a bus with a child, a disabled node, a node
// without "compatible", a PrimeCell that is also a bus, nested nodes without
// addresses.
static device_node *of_ktest_tree(void **mem)
{
    static u64 blob[512];
    void *fdt = blob;
    auto reg = [&](u32 addr, u32 size) {
        u32 cells[2] = {cpu_to_be32(addr), cpu_to_be32(size)};
        return fdt_property(fdt, "reg", cells, sizeof(cells));
    };
    int rc = fdt_create(fdt, sizeof(blob));
    rc |= fdt_finish_reservemap(fdt);
    rc |= fdt_begin_node(fdt, "");
    rc |= fdt_property_u32(fdt, "#address-cells", 1);
    rc |= fdt_property_u32(fdt, "#size-cells", 1);
    rc |= fdt_begin_node(fdt, "bus@9400000");
    rc |= fdt_property_string(fdt, "compatible", "simple-bus");
    rc |= fdt_property_u32(fdt, "#address-cells", 1);
    rc |= fdt_property_u32(fdt, "#size-cells", 1);
    rc |= fdt_property(fdt, "ranges", nullptr, 0);
    rc |= reg(0x9400000, 0x1000);
    rc |= fdt_begin_node(fdt, "child@9400100");
    rc |= fdt_property_string(fdt, "compatible", "ovrel,ktest-child");
    rc |= reg(0x9400100, 0x10);
    rc |= fdt_end_node(fdt);
    rc |= fdt_begin_node(fdt, "other@9400200");
    rc |= fdt_property_string(fdt, "compatible", "ovrel,ktest-child");
    rc |= reg(0x9400200, 0x10);
    rc |= fdt_end_node(fdt);
    rc |= fdt_begin_node(fdt, "plain");
    rc |= fdt_end_node(fdt);
    rc |= fdt_end_node(fdt);
    rc |= fdt_begin_node(fdt, "off@9401000");
    rc |= fdt_property_string(fdt, "compatible", "ovrel,ktest-off");
    rc |= fdt_property_string(fdt, "status", "disabled");
    rc |= fdt_end_node(fdt);
    rc |= fdt_begin_node(fdt, "cell@9402000");
    static const char cell_compat[] = "simple-bus\0arm,primecell";
    rc |= fdt_property(fdt, "compatible", cell_compat, sizeof(cell_compat));
    rc |= fdt_property_u32(fdt, "arm,primecell-periphid", 0x00ab1234);
    rc |= reg(0x9402000, 0x1000);
    rc |= fdt_begin_node(fdt, "inner@9402100");
    rc |= fdt_property_string(fdt, "compatible", "ovrel,ktest-inner");
    rc |= fdt_end_node(fdt);
    rc |= fdt_end_node(fdt);
    rc |= fdt_begin_node(fdt, "group");
    rc |= fdt_property_string(fdt, "compatible", "simple-bus");
    rc |= fdt_begin_node(fdt, "keys");
    rc |= fdt_property_string(fdt, "compatible", "ovrel,ktest-keys");
    rc |= fdt_end_node(fdt);
    rc |= fdt_end_node(fdt);
    rc |= fdt_end_node(fdt);
    rc |= fdt_finish(fdt);
    if (rc)
        return nullptr;
    device_node *root = nullptr;
    *mem = of_fdt_unflatten_tree((const unsigned long *)blob, nullptr, &root);
    return root;
}

KTEST(of_platform_populate_rules)
{
    void *mem = nullptr;
    device_node *root = of_ktest_tree(&mem);
    KASSERT(root);
    KEXPECT(of_node_check_flag(root, OF_DETACHED));
    // lookup data: the entry with the node's address names it, the one
    // without address and name serves the rest (the platform bus frees a
    // device's data with it: one allocation per device)
    void *data_a = kmalloc(8, GFP_KERNEL), *data_b = kmalloc(8, GFP_KERNEL);
    KASSERT(data_a && data_b);
    const of_dev_auxdata lookup[] = {
        {.compatible = (char *)"ovrel,ktest-child", .phys_addr = 0x9400100, .name = (char *)"ktest-a",
         .platform_data = data_a},
        {.compatible = (char *)"ovrel,ktest-child", .platform_data = data_b},
        {},
    };
    KASSERT(of_platform_default_populate(root, lookup, nullptr) == 0);

    auto node = [&](const char *path) { return __of_find_node_by_full_path(root, path); };
    device_node *bus = node("/bus@9400000"), *child = node("/bus@9400000/child@9400100");
    KASSERT(bus && child);
    platform_device *pbus = of_find_device_by_node(bus), *pchild = of_find_device_by_node(child);
    KASSERT(pbus && pchild);
    KEXPECT(!strcmp(dev_name(&pchild->dev), "ktest-a") && pchild->dev.board_data == data_a);
    platform_device *pother = of_find_device_by_node(node("/bus@9400000/other@9400200"));
    KASSERT(pother);
    KEXPECT(!strcmp(dev_name(&pother->dev), "9400200.other") && pother->dev.board_data == data_b);
    put_device(&pother->dev);
    KEXPECT(pchild->dev.parent == &pbus->dev);
    KEXPECT(pchild->resource_count == 1 && pchild->resources[0].start == 0x9400100);
    KEXPECT(of_node_check_flag(bus, OF_POPULATED_BUS));
    // no "compatible": skipped by the strict walk
    KEXPECT(!of_node_check_flag(node("/bus@9400000/plain"), OF_POPULATED));
    // disabled: no device
    KEXPECT(!of_node_check_flag(node("/off@9401000"), OF_POPULATED));
    // a PrimeCell that is also a bus becomes an AMBA device; its children are not walked
    device_node *cell = node("/cell@9402000");
    device *acell = bus_find_device(&amba_bustype, nullptr, cell, device_match_of_node);
    KASSERT(acell);
    KEXPECT(to_amba_device(acell)->periphid == 0x00ab1234);
    KEXPECT(!of_node_check_flag(node("/cell@9402000/inner@9402100"), OF_POPULATED));
    // nodes without addresses are named after their parents
    platform_device *keys = of_find_device_by_node(node("/group/keys"));
    KASSERT(keys);
    KEXPECT(!strcmp(dev_name(&keys->dev), "group:keys"));

    // a second population makes nothing new
    KEXPECT(of_platform_default_populate(root, nullptr, nullptr) == 0);
    platform_device *again = of_find_device_by_node(child);
    KEXPECT(again == pchild);

    // tear down: children first, the nodes unflagged
    of_platform_device_destroy(acell, nullptr);
    put_device(acell);
    KEXPECT(!of_node_check_flag(cell, OF_POPULATED));
    of_platform_device_destroy(&keys->dev, nullptr);
    of_platform_device_destroy(&pbus->dev, nullptr);
    KEXPECT(!of_node_check_flag(child, OF_POPULATED) && !of_node_check_flag(bus, OF_POPULATED_BUS));
    put_device(&keys->dev);
    put_device(&pchild->dev);
    put_device(&again->dev);
    put_device(&pbus->dev);
    KEXPECT(of_find_device_by_node(child) == nullptr);
    // the group bus device stays; the tree's memory stays with it
}
