// Notifiers of address-space changes: classic subscriptions with start/end
// calls around every page-table change, and interval notifiers that watch
// one range through a sequence count. Callbacks run in read sections of one
// sleepable-RCU domain, so that removal never waits inside a lock: the grace
// period after it guarantees no callback of the removed subscriber still runs.
#include <ovrel/mmu_notifier.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/srcu.h>
#include <ovrel/wait.h>

// Keeps subscribers informed while page tables of an address space change, with one
// mmu_notifier_subscriptions per mm holding the classic list, the interval tree, a lock and a wait
// queue. A start call goes to the tree first and then to the list, and each successful start needs
// one end call, because active_ranges counts the ranges in flight. invalidate_seq is odd while a
// range that hit the tree is in flight and even otherwise. Tree changes asked for during an odd
// phase are parked on the deferred list and applied by the last end call, which also wakes the
// sleepers.
DEFINE_STATIC_SRCU(notifier_srcu);

// ---- interval notifiers ---------------------------------------------------------------------

static bool interval_node_empty(const mmu_interval_notifier *sub)
{
    return RB_EMPTY_NODE(&sub->tree_node.rb);
}

// Takes the lock although it reads one number: interval_invalidate_end moves the count before it
// walks the deferred list, both under this lock. A bare read could see the new count while the
// walk still touches the notifier, and its owner might then free it too early.
static bool seq_invalidating(mmu_notifier_subscriptions *subs, unsigned long seq)
{
    spin_lock(&subs->lock);
    bool busy = subs->invalidate_seq == seq;
    spin_unlock(&subs->lock);
    return busy;
}

// Samples both numbers under one lock hold so they belong together, then sleeps if an invalidation
// of this notifier is in flight. With both at 3 it waits until the end call makes the count 4, and
// still returns 3. The caller must be able to sleep and must not hold a lock that the invalidation
// needs to finish.
unsigned long mmu_interval_read_begin(mmu_interval_notifier *sub)
{
    mmu_notifier_subscriptions *subs = sub->mm->notifier_subscriptions;
    spin_lock(&subs->lock);
    unsigned long seq = sub->invalidate_seq;
    bool busy = seq == subs->invalidate_seq;
    spin_unlock(&subs->lock);
    // the notifier's value equals the state's only while an invalidation
    // that reached it runs
    if (busy)
        wait_event(subs->wq, READ_ONCE(subs->invalidate_seq) != seq);
    return seq;
}

// Ends one tree invalidation: the last one makes the count even and does
// the insertions and removals that had to wait.
static void interval_invalidate_end(mmu_notifier_subscriptions *subs)
{
    spin_lock(&subs->lock);
    // The decrement comes first in the condition, so it happens on every call. With two ranges in
    // flight the first end only goes from 2 to 1. An even count at zero means that no range hit
    // the tree, so there is nothing deferred and nobody to wake.
    if (--subs->active_ranges || !(subs->invalidate_seq & 1)) {
        spin_unlock(&subs->lock);
        return;
    }
    // For example 3 becomes 4, which releases readers that sampled 3.
    subs->invalidate_seq++;
    hlist_node *next;
    for (hlist_node *n = subs->deferred.first; n; n = next) {
        // Saved first, since hlist_del_init below clears the link of n.
        next = n->next;
        auto *sub = container_of(n, mmu_interval_notifier, deferred_link);
        // One list serves both kinds of deferred work, and the tree node tells them apart: outside
        // the tree means a waiting insertion, inside it a waiting removal.
        if (interval_node_empty(sub))
            interval_tree_insert(&sub->tree_node, &subs->interval_tree);
        else {
            interval_tree_remove(&sub->tree_node, &subs->interval_tree);
            RB_CLEAR_NODE(&sub->tree_node.rb);
        }
        hlist_del_init(n);
    }
    spin_unlock(&subs->lock);
    wake_up_all(&subs->wq);
}

