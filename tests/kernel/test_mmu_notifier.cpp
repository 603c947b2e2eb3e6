// Notifiers of address-space changes over a live address space: a fake
// subscriber and an interval notifier see the ranges of munmap, mprotect and
// the teardown at exit; shared subscriptions are counted and freed once; a
// subscriber that refuses a non-blocking range makes the caller see -EAGAIN
// while the others still get their end call.
#include <ovrel/ktest.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/mmu_notifier.h>
#include <ovrel/syscalls.h>
#include <asm/syscall_nr.h>
#include "ktest_mm.h"

namespace {

constexpr unsigned long BASE = 0x40000000UL;
constexpr unsigned long P = PAGE_SIZE;

long call(int nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
{
    pt_regs regs = {};
    regs.syscallno = NO_SYSCALL;
    regs.regs[0] = a0;
    regs.regs[1] = a1;
    regs.regs[2] = a2;
    return sys_call_table[nr](&regs);
}

bool touch(unsigned long addr)
{
    u64 v = 1;
    return copy_to_user((void __user *)addr, &v, sizeof(v)) == 0;
}

struct fake_sub {
    mmu_notifier mn;
    int releases, starts, ends, flushes, frees;
    unsigned long start, end;
    mmu_notifier_event event;
    bool refuse_nonblocking;
};

fake_sub *to_fake(mmu_notifier *mn) { return container_of(mn, fake_sub, mn); }

void fake_release(mmu_notifier *mn, mm_struct *) { to_fake(mn)->releases++; }
int fake_start(mmu_notifier *mn, const mmu_notifier_range *r)
{
    fake_sub *f = to_fake(mn);
    if (f->refuse_nonblocking && !(r->flags & RANGE_BLOCKABLE))
        return -EAGAIN;
    f->starts++;
    f->start = r->start;
    f->end = r->end;
    f->event = r->event;
    return 0;
}
void fake_end(mmu_notifier *mn, const mmu_notifier_range *) { to_fake(mn)->ends++; }
void fake_flush(mmu_notifier *mn, mm_struct *, unsigned long, unsigned long) { to_fake(mn)->flushes++; }

const mmu_notifier_ops fake_ops = {
    .release = fake_release,
    .invalidate_range_start = fake_start,
    .invalidate_range_end = fake_end,
    .invalidate_range = fake_flush,
};
// refuses without an end call of its own, as a failing subscriber must
const mmu_notifier_ops refusing_ops = {.invalidate_range_start = fake_start};

struct fake_interval {
    mmu_interval_notifier mni;
    int calls;
    mmu_notifier_event event;
    bool released;
};

bool fake_invalidate(mmu_interval_notifier *mni, const mmu_notifier_range *r, unsigned long cur_seq)
{
    auto *f = container_of(mni, fake_interval, mni);
    f->calls++;
    f->event = r->event;
    f->released |= r->event == EVENT_RELEASE && r->start == 0 && r->end == ~0UL;
    mmu_interval_set_seq(mni, cur_seq);
    return true;
}
const mmu_interval_notifier_ops interval_ops = {.invalidate = fake_invalidate};

fake_sub *shared_allocated;
int shared_frees;
mmu_notifier *shared_alloc(mm_struct *)
{
    shared_allocated = (fake_sub *)kzalloc(sizeof(fake_sub), GFP_KERNEL);
    return shared_allocated ? &shared_allocated->mn : (mmu_notifier *)ERR_PTR(-ENOMEM);
}
void shared_free(mmu_notifier *mn)
{
    shared_frees++;
    kfree(to_fake(mn));
}
const mmu_notifier_ops shared_ops = {.alloc_notifier = shared_alloc, .free_notifier = shared_free};

} // namespace

KTEST(mmu_notifier_sees_unmap_protect_and_exit)
{
    static fake_sub sub;
    static fake_interval watch;
    sub = {};
    watch = {};
    sub.mn.ops = &fake_ops;
    mm_struct *mm;
    {
        ktest_live_mm live;
        KASSERT(live.mm);
        mm = live.mm;
        KASSERT(vm_mmap(nullptr, BASE, 4 * P, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == BASE);
        for (unsigned long a = BASE; a < BASE + 4 * P; a += P)
            KASSERT(touch(a));
        KASSERT(mmu_notifier_register(&sub.mn, mm) == 0);
        KASSERT(mmu_interval_notifier_insert(&watch.mni, mm, BASE + 3 * P, P, &interval_ops) == 0);
        // inserted while idle: read-begin answers at once, nothing to retry
        unsigned long seq = mmu_interval_read_begin(&watch.mni);
        KEXPECT(!mmu_interval_read_retry(&watch.mni, seq));

        KEXPECT(call(__NR_munmap, BASE + P, P) == 0);
        KEXPECT(sub.starts == 1 && sub.ends == 1 && sub.flushes == 1);
        KEXPECT(sub.event == EVENT_UNMAP && sub.start == BASE + P && sub.end == BASE + 2 * P);
        KEXPECT(watch.calls == 0 && !mmu_interval_read_retry(&watch.mni, seq));

        KEXPECT(call(__NR_mprotect, BASE + 2 * P, 2 * P, PROT_READ) == 0);
        KEXPECT(sub.starts == 2 && sub.ends == 2);
        KEXPECT(sub.event == EVENT_PROTECT_AREA && sub.start == BASE + 2 * P && sub.end == BASE + 4 * P);
        // the watched page changed: a mirror built before must retry
        KEXPECT(watch.calls == 1 && watch.event == EVENT_PROTECT_AREA);
        KEXPECT(mmu_interval_read_retry(&watch.mni, seq));
        seq = mmu_interval_read_begin(&watch.mni);
        KEXPECT(!mmu_interval_read_retry(&watch.mni, seq));
        KEXPECT(sub.releases == 0);
    }
    // the exit of the address space released the subscriber and told the
    // interval notifier of the whole range
    KEXPECT(sub.releases == 1);
    KEXPECT(watch.released);
    mmu_interval_notifier_remove(&watch.mni);
    // teardown already released it: no second release, only the wait
    mmu_notifier_unregister(&sub.mn, mm);
    KEXPECT(sub.releases == 1);
}

KTEST(mmu_notifier_shared_and_refusals)
{
    static fake_sub good, refusing;
    static fake_interval watch;
    good = {};
    refusing = {};
    watch = {};
    good.mn.ops = &fake_ops;
    refusing.mn.ops = &refusing_ops;
    refusing.refuse_nonblocking = true;
    ktest_live_mm live;
    KASSERT(live.mm);
    mm_struct *mm = live.mm;

    // the same ops twice: one subscription with two users, freed once
    shared_frees = 0;
    mmap_write_lock(mm);
    mmu_notifier *a = mmu_notifier_get_locked(&shared_ops, mm);
    mmu_notifier *b = IS_ERR(a) ? a : mmu_notifier_get_locked(&shared_ops, mm);
    mmap_write_unlock(mm);
    KASSERT(!IS_ERR(a) && a == b);
    KEXPECT(a->users == 2);
    mmu_notifier_put(a);
    mmu_notifier_synchronize();
    KEXPECT(shared_frees == 0);
    mmu_notifier_put(b);
    mmu_notifier_synchronize();
    KEXPECT(shared_frees == 1);

    KASSERT(mmu_notifier_register(&good.mn, mm) == 0);
    KASSERT(mmu_notifier_register(&refusing.mn, mm) == 0);
    KASSERT(mmu_interval_notifier_insert(&watch.mni, mm, BASE, P, &interval_ops) == 0);
    mmu_notifier_range r;
    mmu_notifier_range_init(&r, EVENT_CLEAR, 0, nullptr, mm, BASE, BASE + P);
    KEXPECT(mmu_notifier_invalidate_range_start_nonblock(&r) == -EAGAIN);
    // the one that succeeded got its end; the tree is idle again
    KEXPECT(good.starts == 1 && good.ends == 1 && refusing.starts == 0);
    KEXPECT(watch.calls == 1);
    unsigned long seq = mmu_interval_read_begin(&watch.mni);
    KEXPECT(!mmu_interval_read_retry(&watch.mni, seq));
    KEXPECT(!(mm->notifier_subscriptions->invalidate_seq & 1));
    KEXPECT(mm->notifier_subscriptions->active_ranges == 0);

    // a blocking range reaches everyone
    mmu_notifier_invalidate_range_start(&r);
    mmu_notifier_invalidate_range_end(&r);
    KEXPECT(good.starts == 2 && good.ends == 2 && refusing.starts == 1);

    // empty and wrapping ranges are refused
    static fake_interval bad;
    KEXPECT(mmu_interval_notifier_insert(&bad.mni, mm, BASE, 0, &interval_ops) == -EOVERFLOW);
    KEXPECT(mmu_interval_notifier_insert(&bad.mni, mm, ~0UL - P + 2, P, &interval_ops) == -EOVERFLOW);

    mmu_interval_notifier_remove(&watch.mni);
    mmu_notifier_unregister(&refusing.mn, mm);
    mmu_notifier_unregister(&good.mn, mm);
    KEXPECT(good.releases == 1);
}
