// Address translation: a "reg" address walks up through every bus level's
// "ranges" (or "dma-ranges") to a CPU physical address; resources, mappings,
// range parsing and DMA coherence built on it.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_address.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <ovrel/io.h>

// Turns bus addresses from the device tree into CPU addresses by matching each parent node to an
// of_bus entry, whose callbacks count cells, find the covering range and rewrite the address in
// place. __of_translate_address drives this climb level by level through of_translate_one until a
// node has no parent. Resource and mapping helpers fetch an address with __of_get_address and then
// translate it. The range parser decodes whole "ranges" or "dma-ranges" tables with the same bus
// callbacks, and the DMA functions use it to build offset tables and find the highest reachable
// address. Failed translations are reported as OF_BAD_ADDR.
#define OF_MAX_ADDR_CELLS 4
#define OF_CHECK_ADDR_COUNT(na) ((na) > 0 && (na) <= OF_MAX_ADDR_CELLS)
// Translation also needs a size cell, since a range without a size could not be matched;
// __of_get_address checks the address count alone and so accepts buses with no size cells.
#define OF_CHECK_COUNTS(na, ns) (OF_CHECK_ADDR_COUNT(na) && (ns) > 0)

// One kind of bus: how it counts cells, matches a range and rewrites an address.
struct of_bus {
    const char *name;
    // Property of the child that holds its addresses on this kind of bus.
    const char *addresses;
    bool (*match)(const device_node *parent);
    void (*count_cells)(const device_node *child, int *addrc, int *sizec);
    // Returns the offset of addr within one range entry, or OF_BAD_ADDR when the entry does not
    // cover it. An entry is laid out as na child address cells, pna parent address cells, then ns
    // size cells.
    u64 (*map)(__be32 *addr, const __be32 *range, int na, int ns, int pna);
    // Adds the offset to the address already in addr, which is in the parent bus's format by then.
    int (*translate)(__be32 *addr, u64 offset, int na);
    // Number of leading address cells that hold flags rather than address; the range parser skips
    // them when it reads the bus address.
    int flag_cells;
    unsigned int (*get_flags)(const __be32 *addr);
};

static void of_bus_default_count_cells(const device_node *dev, int *addrc, int *sizec)
{
    if (addrc)
        *addrc = of_n_addr_cells(dev);
    if (sizec)
        *sizec = of_n_size_cells(dev);
}

static u64 of_bus_default_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range, na);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr, na);
    // Testing da >= cp first keeps the subtraction from wrapping, and comparing the difference
    // avoids overflow in cp + s. With cp 0x1000 and s 0x100, 0x1080 gives 0x80, while 0x1100 gives
    // 0x100 and is rejected.
    return da >= cp && da - cp < s ? da - cp : OF_BAD_ADDR;
}

// Adds in 64 bits and writes the sum back as big-endian cells, so a carry crosses cells: {0x1,
// 0xfffff000} plus 0x2000 becomes {0x2, 0x1000}. Cells above the low two end up zero, and with one
// cell the upper 32 bits are dropped.
static int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na);
    memset(addr, 0, na * 4);
    a += offset;
    if (na > 1)
        addr[na - 2] = cpu_to_be32((u32)(a >> 32));
    addr[na - 1] = cpu_to_be32((u32)(a & 0xffffffffu));
    return 0;
}

static unsigned int of_bus_default_get_flags(const __be32 *addr) { return IORESOURCE_MEM; }

// "default-flags": three address cells, the first one carries flags.
static bool of_bus_default_flags_match(const device_node *np) { return of_bus_n_addr_cells(np) == 3; }

static u64 of_bus_default_flags_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // The whole flags cell must be equal, unlike the ISA and PCI variants, which compare only the
    // space type.
    if (*addr != *range)
        return OF_BAD_ADDR;
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);
    return da >= cp && da - cp < s ? da - cp : OF_BAD_ADDR;
}

static int of_bus_default_flags_translate(__be32 *addr, u64 offset, int na)
{
    // Steps over the first cell so that the flags survive the addition.
    return of_bus_default_translate(addr + 1, offset, na - 1);
}

