// Early scan of the flattened device tree: checks the blob, then reads the
// root cell counts, /chosen (command line, initial RAM disk, crash-dump
// header, random seed) and the memory nodes straight from it.
#define pr_fmt(fmt) "OF: fdt: " fmt
#include <ovrel/of_fdt.h>
#include <ovrel/memblock.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/crc32.h>
#include <ovrel/random.h>
#include <libfdt.h>

// Reads boot information directly from the flattened blob, then builds the live tree from it.
// early_init_dt_scan checks and publishes the blob, then scans the root, /chosen and the memory
// nodes in that order, since later steps use the cell counts and the /chosen offset left by
// earlier ones. The flat accessors work on boot_fdt, so they need a verified blob. Unflattening
// comes last: it creates of_root and then runs the alias scan on it, optionally after moving the
// blob to newly allocated memory.
void *boot_fdt;
u32 boot_fdt_crc;
// Both default to 1 when the root does not state them; the memory and crash-header parsers depend
// on these values.
int dt_root_addr_cells = 1, dt_root_size_cells = 1;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
phys_addr_t elfcorehdr_addr;
phys_addr_t elfcorehdr_size;
// Stays -1 until /chosen is found. It is a byte offset into the blob, valid as long as nothing
// before it moves.
static int chosen_node_offset = -1;



// Joins big-endian cells, high cell first: 0x1 and 0x80000000 give 0x180000000. Zero cells give 0,
// and with more than two only the low 64 bits remain.
u64 of_read_number(const __be32 *cell, int size)
{
    u64 r = 0;
    for (; size--; cell++)
        r = (r << 32) | be32_to_cpu(*cell);
    return r;
}

// Reads one field of s cells and moves the cursor past it, so successive calls must follow the
// field order of the property.
static u64 dt_mem_next_cell(int s, const __be32 **cellp)
{
    const __be32 *p = *cellp;
    *cellp = p + s;
    return of_read_number(p, s);
}

static u32 fdt_crc(const void *blob)
{
    return crc32_be(~0U, (const u8 *)blob, fdt_totalsize(blob));
}

bool early_init_dt_verify(void *blob)
{
    // The header is checked before anything is stored, so a bad blob leaves boot_fdt and its
    // checksum untouched.
    if (!blob || fdt_check_header(blob))
        return false;
    boot_fdt = blob;
    boot_fdt_crc = fdt_crc(blob);
    return true;
}

int early_init_dt_scan_root(void)
{
    const void *fdt = boot_fdt;
    int node = fdt_path_offset(fdt, "/");
    if (node < 0)
        return -ENODEV;
    dt_root_size_cells = 1;
    dt_root_addr_cells = 1;
    const __be32 *prop = (const __be32 *)fdt_getprop(fdt, node, "#size-cells", nullptr);
    if (prop)
        dt_root_size_cells = be32_to_cpu(*prop);
    pr_debug("dt_root_size_cells = %x\n", dt_root_size_cells);
    prop = (const __be32 *)fdt_getprop(fdt, node, "#address-cells", nullptr);
    if (prop)
        dt_root_addr_cells = be32_to_cpu(*prop);
    pr_debug("dt_root_addr_cells = %x\n", dt_root_addr_cells);
    return 0;
}

static void early_init_dt_check_for_initrd(unsigned long node)
{
    int len;
    pr_debug("Looking for initrd properties... ");
    const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "ovrel,initrd-start", &len);
    if (!prop)
        return;
    // The width comes from the property's own length, not the root cell counts: 4 bytes is a
    // 32-bit address, 8 bytes a 64-bit one.
    u64 start = of_read_number(prop, len / 4);
    prop = (const __be32 *)of_get_flat_dt_prop(node, "ovrel,initrd-end", &len);
    if (!prop)
        return;
    u64 end = of_read_number(prop, len / 4);
    // The globals are written after both ends are read and ordered, so a half-described disk
    // leaves them unset. The end is exclusive: the size is end - start.
    if (start > end)
        return;
    phys_initrd_start = start;
    phys_initrd_size = end - start;
    pr_debug("initrd_start=0x%llx  initrd_end=0x%llx\n", (unsigned long long)start,
             (unsigned long long)end);
}

static void early_init_dt_check_for_elfcorehdr(unsigned long node)
{
    int len;
    pr_debug("Looking for elfcorehdr property... ");
    const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "ovrel,elfcorehdr", &len);
    // One address and one size are needed; a shorter property is ignored instead of being read
    // past its end.
    if (!prop || len < (int)((dt_root_addr_cells + dt_root_size_cells) * sizeof(__be32)))
        return;
    elfcorehdr_addr = dt_mem_next_cell(dt_root_addr_cells, &prop);
    elfcorehdr_size = dt_mem_next_cell(dt_root_size_cells, &prop);
    pr_debug("elfcorehdr_start=0x%llx elfcorehdr_size=0x%llx\n",
             (unsigned long long)elfcorehdr_addr, (unsigned long long)elfcorehdr_size);
}

