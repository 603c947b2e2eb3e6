// Memory the firmware keeps for itself, as the device tree describes it: the
// blob's reservation block, the crash-dump header named by /chosen and the
// children of "/reserved-memory". All of it is reserved in the boot memory
// map before the page allocator is built; the named regions are kept in a
// table that drivers can later look up.
#include <ovrel/of_fdt.h>
#include <ovrel/of_reserved_mem.h>
#include <ovrel/memblock.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/sort.h>
#include <ovrel/of.h>
#include <ovrel/device.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <libfdt.h>

// Runs in two phases around one table. At early boot, early_init_fdt_scan_reserved_mem reserves
// the ranges the flat blob names, records the /reserved-memory children by their blob offset, then
// sorts the table, places the regions given only by size and offers each one to the setup
// handlers. Later, drivers come with unflattened nodes, which are matched to table entries by
// phandle or by name, and the region's ops attach or detach the device. The table is used without
// a lock; the mutex further down covers just the list of device assignments.
extern phys_addr_t elfcorehdr_addr;
extern phys_addr_t elfcorehdr_size;

// Entries 0 to reserved_mem_count - 1 are valid. Pointers into this array are handed to setup
// handlers and drivers and kept in assignment records, so entries must not move or be removed once
// fdt_init_reserved_mem has sorted them.
static reserved_mem reserved_mem_table[MAX_RESERVED_REGIONS];
static int reserved_mem_count;

int reserved_mem_region_count(void) { return reserved_mem_count; }
const reserved_mem *reserved_mem_region(int i)
{
    return i >= 0 && i < reserved_mem_count ? &reserved_mem_table[i] : nullptr;
}

// Keeps the name pointer without copying it, and the scan passes names that lie inside the blob,
// so the blob must stay in place as long as the table is used. A size of 0 marks an entry that
// fdt_init_reserved_mem still has to place. When the table is full the region goes unrecorded, but
// memory already reserved for it stays reserved.
void __init fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base,
                                       phys_addr_t size)
{
    if (reserved_mem_count == MAX_RESERVED_REGIONS) {
        pr_err("OF: reserved mem: not enough space for all defined regions.\n");
        return;
    }
    reserved_mem *rmem = &reserved_mem_table[reserved_mem_count++];
    *rmem = {};
    rmem->name = uname;
    rmem->fdt_node = node;
    rmem->base = base;
    rmem->size = size;
}

int __init early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align,
                                                     phys_addr_t start, phys_addr_t end,
                                                     bool nomap, phys_addr_t *res_base)
{
    if (!align)
        align = 64;
    // An end of 0 means no upper limit, which is how a region without "alloc-ranges" is placed.
    if (!end)
        end = MEMBLOCK_ALLOC_ANYWHERE;
    phys_addr_t base = memblock_phys_alloc_range(size, align, start, end);
    if (!base)
        return -ENOMEM;
    *res_base = base;
    // If the range can't be marked no-map, the allocation is undone so that a failed attempt
    // leaves nothing reserved. *res_base has been written by then, so callers must go by the
    // return value.
    if (nomap) {
        int err = memblock_mark_nomap(base, size);
        if (err)
            memblock_phys_free(base, size);
        return err;
    }
    return 0;
}

// A fixed range: no-map regions must not lie over memory someone else has
// already reserved, since the range disappears from the linear map.
static int __init early_init_dt_reserve_memory(phys_addr_t base, phys_addr_t size, bool nomap)
{
    if (nomap) {
        // Both tests are needed: a range is refused only if it touches known RAM and is also
        // reserved. A range outside the memory map has no such conflict and goes on to the
        // marking.
        if (memblock_overlaps_region(&memblock.memory, base, size) &&
            memblock_is_region_reserved(base, size))
            return -EBUSY;
        return memblock_mark_nomap(base, size);
    }
    return memblock_reserve(base, size);
}