static unsigned int of_bus_default_flags_get_flags(const __be32 *addr) { return be32_to_cpu(*addr); }

// ISA: bit 0 of the first cell tells I/O from memory.
static bool of_bus_isa_match(const device_node *np) { return of_node_name_eq(np, "isa"); }

static void of_bus_isa_count_cells(const device_node *child, int *addrc, int *sizec)
{
    if (addrc)
        *addrc = 2;
    if (sizec)
        *sizec = 1;
}

static u64 of_bus_isa_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // The mask is put into big-endian form instead of swapping both cells; the other bits of the
    // first cell do not affect the match.
    if ((*addr ^ *range) & cpu_to_be32(1))
        return OF_BAD_ADDR;
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);
    return da >= cp && da - cp < s ? da - cp : OF_BAD_ADDR;
}

static unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
    return be32_to_cpu(*addr) & 1 ? IORESOURCE_IO : IORESOURCE_MEM;
}

// PCI: three address cells (space code first), two size cells.
static bool of_bus_pci_match(const device_node *np)
{
    if (__of_node_is_type(np, "pci") || __of_node_is_type(np, "pciex") || __of_node_is_type(np, "vci") ||
        __of_node_is_type(np, "ht"))
        return true;
    // A node named "pcie" is accepted even without a device_type. The static flag limits the
    // warning to the first such match, whichever node it is.
    if (of_node_name_eq(np, "pcie")) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%pOF: Missing device_type\n", np);
        }
        return true;
    }
    return false;
}

static void of_bus_pci_count_cells(const device_node *np, int *addrc, int *sizec)
{
    if (addrc)
        *addrc = 3;
    if (sizec)
        *sizec = 2;
}

// Decodes the space code in bits 24-25 of the first cell and the prefetch bit above it: 0x42000000
// gives memory plus prefetch, 0x43000000 adds the 64-bit flag. Code 0, configuration space, sets
// neither the memory nor the I/O flag, so __of_address_to_resource rejects such an entry.
static unsigned int of_bus_pci_get_flags(const __be32 *addr)
{
    unsigned int flags = 0;
    u32 w = be32_to_cpu(*addr);
    switch ((w >> 24) & 0x03) {
    case 0x01:
        flags |= IORESOURCE_IO;
        break;
    case 0x02:
        flags |= IORESOURCE_MEM;
        break;
    case 0x03:
        flags |= IORESOURCE_MEM | IORESOURCE_MEM_64;
        break;
    }
    if (w & 0x40000000)
        flags |= IORESOURCE_PREFETCH;
    return flags;
}

static u64 of_bus_pci_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    unsigned int af = of_bus_pci_get_flags(addr), rf = of_bus_pci_get_flags(range);
    // Only the memory and I/O bits have to agree, so a 32-bit memory address can match a 64-bit or
    // prefetchable window.
    if ((af ^ rf) & (IORESOURCE_MEM | IORESOURCE_IO))
        return OF_BAD_ADDR;
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);
    return da >= cp && da - cp < s ? da - cp : OF_BAD_ADDR;
}

static bool of_bus_default_match(const device_node *np) { return true; }

// Searched in order, first match wins: "default" accepts every node and must stay last, and
// "default-flags" would also claim PCI nodes with three address cells if it came before "pci".
static const of_bus of_busses[] = {
    {.name = "pci", .addresses = "assigned-addresses", .match = of_bus_pci_match,
     .count_cells = of_bus_pci_count_cells, .map = of_bus_pci_map, .translate = of_bus_default_flags_translate,
     .flag_cells = 1, .get_flags = of_bus_pci_get_flags},
    {.name = "isa", .addresses = "reg", .match = of_bus_isa_match, .count_cells = of_bus_isa_count_cells,
     .map = of_bus_isa_map, .translate = of_bus_default_flags_translate, .flag_cells = 1,
     .get_flags = of_bus_isa_get_flags},
    {.name = "default-flags", .addresses = "reg", .match = of_bus_default_flags_match,
     .count_cells = of_bus_default_count_cells, .map = of_bus_default_flags_map,
     .translate = of_bus_default_flags_translate, .flag_cells = 1, .get_flags = of_bus_default_flags_get_flags},
    {.name = "default", .addresses = "reg", .match = of_bus_default_match, .count_cells = of_bus_default_count_cells,
     .map = of_bus_default_map, .translate = of_bus_default_translate, .flag_cells = 0,
     .get_flags = of_bus_default_get_flags},
};

