// The user-copy routines against a real user mapping: one page readable and
// writable at EL0 with nothing mapped after it, so that copies and clears of
// every length up to a few blocks, starting at every distance from the hole,
// run into the fault at each point of the routines (alignment steps, 64-byte
// blocks, 16-byte pieces, tail) and must report what they did not do.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <asm/sysreg.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

extern "C" u64 reserved_pg_dir[];

#define UCOPY_VA 0x600000UL

static unsigned long ucopy_tables[8];
static int ucopy_nr_tables;

static phys_addr_t ucopy_pgtable_alloc(int shift)
{
    unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    if (!page || ucopy_nr_tables == (int)ARRAY_SIZE(ucopy_tables))
        return 0;
    ucopy_tables[ucopy_nr_tables++] = page;
    return __pa(page);
}

static void ucopy_tlb_flush(void)
{
    __asm__ __volatile__("dsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");
}

KTEST(fault_uaccess_partial_copies)
{
    ucopy_nr_tables = 0;
    unsigned long data = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    unsigned long pgd = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    KASSERT(data && pgd);
    u64 prot = PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_NG | PTE_USER | PTE_PXN | PTE_UXN |
               PTE_ATTRINDX(MT_NORMAL);
    __create_pgd_mapping((u64 *)pgd, __pa(data), UCOPY_VA, PAGE_SIZE, prot, ucopy_pgtable_alloc,
                         NO_BLOCK_MAPPINGS);

    static unsigned char src[256], dst[256];
    for (unsigned i = 0; i < sizeof(src); i++)
        src[i] = (unsigned char)(i * 13 + 5);
    unsigned char *kpage = (unsigned char *)data;
    const unsigned long end = UCOPY_VA + PAGE_SIZE;
    unsigned bad_from = 0, bad_to = 0, bad_clear = 0;

    write_sysreg(__pa(pgd), ttbr0_el1);
    ucopy_tlb_flush();
    for (unsigned n = 0; n <= 200; n++) {
        // d: the bytes of the range that lie in the mapped page
        for (unsigned d = 0; d <= n + 17; d++) {
            unsigned long uaddr = end - d;
            unsigned char *kaddr = kpage + PAGE_SIZE - d;
            unsigned long missing = n > d ? n - d : 0;

            for (unsigned i = 0; i < d; i++)
                kaddr[i] = (unsigned char)(i * 7 + 1);
            memset(dst, 0x77, sizeof(dst));
            unsigned long left = __arch_copy_from_user(dst, (const void __user *)uaddr, n);
            unsigned long done = n - left;
            // never claims more than the mapping allows, always makes
            // progress when the first byte is readable, copies exactly
            bool ok = left <= n && left >= missing && (d == 0 || n == 0 || done > 0);
            for (unsigned long i = 0; ok && i < done; i++)
                ok = dst[i] == kaddr[i];
            bad_from += !ok;

            memset(kaddr, 0x55, d);
            left = __arch_copy_to_user((void __user *)uaddr, src, n);
            done = n - left;
            ok = left <= n && left >= missing && (d == 0 || n == 0 || done > 0);
            for (unsigned long i = 0; ok && i < done; i++)
                ok = kaddr[i] == src[i];
            bad_to += !ok;

            memset(kaddr, 0x55, d);
            left = __arch_clear_user((void __user *)uaddr, n);
            done = n - left;
            ok = left <= n && left >= missing;
            for (unsigned long i = 0; ok && i < done; i++)
                ok = kaddr[i] == 0;
            bad_clear += !ok;
        }
    }
    // the mapping is there, and the hole after it faults
    unsigned long in_page = __arch_copy_from_user(dst, (const void __user *)UCOPY_VA, 16);
    unsigned long across = __arch_copy_from_user(dst, (const void __user *)(end - 3), 10);
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    ucopy_tlb_flush();

    KEXPECT(in_page == 0);
    KEXPECT(across >= 7 && across <= 9);
    KEXPECT(bad_from == 0);
    KEXPECT(bad_to == 0);
    KEXPECT(bad_clear == 0);
    for (int i = 0; i < ucopy_nr_tables; i++)
        free_pages(ucopy_tables[i], 0);
    free_pages(pgd, 0);
    free_pages(data, 0);
}