static void __init fdt_reserve_elfcorehdr(void)
{
    // A size of 0 means that no crash-dump header was given.
    if (!elfcorehdr_size)
        return;
    // This runs after the /reserved-memory scan, so a clash with a fixed region shows up here. The
    // header is then left without a reservation of its own.
    if (memblock_is_region_reserved(elfcorehdr_addr, elfcorehdr_size)) {
        pr_warn("OF: fdt: elfcorehdr is overlapped\n");
        return;
    }
    memblock_reserve(elfcorehdr_addr, elfcorehdr_size);
    pr_info("OF: fdt: Reserving %llu KiB of memory at 0x%llx for elfcorehdr\n",
            (unsigned long long)(elfcorehdr_size >> 10), (unsigned long long)elfcorehdr_addr);
}

// A child with "reg": every whole entry is reserved, the first is recorded.
static int __init __reserved_mem_reserve_reg(unsigned long node, const char *uname)
{
    // Bytes in one "reg" entry. With two address cells and two size cells this is (2 + 2) * 4 =
    // 16, so a 32-byte property holds two ranges.
    int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
    int len;
    const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "reg", &len);
    if (!prop)
        return -ENOENT;
    // An empty "reg" passes this test, skips the loop and returns 0, so the caller does not fall
    // back on "size" for it.
    if (len && len % t_len != 0) {
        pr_err("OF: fdt: Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
        return -EINVAL;
    }
    bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;
    bool first = true;
    while (len >= t_len) {
        phys_addr_t base = of_read_number(prop, dt_root_addr_cells);
        prop += dt_root_addr_cells;
        phys_addr_t size = of_read_number(prop, dt_root_size_cells);
        prop += dt_root_size_cells;
        // A zero-sized entry never reaches memblock and is reported as a failure. A failing entry
        // does not stop the loop; later entries of the same node are still tried.
        if (size && early_init_dt_reserve_memory(base, size, nomap) == 0)
            pr_debug("OF: fdt: Reserved memory: reserved region for node '%s': base %pa, size %lu MiB\n",
                     uname, &base, (unsigned long)(size / SZ_1M));
        else
            pr_err("OF: fdt: Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n",
                   uname, &base, (unsigned long)(size / SZ_1M));
        len -= t_len;
        if (first) {
            fdt_reserved_mem_save_node(node, uname, base, size);
            first = false;
        }
    }
    return 0;
}

// "/reserved-memory" must use the root's cell counts and map 1:1.
static bool __init __reserved_mem_check_root(unsigned long node)
{
    // "reg" is decoded with the root's cell counts, so a node declaring other counts would have
    // its ranges split at the wrong cells.
    const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "#size-cells", nullptr);
    if (!prop || be32_to_cpu(*prop) != (u32)dt_root_size_cells)
        return false;
    prop = (const __be32 *)of_get_flat_dt_prop(node, "#address-cells", nullptr);
    if (!prop || be32_to_cpu(*prop) != (u32)dt_root_addr_cells)
        return false;
    // Only the presence of "ranges" is tested; its content is not looked at.
    return of_get_flat_dt_prop(node, "ranges", nullptr) != nullptr;
}

// Reserves the fixed children at once but merely records those with just a "size". Their placement
// waits until every fixed range is reserved, as the allocator could otherwise hand out memory that
// a later child claims.
static void __init fdt_scan_reserved_mem(void)
{
    const void *fdt = boot_fdt;
    int node = fdt_path_offset(fdt, "/reserved-memory");
    if (node < 0)
        return;
    if (!__reserved_mem_check_root((unsigned long)node)) {
        pr_err("OF: fdt: Reserved memory: unsupported node format, ignoring\n");
        return;
    }
    int child;
    fdt_for_each_subnode(child, fdt, node) {
        if (!of_fdt_device_is_available(fdt, (unsigned long)child))
            continue;
        const char *uname = fdt_get_name(fdt, child, nullptr);
        int err = __reserved_mem_reserve_reg((unsigned long)child, uname);
        // -ENOENT comes back only for a missing "reg". A malformed one gives -EINVAL, and such a
        // child is dropped even if it has a "size".
        if (err == -ENOENT && of_get_flat_dt_prop((unsigned long)child, "size", nullptr))
            fdt_reserved_mem_save_node((unsigned long)child, uname, 0, 0);
    }
}