// Starts one range on the tree and calls the notifiers that overlap it. On success the caller owes
// an interval_invalidate_end; on -EAGAIN that has been done here already.
static int interval_invalidate(mmu_notifier_subscriptions *subs, const mmu_notifier_range *range)
{
    spin_lock(&subs->lock);
    // Counted even if nothing overlaps, so that an insertion made before the end call knows a
    // range is in flight.
    subs->active_ranges++;
    // Tree bounds are inclusive while range->end is not: a range from 0x1000 to 0x3000 is looked
    // up as 0x1000 to 0x2fff and misses a notifier starting at 0x3000.
    interval_tree_node *node = interval_tree_iter_first(&subs->interval_tree, range->start, range->end - 1);
    // The first hit turns 2 into 3; an overlapping second range finds 3 and leaves it, so both
    // share one odd phase.
    if (node)
        subs->invalidate_seq |= 1;
    unsigned long cur_seq = subs->invalidate_seq;
    spin_unlock(&subs->lock);
    // the tree stays as it is: changes wait while the count is odd
    for (; node; node = interval_tree_iter_next(node, range->start, range->end - 1)) {
        auto *sub = container_of(node, mmu_interval_notifier, tree_node);
        // False means that the notifier could not finish without sleeping, which is acceptable
        // only for a range that may not block. A blockable range warns and goes on to the next
        // notifier.
        if (sub->ops->invalidate(sub, range, cur_seq))
            continue;
        WARN_ON(range->flags & RANGE_BLOCKABLE);
        if (!(range->flags & RANGE_BLOCKABLE)) {
            interval_invalidate_end(subs);
            return -EAGAIN;
        }
    }
    return 0;
}

// Common part of both insert calls. On an error the notifier is in neither the tree nor the
// deferred list and holds no reference, so it must not be passed to mmu_interval_notifier_remove.
static int __mmu_interval_notifier_insert(mmu_interval_notifier *sub, mm_struct *mm,
                                          mmu_notifier_subscriptions *subs, unsigned long start,
                                          unsigned long length, const mmu_interval_notifier_ops *ops)
{
    sub->mm = mm;
    sub->ops = ops;
    // An empty node is how removal and the deferred walk recognise a notifier that has not reached
    // the tree.
    RB_CLEAR_NODE(&sub->tree_node.rb);
    INIT_HLIST_NODE(&sub->deferred_link);
    sub->tree_node.start = start;
    // The last byte is inclusive, so a range may end at the very top: start ~0UL - 0xfff with
    // length 0x1000 gives last ~0UL and passes, while length 0x2000 wraps below start and is
    // refused.
    if (length == 0 || start + length - 1 < start)
        return -EOVERFLOW;
    sub->tree_node.last = start + length - 1;
    if (WARN_ON(atomic_read(&mm->mm_users) <= 0))
        return -EINVAL;
    // Keeps the mm record until mmu_interval_notifier_remove drops it; taken after the checks so
    // that the error paths have nothing to undo.
    mmgrab(mm);

    spin_lock(&subs->lock);
    if (subs->active_ranges) {
        if (subs->invalidate_seq & 1) {
            // an invalidation that hit the tree runs: insert when it ends
            hlist_add_head(&sub->deferred_link, &subs->deferred);
            // Equal to the odd count, so mmu_interval_read_begin waits for the running phase to
            // end even though the notifier is not in the tree yet.
            sub->invalidate_seq = subs->invalidate_seq;
        } else {
            // a running invalidation may cover the new range
            subs->invalidate_seq |= 1;
            // The even count shows that no callback walk is using the tree, so it can change at
            // once. Going from 2 to 3 makes readers of the new notifier wait for the ranges
            // already in flight.
            interval_tree_insert(&sub->tree_node, &subs->interval_tree);
            sub->invalidate_seq = subs->invalidate_seq;
        }
    } else {
        WARN_ON(subs->invalidate_seq & 1);
        // An odd value that differs from the current count and from the next odd one: at count 2
        // it is 1, and the next invalidation uses 3. A first read therefore does not wait.
        sub->invalidate_seq = subs->invalidate_seq - 1;
        interval_tree_insert(&sub->tree_node, &subs->interval_tree);
    }
    spin_unlock(&subs->lock);
    return 0;
}

