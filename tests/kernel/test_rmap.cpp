// Reverse mapping, user-page lookups and access to another address space
// on real address spaces: the test thread adopts a fresh address space,
// maps anonymous memory with vm_mmap, faults pages in through the lookups,
// duplicates the address space as fork does, and checks what the reverse
// map, the pin counts and the walkers see.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pagewalk.h>
#include <ovrel/pgtable.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/irqflags.h>
#include <ovrel/string.h>
#include <ovrel/vmstat.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include <asm/hugetlb.h>
#include "ktest_mm.h"


namespace {

constexpr unsigned long A = 0x200000000UL;
constexpr unsigned long P = PAGE_SIZE;

long map_at(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
{
    return (long)vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
}

// Faults n pages in for writing and takes a reference on each.
long get_pages(mm_struct *mm, unsigned long addr, unsigned long n, page **pages, unsigned int flags = GUP_WRITE)
    __no_thread_safety_analysis // the test owns the lock
{
    mmap_read_lock(mm);
    long got = get_user_pages_remote(mm, addr, n, flags, pages, nullptr, nullptr);
    mmap_read_unlock(mm);
    return got;
}

void put_pages(page **pages, long n)
{
    for (long i = 0; i < n; i++)
        put_page(pages[i]);
}

// Makes the entry of addr clean, as freeing memory lazily leaves it.
void clean_pte(mm_struct *mm, unsigned long addr) __no_thread_safety_analysis // follow_pte's lock
{
    u64 *ptep;
    spinlock *ptl;
    mmap_read_lock(mm);
    if (follow_pte(mm, addr, &ptep, &ptl) == 0) {
        WRITE_ONCE(*ptep, (READ_ONCE(*ptep) & ~PTE_DIRTY) | PTE_RDONLY);
        spin_unlock(ptl);
        flush_tlb_user_page(mm, addr);
    }
    mmap_read_unlock(mm);
}

struct walk_count {
    int areas;
    mm_struct *mms[4];
};
bool count_area(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *c = static_cast<walk_count *>(arg);
    if (c->areas < 4)
        c->mms[c->areas] = vma->vm_mm;
    c->areas++;
    return address == A;
}

} // namespace

KTEST(rmap_pin_user_pages_fault_in_and_pin)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 4 * P) == (long)A);
    page *pages[4] = {};

    mmap_read_lock(a.mm);
    long got = pin_user_pages_remote(a.mm, A, 4, GUP_WRITE, pages, nullptr, nullptr);
    mmap_read_unlock(a.mm);
    KASSERT(got == 4);
    KEXPECT(test_bit(MMF_HAS_PINNED, &a.mm->flags));
    for (int i = 0; i < 4; i++) {
        KEXPECT(page_ref_count(pages[i]) == 1 + GUP_PIN_COUNTING_BIAS);
        KEXPECT(page_maybe_dma_pinned(pages[i]));
        KEXPECT(PageAnon(pages[i]) && PageAnonExclusive(pages[i]));
        KEXPECT(page_mapcount(pages[i]) == 1);
    }
    KEXPECT(pages[0] != pages[1]);
    unpin_user_pages(pages, 4);
    for (int i = 0; i < 4; i++)
        KEXPECT(page_ref_count(pages[i]) == 1);

    // the same pages again: no new faults, the same frames
    page *again[4] = {};
    KEXPECT(get_pages(a.mm, A, 4, again) == 4);
    for (int i = 0; i < 4; i++)
        KEXPECT(again[i] == pages[i]);
    put_pages(again, 4);

    // a read-only pin of untouched memory pins the shared zero page, uncounted
    KASSERT(map_at(A + 8 * P, P) == (long)(A + 8 * P));
    page *z = nullptr;
    mmap_read_lock(a.mm);
    got = pin_user_pages_remote(a.mm, A + 8 * P, 1, 0, &z, nullptr, nullptr);
    mmap_read_unlock(a.mm);
    KEXPECT(got == 1 && z == zero_page());
    if (got == 1)
        unpin_user_page(z);

    // refusals and holes
    mmap_read_lock(a.mm);
    KEXPECT(get_user_pages_remote(a.mm, A, 1, GUP_PIN, pages, nullptr, nullptr) == -EINVAL);
    KEXPECT(pin_user_pages_remote(a.mm, A, 1, GUP_GET, pages, nullptr, nullptr) == -EINVAL);
    KEXPECT(pin_user_pages_remote(a.mm, A, 1, 0, nullptr, nullptr, nullptr) == -EINVAL);
    KEXPECT(get_user_pages_remote(a.mm, A - P, 1, 0, pages, nullptr, nullptr) == -EFAULT);
    // a hole after the first page: the count done so far
    KEXPECT(get_user_pages_remote(a.mm, A + 3 * P, 2, 0, pages, nullptr, nullptr) == 1);
    mmap_read_unlock(a.mm);
    put_page(pages[0]);
    KEXPECT(get_pages(a.mm, A, 1, pages, GUP_WRITE | GUP_NOFAULT) == 1);
    put_page(pages[0]);
    KEXPECT(get_pages(a.mm, A + 9 * P, 1, pages, GUP_NOFAULT) == -EFAULT);
}

