// The EL2 stub vectors copied for hibernation resume and kexec.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <asm/memory.h>
#include <asm/trans_pgd.h>

static void *zeroed_page(void *arg) { return (void *)get_zeroed_page(GFP_KERNEL); }
static void *no_page(void *arg) { return nullptr; }

KTEST(mm_trans_pgd_el2_vectors)
{
    trans_pgd_info info = {.trans_alloc_page = zeroed_page, .trans_alloc_arg = nullptr};
    phys_addr_t pa = 0;
    KASSERT(trans_pgd_copy_el2_vectors(&info, &pa) == 0);
    KEXPECT(pa && IS_ALIGNED(pa, PAGE_SIZE));
    const u32 *copy = (const u32 *)__va(pa);
    KEXPECT(!memcmp(copy, trans_pgd_stub_vectors, TRANS_PGD_VECTORS_SIZE));
    // every slot but the one for an HVC from EL1 spins on itself
    for (int slot = 0; slot < 16; slot++)
        KEXPECT((copy[slot * 32] == 0x14000000) == (slot != 8));
    free_page((unsigned long)copy);

    info.trans_alloc_page = no_page;
    KEXPECT(trans_pgd_copy_el2_vectors(&info, &pa) == -ENOMEM);
}
