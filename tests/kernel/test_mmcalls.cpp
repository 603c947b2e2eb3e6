// The calls that change or inspect an address space after it was mapped:
// mremap (shrink, grow in place, move, the move-to path and its errors),
// msync, the mlock family, mincore and madvise, each over a live address
// space through the system-call table.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/syscalls.h>
#include <asm/syscall_nr.h>
#include "ktest_mm.h"
#include "ktest_user.h"

namespace {

// Drives each call at fixed user addresses counted in pages from BASE, then compares the return
// value and the state left behind. The tests here that issue calls directly hold a live address
// space, map anonymous pages in it and enter the kernel through call(). Results are read two ways:
// get() goes through the user mapping, while area_at() copies the bounds and flags of the covering
// area. Statement order matters, because a get() can itself fault a page in and later steps build
// on the areas and locks earlier ones left. The last test hands its work to a user program
// instead.
constexpr unsigned long BASE = 0x40000000UL;
constexpr unsigned long P = PAGE_SIZE;

// Calls the table entry directly with the arguments in registers 0 to 4, as the handler expects
// them. Omitted arguments reach it as zero. The index is not range-checked, so nr has to be a
// valid call number. Failures come back as negative errno values.
long call(int nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
          unsigned long a4 = 0)
{
    pt_regs regs = {};
    regs.syscallno = NO_SYSCALL;
    regs.regs[0] = a0;
    regs.regs[1] = a1;
    regs.regs[2] = a2;
    regs.regs[3] = a3;
    regs.regs[4] = a4;
    return sys_call_table[nr](&regs);
}

// MAP_FIXED puts the area exactly at addr, so callers compare the result with addr; an error would
// come back as a huge unsigned value and fail that comparison.
unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long flags = 0)
{
    return vm_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags, 0);
}

// True only when all eight bytes were copied; the write faults the page in if it was not present.
bool put(unsigned long addr, u64 val) { return copy_to_user((void __user *)addr, &val, sizeof(val)) == 0; }
// Returns all ones when the address cannot be read, which the tests use to prove a range is
// unmapped, so they must not store that value. Reading an untouched anonymous page succeeds and
// gives 0.
u64 get(unsigned long addr)
{
    u64 v = ~0ULL;
    if (copy_from_user(&v, (const void __user *)addr, sizeof(v)))
        return ~0ULL;
    return v;
}

// A copy of the fields rather than a pointer, because the area may be split, merged or freed once
// the lock is dropped.
struct area_view {
    unsigned long start, end, flags;
};
// All fields are zero when no area covers addr, so an end of 0 means unmapped.
area_view area_at(mm_struct *mm, unsigned long addr)
{
    mmap_read_lock(mm);
    vm_area_struct *vma = vma_lookup(mm, addr);
    area_view v = {0, 0, 0};
    if (vma)
        v = {vma->vm_start, vma->vm_end, vma->vm_flags};
    mmap_read_unlock(mm);
    return v;
}

// The error table of one call: each case prints what it got when it fails.
struct err_case {
    const char *what;
    long got, want;
};
// The calls have already run by the time this loop starts: they execute in listed order while the
// array is initialised. The loop only compares, and names the failing case.
#define EXPECT_TABLE(cases)                                                                         \
    for (const err_case &c : cases) {                                                              \
        if (c.got != c.want)                                                                       \
            pr_err("ktest: %s = %ld, want %ld\n", c.what, c.got, c.want);                         \
        KEXPECT(c.got == c.want);                                                                  \
    }

} // namespace