// Takes the mmap lock for writing when the tree must first be enabled, so the caller must not hold
// it. The acquire load pairs with the release store in __mmu_notifier_register, so the fields of a
// state seen here are initialised.
int mmu_interval_notifier_insert(mmu_interval_notifier *sub, mm_struct *mm, unsigned long start,
                                 unsigned long length, const mmu_interval_notifier_ops *ops)
{
    mmu_notifier_subscriptions *subs = __atomic_load_n(&mm->notifier_subscriptions, __ATOMIC_ACQUIRE);
    if (!subs || !subs->has_interval_tree) {
        // A null subscription adds no subscriber and just switches the interval tree on. If two
        // callers race here, the second finds the state in place and sets the flag again.
        int ret = mmu_notifier_register(nullptr, mm);
        if (ret)
            return ret;
        subs = mm->notifier_subscriptions;
    }
    return __mmu_interval_notifier_insert(sub, mm, subs, start, length, ops);
}

int mmu_interval_notifier_insert_locked(mmu_interval_notifier *sub, mm_struct *mm, unsigned long start,
                                        unsigned long length, const mmu_interval_notifier_ops *ops)
{
    mmap_assert_write_locked(mm);
    mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
    if (!subs || !subs->has_interval_tree) {
        int ret = __mmu_notifier_register(nullptr, mm);
        if (ret)
            return ret;
        subs = mm->notifier_subscriptions;
    }
    return __mmu_interval_notifier_insert(sub, mm, subs, start, length, ops);
}

// May sleep until a running invalidation ends, so it must not be called from the notifier's own
// invalidate callback or under a lock that such a callback takes.
void mmu_interval_notifier_remove(mmu_interval_notifier *sub)
{
    mm_struct *mm = sub->mm;
    mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
    unsigned long seq = 0;
    bool wait = false;
    spin_lock(&subs->lock);
    if (subs->invalidate_seq & 1) {
        // Such a notifier was never visible to the tree walk, so no callback can be using it and
        // no wait is needed.
        if (interval_node_empty(sub)) {
            // its insertion was still waiting: forget it
            hlist_del_init(&sub->deferred_link);
        } else {
            // A walk may be standing on this node, so interval_invalidate_end takes it out later.
            // The count saved here identifies the phase to wait for.
            hlist_add_head(&sub->deferred_link, &subs->deferred);
            seq = subs->invalidate_seq;
            wait = true;
        }
    } else {
        WARN_ON(interval_node_empty(sub));
        interval_tree_remove(&sub->tree_node, &subs->interval_tree);
        RB_CLEAR_NODE(&sub->tree_node.rb);
    }
    spin_unlock(&subs->lock);
    // after this no invalidate call for it runs or starts
    if (wait)
        wait_event(subs->wq, !seq_invalidating(subs, seq));
    mmdrop(mm);
}

// ---- classic subscriptions ------------------------------------------------------------------

static mmu_notifier_subscriptions *new_subscriptions(void)
{
    // The zeroed memory leaves active_ranges at 0 and has_interval_tree false until an interval
    // notifier is wanted.
    auto *subs = (mmu_notifier_subscriptions *)kzalloc(sizeof(mmu_notifier_subscriptions), GFP_KERNEL);
    if (!subs)
        return nullptr;
    subs->subscribers.first = nullptr;
    spin_lock_init(&subs->lock);
    // Even, so idle; a notifier inserted now gets 1.
    subs->invalidate_seq = 2;
    subs->interval_tree = RB_ROOT_CACHED;
    init_waitqueue_head(&subs->wq);
    subs->deferred.first = nullptr;
    return subs;
}