static const of_bus *of_match_bus(const device_node *np)
{
    for (const of_bus &b : of_busses)
        if (!b.match || b.match(np))
            return &b;
    return &of_busses[ARRAY_SIZE(of_busses) - 1];
}

// Carries addr across one bus level, from the na-cell format below parent to the pna-cell format
// above it; returns nonzero when that is impossible. For example, with single cells and a range of
// child 0, parent 0x10000000 and size 0x1000000, address 0x2000 maps to offset 0x2000, addr is
// overwritten with 0x10000000, and translate makes it 0x10002000.
static int of_translate_one(device_node *parent, const of_bus *bus, const of_bus *pbus, __be32 *addr, int na,
                            int ns, int pna, const char *rprop)
{
    int rlen;
    const __be32 *ranges = (const __be32 *)of_get_property(parent, rprop, &rlen);
    u64 offset = OF_BAD_ADDR;
    // A missing "ranges" means the child bus is not visible from the parent and stops the
    // translation; a missing "dma-ranges" is treated like an empty one, as 1:1.
    if (!ranges && strcmp(rprop, "dma-ranges") != 0) {
        pr_debug("no ranges; cannot translate\n");
        return 1;
    }
    if (!ranges || rlen == 0) {
        // The full address becomes the offset and the base becomes zero, so the common addition at
        // finish yields the same number in the parent's cell count.
        offset = of_read_number(addr, na);
        memset(addr, 0, pna * 4);
        pr_debug("empty ranges; 1:1 translation\n");
        goto finish;
    }
    {
        rlen /= 4;
        // Entry size in cells; a shorter remainder at the end of the property is ignored. The
        // braces keep this variable out of the scope that "goto finish" jumps into.
        int rone = na + pna + ns;
        for (; rlen >= rone; rlen -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna);
            if (offset != OF_BAD_ADDR)
                break;
        }
        if (offset == OF_BAD_ADDR) {
            pr_debug("not found !\n");
            return 1;
        }
        // Replaces the child address with the parent base of the matching entry, which starts
        // after the na child cells.
        memcpy(addr, ranges + na, 4 * pna);
    }
finish:
    return pbus->translate(addr, offset, pna);
}

// The DMA parent: the "dma-mem" interconnect when there is one, else the parent.
device_node *__of_get_dma_parent(const device_node *np)
{
    // A failed name lookup or phandle parse falls through to the ordinary parent.
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index >= 0) {
        phandle_args args;
        if (!of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
            return args.np;
    }
    return of_get_parent(np);
}