KTEST(mmcalls_mremap_resize_and_move)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(map_anon(BASE, 4 * P) == BASE);
    // A different value in each page shows later which pages survived, moved or were replaced.
    for (unsigned long i = 0; i < 4; i++)
        KEXPECT(put(BASE + i * P, 0x100 + i));

    // shrinking keeps the address and unmaps the tail
    KEXPECT(call(__NR_mremap, BASE, 4 * P, 2 * P, 0) == (long)BASE);
    KEXPECT(area_at(m.mm, BASE).end == BASE + 2 * P);
    KEXPECT(get(BASE + 2 * P) == ~0ULL);

    // growing in place into free space
    KEXPECT(call(__NR_mremap, BASE, 2 * P, 3 * P, 0) == (long)BASE);
    KEXPECT(area_at(m.mm, BASE).end == BASE + 3 * P);
    // Page 2 reads 0 and not its old 0x102: the shrink discarded it, and growing again supplied a
    // fresh page.
    KEXPECT(get(BASE + P) == 0x101 && get(BASE + 2 * P) == 0);

    // a neighbour right after it: no room without MREMAP_MAYMOVE, moved with it
    KASSERT(vm_mmap(nullptr, BASE + 3 * P, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) ==
            BASE + 3 * P);
    // The area ends at BASE + 3 * P, exactly where the neighbour starts, so two more pages cannot
    // be added in place.
    KEXPECT(call(__NR_mremap, BASE, 3 * P, 5 * P, 0) == -ENOMEM);
    long moved = call(__NR_mremap, BASE, 3 * P, 5 * P, MREMAP_MAYMOVE);
    KEXPECT(moved > 0 && (unsigned long)moved != BASE);
    if (moved > 0) {
        unsigned long to = (unsigned long)moved;
        KEXPECT(get(to) == 0x100 && get(to + P) == 0x101); // the pages came along
        KEXPECT(area_at(m.mm, to).end == to + 5 * P);
        KEXPECT(get(BASE) == ~0ULL);                     // the old range is gone
        KEXPECT(put(to + 4 * P, 5) && get(to + 4 * P) == 5);
        // back to a fixed place, smaller
        KEXPECT(call(__NR_mremap, to, 5 * P, P, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + 8 * P) ==
                (long)(BASE + 8 * P));
        // Going from five pages to one keeps only the first, which still holds 0x100.
        KEXPECT(get(BASE + 8 * P) == 0x100);
        KEXPECT(area_at(m.mm, to).end == 0);
    }
    // Sixteen pages take in the neighbour at page 3 and the moved page at page 8; the holes
    // between them do not make the unmap fail.
    KEXPECT(vm_munmap(BASE, 16 * P) == 0);
}

KTEST(mmcalls_mremap_dontunmap_and_errors)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(map_anon(BASE, 2 * P) == BASE);
    KEXPECT(put(BASE, 0x77) && put(BASE + P, 0x78));

    // DONTUNMAP: the old range stays mapped and empty
    long to = call(__NR_mremap, BASE, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, BASE + 4 * P);
    // The new address was passed without MREMAP_FIXED, so the test uses whatever address comes
    // back.
    KEXPECT(to > 0);
    if (to > 0) {
        KEXPECT(get((unsigned long)to) == 0x77 && get((unsigned long)to + P) == 0x78);
        KEXPECT(area_at(m.mm, BASE).start == BASE);
        // The pages themselves went to the new range, so these reads fault in new zero pages.
        KEXPECT(get(BASE) == 0 && get(BASE + P) == 0);
    }
    // These run against the two pages still mapped at BASE. Three pages from there run past the
    // area's end. The overlapping case would move pages 0-1 onto pages 1-2, which share page 1. An
    // old length of 0 asks for a second mapping of the same pages, which a private area cannot
    // give.
    const err_case cases[] = {
        {"bad flag", call(__NR_mremap, BASE, P, P, 0x8), -EINVAL},
        {"FIXED without MAYMOVE", call(__NR_mremap, BASE, P, P, MREMAP_FIXED, BASE + 8 * P), -EINVAL},
        {"DONTUNMAP lengths differ", call(__NR_mremap, BASE, P, 2 * P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP), -EINVAL},
        {"DONTUNMAP without MAYMOVE", call(__NR_mremap, BASE, P, P, MREMAP_DONTUNMAP), -EINVAL},
        {"unaligned", call(__NR_mremap, BASE + 1, P, P, 0), -EINVAL},
        {"zero new length", call(__NR_mremap, BASE, P, 0, 0), -EINVAL},
        {"nothing mapped", call(__NR_mremap, BASE + 12 * P, P, 2 * P, 0), -EFAULT},
        {"crosses the area's end", call(__NR_mremap, BASE, 3 * P, 4 * P, MREMAP_MAYMOVE), -EFAULT},
        {"overlapping FIXED", call(__NR_mremap, BASE, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + P),
         -EINVAL},
        {"FIXED unaligned", call(__NR_mremap, BASE, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + 9 * P + 1), -EINVAL},
        {"private duplicate", call(__NR_mremap, BASE, 0, P, MREMAP_MAYMOVE), -EINVAL},
    };
    EXPECT_TABLE(cases);
    KEXPECT(vm_munmap(BASE, 16 * P) == 0);
}