int early_init_dt_scan_chosen(char *cmdline)
{
    void *fdt = boot_fdt;
    int node = fdt_path_offset(fdt, "/chosen");
    if (node < 0)
        node = fdt_path_offset(fdt, "/chosen@0");
    if (node >= 0) {
        chosen_node_offset = node;
        early_init_dt_check_for_initrd(node);
        early_init_dt_check_for_elfcorehdr(node);
        int l;
        const void *rng_seed = fdt_getprop(fdt, node, "rng-seed", &l);
        if (rng_seed && l > 0) {
            // The seed is fed to the random pool before its bytes in the blob are overwritten, as
            // rng_seed points into the blob.
            add_bootloader_randomness(rng_seed, l);
            // the seed must never be seen again
            fdt_nop_property(fdt, node, "rng-seed");
            // Wiping the seed changed the blob, so the checksum is taken again. Overwriting with
            // no-op tags keeps the size and offsets, which is why node and chosen_node_offset
            // remain usable.
            boot_fdt_crc = fdt_crc(fdt);
        }
        const char *p = (const char *)fdt_getprop(fdt, node, "bootargs", &l);
        // Copies no more than the property holds or the buffer takes. Without "bootargs" the
        // caller's text stays as it was.
        if (p && l > 0)
            strscpy(cmdline, p, min((int)l, COMMAND_LINE_SIZE));
    }
    // the built-in default command line is empty
    pr_debug("Command line is: %s\n", cmdline);
    return 0;
}

// Shrinks the block inward to whole pages, so a partly covered page is not handed out. With 4 KiB
// pages, base 0x1800 and size 0x3000 become base 0x2000 and size 0x2000.
void early_init_dt_add_memory_arch(u64 base, u64 size)
{
    const u64 phys_offset = 0;
    if (!PAGE_ALIGNED(base)) {
        // A block that ends before the next page boundary holds no whole page; without this test
        // the subtraction below would wrap.
        if (size < PAGE_SIZE - (base & ~PAGE_MASK)) {
            pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", (unsigned long long)base,
                    (unsigned long long)(base + size));
            return;
        }
        size -= PAGE_SIZE - (base & ~PAGE_MASK);
        base = PAGE_ALIGN(base);
    }
    size &= PAGE_MASK;
    memblock_add(base + phys_offset, size);
}

bool early_init_dt_scan_memory(void)
{
    const void *fdt = boot_fdt;
    bool found = false;
    int node;
    // Offset 0 is the root, so just its direct children are considered.
    fdt_for_each_subnode(node, fdt, 0) {
        const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
        if (!type || strcmp(type, "memory"))
            continue;
        if (!of_fdt_device_is_available(fdt, node))
            continue;
        int l;
        // A usable-memory property replaces "reg" entirely, which lets the boot stage restrict
        // what this kernel may use.
        const __be32 *reg = (const __be32 *)fdt_getprop(fdt, node, "ovrel,usable-memory", &l);
        if (!reg)
            reg = (const __be32 *)fdt_getprop(fdt, node, "reg", &l);
        if (!reg)
            continue;
        const __be32 *endp = reg + (l / sizeof(__be32));
        bool hotpluggable = fdt_getprop(fdt, node, "hotpluggable", nullptr) != nullptr;
        // A trailing fragment shorter than one address and size pair is ignored.
        while ((endp - reg) >= (dt_root_addr_cells + dt_root_size_cells)) {
            u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
            u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
            // The cursor has already moved past the pair, so continuing goes on to the next one.
            if (size == 0)
                continue;
            pr_debug(" - %llx, %llx\n", (unsigned long long)base, (unsigned long long)size);
            early_init_dt_add_memory_arch(base, size);
            found = true;
            // Marking follows adding because it acts on regions memblock already knows.
            if (hotpluggable && memblock_mark_hotplug(base, size))
                pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n",
                        (unsigned long long)base, (unsigned long long)(base + size));
        }
    }
    return found;
}