// The caller holds the mmap lock for writing, which keeps two registrations from both installing a
// state. The state is allocated before mm_take_all_locks, because a GFP_KERNEL allocation may
// enter reclaim, which can need those same reverse-map locks.
int __mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm)
{
    mmap_assert_write_locked(mm);
    BUG_ON(atomic_read(&mm->mm_users) <= 0);
    mmu_notifier_subscriptions *fresh = nullptr;
    if (!mm->notifier_subscriptions) {
        fresh = new_subscriptions();
        if (!fresh)
            return -ENOMEM;
    }
    // holding every reverse-map lock keeps any notifier call out meanwhile
    int ret = mm_take_all_locks(mm);
    if (ret) {
        kfree(fresh);
        return ret;
    }
    if (fresh)
        __atomic_store_n(&mm->notifier_subscriptions, fresh, __ATOMIC_RELEASE);
    mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
    if (subscription) {
        // Dropped by mmu_notifier_unregister or, after mmu_notifier_put, by mmu_notifier_free_rcu.
        mmgrab(mm);
        subscription->mm = mm;
        subscription->users = 1;
        // Needed besides the mmap lock, since put and unregister change the list under this lock
        // alone.
        spin_lock(&subs->lock);
        hlist_add_head_rcu(&subscription->link, &subs->subscribers);
        spin_unlock(&subs->lock);
    } else {
        // Set with all locks held so that a start and its end see the same value. An end that saw
        // the flag without its start having seen it would decrement active_ranges below zero.
        subs->has_interval_tree = true;
    }
    mm_drop_all_locks(mm);
    BUG_ON(atomic_read(&mm->mm_users) <= 0);
    return 0;
}

int mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm)
{
    mmap_write_lock(mm);
    int ret = __mmu_notifier_register(subscription, mm);
    mmap_write_unlock(mm);
    return ret;
}

// Returns the subscriber already registered with these ops, with one more user, or creates it. The
// mmap lock is held across lookup and registration, so two callers cannot both create one. Errors
// come back as ERR_PTR values, and each success needs one mmu_notifier_put.
mmu_notifier *mmu_notifier_get_locked(const mmu_notifier_ops *ops, mm_struct *mm)
{
    mmap_assert_write_locked(mm);
    mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
    if (subs) {
        spin_lock(&subs->lock);
        mmu_notifier *sub;
        hlist_for_each_entry(sub, &subs->subscribers, link) {
            if (sub->ops != ops)
                continue;
            mmu_notifier *found = sub;
            // At the maximum another user would wrap the count to 0, and the subscriber could then
            // be freed while in use.
            if (sub->users == UINT_MAX)
                found = (mmu_notifier *)ERR_PTR(-EOVERFLOW);
            else
                sub->users++;
            spin_unlock(&subs->lock);
            return found;
        }
        spin_unlock(&subs->lock);
    }
    mmu_notifier *sub = ops->alloc_notifier(mm);
    if (IS_ERR(sub))
        return sub;
    // Set before registration, since callbacks can be made through it as soon as the subscriber is
    // on the list.
    sub->ops = ops;
    int ret = __mmu_notifier_register(sub, mm);
    if (ret) {
        // It never got onto the list, so no reader can hold it and it is freed without a grace
        // period.
        sub->ops->free_notifier(sub);
        return (mmu_notifier *)ERR_PTR(ret);
    }
    return sub;
}

static void mmu_notifier_free_rcu(rcu_head *rcu)
{
    mmu_notifier *sub = container_of(rcu, mmu_notifier, rcu);
    // Read before free_notifier, after which sub may be gone.
    mm_struct *mm = sub->mm;
    sub->ops->free_notifier(sub);
    // the address space record may go with the last reference
    mmdrop(mm);
}

// Drops one user. The last one unlinks the subscriber and leaves the freeing to a callback after
// the grace period, so this does not wait; unlike unregister, it does not call release.
void mmu_notifier_put(mmu_notifier *subscription)
{
    mmu_notifier_subscriptions *subs = subscription->mm->notifier_subscriptions;
    spin_lock(&subs->lock);
    if (WARN_ON(!subscription->users) || --subscription->users) {
        spin_unlock(&subs->lock);
        return;
    }
    // The init form does no harm if teardown has already unlinked it.
    hlist_del_init_rcu(&subscription->link);
    spin_unlock(&subs->lock);
    call_srcu(&notifier_srcu, &subscription->rcu, mmu_notifier_free_rcu);
}