KTEST(mmcalls_msync)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(map_anon(BASE, P) == BASE);
    KASSERT(map_anon(BASE + 2 * P, P) == BASE + 2 * P);
    // Pages 0 and 2 are mapped and page 1 is the hole: one case starts in it, another crosses it.
    // In the wrapping case start plus length comes to BASE - P - 1, below the start. A zero length
    // succeeds even where nothing is mapped.
    const err_case cases[] = {
        {"ASYNC|SYNC", call(__NR_msync, BASE, P, 0x1 | 0x4), -EINVAL},
        {"unknown flag", call(__NR_msync, BASE, P, 0x8), -EINVAL},
        {"unaligned", call(__NR_msync, BASE + 1, P, 0x4), -EINVAL},
        {"zero length unmapped", call(__NR_msync, BASE + 8 * P, 0, 0x4), 0},
        {"anonymous SYNC", call(__NR_msync, BASE, P, 0x4), 0},
        {"hole ASYNC", call(__NR_msync, BASE + P, 2 * P, 0x1), -ENOMEM},
        {"hole SYNC", call(__NR_msync, BASE, 3 * P, 0x4), -ENOMEM},
        {"wraps", call(__NR_msync, BASE, ~0UL - P, 0x4), -ENOMEM},
    };
    EXPECT_TABLE(cases);
    KEXPECT(call(__NR_mlock, BASE, P) == 0);
    // Depends on the mlock just before it: the locked area is what makes this flag answer -EBUSY.
    KEXPECT(call(__NR_msync, BASE, P, 0x2) == -EBUSY);
    KEXPECT(vm_munmap(BASE, 4 * P) == 0);
}

KTEST(mmcalls_mlock)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(map_anon(BASE, 4 * P) == BASE);
    for (unsigned long i = 0; i < 4; i++) // one anon_vma for all, so pieces merge back
        KEXPECT(put(BASE + i * P, i));
    // The baseline for every later count; locked_vm is kept in pages.
    unsigned long before = m.mm->locked_vm;

    // the middle two pages: split into three, counted once, populated
    KEXPECT(call(__NR_mlock, BASE + P, 2 * P) == 0);
    KEXPECT(m.mm->locked_vm == before + 2);
    area_view mid = area_at(m.mm, BASE + P);
    // The four-page area is now three: page 0, pages 1-2 locked, and page 3.
    KEXPECT(mid.start == BASE + P && mid.end == BASE + 3 * P && (mid.flags & VM_LOCKED));
    KEXPECT(!(area_at(m.mm, BASE).flags & VM_LOCKED));
    KEXPECT(call(__NR_mlock, BASE + P, 2 * P) == 0); // again: not counted twice
    KEXPECT(m.mm->locked_vm == before + 2);
    // unlocking all of it merges the areas back, including the unlocked parts
    KEXPECT(call(__NR_munlock, BASE, 4 * P) == 0);
    KEXPECT(m.mm->locked_vm == before);
    KEXPECT(area_at(m.mm, BASE).end == BASE + 4 * P);

    // on fault only
    KEXPECT(call(__NR_mlock2, BASE, P, 1) == 0);
    // Compared with the whole mask, since a plain lock without the on-fault bit would also give a
    // nonzero result.
    KEXPECT((area_at(m.mm, BASE).flags & VM_LOCKED_MASK) == VM_LOCKED_MASK);
    KEXPECT(call(__NR_munlock, BASE, P) == 0);

    // a hole: the part before it is locked, then -ENOMEM
    KASSERT(map_anon(BASE + 5 * P, P) == BASE + 5 * P);
    // Covers pages 3 to 5, where page 4 is unmapped. Page 3 keeps its lock despite the error, so
    // the munlock that follows has to clear it.
    KEXPECT(call(__NR_mlock, BASE + 3 * P, 3 * P) == -ENOMEM);
    KEXPECT(area_at(m.mm, BASE + 3 * P).flags & VM_LOCKED);
    KEXPECT(call(__NR_munlock, BASE, 6 * P) == -ENOMEM);

    const err_case cases[] = {
        {"mlock2 flag 2", call(__NR_mlock2, BASE, P, 2), -EINVAL},
        {"mlockall(0)", call(__NR_mlockall, 0), -EINVAL},
        {"mlockall(ONFAULT)", call(__NR_mlockall, 0x4), -EINVAL},
        {"mlockall(0x8)", call(__NR_mlockall, 0x1 | 0x8), -EINVAL},
    };
    EXPECT_TABLE(cases);

    // future mappings come locked (and populated); munlockall undoes it all
    KEXPECT(call(__NR_mlockall, 0x2) == 0);
    KASSERT(map_anon(BASE + 8 * P, P) == BASE + 8 * P);
    KEXPECT(area_at(m.mm, BASE + 8 * P).flags & VM_LOCKED);
    KEXPECT(call(__NR_munlockall) == 0);
    KEXPECT(!(area_at(m.mm, BASE + 8 * P).flags & VM_LOCKED));
    // The default flags must be cleared too, or mappings made after munlockall would still come
    // locked.
    KEXPECT(!(m.mm->def_flags & VM_LOCKED));
    KEXPECT(m.mm->locked_vm == before);
    KEXPECT(vm_munmap(BASE, 16 * P) == 0);
}