// The get_parent callback and rprop must belong together: "ranges" follows the tree parents,
// "dma-ranges" the DMA parents. Each pass translates across the current node, then the parent's
// bus and cell counts become the child side of the next pass.
static u64 __of_translate_address(device_node *dev, device_node *(*get_parent)(const device_node *),
                                  const __be32 *in_addr, const char *rprop)
{
    __be32 addr[OF_MAX_ADDR_CELLS];
    device_node *parent = get_parent(dev);
    if (!parent)
        return OF_BAD_ADDR;
    const of_bus *bus = of_match_bus(parent);
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!OF_CHECK_COUNTS(na, ns)) {
        pr_debug("Bad cell count for %pOF\n", dev);
        return OF_BAD_ADDR;
    }
    // The cell count check above bounds this copy to the four cells of addr; the check on pna does
    // the same for the writes in of_translate_one.
    memcpy(addr, in_addr, na * 4);

    for (;;) {
        dev = parent;
        parent = get_parent(dev);
        if (!parent) {
            pr_debug("reached root node\n");
            // The node without a parent has no bus above it to cross, so addr now holds the final
            // CPU address.
            return of_read_number(addr, na);
        }
        // FIXME: indirect-I/O hosts (logical PIO) are not registered on this platform.
        const of_bus *pbus = of_match_bus(parent);
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        if (!OF_CHECK_COUNTS(pna, pns)) {
            pr_err("Bad cell count for %pOF\n", dev);
            return OF_BAD_ADDR;
        }
        if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            return OF_BAD_ADDR;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

u64 of_translate_address(device_node *dev, const __be32 *in_addr)
{
    return __of_translate_address(dev, of_get_parent, in_addr, "ranges");
}

u64 of_translate_dma_address(device_node *dev, const __be32 *in_addr)
{
    return __of_translate_address(dev, __of_get_dma_parent, in_addr, "dma-ranges");
}

// Finds one address entry of dev either by position or by PCI BAR number; callers pass -1 for the
// selector they do not use. It returns a pointer into the property itself, still untranslated, and
// fills size and flags only on a hit.
const __be32 *__of_get_address(device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags)
{
    device_node *parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    // BAR numbers mean something only on PCI, so such a request on another bus finds nothing.
    if (strcmp(bus->name, "pci") && bar_no >= 0)
        return nullptr;
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!OF_CHECK_ADDR_COUNT(na))
        return nullptr;
    int psize;
    const __be32 *prop = (const __be32 *)of_get_property(dev, bus->addresses, &psize);
    if (!prop)
        return nullptr;
    psize /= 4;
    int onesize = na + ns;
    for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
        // The low byte of the first cell is the register offset for PCI, so BAR 2 matches 0x10 + 2
        // * 4 = 0x18. An index of -1 never equals i.
        u32 val = be32_to_cpu(prop[0]);
        // PCI: the entry whose register number is that BAR's
        if (i == index || (bar_no >= 0 && (int)(val & 0xff) == 0x10 + bar_no * 4)) {
            if (size)
                *size = of_read_number(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            return prop;
        }
    }
    return nullptr;
}

static int __of_address_to_resource(device_node *dev, int index, int bar_no, resource *r)
{
    u64 size;
    unsigned int flags;
    const __be32 *addrp = __of_get_address(dev, index, bar_no, &size, &flags);
    if (!addrp)
        return -EINVAL;
    const char *name = nullptr;
    // "reg-names" is ordered like the indexed entries, so a lookup by BAR has no name to fetch and
    // uses the node's full name below.
    if (index >= 0)
        (void)of_property_read_string_index(dev, "reg-names", index, &name); // optional
    u64 taddr;
    if (flags & IORESOURCE_MEM) {
        taddr = of_translate_address(dev, addrp);
    } else if (flags & IORESOURCE_IO) {
        // FIXME: PCI I/O port mapping belongs to the PCI core, which is not built.
        return -EINVAL;
    } else {
        return -EINVAL;
    }
    if (taddr == OF_BAD_ADDR)
        return -EINVAL;
    memset(r, 0, sizeof(*r));
    r->start = taddr;
    // The end is inclusive: start 0x1000 with size 0x100 ends at 0x10ff.
    r->end = taddr + size - 1;
    r->flags = flags;
    r->name = name ? name : dev->full_name;
    return 0;
}

int of_address_to_resource(device_node *node, int index, resource *r)
{
    return __of_address_to_resource(node, index, -1, r);
}

int of_pci_address_to_resource(device_node *dev, int bar, resource *r)
{
    return __of_address_to_resource(dev, -1, bar, r);
}

void __iomem *of_iomap(device_node *np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    // FIXME: non-posted mappings (flag 0x80) take the plain device mapping here.
    return ioremap(res.start, resource_size(&res));
}