// Orders by base, then by size. The values are compared rather than subtracted because a
// difference of two physical addresses may not fit in an int. Entries still to be placed hold 0
// for both and therefore sort to the front.
static int __init __rmem_cmp(const void *a, const void *b)
{
    const reserved_mem *ra = (const reserved_mem *)a, *rb = (const reserved_mem *)b;
    if (ra->base != rb->base)
        return ra->base < rb->base ? -1 : 1;
    if (ra->size != rb->size)
        return ra->size < rb->size ? -1 : 1;
    return 0;
}

static void __init __rmem_check_for_overlap(void)
{
    if (reserved_mem_count < 2)
        return;
    sort(reserved_mem_table, reserved_mem_count, sizeof(reserved_mem_table[0]), __rmem_cmp,
         nullptr);
    // Compares neighbours in base order and only logs what it finds. A region at 0x1000 of size
    // 0x3000 ends at 0x4000: a next base of 0x2000 is reported, while one of 0x4000 merely touches
    // it. Unplaced entries end at 0 and never trigger the message.
    for (int i = 0; i < reserved_mem_count - 1; i++) {
        reserved_mem *this_m = &reserved_mem_table[i], *next_m = &reserved_mem_table[i + 1];
        if (this_m->base + this_m->size > next_m->base) {
            phys_addr_t this_end = this_m->base + this_m->size;
            phys_addr_t next_end = next_m->base + next_m->size;
            pr_err("OF: reserved mem: OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n",
                   this_m->name, &this_m->base, &this_end, next_m->name, &next_m->base, &next_end);
        }
    }
}

// Places a region given only by "size" (and optionally "alignment" and
// "alloc-ranges"); 0 or an error (the region is then dropped).
static int __init __reserved_mem_alloc_size(unsigned long node, const char *uname,
                                            phys_addr_t *res_base, phys_addr_t *res_size)
{
    int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
    int len;
    const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "size", &len);
    if (!prop)
        return -EINVAL;
    // "size" must be exactly one number of the root's size width.
    if (len != dt_root_size_cells * (int)sizeof(__be32)) {
        pr_err("OF: reserved mem: invalid size property in '%s' node.\n", uname);
        return -EINVAL;
    }
    phys_addr_t size = of_read_number(prop, dt_root_size_cells);

    phys_addr_t align = 0;
    prop = (const __be32 *)of_get_flat_dt_prop(node, "alignment", &len);
    if (prop) {
        // "alignment" is as wide as a root address, not a root size: with two address cells it
        // must be 8 bytes long. If it is absent, align stays 0 and the allocator helper uses 64.
        if (len != dt_root_addr_cells * (int)sizeof(__be32)) {
            pr_err("OF: reserved mem: invalid alignment property in '%s' node.\n", uname);
            return -EINVAL;
        }
        align = of_read_number(prop, dt_root_addr_cells);
    }

    bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;
    // a reusable DMA pool becomes a contiguous area, which works in whole
    // pageblocks
    if (!nomap && of_get_flat_dt_prop(node, "reusable", nullptr) &&
        of_flat_dt_is_compatible(node, "shared-dma-pool"))
        align = max<phys_addr_t>(align, SZ_2M);

    phys_addr_t base = 0;
    prop = (const __be32 *)of_get_flat_dt_prop(node, "alloc-ranges", &len);
    if (prop) {
        // An empty "alloc-ranges" passes this test but offers no window, so the region ends in
        // -ENOMEM instead of being placed anywhere.
        if (len % t_len != 0) {
            pr_err("OF: reserved mem: invalid alloc-ranges property in '%s', skipping node.\n",
                   uname);
            return -EINVAL;
        }
        // The windows are tried in the order listed until one has room. A start of 0x40000000 with
        // length 0x10000000 lets the region lie between 0x40000000 and 0x50000000.
        for (; len > 0 && !base; len -= t_len) {
            phys_addr_t start = of_read_number(prop, dt_root_addr_cells);
            prop += dt_root_addr_cells;
            phys_addr_t end = start + of_read_number(prop, dt_root_size_cells);
            prop += dt_root_size_cells;
            // The helper may have stored a base before failing to mark it no-map. Clearing it
            // keeps 0 as the sign for "not placed", which both the loop condition and the check
            // below rely on.
            if (early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, &base))
                base = 0;
        }
    } else if (early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base)) {
        base = 0;
    }

    if (!base) {
        pr_err("OF: reserved mem: failed to allocate memory for node '%s': size %lu MiB\n", uname,
               (unsigned long)(size / SZ_1M));
        return -ENOMEM;
    }
    pr_debug("OF: reserved mem: allocated memory for '%s' node: base %pa, size %lu MiB\n", uname,
             &base, (unsigned long)(size / SZ_1M));
    *res_base = base;
    *res_size = size;
    return 0;
}

