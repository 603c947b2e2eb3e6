// Page-table dump: describes each run of equally attributed mappings of a
// table and, as a check, counts kernel mappings that are writable and
// executable or executable at user level.
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/bug.h>

// Walks a page table in address order and condenses it into runs of equal level and attributes.
// walk_level recurses through the tables and reports holes and leaves to note_page, which keeps
// the current run in ptdump_state and prints or counts it once something differs. ptdump_init has
// to run first: until then the level masks are zero, so every mapping looks like a hole.
// ptdump_walk ends with a report at level -1, without which the last run would be lost.
struct prot_bits {
    u64 mask;
    u64 val;
    // Printed when the masked bits equal val; otherwise clear is printed, and a null string prints
    // nothing. The memory types share one mask, so just the matching type shows up.
    const char *set;
    const char *clear;
};

static const prot_bits pte_bits[] = {
    {PTE_VALID, PTE_VALID, " ", "F"},
    {PTE_USER, PTE_USER, "USR", "   "},
    {PTE_RDONLY, PTE_RDONLY, "ro", "RW"},
    {PTE_PXN, PTE_PXN, "NX", "x "},
    {PTE_SHARED, PTE_SHARED, "SHD", "   "},
    {PTE_AF, PTE_AF, "AF", "  "},
    {PTE_NG, PTE_NG, "NG", "  "},
    {PTE_CONT, PTE_CONT, "CON", "   "},
    {PTE_TABLE_BIT, PTE_TABLE_BIT, "   ", "BLK"},
    {PTE_UXN, PTE_UXN, "UXN", "   "},
    {PTE_GP, PTE_GP, "GP", "  "},
    {PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_DEVICE_nGnRnE), "DEVICE/nGnRnE", nullptr},
    {PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_DEVICE_nGnRE), "DEVICE/nGnRE", nullptr},
    {PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_NORMAL_NC), "MEM/NORMAL-NC", nullptr},
    {PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_NORMAL), "MEM/NORMAL", nullptr},
    {PTE_ATTRINDX_MASK, PTE_ATTRINDX(MT_NORMAL_TAGGED), "MEM/NORMAL-TAGGED", nullptr},
};

struct pg_level {
    const char *name;
    u64 mask;
};
// Levels 0-4 of the walker: the top level, the folded one, then 1 GB, 2 MB
// and 4 KB entries. Only leaf levels carry attribute descriptors.
static pg_level pg_levels[] = {{"PGD", 0}, {"P4D", 0}, {"PUD", 0}, {"PMD", 0}, {"PTE", 0}};

void ptdump_init(void)
{
    u64 mask = 0;
    // Bits outside the union, such as the output address, are ignored, so pages scattered in
    // physical memory still form one run.
    for (const prot_bits &b : pte_bits)
        mask |= b.mask;
    for (unsigned i = 0; i < ARRAY_SIZE(pg_levels); i++)
        pg_levels[i].mask = mask;
}

static void pt_print(ptdump_state *st, const char *fmt, ...)
{
    // Without a print callback the walk still counts, which allows a pure check.
    if (!st->print)
        return;
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    st->print(buf);
}

static void dump_prot(ptdump_state *st)
{
    for (const prot_bits &b : pte_bits) {
        const char *s = (st->current_prot & b.mask) == b.val ? b.set : b.clear;
        if (s)
            pt_print(st, " %s", s);
    }
}

