// Cache coherence of pages that become executable, page copies, user-range
// cache maintenance and user top-level tables on the running CPU.
#include <ovrel/ktest.h>
#include <ovrel/bitops.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/string.h>
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/pgprot.h>
#include <asm/pgtable.h>

static u64 user_pte_of(page *pg) { return page_to_phys(pg) | 0x0020000000000fc3UL; } // user read-only, executable

KTEST(mm_sync_icache_dcache)
{
    // a single page: made coherent once, again after a kernel write
    page *pg = alloc_pages(GFP_KERNEL, 0);
    KASSERT(pg);
    clear_bit(PG_arch_1, &pg->flags);
    __sync_icache_dcache(user_pte_of(pg));
    KEXPECT(test_bit(PG_arch_1, &pg->flags));
    flush_dcache_page(pg);
    KEXPECT(!test_bit(PG_arch_1, &pg->flags));
    __free_pages(pg, 0);

    // a compound page is handled through its head, whatever page is mapped
    page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    KASSERT(head);
    clear_bit(PG_arch_1, &head->flags);
    __sync_icache_dcache(user_pte_of(head + 3));
    KEXPECT(test_bit(PG_arch_1, &head->flags));
    KEXPECT(!test_bit(PG_arch_1, &head[3].flags));
    __free_pages(head, 2);
}

KTEST(mm_copy_highpage)
{
    page *from = alloc_pages(GFP_KERNEL, 0), *to = alloc_pages(GFP_KERNEL, 0);
    KASSERT(from && to);
    unsigned char *src = (unsigned char *)page_address(from);
    for (int i = 0; i < 4096; i++)
        src[i] = (unsigned char)(i * 7 + 3);
    set_bit(PG_arch_1, &to->flags);
    copy_highpage(to, from);
    KEXPECT(!memcmp(page_address(to), src, 4096));
    // the user form leaves the destination to be made coherent again
    KEXPECT(test_bit(PG_arch_1, &to->flags));
    memset(page_address(to), 0, 4096);
    copy_user_highpage(to, from, 0x400000, nullptr);
    KEXPECT(!memcmp(page_address(to), src, 4096));
    KEXPECT(!test_bit(PG_arch_1, &to->flags));

    vm_area_struct vma = {};
    vma.vm_flags = VM_READ | VM_EXEC;
    static const unsigned char code[] = {0xc0, 0x03, 0x5f, 0xd6}; // ret
    copy_to_user_page(&vma, to, 0x400010, (char *)page_address(to) + 16, code, sizeof(code));
    KEXPECT(!memcmp((char *)page_address(to) + 16, code, sizeof(code)));
    __free_pages(from, 0);
    __free_pages(to, 0);
}

KTEST(mm_user_cache_maintenance)
{
    static unsigned char buf[256];
    unsigned long b = (unsigned long)buf;
    KEXPECT(caches_clean_inval_user_pou(b, b + sizeof(buf)) == 0);
    // nothing is mapped at user addresses here: a line operation that
    // faults ends with -EFAULT (QEMU does not translate for them and runs
    // through)
    int ret = caches_clean_inval_user_pou(0x10000, 0x10100);
    KEXPECT(ret == 0 || ret == -14);
}

// A buffer handed back by a device may share its first and last cache
// lines with other data: invalidating them must not lose what the CPU wrote
// there. (QEMU keeps no data cache, so this mainly shows the walk ends and
// touches nothing else; on hardware the neighbours would be lost.)
KTEST(mm_dma_sync_for_cpu_keeps_partial_line_neighbours)
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    KASSERT(pg);
    unsigned char *p = (unsigned char *)page_address(pg);
    memset(p, 0x5a, PAGE_SIZE);
    phys_addr_t phys = page_to_phys(pg);
    // partial lines at both ends, whole lines between
    arch_sync_dma_for_cpu(phys + 0x8, 0xf0, 2);
    arch_sync_dma_for_cpu(phys + 0x210, 0x10, 2); // inside one line
    arch_sync_dma_for_cpu(phys + 0x400, 0, 2);    // empty
    bool kept = true;
    for (int i = 0; i < PAGE_SIZE; i++)
        kept &= p[i] == 0x5a;
    KEXPECT(kept);
    __free_pages(pg, 0);
}

KTEST(mm_user_pgd)
{
    mm_struct mm = {};
    u64 *pgd = pgd_alloc(&mm);
    KASSERT(pgd);
    KEXPECT(IS_ALIGNED((unsigned long)pgd, PAGE_SIZE));
    bool zero = true;
    for (int i = 0; i < 512; i++)
        zero &= pgd[i] == 0;
    KEXPECT(zero);
    pgd_free(&mm, pgd);
}
