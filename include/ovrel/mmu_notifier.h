#pragma once
// Subscribers that keep translations of a process's memory outside the CPU's
// page tables (a hypervisor's stage-2 tables, a device's own tables) hear,
// before and after, of every change to the address space's page tables, of
// accessed-bit tests and of teardown. Interval notifiers watch one range with
// a sequence count instead of start/end calls.
#include <ovrel/compiler.h>
#include <ovrel/interval_tree.h>
#include <ovrel/list.h>
#include <ovrel/mm_types.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/types.h>
#include <asm/pgtable.h>

struct mmu_notifier;
struct mmu_notifier_range;
struct mmu_interval_notifier;

// Why a range changes.
enum mmu_notifier_event {
    EVENT_UNMAP = 0,
    EVENT_CLEAR = 1,
    EVENT_PROTECT_AREA = 2,
    EVENT_PROTECT_PAGE = 3,
    EVENT_SOFT_DIRTY = 4,
    EVENT_RELEASE = 5,
};

// The callbacks may sleep.
inline constexpr unsigned int RANGE_BLOCKABLE = 1U << 0;

struct mmu_notifier_ops {
    void (*release)(mmu_notifier *subscription, mm_struct *mm);
    int (*clear_flush_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long start, unsigned long end);
    int (*clear_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long start, unsigned long end);
    int (*test_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long address);
    void (*change_pte)(mmu_notifier *subscription, mm_struct *mm, unsigned long address, pte_t pte);
    // 0, or -EAGAIN when the range may not block and the subscriber would sleep
    int (*invalidate_range_start)(mmu_notifier *subscription, const mmu_notifier_range *range);
    void (*invalidate_range_end)(mmu_notifier *subscription, const mmu_notifier_range *range);
    void (*invalidate_range)(mmu_notifier *subscription, mm_struct *mm, unsigned long start, unsigned long end);
    mmu_notifier *(*alloc_notifier)(mm_struct *mm);
    void (*free_notifier)(mmu_notifier *subscription);
};

// Embedded by the subscriber in its own record.
struct mmu_notifier {
    hlist_node link; // unhashed once removed
    const mmu_notifier_ops *ops;
    mm_struct *mm;
    rcu_head rcu;
    unsigned int users;
};

struct mmu_interval_notifier_ops {
    // false only for a range that may not block, when the subscriber would sleep
    bool (*invalidate)(mmu_interval_notifier *interval_sub, const mmu_notifier_range *range,
                       unsigned long cur_seq);
};

struct mmu_interval_notifier {
    interval_tree_node tree_node; // empty (not in the tree) while its rb parent points to itself
    const mmu_interval_notifier_ops *ops;
    mm_struct *mm;
    hlist_node deferred_link;
    unsigned long invalidate_seq; // always odd
};

// Per address space, from the first registration until the mm is freed
// (mm_struct::notifier_subscriptions, published with a store-release).
struct mmu_notifier_subscriptions {
    hlist_head subscribers;  // newest first; read under notifier_srcu, changed under lock
    bool has_interval_tree;
    spinlock lock;           // the lists, the tree and the counters
    unsigned long invalidate_seq; // even when idle, odd while a tree invalidation runs
    unsigned long active_ranges;
    rb_root_cached interval_tree;
    wait_queue_head wq;
    hlist_head deferred;     // interval notifiers waiting to be inserted or removed
};

struct mmu_notifier_range {
    vm_area_struct *vma;
    mm_struct *mm;
    unsigned long start;
    unsigned long end; // exclusive
    unsigned int flags;
    mmu_notifier_event event;
    void *owner;
};

static inline bool mm_has_notifiers(mm_struct *mm)
{
    return __atomic_load_n(&mm->notifier_subscriptions, __ATOMIC_ACQUIRE) != nullptr;
}

[[nodiscard]] int mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm);
[[nodiscard]] int __mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm);
void mmu_notifier_unregister(mmu_notifier *subscription, mm_struct *mm);
// An existing subscription of ops with one more user, a new one, or an error pointer.
[[nodiscard]] mmu_notifier *mmu_notifier_get_locked(const mmu_notifier_ops *ops, mm_struct *mm);
void mmu_notifier_put(mmu_notifier *subscription);
void mmu_notifier_synchronize(void);

