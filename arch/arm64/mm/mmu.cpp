// The kernel's translation tables: the fixed-address window, the kernel
// image and the linear map of all memory in swapper_pg_dir, and permission
// changes of live kernel mappings.
//
// Locking: table construction takes the fixed-window lock (in
// pgtable_build.cpp) because it borrows the temporary slots FIX_PTE,
// FIX_PMD and FIX_PUD; writes to swapper_pg_dir go through FIX_PGD under
// swapper_pgdir_lock.
#define pr_fmt(fmt) fmt
#include <ovrel/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/spinlock.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/sparse.h>
#include <ovrel/mm.h>
#include <ovrel/errno.h>

extern "C" char idmap_pg_dir[], reserved_pg_dir[];
extern "C" void idmap_cpu_replace_ttbr1(u64 ttbr1);
extern bool rodata_enabled, rodata_full;
extern bool crash_page_granular;

// The kernel's top-level table. It lives among the read-only data and is
// only ever written through FIX_PGD.
extern "C" {
[[gnu::section(".rodata..swapper_pg_dir"), gnu::aligned(4096)]] u64 swapper_pg_dir[PTRS_PER_TABLE];
}

bool arm64_use_ng_mappings;
// The table that the kernel half runs on: init_pg_dir until paging_init.
static u64 *kernel_pgdir;
static u64 idmap_t0sz = 16;
static DEFINE_SPINLOCK(swapper_pgdir_lock);

// Static tables of the fixed window: one upper, one middle and one last
// level table, hooked in at the top-level entry of FIXADDR_START.
[[gnu::aligned(4096)]] static u64 bm_pud[PTRS_PER_TABLE];
[[gnu::aligned(4096)]] static u64 bm_pmd[PTRS_PER_TABLE];
[[gnu::aligned(4096)]] static u64 bm_pte[PTRS_PER_TABLE];
static void *early_fdt_ptr;

static u64 *live_pgdir(void) { return kernel_pgdir ? kernel_pgdir : init_pg_dir; }

// --- the fixed-address window ----------------------------------------------------

static bool in_swapper_pgdir(const void *addr)
{
    return ((unsigned long)addr & PAGE_MASK) == (unsigned long)swapper_pg_dir;
}

void pgtable_write_top(u64 *pgdp, u64 val)
{
    if (in_swapper_pgdir(pgdp)) {
        set_swapper_pgd(pgdp, val);
        return;
    }
    *(volatile u64 *)pgdp = val;
    dsb(ishst);
    isb();
}

void pgtable_sync_kernel_entry(void)
{
    dsb(ishst);
    isb();
}

void early_fixmap_init(void)
{
    unsigned long addr = FIXADDR_START;
    u64 *pgdp = live_pgdir() + pgd_index(addr);
    u64 pgd = *(volatile u64 *)pgdp;
    if (!pgd)
        pgtable_write_top(pgdp, __pa_symbol(bm_pud) | PMD_TYPE_TABLE | PMD_TABLE_UXN);
    else
        BUG_ON(pte_phys_val(pgd) != __pa_symbol(bm_pud));
    if (!bm_pud[pud_index(addr)])
        bm_pud[pud_index(addr)] = __pa_symbol(bm_pmd) | PMD_TYPE_TABLE | PMD_TABLE_UXN;
    unsigned long slots = fix_to_virt(FIX_BTMAP_BEGIN);
    bm_pmd[pmd_index(slots)] = __pa_symbol(bm_pte) | PMD_TYPE_TABLE | PMD_TABLE_UXN;
    // every page slot must sit under the one last-level table
    BUG_ON(pmd_index(fix_to_virt(FIX_BTMAP_BEGIN)) != pmd_index(fix_to_virt(FIX_BTMAP_END)) ||
           pmd_index(fix_to_virt(FIX_PGD)) != pmd_index(fix_to_virt(FIX_EARLYCON_MEM_BASE)));
    dsb(ishst);
    isb();
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
    BUG_ON(idx <= FIX_HOLE || idx >= __end_of_fixed_addresses);
    unsigned long addr = __fix_to_virt(idx);
    volatile u64 *ptep = &bm_pte[pte_index(addr)];
    if (prot) {
        *ptep = (phys & PTE_ADDR_MASK) | prot;
        pgtable_sync_kernel_entry();
    } else {
        *ptep = 0;
        flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
    }
}

static const enum fixed_addresses table_slots[] = {FIX_PTE, FIX_PMD, FIX_PUD};

u64 *pgtable_map_table(pgtable_slot slot, phys_addr_t table)
{
    __set_fixmap(table_slots[slot], table, PAGE_KERNEL);
    return (u64 *)fix_to_virt(table_slots[slot]);
}

