// Answers of a user-space fault handler on a fresh address space that the
// test thread uses as its own: copies from a buffer in the same address
// space, zero pages, continue over a memory file, write protection, and the
// refusals (present entries, unregistered areas, a pending remap event).
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/file.h>
#include <ovrel/pagemap.h>
#include <ovrel/shmem_fs.h>
#include <ovrel/userfaultfd_k.h>
#include <asm/pgtable.h>
#include "ktest_mm.h"


namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long D = 0x200000000UL; // destination areas
constexpr unsigned long S = 0x300000000UL; // the handler's buffer

int ctx_token;
userfaultfd_ctx *const CTX = reinterpret_cast<userfaultfd_ctx *>(&ctx_token);

unsigned long map(unsigned long addr, unsigned long pages, file *f = nullptr, int flags = MAP_PRIVATE,
                  unsigned long pgoff = 0)
{
    return vm_mmap(f, addr, pages * P, PROT_READ | PROT_WRITE, flags | MAP_FIXED | (f ? 0 : MAP_ANONYMOUS),
                   pgoff * P);
}

// What registering the area with a context leaves behind.
void register_area(mm_struct *mm, unsigned long addr, unsigned long flags) __no_thread_safety_analysis
{
    mmap_write_lock(mm);
    vm_area_struct *vma = find_vma(mm, addr);
    vma->vm_userfaultfd_ctx = CTX;
    vma->vm_flags |= flags;
    mmap_write_unlock(mm);
}

u64 pte_at(mm_struct *mm, unsigned long addr) __no_thread_safety_analysis
{
    u64 *ptep;
    spinlock *ptl;
    u64 v = 0;
    mmap_read_lock(mm);
    if (follow_pte(mm, addr, &ptep, &ptl) == 0) {
        v = READ_ONCE(*ptep);
        spin_unlock(ptl);
    }
    mmap_read_unlock(mm);
    return v;
}

// Whether every byte of the page at addr is c.
bool page_is(unsigned long addr, unsigned char c)
{
    static unsigned char buf[PAGE_SIZE];
    if (copy_from_user(buf, (const void __user *)addr, P))
        return false;
    for (unsigned char b : buf)
        if (b != c)
            return false;
    return true;
}

bool fill_user(unsigned long addr, unsigned char c)
{
    static unsigned char buf[PAGE_SIZE];
    memset(buf, c, P);
    return copy_to_user((void __user *)addr, buf, P) == 0;
}

} // namespace

KTEST(mm_uffd_copy_and_zeropage_fill_only_holes)
{
    ktest_live_mm u;
    KASSERT(u.mm && current->mm == u.mm);
    KASSERT(map(D, 8) == D && map(S, 4) == S);
    register_area(u.mm, D, VM_UFFD_MISSING);
    // source pages 0 and 1 present; page 2 never touched, so the copy
    // under the lock faults and is redone outside it
    KASSERT(fill_user(S, 0xa1) && fill_user(S + P, 0xb2));

    KEXPECT(mfill_zeropage(u.mm, D + 2 * P, P, nullptr) == (ssize_t)P);
    u64 z = pte_at(u.mm, D + 2 * P);
    KEXPECT(pte_pfn(z) == zero_pfn() && !pte_write(z));

    // stops at the present page and answers the bytes before it
    KEXPECT(mcopy_atomic(u.mm, D, S, 4 * P, nullptr, 0) == (ssize_t)(2 * P));
    KEXPECT(page_is(D, 0xa1) && page_is(D + P, 0xb2));
    KEXPECT(pte_write(pte_at(u.mm, D)) && pte_dirty(pte_at(u.mm, D)));
    KEXPECT(mcopy_atomic(u.mm, D + 2 * P, S, P, nullptr, 0) == -EEXIST);
    KEXPECT(mfill_zeropage(u.mm, D, P, nullptr) == -EEXIST);

    // a source page not present in the handler is copied outside the lock
    KEXPECT(mcopy_atomic(u.mm, D + 4 * P, S + 2 * P, 2 * P, nullptr, 0) == (ssize_t)(2 * P));
    KEXPECT(page_is(D + 4 * P, 0));
    KEXPECT(page_is(D + 5 * P, 0));
    KEXPECT(pte_at(u.mm, D + 4 * P) != 0);

    // refusals
    atomic_t changing = ATOMIC_INIT(1);
    KEXPECT(mcopy_atomic(u.mm, D + 6 * P, S, P, &changing, 0) == -EAGAIN);
    KEXPECT(mfill_zeropage(u.mm, D + 6 * P, P, &changing) == -EAGAIN);
    KEXPECT(mcopy_continue(u.mm, D + 6 * P, P, &changing) == -EAGAIN);
    KEXPECT(mwriteprotect_range(u.mm, D, P, true, &changing) == -EAGAIN);
    KEXPECT(mcopy_atomic(u.mm, S, S, P, nullptr, 0) == -ENOENT);            // not registered
    KEXPECT(mcopy_atomic(u.mm, D + 7 * P, S, 2 * P, nullptr, 0) == -ENOENT); // past the area
    KEXPECT(mcopy_atomic(u.mm, D + 6 * P, S, P, nullptr, MCOPY_MODE_WP) == -EINVAL);
    KEXPECT(mcopy_continue(u.mm, D + 6 * P, P, nullptr) == -EINVAL); // anonymous
    KEXPECT(mwriteprotect_range(u.mm, D, P, true, nullptr) == -ENOENT);
    KEXPECT(pte_at(u.mm, D + 6 * P) == 0);
}