// Claims the region before mapping it, so a range already in use gives -EBUSY without a mapping.
// Failures come back as ERR_PTR values, unlike the null from of_iomap.
void __iomem *of_io_request_and_map(device_node *np, int index, const char *name)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return (void __iomem *)ERR_PTR(-EINVAL);
    if (!name)
        name = res.name;
    if (!__request_region(&iomem_resource, res.start, resource_size(&res), name, 0))
        return (void __iomem *)ERR_PTR(-EBUSY);
    void __iomem *mem = ioremap(res.start, resource_size(&res));
    if (!mem) {
        // Gives the claim back, or later requests for the same range would find it busy.
        __release_region(&iomem_resource, res.start, resource_size(&res));
        return (void __iomem *)ERR_PTR(-ENOMEM);
    }
    return mem;
}

// --- range parsing ---------------------------------------------------------------------

static int parser_init(of_pci_range_parser *parser, device_node *node, const char *name)
{
    parser->node = node;
    // pna counts the cells of the bus that node sits on, while na and ns describe the bus below
    // it; together they give the entry layout.
    parser->pna = of_n_addr_cells(node);
    parser->na = of_bus_n_addr_cells(node);
    parser->ns = of_bus_n_size_cells(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->bus = of_match_bus(node);
    int rlen;
    parser->range = (const __be32 *)of_get_property(node, name, &rlen);
    if (!parser->range)
        return -ENOENT;
    // rlen is in bytes, range counts cells: a 24-byte property ends 6 cells on.
    parser->end = parser->range + rlen / sizeof(__be32);
    return 0;
}

int of_pci_range_parser_init(of_pci_range_parser *parser, device_node *node)
{
    return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_pci_range_parser *parser, device_node *node)
{
    return parser_init(parser, node, "dma-ranges");
}

// Returns the next range, or null at the end of the table, and advances the parser past everything
// it consumed. Adjacent entries are folded into one, so callers may see fewer ranges than the
// property has entries.
of_pci_range *of_pci_range_parser_one(of_pci_range_parser *parser, of_pci_range *range)
{
    int na = parser->na, ns = parser->ns, np = parser->pna + na + ns;
    int busflag_na = parser->bus->flag_cells;
    if (!range || !parser->range || parser->range + np > parser->end)
        return nullptr;

    range->flags = parser->bus->get_flags(parser->range);
    range->bus_addr = of_read_number(parser->range + busflag_na, na - busflag_na);
    // The parent address is itself only valid on the bus above node, so it is translated further
    // up to a CPU address.
    range->cpu_addr = parser->dma ? of_translate_dma_address(parser->node, parser->range + na)
                                  : of_translate_address(parser->node, parser->range + na);
    range->size = of_read_number(parser->range + parser->pna + na, ns);
    parser->range += np;

    // merge following contiguous entries of the same kind
    while (parser->range + np <= parser->end) {
        u32 flags = parser->bus->get_flags(parser->range);
        u64 bus_addr = of_read_number(parser->range + busflag_na, na - busflag_na);
        u64 cpu_addr = parser->dma ? of_translate_dma_address(parser->node, parser->range + na)
                                   : of_translate_address(parser->node, parser->range + na);
        u64 size = of_read_number(parser->range + parser->pna + na, ns);
        // Merging needs equal flags and continuity on both sides: bus 0x0 and CPU 0x80000000 with
        // size 0x1000 absorbs an entry at bus 0x1000 and CPU 0x80001000, giving size 0x2000. A
        // mismatching entry is left for the next call.
        if (flags != range->flags || bus_addr != range->bus_addr + range->size ||
            cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += size;
        parser->range += np;
    }
    return range;
}

int of_pci_range_to_resource(of_pci_range *range, device_node *np, resource *res)
{
    res->flags = range->flags;
    res->parent = res->child = res->sibling = nullptr;
    res->name = np->full_name;
    if (res->flags & IORESOURCE_IO) {
        // FIXME: PCI I/O windows belong to the PCI core, which is not built.
        res->start = OF_BAD_ADDR;
        // Both ends are set to the bad address as well, besides the error return.
        res->end = OF_BAD_ADDR;
        return -EINVAL;
    }
    res->start = range->cpu_addr;
    res->end = res->start + range->size - 1;
    return 0;
}

// --- DMA -------------------------------------------------------------------------------

int of_dma_get_range(device_node *np, const bus_dma_region **map)
{
    device_node *node = np;
    const __be32 *ranges = nullptr;
    bool found_dma_ranges = false;
    int len;
    for (; node; node = __of_get_dma_parent(node)) {
        ranges = (const __be32 *)of_get_property(node, "dma-ranges", &len);
        // an empty "dma-ranges" sends the search up; a level without one ends it
        if (ranges && len > 0)
            break;
        if (found_dma_ranges && !ranges)
            return -ENODEV;
        // Set after the first level whatever was found there, so np itself may lack the property,
        // but from its DMA parent upwards a missing one gives -ENODEV.
        found_dma_ranges = true;
    }
    if (!node || !ranges || len == 0)
        return -ENODEV;

    of_pci_range_parser parser;
    of_pci_range range;
    (void)of_pci_dma_range_parser_init(&parser, node); // the property was just found
    int num_ranges = 0;
    for_each_of_range(&parser, &range) {
        if (range.cpu_addr == OF_BAD_ADDR) {
            pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
                   (unsigned long long)range.bus_addr, node);
            continue;
        }
        // Counted after merging and without untranslatable ranges; the fill loop below applies the
        // same test, so both passes agree on the number of entries.
        num_ranges++;
    }
    if (!num_ranges)
        return -EINVAL;
    // The extra zeroed element stays unfilled and leaves an entry of size 0 at the end of the
    // table.
    bus_dma_region *r = (bus_dma_region *)kcalloc(num_ranges + 1, sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    *map = r;
    (void)of_pci_dma_range_parser_init(&parser, node);
    // The first pass used up the parser, which is why it was initialised again.
    for_each_of_range(&parser, &range) {
        if (range.cpu_addr == OF_BAD_ADDR)
            continue;
        r->cpu_start = range.cpu_addr;
        r->dma_start = range.bus_addr;
        r->size = range.size;
        // CPU minus bus address: CPU 0x80000000 for bus 0x0 gives 0x80000000. If the bus address
        // is higher, the unsigned difference wraps, and adding it to a bus address wraps back.
        r->offset = range.cpu_addr - range.bus_addr;
        r++;
    }
    return 0;
}

// The nearest node with either property decides, so a device can override what its DMA parents
// say; with neither on the whole path the answer is false.
bool of_dma_is_coherent(device_node *np)
{
    for (device_node *node = np; node; node = __of_get_dma_parent(node)) {
        if (of_property_read_bool(node, "dma-coherent"))
            return true;
        if (of_property_read_bool(node, "dma-noncoherent"))
            return false;
    }
    return false;
}

// Finds the lowest limit in the subtree at np, or in the whole tree when np is null: the highest
// CPU address that every bus with "dma-ranges" can reach. Without any such property the result is
// all ones, meaning no limit.
u64 of_dma_get_max_cpu_address(device_node *np)
{
    u64 max_cpu_addr = (u64)-1;
    if (!np)
        np = of_root;
    if (!np)
        return max_cpu_addr;
    int len;
    const void *ranges = of_get_property(np, "dma-ranges", &len);
    if (ranges && len) {
        of_pci_range_parser parser;
        of_pci_range range;
        // Within one node the highest range end counts, since any of its ranges may be used; ends
        // at 0x3fffffff and 0xbfffffff give 0xbfffffff.
        u64 cpu_end = 0;
        (void)of_pci_dma_range_parser_init(&parser, np);
        for_each_of_range(&parser, &range)
            if (range.cpu_addr + range.size > cpu_end)
                cpu_end = range.cpu_addr + range.size - 1;
        if (max_cpu_addr > cpu_end)
            max_cpu_addr = cpu_end;
    }
    device_node *child;
    for_each_available_child_of_node(np, child) {
        // Across nodes the smallest value wins, so a single restricted bus lowers the result for
        // the whole tree.
        u64 subtree_max_addr = of_dma_get_max_cpu_address(child);
        if (max_cpu_addr > subtree_max_addr)
            max_cpu_addr = subtree_max_addr;
    }
    return max_cpu_addr;
}