void pgtable_unmap_table(pgtable_slot slot) { clear_fixmap(table_slots[slot]); }

void set_swapper_pgd(u64 *pgdp, u64 val)
{
    spin_lock(&swapper_pgdir_lock);
    __set_fixmap(FIX_PGD, __pa_symbol(pgdp) & PAGE_MASK, PAGE_KERNEL);
    volatile u64 *fixmap_pgdp = (volatile u64 *)(fix_to_virt(FIX_PGD) + ((unsigned long)pgdp & ~PAGE_MASK));
    *fixmap_pgdp = val;
    dsb(ishst);
    isb();
    clear_fixmap(FIX_PGD);
    spin_unlock(&swapper_pgdir_lock);
}

// A mapping in the kernel table whose tables already exist.
static void create_mapping_noalloc(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot)
{
    if (virt < PAGE_OFFSET) {
        pr_warn("BUG: not creating mapping for %pa at 0x%016lx - outside kernel range\n", &phys,
                virt);
        return;
    }
    __create_pgd_mapping(live_pgdir(), phys, virt, size, prot, nullptr, NO_CONT_MAPPINGS);
}

void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot)
{
    if (!dt_phys || (dt_phys & 7))
        return nullptr;
    early_fixmap_init();
    unsigned long dt_virt_base = __fix_to_virt(FIX_FDT);
    phys_addr_t offset = dt_phys & (SZ_2M - 1);
    phys_addr_t base = dt_phys - offset;
    const u8 *h = (const u8 *)(dt_virt_base + offset);

    create_mapping_noalloc(base, dt_virt_base, SZ_2M, prot);
    u32 magic = ((u32)h[0] << 24) | ((u32)h[1] << 16) | ((u32)h[2] << 8) | h[3];
    if (magic != 0xd00dfeed)
        return nullptr;
    u32 total = ((u32)h[4] << 24) | ((u32)h[5] << 16) | ((u32)h[6] << 8) | h[7];
    if (total > MAX_FDT_SIZE)
        return nullptr;
    if (offset + total > SZ_2M)
        create_mapping_noalloc(base, dt_virt_base, round_up(offset + total, SZ_2M), prot);
    if (size)
        *size = (int)total;
    return (void *)h;
}

extern "C" void early_fdt_map(u64 dt_phys) { early_fdt_ptr = fixmap_remap_fdt(dt_phys, nullptr); }

void *get_early_fdt_ptr(void) { return early_fdt_ptr; }

// --- boot-time tables ------------------------------------------------------------------

phys_addr_t early_pgtable_alloc(int shift)
{
    phys_addr_t phys = memblock_phys_alloc_range(PAGE_SIZE, PAGE_SIZE, 0,
                                                 MEMBLOCK_ALLOC_NOLEAKTRACE);
    if (!phys)
        panic("Failed to allocate page table page\n");
    // not linear-mapped yet (or not for long): clear it through the window
    void *ptr = pgtable_map_table(PGTABLE_SLOT_PTE, phys);
    memset(ptr, 0, PAGE_SIZE);
    pgtable_unmap_table(PGTABLE_SLOT_PTE);
    return phys;
}

bool can_set_direct_map(void) { return rodata_full; }

static void map_kernel_segment(u64 *pgdp, void *va_start, void *va_end, u64 prot, int flags)
{
    phys_addr_t pa_start = __pa_symbol(va_start);
    unsigned long size = (unsigned long)va_end - (unsigned long)va_start;
    BUG_ON(!PAGE_ALIGNED(pa_start));
    BUG_ON(!PAGE_ALIGNED(size));
    if (size)
        __create_pgd_mapping(pgdp, pa_start, (unsigned long)va_start, size, prot,
                             early_pgtable_alloc, flags);
}

// The image's text ends where its read-only data begins, and its init
// text where its init data begins: both are page boundaries.
static void *page_end(const void *p) { return (void *)PAGE_ALIGN((unsigned long)p); }

static void map_kernel(u64 *pgdp)
{
    u64 text_prot = rodata_enabled ? PAGE_KERNEL_ROX : PAGE_KERNEL_EXEC;
    map_kernel_segment(pgdp, _stext, __start_rodata, text_prot, 0);
    map_kernel_segment(pgdp, __start_rodata, __init_begin, PAGE_KERNEL, NO_CONT_MAPPINGS);
    map_kernel_segment(pgdp, __init_begin, page_end(_einittext), text_prot, 0);
    map_kernel_segment(pgdp, page_end(_einittext), __init_end, PAGE_KERNEL, 0);
    map_kernel_segment(pgdp, __init_end, _end, PAGE_KERNEL, 0);

    // the fixed window comes along unchanged
    u64 *fix_pgdp = pgdp + pgd_index(FIXADDR_START);
    u64 running = live_pgdir()[pgd_index(FIXADDR_START)];
    BUG_ON(*fix_pgdp);
    *fix_pgdp = running;
}