void early_init_dt_check_for_usable_mem_range(void)
{
    if (chosen_node_offset < 0)
        return;
    int len;
    const __be32 *prop = (const __be32 *)fdt_getprop(boot_fdt, chosen_node_offset,
                                                     "ovrel,usable-memory-range", &len);
    int entry = (dt_root_addr_cells + dt_root_size_cells) * 4;
    // Refuses a property that is not a whole number of pairs: with two address and two size cells
    // an entry is 16 bytes.
    if (!prop || len % entry)
        return;
    struct {
        u64 base, size;
    } rgn[2] = {};
    const __be32 *endp = prop + len / 4;
    for (int i = 0; i < 2 && (endp - prop) >= (dt_root_addr_cells + dt_root_size_cells); i++) {
        rgn[i].base = dt_mem_next_cell(dt_root_addr_cells, &prop);
        rgn[i].size = dt_mem_next_cell(dt_root_size_cells, &prop);
        pr_debug("cap_mem_regions[%d]: base=%pa, size=%pa\n", i, &rgn[i].base, &rgn[i].size);
    }
    // Trims the memory registered so far to the first range, so the memory scan must have run. The
    // second range is added afterwards, as the trim would otherwise cut it off.
    memblock_cap_memory_range(rgn[0].base, rgn[0].size);
    if (rgn[1].size)
        memblock_add(rgn[1].base, rgn[1].size);
}

void early_init_dt_scan_nodes(void)
{
    early_init_dt_scan_root();
    early_init_dt_scan_chosen(boot_cmdline_text);
    early_init_dt_scan_memory();
    early_init_dt_check_for_usable_mem_range();
}

bool early_init_dt_scan(void *blob)
{
    if (!early_init_dt_verify(blob))
        return false;
    early_init_dt_scan_nodes();
    return true;
}

// --- accessors ---------------------------------------------------------------

unsigned long of_get_flat_dt_root(void) { return 0; }

const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(boot_fdt, (int)node, name, size);
}

int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
    return fdt_subnode_offset(boot_fdt, (int)node, uname);
}

u32 of_get_flat_dt_phandle(unsigned long node) { return fdt_get_phandle(boot_fdt, (int)node); }

static bool ascii_strcaseeq(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

// Returns the 1-based position of the match, or 0 for none, so here a smaller score is the better
// one, unlike the live tree's scoring. For the strings "a,b" and "c,d", looking for "c,d" gives 2.
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
    int len;
    const char *cp = (const char *)fdt_getprop(blob, (int)node, "compatible", &len);
    if (!cp)
        return 0;
    int score = 0;
    while (len > 0) {
        score++;
        if (ascii_strcaseeq(cp, compat))
            return score;
        // Strings are packed back to back, so the step includes the terminator; len falls with it
        // and ends the loop.
        int l = (int)strlen(cp) + 1;
        cp += l;
        len -= l;
    }
    return 0;
}

int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
    return of_fdt_is_compatible(boot_fdt, node, compat);
}

bool of_fdt_device_is_available(const void *blob, unsigned long node)
{
    const char *status = (const char *)fdt_getprop(blob, (int)node, "status", nullptr);
    if (!status)
        return true;
    return !strcmp(status, "ok") || !strcmp(status, "okay");
}

// Visits nodes in blob order until the callback returns non-zero; that value stops the scan and
// becomes the result. Without a blob the result is 0, the same as a full scan.
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data),
                    void *data)
{
    const void *blob = boot_fdt;
    if (!blob)
        return 0;
    int rc = 0, depth = 0;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
         offset = fdt_next_node(blob, offset, &depth))
        rc = it(offset, fdt_get_name(blob, offset, nullptr), depth, data);
    return rc;
}

// Covers direct children only; a non-zero callback result ends the loop and is passed on.
int of_scan_flat_dt_subnodes(unsigned long parent,
                             int (*it)(unsigned long node, const char *uname, void *data),
                             void *data)
{
    const void *blob = boot_fdt;
    int node;
    fdt_for_each_subnode(node, blob, (int)parent) {
        int rc = it(node, fdt_get_name(blob, node, nullptr), data);
        if (rc)
            return rc;
    }
    return 0;
}

const char *of_flat_dt_get_machine_name(void)
{
    unsigned long root = of_get_flat_dt_root();
    // Both strings sit in the blob; falling back to "compatible" yields its first string. The
    // result can still be null.
    const char *name = (const char *)of_get_flat_dt_prop(root, "model", nullptr);
    if (!name)
        name = (const char *)of_get_flat_dt_prop(root, "compatible", nullptr);
    return name;
}