void __mmu_notifier_subscriptions_destroy(mm_struct *mm);
void __mmu_notifier_release(mm_struct *mm);
int __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_test_young(mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(mm_struct *mm, unsigned long address, pte_t pte);
[[nodiscard]] int __mmu_notifier_invalidate_range_start(mmu_notifier_range *range);
void __mmu_notifier_invalidate_range_end(mmu_notifier_range *range, bool only_end);
void __mmu_notifier_invalidate_range(mm_struct *mm, unsigned long start, unsigned long end);
bool mmu_notifier_range_update_to_read_only(const mmu_notifier_range *range);

[[nodiscard]] int mmu_interval_notifier_insert(mmu_interval_notifier *interval_sub, mm_struct *mm,
                                               unsigned long start, unsigned long length,
                                               const mmu_interval_notifier_ops *ops);
[[nodiscard]] int mmu_interval_notifier_insert_locked(mmu_interval_notifier *interval_sub, mm_struct *mm,
                                                      unsigned long start, unsigned long length,
                                                      const mmu_interval_notifier_ops *ops);
void mmu_interval_notifier_remove(mmu_interval_notifier *interval_sub);
unsigned long mmu_interval_read_begin(mmu_interval_notifier *interval_sub);

// Called by invalidate under the subscriber's lock.
static inline void mmu_interval_set_seq(mmu_interval_notifier *interval_sub, unsigned long cur_seq)
{
    WRITE_ONCE(interval_sub->invalidate_seq, cur_seq);
}
// Under the subscriber's lock: an invalidation hit the range since read-begin.
static inline bool mmu_interval_read_retry(mmu_interval_notifier *interval_sub, unsigned long seq)
{
    return interval_sub->invalidate_seq != seq;
}
// The same without the lock: only a hint.
static inline bool mmu_interval_check_retry(mmu_interval_notifier *interval_sub, unsigned long seq)
{
    return READ_ONCE(interval_sub->invalidate_seq) != seq;
}

// ---- the entry points the memory manager calls -------------------------------------------------

static inline void mmu_notifier_range_init(mmu_notifier_range *range, mmu_notifier_event event,
                                           unsigned int flags, vm_area_struct *vma, mm_struct *mm,
                                           unsigned long start, unsigned long end)
{
    range->vma = vma;
    range->event = event;
    range->mm = mm;
    range->start = start;
    range->end = end;
    range->flags = flags;
    range->owner = nullptr;
}

static inline void mmu_notifier_release(mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_release(mm);
}
static inline int mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    return mm_has_notifiers(mm) ? __mmu_notifier_clear_flush_young(mm, start, end) : 0;
}
static inline int mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    return mm_has_notifiers(mm) ? __mmu_notifier_clear_young(mm, start, end) : 0;
}
static inline int mmu_notifier_test_young(mm_struct *mm, unsigned long address)
{
    return mm_has_notifiers(mm) ? __mmu_notifier_test_young(mm, address) : 0;
}
static inline void mmu_notifier_change_pte(mm_struct *mm, unsigned long address, pte_t pte)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_change_pte(mm, address, pte);
}
static inline void mmu_notifier_invalidate_range_start(mmu_notifier_range *range)
{
    if (mm_has_notifiers(range->mm)) {
        range->flags |= RANGE_BLOCKABLE;
        (void)__mmu_notifier_invalidate_range_start(range);
    }
}
// For callers that may not sleep (the out-of-memory reaper): on -EAGAIN the
// end call must not follow.
[[nodiscard]] static inline int mmu_notifier_invalidate_range_start_nonblock(mmu_notifier_range *range)
{
    if (!mm_has_notifiers(range->mm))
        return 0;
    range->flags &= ~RANGE_BLOCKABLE;
    return __mmu_notifier_invalidate_range_start(range);
}
static inline void mmu_notifier_invalidate_range_end(mmu_notifier_range *range)
{
    if (mm_has_notifiers(range->mm))
        __mmu_notifier_invalidate_range_end(range, false);
}
static inline void mmu_notifier_invalidate_range_only_end(mmu_notifier_range *range)
{
    if (mm_has_notifiers(range->mm))
        __mmu_notifier_invalidate_range_end(range, true);
}
static inline void mmu_notifier_invalidate_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_range(mm, start, end);
}
static inline void mmu_notifier_subscriptions_destroy(mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_subscriptions_destroy(mm);
}