// Calls release while the subscriber is still linked, then unlinks it and waits. Teardown running
// at the same time may call release for it too. The caller may free the subscriber once this
// returns, so it must be able to sleep and must not call this from a callback.
void mmu_notifier_unregister(mmu_notifier *subscription, mm_struct *mm)
{
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    if (!hlist_unhashed(&subscription->link)) {
        // The read section makes the synchronize_srcu in a concurrent __mmu_notifier_release wait
        // for this release call.
        int id = srcu_read_lock(&notifier_srcu);
        if (subscription->ops->release)
            subscription->ops->release(subscription, mm);
        srcu_read_unlock(&notifier_srcu, id);
        spin_lock(&mm->notifier_subscriptions->lock);
        // teardown may have removed it meanwhile
        hlist_del_init_rcu(&subscription->link);
        spin_unlock(&mm->notifier_subscriptions->lock);
    }
    // a callback running elsewhere, a teardown release included, has ended
    synchronize_srcu(&notifier_srcu);
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    mmdrop(mm);
}

// Waits for the frees queued by mmu_notifier_put. Needed before code or data that a free_notifier
// callback uses goes away.
void mmu_notifier_synchronize(void) { srcu_barrier(&notifier_srcu); }

void __mmu_notifier_release(mm_struct *mm)
{
    mmu_notifier_subscriptions *subs = mm->notifier_subscriptions;
    if (subs->has_interval_tree) {
        mmu_notifier_range range;
        // Covers the whole address space and may block, so interval_invalidate has no -EAGAIN path
        // here and the end call below always matches its start.
        mmu_notifier_range_init(&range, EVENT_RELEASE, RANGE_BLOCKABLE, nullptr, mm, 0, ~0UL);
        WARN_ON(interval_invalidate(subs, &range));
        interval_invalidate_end(subs);
    }
    if (hlist_empty(&subs->subscribers))
        return;
    // Held over both the release calls and the unlinking, so a subscriber that is unregistered or
    // put meanwhile is not freed under the walk.
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &subs->subscribers, link)
        if (sub->ops->release)
            sub->ops->release(sub, mm);
    spin_lock(&subs->lock);
    // Unlinking is a second pass, after the release calls, so subscribers stay reachable for other
    // notifier calls until they have been told to let go.
    while (!hlist_empty(&subs->subscribers)) {
        sub = hlist_entry(subs->subscribers.first, mmu_notifier, link);
        // left unhashed: a later unregister only waits
        hlist_del_init_rcu(&sub->link);
    }
    spin_unlock(&subs->lock);
    srcu_read_unlock(&notifier_srcu, id);
    // a release run by a concurrent unregister has finished before the
    // pages are freed
    synchronize_srcu(&notifier_srcu);
}

// Every subscriber with the callback is asked, even after one has reported an access, because each
// has its own young state to clear. The results are ORed together.
int __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    int young = 0;
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &mm->notifier_subscriptions->subscribers, link)
        if (sub->ops->clear_flush_young)
            young |= sub->ops->clear_flush_young(sub, mm, start, end);
    srcu_read_unlock(&notifier_srcu, id);
    return young;
}

int __mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    int young = 0;
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &mm->notifier_subscriptions->subscribers, link)
        if (sub->ops->clear_young)
            young |= sub->ops->clear_young(sub, mm, start, end);
    srcu_read_unlock(&notifier_srcu, id);
    return young;
}

// Nothing is cleared here, so the walk can stop at the first subscriber that reports an access.
int __mmu_notifier_test_young(mm_struct *mm, unsigned long address)
{
    int young = 0;
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &mm->notifier_subscriptions->subscribers, link) {
        if (sub->ops->test_young) {
            young = sub->ops->test_young(sub, mm, address);
            if (young)
                break;
        }
    }
    srcu_read_unlock(&notifier_srcu, id);
    return young;
}

void __mmu_notifier_change_pte(mm_struct *mm, unsigned long address, pte_t pte)
{
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &mm->notifier_subscriptions->subscribers, link)
        if (sub->ops->change_pte)
            sub->ops->change_pte(sub, mm, address, pte);
    srcu_read_unlock(&notifier_srcu, id);
}

