// Fixed mappings in the top gigabyte of the kernel half, hooked into the boot
// page tables: two 2 MB blocks for the device tree and a level-3 table of
// 4 KB slots for early I/O.
#include <asm/fixmap.h>
#include <asm/barrier.h>
#include <ovrel/kernel.h>

// Links static tables into the boot page directory once, then maps by writing block or page
// entries and invalidating the old translation. fixmap_remap_fdt does the linking itself;
// __set_fixmap does not, so early_fixmap_init must run before a slot is used. early_fdt_map keeps
// the resulting pointer, or null, for get_early_fdt_ptr.
extern "C" u64 init_pg_dir[];
static u64 bm_pud[512] __aligned(4096);
static u64 bm_pmd[512] __aligned(4096);
static u64 bm_pte[512] __aligned(4096);
static void *early_fdt_ptr;

#define PTE_TABLE 3UL

static inline void flush_tlb_kernel_page(unsigned long va)
{
    dsb(ishst);
    __asm__ volatile("tlbi vaale1is, %0" ::"r"(va >> 12) : "memory");
    dsb(ish);
    isb();
}

void early_fixmap_init(void)
{
    u64 *pgd = init_pg_dir;
    if (pgd[(FIXMAP_BASE >> 39) & 511] & 1)
        return;
    bm_pud[(FIXMAP_BASE >> 30) & 511] = __pa_symbol(bm_pmd) | PTE_TABLE;
    bm_pmd[(FIX_PTE_BASE >> 21) & 511] = __pa_symbol(bm_pte) | PTE_TABLE;
    // The lower tables must be visible to the walker before the top entry makes them reachable.
    dsb(ishst);
    pgd[(FIXMAP_BASE >> 39) & 511] = __pa_symbol(bm_pud) | PTE_TABLE;
    dsb(ishst);
    isb();
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
    unsigned long va = __fix_to_virt(idx);
    // A zero prot empties the slot, whatever phys holds.
    bm_pte[(va >> 12) & 511] = prot ? ((phys & PAGE_MASK) | prot) : 0;
    flush_tlb_kernel_page(va);
}

void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size)
{
    if (!dt_phys || (dt_phys & 7))
        return nullptr;
    early_fixmap_init();
    phys_addr_t base = dt_phys & ~(SZ_2M - 1);
    for (unsigned i = 0; i < FIX_FDT_SIZE / SZ_2M; i++) {
        unsigned long va = FIX_FDT_BASE + i * SZ_2M;
        bm_pmd[(va >> 21) & 511] = (base + i * SZ_2M) | PROT_NORMAL_BLOCK;
        flush_tlb_kernel_page(va);
    }
    // A tree at 0x48300000 is mapped from 0x48200000 and starts 1 MB in; at the full 2 MB it ends
    // inside the second block.
    void *fdt = (void *)(FIX_FDT_BASE + (dt_phys & (SZ_2M - 1)));
    const u8 *h = (const u8 *)fdt;
    // Header fields are big-endian, so they are assembled byte by byte.
    u32 magic = ((u32)h[0] << 24) | ((u32)h[1] << 16) | ((u32)h[2] << 8) | h[3];
    u32 total = ((u32)h[4] << 24) | ((u32)h[5] << 16) | ((u32)h[6] << 8) | h[7];
    if (magic != 0xd00dfeed || total > SZ_2M)
        return nullptr;
    if (size)
        *size = (int)total;
    return fdt;
}

extern "C" void early_fdt_map(u64 dt_phys)
{
    early_fdt_ptr = fixmap_remap_fdt(dt_phys, nullptr);
}

void *get_early_fdt_ptr(void) { return early_fdt_ptr; }