// Region types that take over their memory, tried in this order.
struct reserved_mem_setup {
    const char *compatible;
    int (*setup)(reserved_mem *rmem);
};
// Both rows have the same compatible string, so their order decides: rmem_cma_setup is asked first
// and rmem_dma_setup sees only the regions it turned down.
static const reserved_mem_setup reserved_mem_setups[] = {
    {"shared-dma-pool", rmem_cma_setup},
    {"shared-dma-pool", rmem_dma_setup},
};

// The first type that accepts the region ends the search; otherwise the
// answer of the last matching type counts (-ENOENT when none matched).
static int __init __reserved_mem_init_node(reserved_mem *rmem)
{
    int ret = -ENOENT;

    for (const reserved_mem_setup &s : reserved_mem_setups) {
        if (!of_flat_dt_is_compatible(rmem->fdt_node, s.compatible))
            continue;
        ret = s.setup(rmem);
        if (ret == 0) {
            pr_info("OF: reserved mem: initialized node %s, compatible id %s\n", rmem->name,
                    s.compatible);
            break;
        }
    }
    return ret;
}

// Finishes each table entry in three steps: note its phandle, place it if it has no size yet, then
// offer it to the setup handlers. The flat blob must still be readable, since properties are
// fetched again through the recorded offset.
void __init fdt_init_reserved_mem(void)
{
    // Sorting has to come before the loop: handlers receive pointers to entries, and a later sort
    // would leave those pointing at other regions.
    __rmem_check_for_overlap();

    for (int i = 0; i < reserved_mem_count; i++) {
        reserved_mem *rmem = &reserved_mem_table[i];
        unsigned long node = rmem->fdt_node;
        bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;

        int len;
        // The phandle is what later ties an unflattened node to this entry. Without one the field
        // stays 0 and __find_rmem can't find the region, though of_reserved_mem_lookup still can
        // by name.
        const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "phandle", &len);
        if (!prop)
            prop = (const __be32 *)of_get_flat_dt_prop(node, "ovrel,phandle", &len);
        if (prop)
            rmem->phandle = of_read_number(prop, len / 4);

        // a dynamic region that cannot be placed is skipped
        if (rmem->size == 0 &&
            __reserved_mem_alloc_size(node, rmem->name, &rmem->base, &rmem->size))
            continue;

        int err = __reserved_mem_init_node(rmem);
        // -ENOENT means that no handler matched, which is normal for a plain reservation, and the
        // memory stays set aside. Any other error means that a matching handler refused the
        // region, so its range is released.
        if (err != 0 && err != -ENOENT) {
            pr_info("OF: reserved mem: node %s compatible matching fail\n", rmem->name);
            if (nomap)
                memblock_clear_nomap(rmem->base, rmem->size);
            else
                memblock_phys_free(rmem->base, rmem->size);
        }
    }
}

// Needs boot_fdt and the root cell counts to be set; without a blob it does nothing. Everything
// with a fixed address is reserved first and the size-only regions are placed last, so that the
// allocator works around all of the fixed ranges.
void __init early_init_fdt_scan_reserved_mem(void)
{
    const void *fdt = boot_fdt;
    if (!fdt)
        return;

    // the header's reservation block, up to its terminating empty entry
    for (int n = 0;; n++) {
        u64 base, size;
        if (fdt_get_mem_rsv(fdt, n, &base, &size) || !size)
            break;
        memblock_reserve(base, size);
    }

    fdt_scan_reserved_mem();
    fdt_reserve_elfcorehdr();
    fdt_init_reserved_mem();
}