// Goes on after a failure, so all subscribers with a start callback get the call. If A and C
// succeed and B returns -EAGAIN, A and C then get their end call and -EAGAIN is returned. With
// several failures the last error wins.
static int subscribers_invalidate_start(mmu_notifier_subscriptions *subs, const mmu_notifier_range *range)
{
    int ret = 0;
    bool blockable = range->flags & RANGE_BLOCKABLE;
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &subs->subscribers, link) {
        if (!sub->ops->invalidate_range_start)
            continue;
        int err = sub->ops->invalidate_range_start(sub, range);
        if (!err)
            continue;
        pr_info("%pS callback failed with %d in %sblockable context.\n",
                (void *)sub->ops->invalidate_range_start, err, blockable ? "" : "non-");
        // Only a range that must not block may be refused, and only with -EAGAIN.
        WARN_ON(blockable || err != -EAGAIN);
        // one that fails must not expect an end call
        WARN_ON(sub->ops->invalidate_range_end);
        ret = err;
    }
    if (ret) {
        // the ones that succeeded expect their end call
        hlist_for_each_entry_rcu(sub, &subs->subscribers, link)
            if (sub->ops->invalidate_range_end)
                sub->ops->invalidate_range_end(sub, range);
    }
    srcu_read_unlock(&notifier_srcu, id);
    return ret;
}

// A nonzero result means that both parts have been wound back, so the caller must not make the end
// call. If the tree refuses, the classic subscribers are not called at all.
int __mmu_notifier_invalidate_range_start(mmu_notifier_range *range)
{
    mmu_notifier_subscriptions *subs = range->mm->notifier_subscriptions;
    if (subs->has_interval_tree) {
        int ret = interval_invalidate(subs, range);
        if (ret)
            return ret;
    }
    if (hlist_empty(&subs->subscribers))
        return 0;
    int ret = subscribers_invalidate_start(subs, range);
    // no end call follows a failure: the tree's part must end here too, or
    // its readers would wait for good
    if (ret && subs->has_interval_tree)
        interval_invalidate_end(subs);
    return ret;
}

// Must follow a successful start for the same range, otherwise active_ranges loses its balance and
// an odd phase could end too early.
void __mmu_notifier_invalidate_range_end(mmu_notifier_range *range, bool only_end)
{
    mmu_notifier_subscriptions *subs = range->mm->notifier_subscriptions;
    if (subs->has_interval_tree)
        interval_invalidate_end(subs);
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &subs->subscribers, link) {
        // With only_end set, just the end callback runs.
        if (!only_end && sub->ops->invalidate_range)
            sub->ops->invalidate_range(sub, range->mm, range->start, range->end);
        if (sub->ops->invalidate_range_end)
            sub->ops->invalidate_range_end(sub, range);
    }
    srcu_read_unlock(&notifier_srcu, id);
}

void __mmu_notifier_invalidate_range(mm_struct *mm, unsigned long start, unsigned long end)
{
    int id = srcu_read_lock(&notifier_srcu);
    mmu_notifier *sub;
    hlist_for_each_entry_rcu(sub, &mm->notifier_subscriptions->subscribers, link)
        if (sub->ops->invalidate_range)
            sub->ops->invalidate_range(sub, mm, start, end);
    srcu_read_unlock(&notifier_srcu, id);
}

// mprotect_fixup stores the new vm_flags before it rewrites the entries, so the flag tested here
// is the new one: an area that loses read access gives false. Without a vma the answer is false as
// well.
bool mmu_notifier_range_update_to_read_only(const mmu_notifier_range *range)
{
    if (!range->vma || range->event != EVENT_PROTECT_AREA)
        return false;
    return range->vma->vm_flags & VM_READ;
}

// Frees at once, without a grace period, so no notifier call may still be using the state.
void __mmu_notifier_subscriptions_destroy(mm_struct *mm)
{
    BUG_ON(!hlist_empty(&mm->notifier_subscriptions->subscribers));
    kfree(mm->notifier_subscriptions);
    // A poison value instead of null, so that a late user faults rather than taking the mm for one
    // without subscriptions.
    mm->notifier_subscriptions = (mmu_notifier_subscriptions *)LIST_POISON1;
}