KTEST(rmap_gup_fast_walks_without_the_lock) __no_thread_safety_analysis
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 4 * P) == (long)A);
    page *pages[4] = {}, *fast[4] = {};
    KASSERT(get_pages(a.mm, A, 4, pages) == 4);

    // with the mmap lock held for writing, a walk that took it would hang
    mmap_write_lock(a.mm);
    int got = get_user_pages_fast_only(A, 4, GUP_WRITE, fast);
    mmap_write_unlock(a.mm);
    KEXPECT(got == 4);
    for (int i = 0; i < got; i++) {
        KEXPECT(fast[i] == pages[i]);
        KEXPECT(page_ref_count(pages[i]) == 3);
    }
    put_pages(fast, got);

    // the second page is not present: the lockless walk stops after one
    KASSERT(map_at(A + 8 * P, 2 * P) == (long)(A + 8 * P));
    KASSERT(get_pages(a.mm, A + 8 * P, 1, fast) == 1);
    put_page(fast[0]);
    mmap_write_lock(a.mm);
    got = get_user_pages_fast_only(A + 8 * P, 2, 0, fast);
    mmap_write_unlock(a.mm);
    KEXPECT(got == 1);
    put_pages(fast, got);
    // the full call completes the rest through the locked path
    got = get_user_pages_fast(A + 8 * P, 2, GUP_WRITE, fast);
    KEXPECT(got == 2);
    put_pages(fast, got);

    // pins through the fast path count like any pin
    got = pin_user_pages_fast(A, 2, GUP_WRITE, fast);
    KEXPECT(got == 2);
    KEXPECT(page_ref_count(pages[0]) == 2 + GUP_PIN_COUNTING_BIAS);
    unpin_user_pages(fast, (unsigned long)got);
    KEXPECT(page_ref_count(pages[0]) == 2);

    // refusals and ranges
    KEXPECT(get_user_pages_fast(A, 1, GUP_TOUCH, fast) == -EINVAL);
    KEXPECT(get_user_pages_fast(A, 1, GUP_PIN, fast) == -EINVAL);
    KEXPECT(pin_user_pages_fast(A, 1, GUP_GET, fast) == -EINVAL);
    KEXPECT(get_user_pages_fast(~0UL & PAGE_MASK, 2, 0, fast) == 0); // wraps
    KEXPECT(get_user_pages_fast((1UL << 48) - P, 2, 0, fast) == -EFAULT);
    put_pages(pages, 4);
}

KTEST(rmap_access_remote_vm_reads_and_writes)
{
    // a task without an address space has nothing to read
    char buf[64];
    KEXPECT(access_process_vm(current, A, buf, 8, 0) == 0);

    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 2 * P) == (long)A);
    const char msg[] = "across the page boundary";
    unsigned long at = A + P - 10;
    KEXPECT(access_remote_vm(a.mm, at, (void *)msg, sizeof(msg), GUP_WRITE) == (int)sizeof(msg));
    memset(buf, 0, sizeof(buf));
    KEXPECT(access_remote_vm(a.mm, at, buf, sizeof(msg), 0) == (int)sizeof(msg));
    KEXPECT(memcmp(buf, msg, sizeof(msg)) == 0);

    // reading past the end of the area stops at the hole
    static char big[8192];
    KEXPECT(access_remote_vm(a.mm, A + 2 * P - 100, big, sizeof(big), 0) == 100);
    KEXPECT(access_remote_vm(a.mm, A + 4 * P, big, 16, 0) == 0);

    // a read-only private mapping is written only by force, into a copy
    KASSERT(map_at(A + 8 * P, P, PROT_READ) == (long)(A + 8 * P));
    KEXPECT(access_remote_vm(a.mm, A + 8 * P, (void *)msg, 4, GUP_WRITE) == 0);
    KEXPECT(access_remote_vm(a.mm, A + 8 * P, (void *)msg, 4, GUP_WRITE | GUP_FORCE) == 4);
    memset(buf, 0, sizeof(buf));
    KEXPECT(access_remote_vm(a.mm, A + 8 * P, buf, 4, 0) == 4);
    KEXPECT(memcmp(buf, msg, 4) == 0);
}