KTEST(mmcalls_mincore_and_madvise)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(map_anon(BASE, 4 * P) == BASE);
    KASSERT(map_anon(BASE + 8 * P, P) == BASE + 8 * P); // the result vector
    const unsigned long vec = BASE + 8 * P;
    // Only pages 1 and 3 are touched. Reading page 0 or 2 here would fault it in and could change
    // the residency answer below.
    KEXPECT(put(BASE + P, 0x55) && put(BASE + 3 * P, 0x66));

    // resident only where written
    KEXPECT(call(__NR_mincore, BASE, 4 * P, vec) == 0);
    // The vector has one byte per page, read here as a little-endian u64: page 1 sets bit 8 and
    // page 3 sets bit 24, giving 0x01000100. The upper four bytes are still zero from the fresh
    // vector page.
    KEXPECT(get(vec) == (0x01ULL << 8 | 0x01ULL << 24));
    // MADV_DONTNEED discards: zero page afterwards, not resident
    KEXPECT(call(__NR_madvise, BASE + P, P, 4) == 0);
    KEXPECT(call(__NR_mincore, BASE, 4 * P, vec) == 0);
    KEXPECT(get(vec) == (0x01ULL << 24));
    // Comes after the mincore check because this read brings the page back in.
    KEXPECT(get(BASE + P) == 0);

    // The fork pair adds two results: each is 0 or a negative errno, so the sum is 0 only if both
    // succeeded. None of the cases discards page 3, whose 0x66 is needed further down.
    const err_case cases[] = {
        {"mincore unaligned", call(__NR_mincore, BASE + 1, P, vec), -EINVAL},
        {"mincore hole", call(__NR_mincore, BASE, 6 * P, vec), -ENOMEM},
        {"mincore zero length", call(__NR_mincore, BASE, 0, 0), 0},
        {"mincore bad vector", call(__NR_mincore, BASE, P, ~0UL - 8), -EFAULT},
        {"madvise advice 5", call(__NR_madvise, BASE, P, 5), -EINVAL},
        {"madvise zero length", call(__NR_madvise, BASE, 0, 4), 0},
        {"madvise unaligned", call(__NR_madvise, BASE + 1, P, 4), -EINVAL},
        {"WIPEONFORK then KEEPONFORK", call(__NR_madvise, BASE, P, 18) + call(__NR_madvise, BASE, P, 19), 0},
        {"MADV_REMOVE without a file", call(__NR_madvise, BASE, P, 9), -EINVAL},
        {"MADV_FREE anonymous", call(__NR_madvise, BASE, P, 8), 0},
    };
    EXPECT_TABLE(cases);

    // a range over a hole: the advice applies to the areas, then -ENOMEM
    KEXPECT(call(__NR_madvise, BASE, 9 * P, 16) == -ENOMEM);
    KEXPECT(area_at(m.mm, BASE).flags & VM_DONTDUMP);
    // Page 8 lies beyond the hole at pages 4 to 7, so its flag shows that madvise carries on past
    // a gap, unlike mlock above.
    KEXPECT(area_at(m.mm, BASE + 8 * P).flags & VM_DONTDUMP);
    // locked areas: DONTNEED refused, DONTNEED_LOCKED discards
    KEXPECT(call(__NR_mlock, BASE + 3 * P, P) == 0);
    KEXPECT(call(__NR_madvise, BASE + 3 * P, P, 4) == -EINVAL);
    KEXPECT(get(BASE + 3 * P) == 0x66);
    KEXPECT(call(__NR_madvise, BASE + 3 * P, P, 24) == 0);
    KEXPECT(get(BASE + 3 * P) == 0);
    // prefault for writing makes pages resident
    KEXPECT(call(__NR_madvise, BASE, 2 * P, 23) == 0);
    KEXPECT(call(__NR_mincore, BASE, 2 * P, vec) == 0);
    // Masked to two bytes because mincore was asked about two pages; the bytes after them are left
    // from earlier calls.
    KEXPECT((get(vec) & 0xffff) == 0x0101);
    KEXPECT(vm_munmap(BASE, 16 * P) == 0);
}

KTEST(mmcalls_fork_user)
{
    // Starts nonzero so that a status that was never filled in cannot pass as success.
    int status = -1;
    KASSERT(ktest_user_run_named("mmcalls_fork", &status) == 0);
    if (status != 0)
        pr_err("ktest: mmcalls_fork: exit code %d, signal %d\n", ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(status == 0);
}