KTEST(mm_uffd_write_protection)
{
    ktest_live_mm u;
    KASSERT(u.mm);
    KASSERT(map(D, 4) == D && map(S, 1) == S);
    register_area(u.mm, D, VM_UFFD_MISSING | VM_UFFD_WP);
    KASSERT(fill_user(S, 0x5c));

    // a write-protected copy maps the page read-only, dirty
    KEXPECT(mcopy_atomic(u.mm, D, S, P, nullptr, MCOPY_MODE_WP) == (ssize_t)P);
    u64 v = pte_at(u.mm, D);
    KEXPECT(v && !pte_write(v) && pte_dirty(v));
    KEXPECT(mcopy_atomic(u.mm, D + P, S, P, nullptr, 0) == (ssize_t)P);
    KEXPECT(pte_write(pte_at(u.mm, D + P)));

    KEXPECT(mwriteprotect_range(u.mm, D, 2 * P, true, nullptr) == 0);
    KEXPECT(!pte_write(pte_at(u.mm, D + P)));
    KEXPECT(page_is(D + P, 0x5c));
    KEXPECT(mwriteprotect_range(u.mm, D, 2 * P, false, nullptr) == 0);
    // resolved: the next write may go through (after a fault), the data kept
    KEXPECT(fill_user(D + P, 0x11) && page_is(D + P, 0x11) && page_is(D, 0x5c));
    KEXPECT(mwriteprotect_range(u.mm, D, 8 * P, true, nullptr) == -ENOENT);
}

KTEST(mm_uffd_continue_and_file_end)
{
    ktest_live_mm u;
    KASSERT(u.mm);
    file *f = shmem_kernel_file_setup("uffd", 2 * P, 0);
    KASSERT(!IS_ERR(f));
    // page 0 in the cache with known bytes, page 1 a hole
    folio *fo = nullptr;
    KASSERT(shmem_get_folio(file_inode(f), 0, &fo, SHMEM_GET_CACHE) == 0 && fo);
    memset(page_address(&fo->page), 0x7e, P);
    folio_mark_dirty(fo);
    folio_unlock(fo);
    folio_put(fo);

    KASSERT(map(D, 4, f, MAP_SHARED) == D);
    KASSERT(map(D + 16 * P, 4, f, MAP_PRIVATE) == D + 16 * P);
    fput(f);
    register_area(u.mm, D, VM_UFFD_MINOR);
    register_area(u.mm, D + 16 * P, VM_UFFD_MISSING);

    KEXPECT(mcopy_continue(u.mm, D, P, nullptr) == (ssize_t)P);
    KEXPECT(page_is(D, 0x7e));
    KEXPECT(mcopy_continue(u.mm, D, P, nullptr) == -EEXIST);
    KEXPECT(mcopy_continue(u.mm, D + P, P, nullptr) == -EFAULT); // no page in the cache
    KEXPECT(mcopy_continue(u.mm, D + 2 * P, P, nullptr) == -EFAULT); // past the end

    // a private mapping of the file: zero pages up to its end only
    KEXPECT(mfill_zeropage(u.mm, D + 17 * P, P, nullptr) == (ssize_t)P);
    KEXPECT(mfill_zeropage(u.mm, D + 18 * P, P, nullptr) == -EFAULT);
    KEXPECT(mfill_zeropage(u.mm, D + 16 * P, 4 * P, nullptr) == (ssize_t)P); // stops at page 17
}
