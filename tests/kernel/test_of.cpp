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
#include <ovrel/irq.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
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
        static resource root = {.name = "ktest", .start = 0, .end = ~(resource_size_t)0, .flags = IORESOURCE_MEM};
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