KTEST(rmap_walk_finds_both_mappings_after_fork)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, P) == (long)A);
    page *pg = nullptr;
    KASSERT(get_pages(a.mm, A, 1, &pg) == 1);
    folio *f = page_folio(pg);

    mm_struct *child = dup_mm(current, a.mm);
    KASSERT(child);
    KEXPECT(folio_mapcount(f) == 2);
    KEXPECT(!PageAnonExclusive(pg));

    walk_count c = {};
    rmap_walk_request rwc = {};
    rwc.arg = &c;
    rwc.per_area = count_area;
    rmap_walk(f, &rwc);
    KEXPECT(c.areas == 2);
    KEXPECT(c.mms[0] != c.mms[1]);
    KEXPECT((c.mms[0] == a.mm || c.mms[1] == a.mm) && (c.mms[0] == child || c.mms[1] == child));

    // ageing: every young entry counts once, and is old afterwards
    unsigned long vm_flags;
    int young = folio_referenced(f, 0, nullptr, &vm_flags);
    KEXPECT(young >= 1 && young <= 2);
    KEXPECT(vm_flags & VM_READ);
    KEXPECT(folio_referenced(f, 0, nullptr, &vm_flags) == 0);
    KEXPECT(get_pages(a.mm, A, 1, &pg, GUP_TOUCH) == 1); // touch again
    put_page(pg);

    // a clean, lazily freed page is unmapped from both address spaces
    clean_pte(a.mm, A);
    clean_pte(child, A);
    clear_bit(PG_dirty, &f->page.flags);
    folio_clear_swapbacked(f);
    sync_mm_rss(a.mm);
    long anon_parent = get_mm_counter(a.mm, MM_ANONPAGES), anon_child = get_mm_counter(child, MM_ANONPAGES);
    set_bit(PG_locked, &f->page.flags);
    try_to_unmap(f, 0);
    clear_bit(PG_locked, &f->page.flags);
    KEXPECT(!folio_mapped(f));
    KEXPECT(page_ref_count(pg) == 1); // only ours is left
    KEXPECT(get_mm_counter(a.mm, MM_ANONPAGES) == anon_parent - 1);
    KEXPECT(get_mm_counter(child, MM_ANONPAGES) == anon_child - 1);
    put_page(pg);
    mmput(child);

    // the next touch faults a fresh page in
    KEXPECT(get_pages(a.mm, A, 1, &pg) == 1);
    KEXPECT(page_mapcount(pg) == 1);
    put_page(pg);
}

// A read-only pin of a page shared with a child unshares it first, so the
// pinned page is the caller's own.
KTEST(rmap_readonly_pin_unshares_after_fork) __no_thread_safety_analysis
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, P) == (long)A);
    page *pg = nullptr;
    KASSERT(get_pages(a.mm, A, 1, &pg) == 1);
    mm_struct *child = dup_mm(current, a.mm);
    KASSERT(child);
    KEXPECT(!PageAnonExclusive(pg));

    page *pinned = nullptr;
    mmap_read_lock(a.mm);
    long got = pin_user_pages_remote(a.mm, A, 1, 0, &pinned, nullptr, nullptr);
    mmap_read_unlock(a.mm);
    KASSERT(got == 1);
    KEXPECT(PageAnonExclusive(pinned));
    KEXPECT(page_mapcount(pinned) == 1);
    KEXPECT(page_maybe_dma_pinned(pinned));
    // the lockless walk refuses such a pin and leaves it to the locked path
    page *other = nullptr;
    current->mm = child;
    KEXPECT(pin_user_pages_fast_only(A, 1, 0, &other) == 0);
    current->mm = a.mm;
    unpin_user_page(pinned);
    put_page(pg);
    mmput(child);
}