// Walks up from the node, translating its first "reg" address through every
// parent's "ranges" (an empty "ranges" is an identity mapping).
u64 of_flat_dt_translate_address(unsigned long node)
{
    const void *blob = boot_fdt;
    int len;
    int parent = fdt_parent_offset(blob, (int)node);
    if (parent < 0)
        return ~0ULL;
    int na = fdt_address_cells(blob, parent), ns = fdt_size_cells(blob, parent);
    const __be32 *reg = (const __be32 *)fdt_getprop(blob, (int)node, "reg", &len);
    // "reg" is read in the parent's address cells, and one full address must be present. All ones
    // is the failure value throughout.
    if (!reg || na < 1 || len < na * 4)
        return ~0ULL;
    u64 addr = of_read_number(reg, na);
    int child = parent;
    // Offset 0 is the root, where addresses are already physical, so a node directly below it is
    // returned untranslated.
    while (child > 0) {
        int up = fdt_parent_offset(blob, child);
        if (up < 0)
            break;
        const __be32 *ranges = (const __be32 *)fdt_getprop(blob, child, "ranges", &len);
        // A bus without "ranges" does not map its children into the parent's space, so there is no
        // address to give.
        if (!ranges)
            return ~0ULL;
        if (len == 0) {
            child = up;
            na = fdt_address_cells(blob, up);
            continue;
        }
        int cna = fdt_address_cells(blob, child), pna = fdt_address_cells(blob, up);
        int cns = fdt_size_cells(blob, child);
        // An entry is child address, parent address, size. The first and last use the bus's own
        // cell counts, the middle one those of the bus above.
        int entry = cna + pna + cns;
        bool found = false;
        for (int i = 0; i + entry <= len / 4; i += entry) {
            u64 cb = of_read_number(ranges + i, cna), pb = of_read_number(ranges + i + cna, pna);
            u64 sz = of_read_number(ranges + i + cna + pna, cns);
            if (addr >= cb && addr < cb + sz) {
                // Keeps the offset within the window: address 0x100 in a window from 0x0 to parent
                // 0x10000000 becomes 0x10000100.
                addr = addr - cb + pb;
                found = true;
                break;
            }
        }
        if (!found)
            return ~0ULL;
        child = up;
    }
    (void)ns;
    return addr;
}

#include <ovrel/serial_core.h>

// Early-console discovery through /chosen "stdout-path".
int early_init_dt_scan_chosen_stdout(void)
{
    const void *fdt = boot_fdt;
    if (!fdt)
        return -ENOENT;
    int offset = fdt_path_offset(fdt, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(fdt, "/chosen@0");
    if (offset < 0)
        return -ENOENT;
    int l;
    const char *p = (const char *)fdt_getprop(fdt, offset, "stdout-path", &l);
    if (!p)
        p = (const char *)fdt_getprop(fdt, offset, "ovrel,stdout-path", &l);
    if (!p || !l || !p[0])
        return -ENOENT;
    // Splits the path from its options without altering the blob: "serial0:115200n8" gives a
    // length of 7 and options "115200n8". The length is passed on because the path has no
    // terminator of its own.
    const char *q = strchrnul(p, ':');
    const char *options = *q ? q + 1 : nullptr;
    l = (int)(q - p);
    offset = fdt_path_offset_namelen(fdt, p, l);
    if (offset < 0) {
        pr_warn("earlycon: stdout-path %.*s not found\n", l, p);
        return 0;
    }
    for (unsigned i = 0; i < __earlycon_table_count; i++) {
        const earlycon_id *match = &__earlycon_table[i];
        if (!match->compatible[0])
            continue;
        // The check returns 0 for a match, so non-zero moves on to the next table entry.
        if (fdt_node_check_compatible(fdt, offset, match->compatible))
            continue;
        int ret = of_setup_earlycon(match, (unsigned long)offset, options);
        // Set-up that worked or was done before ends the search; after another error a later
        // matching entry still gets its turn.
        if (!ret || ret == -EALREADY)
            return ret;
    }
    return -ENODEV;
}

// --- the boot tree ------------------------------------------------------------------

#include <ovrel/of.h>
#include <ovrel/panic.h>
#include "of_private.h"

void *__init early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    // Failure panics, so callers use the result without a null check.
    void *ptr = memblock_alloc(size, align);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__, (unsigned long long)size,
              (unsigned long long)align);
    return ptr;
}

static void *early_init_dt_alloc(u64 size, u64 align) { return early_init_dt_alloc_memory_arch(size, align); }

void __init unflatten_device_tree(void)
{
    __unflatten_device_tree(boot_fdt, nullptr, &of_root, early_init_dt_alloc, false);
    // The alias scan looks paths up from of_root, so it has to follow the unflattening that sets
    // it. Its entries come from the same boot allocator.
    of_alias_scan(early_init_dt_alloc);
}

void __init unflatten_and_copy_device_tree(void)
{
    if (!boot_fdt) {
        pr_warn("No valid device tree found, continuing without\n");
        return;
    }
    int size = fdt_totalsize(boot_fdt);
    void *dt = early_init_dt_alloc_memory_arch(size, 64);
    memcpy(dt, boot_fdt, size);
    // The global is switched before unflattening, so the live tree is built from the copy and not
    // from the memory the blob arrived in. The bytes are the same, so boot_fdt_crc still applies.
    boot_fdt = dt;
    unflatten_device_tree();
}