// ---- binding devices to regions --------------------------------------------

struct rmem_assigned_device {
    // A device has one record for each region assigned to it, so several records may carry the
    // same dev.
    device *dev;
    reserved_mem *rmem;
    list_head list;
};

static LIST_HEAD(of_rmem_assigned_device_list);
// Guards the assignment list only. The regions' device_init and device_release callbacks run
// without it.
static DEFINE_MUTEX(of_rmem_assigned_device_mutex);

static reserved_mem *__find_rmem(const device_node *node)
{
    // Table entries without a phandle hold 0, so a node with phandle 0 would otherwise match the
    // first of them.
    if (!node->phandle)
        return nullptr;
    for (int i = 0; i < reserved_mem_count; i++)
        if (reserved_mem_table[i].phandle == node->phandle)
            return &reserved_mem_table[i];
    return nullptr;
}

// Attaches the region at position idx of "memory-region" to the device. A disabled region also
// returns 0, so success does not prove that a region was assigned.
int of_reserved_mem_device_init_by_idx(device *dev, device_node *np, int idx)
{
    if (!np || !dev)
        return -EINVAL;

    device_node *target = of_parse_phandle(np, "memory-region", idx);
    if (!target)
        return -ENODEV;
    // a disabled region is simply not used
    if (!of_device_is_available(target)) {
        of_node_put(target);
        return 0;
    }
    reserved_mem *rmem = __find_rmem(target);
    // The node is needed only for the search. The entry found lives in the static table and does
    // not depend on this reference.
    of_node_put(target);

    if (!rmem || !rmem->ops || !rmem->ops->device_init)
        return -EINVAL;

    // The record is allocated before device_init runs, so nothing can fail after the region has
    // accepted the device and no undo is needed.
    auto *rd = (rmem_assigned_device *)kmalloc(sizeof(rmem_assigned_device), GFP_KERNEL);
    if (!rd)
        return -ENOMEM;

    int ret = rmem->ops->device_init(rmem, dev);
    if (ret == 0) {
        rd->dev = dev;
        rd->rmem = rmem;
        {
            guard<mutex> g(&of_rmem_assigned_device_mutex);
            list_add(&rd->list, &of_rmem_assigned_device_list);
        }
        dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
    } else {
        kfree(rd);
    }
    return ret;
}

int of_reserved_mem_device_init_by_name(device *dev, device_node *np, const char *name)
{
    int idx = of_property_match_string(np, "memory-region-names", name);
    if (idx < 0)
        return -ENODEV;
    return of_reserved_mem_device_init_by_idx(dev, np, idx);
}

// Moves the device's records to a private list under the mutex, then calls device_release and
// frees them with the mutex dropped. A device without records passes through with no effect.
void of_reserved_mem_device_release(device *dev)
{
    LIST_HEAD(release_list);
    rmem_assigned_device *rd, *tmp;

    {
        guard<mutex> g(&of_rmem_assigned_device_mutex);
        list_for_each_entry_safe(rd, tmp, &of_rmem_assigned_device_list, list) {
            // New records are added at the head and moved here to the tail, so the regions are
            // released in reverse order of assignment.
            if (rd->dev == dev)
                list_move_tail(&rd->list, &release_list);
        }
    }
    list_for_each_entry_safe(rd, tmp, &release_list, list) {
        if (rd->rmem && rd->rmem->ops && rd->rmem->ops->device_release)
            rd->rmem->ops->device_release(rd->rmem, dev);
        kfree(rd);
    }
}

// Compares just the last path component, unit address included: "/reserved-memory/pool@80000000"
// is looked up as "pool@80000000". The first entry of that name wins, whatever the node's parent
// is.
reserved_mem *of_reserved_mem_lookup(device_node *np)
{
    if (!np || !np->full_name)
        return nullptr;
    const char *name = strrchr(np->full_name, '/');
    name = name ? name + 1 : np->full_name;
    for (int i = 0; i < reserved_mem_count; i++)
        if (reserved_mem_table[i].name && !strcmp(reserved_mem_table[i].name, name))
            return &reserved_mem_table[i];
    return nullptr;
}