KTEST(rmap_try_to_unmap_refuses_dirty_and_locked_areas)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, P) == (long)A);
    page *pg = nullptr;
    KASSERT(get_pages(a.mm, A, 1, &pg) == 1);
    folio *f = page_folio(pg);

    // written since it was freed lazily: the mapping stays, swap-backed again
    folio_clear_swapbacked(f);
    try_to_unmap(f, 0);
    KEXPECT(folio_mapped(f));
    KEXPECT(folio_test_swapbacked(f));

    // an mlocked area keeps its pages mapped unless told otherwise
    mmap_write_lock(a.mm);
    find_vma(a.mm, A)->vm_flags |= VM_LOCKED;
    mmap_write_unlock(a.mm);
    clean_pte(a.mm, A);
    clear_bit(PG_dirty, &f->page.flags);
    folio_clear_swapbacked(f);
    try_to_unmap(f, 0);
    KEXPECT(folio_mapped(f));
    KEXPECT(test_bit(PG_mlocked, &f->page.flags));
    try_to_unmap(f, UNMAP_IGNORE_MLOCK);
    KEXPECT(!folio_mapped(f));
    put_page(pg);
}

namespace {
struct walk_tally {
    int holes_no_area, ptes, present, pmds;
};
int tally_hole(unsigned long addr, unsigned long next, int depth, page_walk *walk)
{
    if (depth == -1)
        static_cast<walk_tally *>(walk->private_)->holes_no_area++;
    return 0;
}
int tally_pte(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
    auto *t = static_cast<walk_tally *>(walk->private_);
    t->ptes++;
    if (READ_ONCE(*pte))
        t->present++;
    return 0;
}
int tally_pmd_stop(u64 *pmd, unsigned long addr, unsigned long next, page_walk *walk)
{
    static_cast<walk_tally *>(walk->private_)->pmds++;
    walk->action = WALK_CONTINUE;
    return 0;
}
const page_walk_ops tally_ops = {.pte_entry = tally_pte, .pte_hole = tally_hole};
const page_walk_ops tally_pmd_ops = {.pmd_entry = tally_pmd_stop, .pte_entry = tally_pte, .pte_hole = tally_hole};
const page_walk_ops hole_ops = {.pte_hole = tally_hole};
} // namespace

KTEST(rmap_pagewalk_visits_areas_and_holes) __no_thread_safety_analysis
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 4 * P) == (long)A);
    page *pages[2];
    KASSERT(get_pages(a.mm, A + P, 2, pages) == 2);
    put_pages(pages, 2);

    walk_tally t = {};
    mmap_read_lock(a.mm);
    KEXPECT(walk_page_range(a.mm, A - 16 * P, A + 8 * P, &tally_ops, &t) == 0);
    KEXPECT(t.holes_no_area == 2);
    KEXPECT(t.ptes == 4);
    KEXPECT(t.present == 2);

    t = {};
    KEXPECT(walk_page_range(a.mm, A, A + 4 * P, &tally_pmd_ops, &t) == 0);
    KEXPECT(t.pmds == 1 && t.ptes == 0);

    t = {};
    KEXPECT(walk_page_range(a.mm, A + 64 * P, A + 80 * P, &hole_ops, &t) == 0);
    KEXPECT(t.holes_no_area == 1);
    KEXPECT(walk_page_range(a.mm, A, A, &tally_ops, &t) == -EINVAL);

    vm_area_struct *vma = find_vma(a.mm, A);
    t = {};
    KEXPECT(walk_page_vma(vma, &tally_ops, &t) == 0);
    KEXPECT(t.ptes == 4 && t.present == 2);
    KEXPECT(page_mapped_in_vma(pages[0], vma) == 1);
    mmap_read_unlock(a.mm);
}

#include "ktest_user.h"

// The cross-process copy calls from a user program on its own memory.
KTEST(rmap_process_vm_calls_from_a_program)
{
    int status = 0; // a clean exit leaves it untouched
    int ret = ktest_user_run_named("process_vm", &status);
    KASSERT(ret == 0);
    KEXPECT(ktest_wifexited(status));
    KEXPECT(ktest_wexitstatus(status) == 0);
    if (ktest_wexitstatus(status))
        pr_err("process_vm: check %d failed\n", ktest_wexitstatus(status));
}