static void map_mem(u64 *pgdp)
{
    int flags = NO_EXEC_MAPPINGS;
    if (can_set_direct_map() || crash_page_granular)
        flags |= NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS;

    // The kernel text's linear alias is mapped on its own below, so that
    // it can be made read-only without splitting the blocks around it.
    phys_addr_t kernel_start = __pa_symbol(_stext);
    phys_addr_t kernel_end = __pa_symbol(__init_begin);
    memblock_mark_nomap(kernel_start, kernel_end - kernel_start);

    phys_addr_t start, end;
    u64 i;
    for_each_mem_range(i, &start, &end) {
        if (start >= end)
            break;
        __create_pgd_mapping(pgdp, start, (unsigned long)__va(start), end - start,
                             PAGE_KERNEL_TAGGED, early_pgtable_alloc, flags);
    }
    __create_pgd_mapping(pgdp, kernel_start, (unsigned long)__va(kernel_start),
                         kernel_end - kernel_start, PAGE_KERNEL, early_pgtable_alloc,
                         NO_CONT_MAPPINGS);
    memblock_clear_nomap(kernel_start, kernel_end - kernel_start);
}

static void cpu_set_t0sz(u64 t0sz)
{
    u64 tcr = read_sysreg(tcr_el1);
    write_sysreg((tcr & ~0x3fUL) | t0sz, tcr_el1);
    isb();
}

static void local_flush_tlb_all(void)
{
    dsb(nshst);
    __asm__ volatile("tlbi vmalle1" ::: "memory");
    dsb(nsh);
    isb();
}

// Points TTBR1 at a new table. Both the old and the new table map the
// running kernel, possibly with other block sizes: the switch goes through
// the empty table, from code that runs in the identity map.
static void cpu_replace_ttbr1(phys_addr_t pgd_phys)
{
    cpu_set_t0sz(idmap_t0sz);
    write_sysreg(__pa_symbol(idmap_pg_dir), ttbr0_el1);
    isb();
    local_flush_tlb_all();

    auto replace = (void (*)(u64))__pa_symbol(idmap_cpu_replace_ttbr1);
    replace(pgd_phys);

    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
    local_flush_tlb_all();
    cpu_set_t0sz(64 - VA_BITS);
}

void __init paging_init(void)
{
    __set_fixmap(FIX_PGD, __pa_symbol(swapper_pg_dir), PAGE_KERNEL);
    u64 *pgdp = (u64 *)fix_to_virt(FIX_PGD);
    idmap_t0sz = __builtin_clzl(__pa_symbol(_end) | GENMASK(47, 0));

    map_kernel(pgdp);
    map_mem(pgdp);
    clear_fixmap(FIX_PGD);

    cpu_replace_ttbr1(__pa_symbol(swapper_pg_dir));
    kernel_pgdir = swapper_pg_dir;

    memblock_phys_free(__pa_symbol(init_pg_dir), __pa_symbol(init_pg_end) - __pa_symbol(init_pg_dir));
    memblock_allow_resize();
}

// --- the memory map -------------------------------------------------------------------

// Page descriptors of a whole section (2 MB of them) are mapped with 2 MB
// blocks; shorter ranges (sub-sections) with pages.
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
    WARN_ON(start < VMEMMAP_START || end > VMEMMAP_END);
    WARN_ONCE(end - start > PAGES_PER_SECTION * STRUCT_PAGE_SIZE,
              "vmemmap_populate: more than one section\n");
    if (end - start < PAGES_PER_SECTION * STRUCT_PAGE_SIZE)
        return vmemmap_populate_basepages(start, end, node, altmap);

    for (unsigned long addr = start; addr < end;) {
        unsigned long next = min((addr & PMD_MASK) + PMD_SIZE, end);
        u64 *pgdp = vmemmap_pgd_populate(addr, node);
        u64 *pudp = pgdp ? vmemmap_pud_populate(pgdp, addr, node) : nullptr;
        if (!pudp)
            return -ENOMEM;
        u64 *pmdp = (u64 *)__va(pte_phys_val(*pudp)) + pmd_index(addr);
        if (*pmdp) {
            vmemmap_verify(pmdp, node, addr, next);
        } else {
            void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);
            if (p)
                pmd_set_huge(pmdp, __pa(p), PROT_SECT_VMEMMAP);
            else if (vmemmap_populate_basepages(addr, next, node, altmap))
                return -ENOMEM;
        }
        addr = next;
    }
    return 0;
}