void note_page(ptdump_state *st, const ptdump_marker *markers, unsigned long addr, int level,
               u64 val)
{
    static const char units[] = "KMGTPE";
    // The closing call passes level -1, which must not index pg_levels.
    u64 prot = level >= 0 ? val & pg_levels[level].mask : 0;

    // A level of -1 in the state means that no run is open yet, so a walk has to start with it.
    // The first report just opens a run.
    if (st->level == -1) {
        st->level = level;
        st->current_prot = prot;
        st->start_address = addr;
        pt_print(st, "---[ %s ]---\n", markers[st->marker].name);
        return;
    }
    // The entry after the current marker is read here, so the marker array needs a closing element
    // beyond the last region.
    if (prot == st->current_prot && level == st->level &&
        addr < markers[st->marker + 1].start_address)
        return;

    if (st->current_prot) {
        // The subtraction also holds at the top of the address space: from 0xffffffffffe00000 to 0
        // it wraps to 0x200000, which is 512 pages.
        unsigned long pages = (addr - st->start_address) / 4096;
        if (st->check_wx) {
            if (!(st->current_prot & PTE_UXN)) {
                WARN_ONCE(1, "arm64/mm: Found non-UXN mapping at address %p/%pS\n",
                          (void *)st->start_address, (void *)st->start_address);
                st->uxn_pages += pages;
            }
            // Either bit alone is enough to pass: a mapping counts as writable and executable if
            // it is neither read-only nor PXN. The warning appears once, while the count goes on.
            if (!(st->current_prot & (PTE_RDONLY | PTE_PXN))) {
                WARN_ONCE(1, "arm64/mm: Found insecure W+X mapping at address %p/%pS\n",
                          (void *)st->start_address, (void *)st->start_address);
                st->wx_pages += pages;
            }
        }
    }
    if (st->print) {
        unsigned long delta = (addr - st->start_address) >> 10;
        const char *unit = units;
        // The unit grows while the size divides evenly: 2048 KB prints as 2M, but 1536 KB stays
        // 1536K. Checking the next character stops at the last unit.
        while (!(delta & 1023) && unit[1]) {
            delta >>= 10;
            unit++;
        }
        pt_print(st, "0x%016lx-0x%016lx   ", st->start_address, addr);
        pt_print(st, "%9lu%c %s", delta, *unit, pg_levels[st->level].name);
        if (st->current_prot)
            dump_prot(st);
        pt_print(st, "\n");
    }
    if (addr >= markers[st->marker + 1].start_address) {
        st->marker++;
        pt_print(st, "---[ %s ]---\n", markers[st->marker].name);
    }
    st->start_address = addr;
    st->current_prot = prot;
    st->level = level;
}

// Level numbers as the dump names them: 0 top, 2 1 GB, 3 2 MB, 4 4 KB.
// [start, last] is inclusive so that a walk can reach the top of the
// address space.
static void walk_level(ptdump_state *st, const ptdump_marker *markers, const u64 *table,
                       int level, unsigned long start, unsigned long last)
{
    // Slot 1 is the folded level; the recursion below goes from level 0 straight to 2.
    static const unsigned shifts[] = {PGDIR_SHIFT, 0, PUD_SHIFT, PMD_SHIFT, 12};
    unsigned long span = 1UL << shifts[level];
    for (unsigned long addr = start;;) {
        u64 v = *(const volatile u64 *)&table[(addr >> shifts[level]) & 511];
        unsigned long entry_last = min(addr | (span - 1), last);
        if (!v) {
            note_page(st, markers, addr, level, 0);
        } else if (level < 4 && pmd_table_val(v)) {
            const u64 *sub = (const u64 *)phys_to_virt(pte_phys_val(v));
            walk_level(st, markers, sub, level == 0 ? 2 : level + 1, addr, entry_last);
        } else {
            note_page(st, markers, addr, level, v);
        }
        // The test comes before the step, because after the last entry of the address space addr
        // would wrap to 0 and the walk would start over.
        if (entry_last == last)
            break;
        addr = entry_last + 1;
    }
}

// `end` 0 stands for the top of the address space.
void ptdump_walk(ptdump_state *st, const ptdump_marker *markers, const u64 *pgdir,
                 unsigned long start, unsigned long end)
{
    // An end of 0 becomes the highest address here, which is the inclusive form walk_level
    // expects.
    walk_level(st, markers, pgdir, 0, start, end - 1);
    // a level below 0 closes the last run
    note_page(st, markers, end, -1, 0);
}
