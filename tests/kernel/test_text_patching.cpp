// Text patching once start-up is over: the linear alias of the kernel text
// is read-only, so every write goes through the temporary text-poke mapping,
// which is gone again afterwards; text in the vmalloc area is patched
// through its own page.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/uaccess.h>
#include <ovrel/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/insn.h>
#include <asm/memory.h>
#include <asm/patching.h>
#include <asm/pgtable.h>

extern "C" int ktest_patch_target(void);

static u32 mov_w0(u16 imm)
{
    return aarch64_insn_gen_movewide(AARCH64_INSN_REG_0, imm, 0, AARCH64_INSN_VARIANT_32BIT,
                                     AARCH64_INSN_MOVEWIDE_ZERO);
}

static bool text_poke_slot_empty(void)
{
    u64 *ptep = kernel_leaf_pte(fix_to_virt(FIX_TEXT_POKE0));
    return ptep && *ptep == 0;
}

KTEST(text_patching_linear_alias_read_only)
{
    void *text = (void *)ktest_patch_target;
    u32 orig, back;

    KASSERT(aarch64_insn_read(text, &orig) == 0);
    // neither the image mapping nor its linear alias takes a write
    KEXPECT(copy_to_kernel_nofault(lm_alias(text), &orig, sizeof(orig)) == -EFAULT);
    KEXPECT(copy_to_kernel_nofault(text, &orig, sizeof(orig)) == -EFAULT);

    // the patch goes through all the same, and leaves no writable alias
    KEXPECT(aarch64_insn_patch_text_nosync(text, mov_w0(3)) == 0);
    KEXPECT(ktest_patch_target() == 3);
    KEXPECT(text_poke_slot_empty());
    KEXPECT(aarch64_insn_patch_text_nosync(text, orig) == 0);
    KEXPECT(aarch64_insn_read(text, &back) == 0 && back == orig);
    KEXPECT(ktest_patch_target() == 1);
    KEXPECT(text_poke_slot_empty());
}

KTEST(text_patching_read_faults)
{
    u32 insn = 0x12345678;

    // the empty text-poke slot is a mapped-nowhere kernel address
    KEXPECT(aarch64_insn_read((void *)fix_to_virt(FIX_TEXT_POKE0), &insn) == -EFAULT);
    KEXPECT(insn == 0x12345678);
}

// Module text: a page mapped read-only in the vmalloc area (execution
// there waits for the module loader; the patch itself is the same).
KTEST(text_patching_vmalloc_text)
{
    page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
    KASSERT(pg);
    u32 *lin = (u32 *)page_address(pg);
    lin[1] = mov_w0(1);

    void *text = vmap(&pg, 1, VM_MAP, PAGE_KERNEL_RO);
    if (!text) {
        __free_pages(pg, 0);
        KASSERT(text);
    }
    u32 *insn = (u32 *)text + 1;
    u32 val = 0;
    KEXPECT(copy_to_kernel_nofault(insn, &val, 4) == -EFAULT);

    KEXPECT(aarch64_insn_patch_text_nosync((char *)insn + 2, mov_w0(7)) == -EINVAL);
    KEXPECT(aarch64_insn_patch_text_nosync(insn, mov_w0(7)) == 0);
    KEXPECT(aarch64_insn_read(insn, &val) == 0 && val == mov_w0(7));
    KEXPECT(lin[1] == mov_w0(7) && lin[0] == 0 && lin[2] == 0);
    KEXPECT(text_poke_slot_empty());

    vunmap(text);
    __free_pages(pg, 0);
}

// The fault-tolerant copies move every byte for any size and alignment, and
// stop with -14 at the first byte they cannot reach.
KTEST(text_patching_nofault_copies_any_alignment)
{
    alignas(16) u8 src[40], dst[40];
    for (int i = 0; i < 40; i++)
        src[i] = (u8)(i * 7 + 1);
    for (int s = 0; s < 8; s++) {
        for (int d = 0; d < 8; d++) {
            for (size_t n = 0; n <= 24; n += 3) {
                memset(dst, 0, sizeof(dst));
                KEXPECT(copy_from_kernel_nofault(dst + d, src + s, n) == 0);
                KEXPECT(memcmp(dst + d, src + s, n) == 0);
                memset(dst, 0, sizeof(dst));
                KEXPECT(copy_to_kernel_nofault(dst + d, src + s, n) == 0);
                KEXPECT(memcmp(dst + d, src + s, n) == 0);
                KEXPECT(dst[d + n] == 0 && (d == 0 || dst[d - 1] == 0));
            }
        }
    }
    // a vmalloc area followed by its guard page: the copy ends at the hole
    u8 *area = (u8 *)vmalloc(PAGE_SIZE);
    KASSERT(area);
    KEXPECT(copy_from_kernel_nofault(dst, area + PAGE_SIZE - 4, 8) == -EFAULT);
    KEXPECT(copy_to_kernel_nofault(area + PAGE_SIZE - 3, src, 6) == -EFAULT);
    KEXPECT(area[PAGE_SIZE - 3] == src[0]); // the reachable bytes were written
    vfree(area);
}