// --- tightening after boot ---------------------------------------------------------

void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot)
{
    if (virt < PAGE_OFFSET) {
        pr_warn("BUG: not updating mapping for %pa at 0x%016lx - outside kernel range\n", &phys,
                virt);
        return;
    }
    __create_pgd_mapping(live_pgdir(), phys, virt, size, prot, nullptr, NO_CONT_MAPPINGS);
    // permissions changed: drop what the TLB still holds
    flush_tlb_kernel_range(virt, virt + size);
}

void mark_rodata_ro(void)
{
    unsigned long section_size = (unsigned long)__init_begin - (unsigned long)__start_rodata;
    update_mapping_prot(__pa_symbol(__start_rodata), (unsigned long)__start_rodata, section_size,
                        PAGE_KERNEL_RO);
    ptdump_check_wx();
}

void mark_linear_text_alias_ro(void)
{
    update_mapping_prot(__pa_symbol(_stext), (unsigned long)__va(__pa_symbol(_stext)),
                        (unsigned long)__init_begin - (unsigned long)_stext, PAGE_KERNEL_RO);
}

// The last-level entry of `addr` in the kernel table, or null where a
// level is empty or maps a block.
u64 *kernel_leaf_pte(unsigned long addr)
{
    u64 v = live_pgdir()[pgd_index(addr)];
    if (!pmd_table_val(v))
        return nullptr;
    v = ((u64 *)__va(pte_phys_val(v)))[pud_index(addr)];
    if (!pmd_table_val(v))
        return nullptr;
    v = ((u64 *)__va(pte_phys_val(v)))[pmd_index(addr)];
    if (!pmd_table_val(v))
        return nullptr;
    return (u64 *)__va(pte_phys_val(v)) + pte_index(addr);
}

// Linear-map entries of single pages (page-granular linear map only); the
// caller invalidates the TLB.
int set_direct_map_invalid_noflush(page *pg)
{
    if (!can_set_direct_map())
        return 0;
    u64 *ptep = kernel_leaf_pte((unsigned long)page_address(pg));
    if (!ptep)
        return -EINVAL;
    *(volatile u64 *)ptep = *ptep & ~PTE_VALID;
    return 0;
}

int set_direct_map_default_noflush(page *pg)
{
    if (!can_set_direct_map())
        return 0;
    u64 *ptep = kernel_leaf_pte((unsigned long)page_address(pg));
    if (!ptep)
        return -EINVAL;
    *(volatile u64 *)ptep = (*ptep | PTE_VALID | PTE_WRITE) & ~PTE_RDONLY;
    pgtable_sync_kernel_entry();
    return 0;
}

bool kernel_page_present(page *pg) { return kernel_page_present_va((unsigned long)page_address(pg)); }

// Whether the kernel table maps `addr` (a walk of the live table).
bool kernel_page_present_va(unsigned long addr)
{
    u64 v = live_pgdir()[pgd_index(addr)];
    if (!v)
        return false;
    const u64 *pud = (const u64 *)__va(pte_phys_val(v));
    v = pud[pud_index(addr)];
    if (!v)
        return false;
    if (pmd_sect_val(v))
        return true;
    const u64 *pmd = (const u64 *)__va(pte_phys_val(v));
    v = pmd[pmd_index(addr)];
    if (!v)
        return false;
    if (pmd_sect_val(v))
        return true;
    const u64 *pte = (const u64 *)__va(pte_phys_val(v));
    return pte[pte_index(addr)] & PTE_VALID;
}

// --- the writable-and-executable check -------------------------------------------------

bool ptdump_check_wx(void)
{
    static const ptdump_marker markers[] = {
        {PAGE_OFFSET, "Linear Mapping start"},
        {~0UL, nullptr},
    };
    ptdump_state st = {};
    st.level = -1;
    st.check_wx = true;
    ptdump_init();
    ptdump_walk(&st, markers, live_pgdir(), PAGE_OFFSET, 0);
    if (st.wx_pages || st.uxn_pages) {
        pr_warn("Checked W+X mappings: FAILED, %lu W+X pages found, %lu non-UXN pages found\n",
                st.wx_pages, st.uxn_pages);
        return false;
    }
    pr_info("Checked W+X mappings: passed, no W+X pages found\n");
    return true;
}
