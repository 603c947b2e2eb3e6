// Cache maintenance by virtual address, instruction/data coherence of
// pages that become executable, and the cache work around non-coherent DMA
// and persistent memory.
#include <asm/cacheflush.h>
#include <asm/cache_range.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <ovrel/mm.h>
#include <ovrel/bitops.h>
#include <ovrel/mm_types.h>
#include <ovrel/string.h>
#include <asm/pgprot.h>
#include <asm/pgtable.h>

#define CTR_IDC_SHIFT 28 // data cleaning not needed for instruction coherence
#define CTR_DIC_SHIFT 29 // instruction invalidation not needed

static inline u64 read_ctr(void) { return read_sysreg(ctr_el0); }
static inline unsigned long dcache_line(u64 ctr) { return 4UL << ((ctr >> 16) & 0xf); }
static inline unsigned long icache_line(u64 ctr) { return 4UL << (ctr & 0xf); }

static void dc_cvau_range(unsigned long start, unsigned long end, unsigned long line)
{
    cache_range_lines(start, end, line, [](unsigned long a) {
        __asm__ volatile("dc cvau, %0" ::"r"(a) : "memory");
    });
}

static void ic_ivau_range(unsigned long start, unsigned long end, unsigned long line)
{
    cache_range_lines(start, end, line, [](unsigned long a) {
        __asm__ volatile("ic ivau, %0" ::"r"(a) : "memory");
    });
}

void caches_clean_inval_pou(unsigned long start, unsigned long end)
{
    u64 ctr = read_ctr();
    if (ctr & (1UL << CTR_IDC_SHIFT)) {
        dsb(ishst);
    } else {
        dc_cvau_range(start, end, dcache_line(ctr));
        dsb(ish);
    }
    if (ctr & (1UL << CTR_DIC_SHIFT)) {
        isb();
        return;
    }
    ic_ivau_range(start, end, icache_line(ctr));
    dsb(ish);
    isb();
}

void icache_inval_pou(unsigned long start, unsigned long end)
{
    u64 ctr = read_ctr();
    if (!(ctr & (1UL << CTR_DIC_SHIFT))) {
        ic_ivau_range(start, end, icache_line(ctr));
        dsb(ish);
    }
    isb();
}

void dcache_clean_pou(unsigned long start, unsigned long end)
{
    u64 ctr = read_ctr();
    if (!(ctr & (1UL << CTR_IDC_SHIFT)))
        dc_cvau_range(start, end, dcache_line(ctr));
    dsb(ish);
}

void dcache_clean_inval_poc(unsigned long start, unsigned long end)
{
    cache_range_lines(start, end, dcache_line(read_ctr()), [](unsigned long a) {
        __asm__ volatile("dc civac, %0" ::"r"(a) : "memory");
    });
    dsb(sy);
}

// Clean to the point of persistence where the processor has it
// (ID_AA64ISAR1_EL1.DPB), else to the point of coherency.
void dcache_clean_pop(unsigned long start, unsigned long end)
{
    if (!(read_sysreg_s("s3_0_c0_c6_1") & 0xf)) {
        dcache_clean_poc(start, end);
        return;
    }
    cache_range_lines(start, end, dcache_line(read_ctr()), [](unsigned long a) {
        __asm__ volatile("sys #3, c7, c12, #1, %0" ::"r"(a) : "memory"); // dc cvap
    });
    dsb(sy);
}

void sync_icache_aliases(unsigned long start, unsigned long end)
{
    if (icache_traits & (1UL << ICACHEF_ALIASING)) {
        dcache_clean_pou(start, end);
        if (read_ctr() & (1UL << CTR_DIC_SHIFT)) {
            isb();
        } else {
            __asm__ volatile("ic ialluis" ::: "memory");
            dsb(ish);
            isb();
        }
    } else {
        caches_clean_inval_pou(start, end);
    }
}

// The page may have been written through the kernel mapping: its
// instruction cache must be made coherent again before it is executed.
void flush_dcache_page(page *page)
{
    if (test_bit(PG_arch_1, &page->flags))
        clear_bit(PG_arch_1, &page->flags);
}

void arch_wb_cache_pmem(void *addr, size_t size)
{
    dmb(osh);
    dcache_clean_pop((unsigned long)addr, (unsigned long)addr + size);
}

void arch_invalidate_pmem(void *addr, size_t size)
{
    dcache_inval_poc((unsigned long)addr, (unsigned long)addr + size);
}

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, int dir)
{
    unsigned long start = (unsigned long)phys_to_virt(paddr);
    dcache_clean_poc(start, start + size);
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, int dir)
{
    if (dir == 1) // the device only read it
        return;
    unsigned long start = (unsigned long)phys_to_virt(paddr);
    dcache_inval_poc(start, start + size);
}

void arch_dma_prep_coherent(page *page, size_t size)
{
    unsigned long start = (unsigned long)page_address(page);
    dcache_clean_inval_poc(start, start + size);
}

// ---- pages that become executable, and page copies ------------------------------------

extern "C" void copy_page(void *dst, const void *src);

// A user executable page is about to be mapped: its instruction cache must
// see what was written through the kernel mapping. A compound page is
// made coherent, and marked, as a whole.
void __sync_icache_dcache(u64 pte)
{
    page *pg = compound_head(pfn_to_page(pte_phys_val(pte) >> PAGE_SHIFT));
    if (!test_bit(PG_arch_1, &pg->flags)) {
        unsigned long start = (unsigned long)page_address(pg);
        sync_icache_aliases(start, start + (PAGE_SIZE << compound_order(pg)));
        set_bit(PG_arch_1, &pg->flags);
    }
}

void copy_highpage(page *to, page *from) { copy_page(page_address(to), page_address(from)); }

void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *vma)
{
    copy_highpage(to, from);
    flush_dcache_page(to);
}

// A write into a user page through the kernel (a debugger's poke): an
// executable mapping must fetch the new instructions.
void copy_to_user_page(vm_area_struct *vma, page *pg, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len)
{
    memcpy(dst, src, len);
    if (vma->vm_flags & VM_EXEC)
        sync_icache_aliases((unsigned long)dst, (unsigned long)dst + len);
}
