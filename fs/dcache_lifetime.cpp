// Dentry lifetime: references with a lock-free release, the decision at the
// last reference between caching on the LRU and killing, killing (which drops
// the inode and frees after a grace period), shrinking, subtree pruning, and
// mount-point marking.
//
// Lock order: inode i_lock, then a parent's d_lock, then a child's d_lock.
// The functions here take and drop these locks in patterns (try-locks, locks
// re-taken in order, locks released by callees) that the static analysis
// cannot follow; each such function says so.
//
#include "dcache-internal.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/list_lru.h>
#include <ovrel/mount.h>
#include <ovrel/path.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include "mount.h"
#include <ovrel/init.h>
#include <ovrel/sysctl.h>

// ---- sysctl: fs.dentry-state ----

// Dentries, unused ones, the age limit, pages wanted, negative ones, and a
// word kept at 0.
static struct {
    // The handler reads six longs in a row starting at this field, so their order and number are
    // the format the user sees and must agree with maxlen below.
    long nr_dentry;
    long nr_unused;
    long age_limit;
    long want_pages;
    long nr_negative;
    long dummy;
} dentry_stat = {.age_limit = 45};

// The totals are summed when the file is read. Dentries come and go meanwhile, so the three sums
// need not fit together exactly.
static int proc_nr_dentry(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    dentry_stat.nr_dentry = dcache_stat_sum(&nr_dentry);
    dentry_stat.nr_unused = dcache_stat_sum(&nr_dentry_unused);
    dentry_stat.nr_negative = dcache_stat_sum(&nr_dentry_negative);
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static ctl_table fs_dcache_sysctls[] = {
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_dentry},
    {},
};

static int __init init_fs_dcache_sysctls(void)
{
    register_sysctl_init("fs", fs_dcache_sysctls);
    return 0;
}
fs_initcall(init_fs_dcache_sysctls);
// ---- end sysctl ----

// --- freeing -------------------------------------------------------------------------------
static void __d_free(rcu_head *head)
{
    dentry *d = container_of(head, dentry, d_u.d_rcu);
    kmem_cache_free(dentry_cache, d);
}

// Runs for the last user of an external name. Name and dentry wait for the same grace period,
// since a lock-free lookup may be reading both.
static void __d_free_external(rcu_head *head)
{
    dentry *d = container_of(head, dentry, d_u.d_rcu);
    kfree(external_name_of(d));
    kmem_cache_free(dentry_cache, d);
}

void dentry_free(dentry *d)
{
    // The RCU head shares storage with the alias link, so the dentry must be off its inode's list
    // before it can be queued for freeing.
    WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
    if (unlikely(dname_external(d))) {
        external_name *p = external_name_of(d);
        if (likely(atomic_dec_and_test(&p->u.count))) {
            call_rcu(&d->d_u.d_rcu, __d_free_external);
            return;
        }
    }
    // Also reached when other dentries still use the external name. With DCACHE_NORCU the dentry
    // is freed at once, without waiting for lock-free readers.
    if (d->d_flags & DCACHE_NORCU)
        __d_free(&d->d_u.d_rcu);
    else
        call_rcu(&d->d_u.d_rcu, __d_free);
}

// --- unhashing -----------------------------------------------------------------------------
void ___d_drop(dentry *d)
{
    // a root (its own parent) hangs on the super block's list of roots
    hlist_bl_head *b = IS_ROOT(d) ? &d->d_sb->s_roots : d_hash(d->d_name.hash);
    hlist_bl_lock(b);
    // The back pointer of d keeps its value, so d_unhashed still answers false afterwards.
    // __d_drop clears it, and __d_move clears or replaces it.
    __hlist_bl_del(&d->d_hash);
    hlist_bl_unlock(b);
}

// Needs d_lock. A dentry that is already unhashed is left alone, so a second call changes nothing.
void __d_drop(dentry *d)
{
    if (!d_unhashed(d)) {
        ___d_drop(d);
        d->d_hash.pprev = nullptr;
        // RCU walkers that sampled the count before now fail validation
        write_seqcount_invalidate(&d->d_seq);
    }
}

void d_drop(dentry *d)
{
    spin_lock(&d->d_lock);
    __d_drop(d);
    spin_unlock(&d->d_lock);
}

// --- the LRU ---------------------------------------------------------------------------------
void d_lru_add(dentry *d)
{
    // Two flags tell which list d_lru is on: neither means none, DCACHE_LRU_LIST alone the super
    // block's LRU, and both together a shrink list. The unused count covers both kinds of list,
    // the negative count just the LRU, and the helpers below keep the counters in step with that.
    WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    d->d_flags |= DCACHE_LRU_LIST;
    dcache_stat_add(&nr_dentry_unused, 1);
    if (d_is_negative(d))
        dcache_stat_add(&nr_dentry_negative, 1);
    WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry *d)
{
    WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    d->d_flags &= ~DCACHE_LRU_LIST;
    dcache_stat_add(&nr_dentry_unused, -1);
    if (d_is_negative(d))
        dcache_stat_add(&nr_dentry_negative, -1);
    WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// The list is private to the task that built it and has no lock. Another task that kills d
// meanwhile leaves it linked and sets DCACHE_MAY_FREE, see __dentry_kill.
void d_shrink_add(dentry *d, list_head *list)
{
    WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    list_add(&d->d_lru, list);
    d->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
    dcache_stat_add(&nr_dentry_unused, 1);
}

void d_shrink_del(dentry *d)
{
    WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    dcache_stat_add(&nr_dentry_unused, -1);
}

// For use inside an LRU walk. The dentry changes from one list to another, so it stays in the
// unused count and leaves only the negative one.
static void d_lru_shrink_move(list_lru_one *lru, dentry *d, list_head *list) __requires(d->d_lock)
{
    WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    d->d_flags |= DCACHE_SHRINK_LIST;
    if (d_is_negative(d))
        dcache_stat_add(&nr_dentry_negative, -1);
    list_lru_isolate_move(lru, &d->d_lru, list);
}

// Does for a walk what d_lru_del does elsewhere: the walk already holds the lock of the LRU, so
// the isolate variant is needed to unlink the entry.
static void d_lru_isolate(list_lru_one *lru, dentry *d) __requires(d->d_lock)
{
    WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    d->d_flags &= ~DCACHE_LRU_LIST;
    dcache_stat_add(&nr_dentry_unused, -1);
    if (d_is_negative(d))
        dcache_stat_add(&nr_dentry_negative, -1);
    list_lru_isolate(lru, &d->d_lru);
}

// --- killing ---------------------------------------------------------------------------------
static void __d_clear_type_and_inode(dentry *d) __requires(d->d_lock)
{
    unsigned int flags = READ_ONCE(d->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    WRITE_ONCE(d->d_flags, flags);
    d->d_inode = nullptr;
    // A dentry on the LRU has just turned negative in place, so it joins that count;
    // __d_instantiate takes it out again in the opposite case.
    if ((flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        dcache_stat_add(&nr_dentry_negative, 1);
}

// Dentry and inode locked; releases both, then drops the inode.
static void dentry_unlink_inode(dentry *d) __no_thread_safety_analysis // releases the caller's locks
{
    // Kept aside because d_inode is cleared below, while the inode is still needed for the unlock
    // and for dropping its reference.
    inode *ino = d->d_inode;
    raw_write_seqcount_begin(&d->d_seq);
    __d_clear_type_and_inode(d);
    hlist_del_init(&d->d_u.d_alias);
    raw_write_seqcount_end(&d->d_seq);
    // Both spinlocks are released before the inode is dropped, since a last iput can sleep.
    spin_unlock(&d->d_lock);
    spin_unlock(&ino->i_lock);
    // FIXME: tell file-system notification that the inode removed itself
    // once notification exists
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, ino);
    else
        iput(ino);
}

// A parent's lock comes before its child's, so d_lock is given up first and taken again
// afterwards. The count, inode and parent of d can change in that gap.
dentry *__lock_parent(dentry *d) __no_thread_safety_analysis // re-takes d's lock after its parent's
{
    dentry *parent;
    rcu_read_lock();
    spin_unlock(&d->d_lock);
again:
    parent = READ_ONCE(d->d_parent);
    spin_lock(&parent->d_lock);
    // a rename may have moved d meanwhile; its old parent stays allocated
    // (RCU) while we look
    if (unlikely(parent != d->d_parent)) {
        spin_unlock(&parent->d_lock);
        goto again;
    }
    rcu_read_unlock();
    // A root is its own parent, and the loop has already locked it. Null then tells the caller
    // that there is no second lock to release.
    if (parent != d)
        spin_lock(&d->d_lock);
    else
        parent = nullptr;
    return parent;
}

dentry *lock_parent(dentry *d) __no_thread_safety_analysis // conditional lock
{
    dentry *parent = d->d_parent;
    if (IS_ROOT(d))
        return nullptr;
    // Trying does not wait, so it may go against the lock order. When it succeeds, d_lock was held
    // throughout and what the caller knew about d still holds.
    if (likely(spin_trylock(&parent->d_lock)))
        return parent;
    return __lock_parent(d);
}

// Entered with the locks of d, of its parent unless d is a root, and of its inode if it has one;
// all are released on return. The reference that d had on its parent is not dropped here: it
// passes to the caller with the returned pointer.
dentry *__dentry_kill(dentry *d) __no_thread_safety_analysis // releases all three locks
{
    dentry *parent = nullptr;
    bool can_free = true;

    // Makes the count negative. lockref_get_not_zero, as used by dget_parent, fails from now on,
    // and shrink_dentry_list recognizes a killed dentry by it.
    lockref_mark_dead(&d->d_lockref);
    if (d->d_flags & DCACHE_OP_PRUNE)
        d->d_op->d_prune(d);
    if ((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        d_lru_del(d);
    __d_drop(d);

    if (!IS_ROOT(d))
        parent = d->d_parent;
    // d_walk steps over dentries with this flag when it looks for the next sibling to enter.
    d->d_flags |= DCACHE_DENTRY_KILLED;
    if (!list_empty(&d->d_child)) {
        // unlinked without poisoning: a tree walk resuming from this dead
        // dentry follows its next pointer, which must skip cursors (they
        // may move under the walk)
        __list_del_entry(&d->d_child);
        list_head *next = d->d_child.next;
        while (next != &parent->d_subdirs && (list_entry(next, dentry, d_child)->d_flags & DCACHE_DENTRY_CURSOR))
            next = next->next;
        d->d_child.next = next;
    }
    if (parent)
        spin_unlock(&parent->d_lock);

    if (d->d_inode)
        dentry_unlink_inode(d);
    else
        spin_unlock(&d->d_lock);

    dcache_stat_add(&nr_dentry, -1);
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);

    spin_lock(&d->d_lock);
    // Another task's shrink list still links to this dentry, so its memory has to stay. The flag
    // hands the freeing to the owner of that list. Both sides decide under d_lock, so exactly one
    // of them frees.
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        d->d_flags |= DCACHE_MAY_FREE;
        can_free = false;
    }
    spin_unlock(&d->d_lock);
    if (likely(can_free))
        dentry_free(d);
    cond_resched();
    return parent;
}

// The retain rule (lock held, count 1): false means kill; true means the
// dentry stays cached with count 0.
static bool retain_dentry(dentry *d) __requires(d->d_lock)
{
    WARN_ON(d_in_lookup(d));
    if (unlikely(d_unhashed(d)))
        return false;
    if (unlikely(d->d_flags & DCACHE_DISCONNECTED))
        return false;
    // The file system is asked through d_delete; a non-zero answer means that the dentry shall not
    // be cached.
    if (unlikely(d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d))
        return false;
    if (unlikely(d->d_flags & DCACHE_DONTCACHE))
        return false;
    // Lowered after the last refusal, so that a false answer leaves the count at 1 for the kill.
    d->d_lockref.count--;
    // The first time a dentry falls out of use it joins the LRU unmarked. If it is used and
    // released again while listed, it gets DCACHE_REFERENCED, which earns it one more round in
    // dentry_lru_isolate.
    if (unlikely(!(d->d_flags & DCACHE_LRU_LIST)))
        d_lru_add(d);
    else if (unlikely(!(d->d_flags & DCACHE_REFERENCED)))
        d->d_flags |= DCACHE_REFERENCED;
    return true;
}

// Kills d (lock held, count 1) once its inode's and parent's locks are
// had; answers the parent to drop next, or null (also when d was kept).
static dentry *dentry_kill(dentry *d) __no_thread_safety_analysis // try-locks and re-locking
{
    inode *ino = d->d_inode;
    dentry *parent = nullptr;

    if (ino && unlikely(!spin_trylock(&ino->i_lock)))
        goto slow;
    if (!IS_ROOT(d)) {
        parent = d->d_parent;
        if (unlikely(!spin_trylock(&parent->d_lock))) {
            parent = __lock_parent(d);
            if (likely(ino || !d->d_inode))
                goto got_locks;
            // negative before, positive now: take the inode lock in order
            if (parent)
                spin_unlock(&parent->d_lock);
            ino = d->d_inode;
            goto slow;
        }
    }
got_locks:
    return __dentry_kill(d);

slow:
    spin_unlock(&d->d_lock);
    spin_lock(&ino->i_lock);
    spin_lock(&d->d_lock);
    parent = lock_parent(d);
    // d_lock was dropped to take the inode lock first, so the state is judged anew. With further
    // references ours is merely taken off; with a count of 1 the retain rule is asked again, as d
    // may have changed in the gap.
    if (likely(d->d_lockref.count == 1)) {
        if (!retain_dentry(d))
            return __dentry_kill(d);
    } else {
        d->d_lockref.count--;
    }
    spin_unlock(&ino->i_lock);
    if (parent)
        spin_unlock(&parent->d_lock);
    spin_unlock(&d->d_lock);
    return nullptr;
}

// True: finished, nothing held. False: d's lock is held and its count is 1.
static bool fast_dput(dentry *d) __no_thread_safety_analysis // returns with the lock held when false
{
    // d_delete has to be asked before the last reference goes. lockref_put_or_lock lowers a count
    // above 1 and otherwise returns with the lock held and the count untouched.
    if (unlikely(d->d_flags & DCACHE_OP_DELETE))
        return lockref_put_or_lock(&d->d_lockref);

    int ret = lockref_put_return(&d->d_lockref);
    // The count could not be lowered without the lock, for instance because somebody holds d_lock,
    // so it is done under the lock.
    if (unlikely(ret < 0)) {
        spin_lock(&d->d_lock);
        if (WARN_ON_ONCE(d->d_lockref.count <= 0)) {
            spin_unlock(&d->d_lock);
            return true;
        }
        d->d_lockref.count--;
        goto locked;
    }
    if (ret)
        return true;

    // count 0 without the lock: a referenced, listed, hashed dentry stays
    // cached as it is
    smp_rmb();
    if (((READ_ONCE(d->d_flags) & (DCACHE_REFERENCED | DCACHE_LRU_LIST | DCACHE_DISCONNECTED | DCACHE_DONTCACHE)) ==
         (DCACHE_REFERENCED | DCACHE_LRU_LIST)) &&
        !d_unhashed(d))
        return true;
    spin_lock(&d->d_lock);
locked:
    // Somebody took a reference between the drop to zero and the lock; the final decision is now
    // up to that holder.
    if (d->d_lockref.count) {
        spin_unlock(&d->d_lock);
        return true;
    }
    // Retaining and killing both start from a count of 1. A last put thus goes from 1 to 0, back
    // to 1 here, and to 0 again in retain_dentry if the dentry is kept.
    d->d_lockref.count = 1;
    return false;
}

// Killing d yields its parent, and the next round drops the reference that d held on it. A chain
// of unused directories is thus taken down in a loop instead of by recursion. Null is accepted and
// does nothing.
void dput(dentry *d) __no_thread_safety_analysis // fast_dput hands over its lock
{
    while (d) {
        cond_resched();
        if (likely(fast_dput(d)))
            return;
        if (likely(retain_dentry(d))) {
            spin_unlock(&d->d_lock);
            return;
        }
        d = dentry_kill(d);
    }
}

// Drops one reference with d_lock held. A dentry that reaches zero is queued on the list instead
// of being killed here, so the kill happens later in the loop of whoever works through that list.
void __dput_to_list(dentry *d, list_head *list)
{
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        // the list's owner deals with it
        --d->d_lockref.count;
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!--d->d_lockref.count)
            d_shrink_add(d, list);
    }
}

void dput_to_list(dentry *d, list_head *list) __no_thread_safety_analysis // fast_dput hands over its lock
{
    if (fast_dput(d))
        return;
    if (!retain_dentry(d))
        __dput_to_list(d, list);
    spin_unlock(&d->d_lock);
}

dentry *dget_parent(dentry *d) __no_thread_safety_analysis // parent locked by loop
{
    dentry *ret;
    rcu_read_lock();
    // First try without locks. If d was moved while the reference was being taken, d_seq has
    // changed; the reference may then belong to a former parent and is put again.
    unsigned int seq = raw_seqcount_begin(&d->d_seq);
    ret = READ_ONCE(d->d_parent);
    int gotref = lockref_get_not_zero(&ret->d_lockref);
    rcu_read_unlock();
    if (likely(gotref)) {
        if (!read_seqcount_retry(&d->d_seq, seq))
            return ret;
        dput(ret);
    }
repeat:
    rcu_read_lock();
    ret = READ_ONCE(d->d_parent);
    // __d_move locks the old parent, so while this lock is held and d_parent still matches, d
    // cannot be moved away. That makes the plain increment below count for the right dentry.
    spin_lock(&ret->d_lock);
    if (unlikely(ret != d->d_parent)) {
        spin_unlock(&ret->d_lock);
        rcu_read_unlock();
        goto repeat;
    }
    rcu_read_unlock();
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lock);
    return ret;
}

void d_delete(dentry *d) __no_thread_safety_analysis // dentry_unlink_inode releases both locks
{
    inode *ino = d->d_inode;
    spin_lock(&ino->i_lock);
    spin_lock(&d->d_lock);
    // With no other user the dentry stays hashed and turns negative, so later lookups learn that
    // the name is gone. Other users still need the inode, so then d keeps it and is only unhashed.
    if (d->d_lockref.count == 1) {
        d->d_flags &= ~DCACHE_CANT_MOUNT;
        dentry_unlink_inode(d);
    } else {
        __d_drop(d);
        spin_unlock(&d->d_lock);
        spin_unlock(&ino->i_lock);
    }
}

// --- shrinking ---------------------------------------------------------------------------------
bool shrink_lock_dentry(dentry *d) __no_thread_safety_analysis // conditional locks
{
    inode *ino;
    dentry *parent;

    // Entered with d_lock held, inside an RCU section that keeps d, its inode and its parent
    // allocated while locks are swapped. True means that the locks of inode and parent are held
    // too, as __dentry_kill wants them; false leaves d_lock alone held.
    if (d->d_lockref.count)
        return false;
    ino = d->d_inode;
    if (ino && unlikely(!spin_trylock(&ino->i_lock))) {
        spin_unlock(&d->d_lock);
        spin_lock(&ino->i_lock);
        spin_lock(&d->d_lock);
        if (unlikely(d->d_lockref.count))
            goto out;
        // Another inode means that d was in use during the gap, and the lock taken belongs to the
        // former inode.
        if (unlikely(ino != d->d_inode))
            goto out;
    }
    parent = d->d_parent;
    if (IS_ROOT(d) || likely(spin_trylock(&parent->d_lock)))
        return true;

    spin_unlock(&d->d_lock);
    spin_lock(&parent->d_lock);
    // d was moved, so somebody had hold of it meanwhile. It is given up here instead of chasing
    // the new parent.
    if (unlikely(parent != d->d_parent)) {
        spin_unlock(&parent->d_lock);
        spin_lock(&d->d_lock);
        goto out;
    }
    spin_lock(&d->d_lock);
    if (likely(!d->d_lockref.count))
        return true;
    spin_unlock(&parent->d_lock);
out:
    if (ino)
        spin_unlock(&ino->i_lock);
    return false;
}

// Takes entries from the tail, while __dput_to_list adds parents at the head. A directory whose
// last users were its children therefore dies in the same loop, after them.
void shrink_dentry_list(list_head *list) __no_thread_safety_analysis // kill locks taken by shrink_lock_dentry
{
    while (!list_empty(list)) {
        dentry *d = list_last_entry(list, dentry, d_lru);
        spin_lock(&d->d_lock);
        rcu_read_lock();
        if (!shrink_lock_dentry(d)) {
            bool can_free = false;
            rcu_read_unlock();
            d_shrink_del(d);
            // A negative count means that another task killed d while it was on this list. If
            // DCACHE_MAY_FREE is set, that task is through with it and the freeing is left to us.
            // If not, the other task will find d off the list and free it itself.
            if (d->d_lockref.count < 0)
                can_free = d->d_flags & DCACHE_MAY_FREE;
            spin_unlock(&d->d_lock);
            if (can_free)
                dentry_free(d);
            continue;
        }
        rcu_read_unlock();
        d_shrink_del(d);
        // Read and dealt with before the kill, which releases the parent's lock and may free d.
        dentry *parent = d->d_parent;
        if (parent != d)
            __dput_to_list(parent, list);
        (void)__dentry_kill(d); // the parent's reference went to the list above
    }
}

static lru_status dentry_lru_isolate(list_head *item, list_lru_one *lru, spinlock *lru_lock, void *arg)
    __no_thread_safety_analysis // try-lock
{
    list_head *freeable = (list_head *)arg;
    dentry *d = container_of(item, dentry, d_lru);

    // The walk holds the lock of the LRU, which d_lru_add takes while d_lock is held. Waiting for
    // d_lock here would reverse that order and could deadlock, so a busy dentry is skipped.
    if (spin_is_locked(&d->d_lock) || !spin_trylock(&d->d_lock))
        return LRU_SKIP;
    if (d->d_lockref.count) {
        // in use again: it returns to the LRU at its next final dput
        d_lru_isolate(lru, d);
        spin_unlock(&d->d_lock);
        return LRU_REMOVED;
    }
    // Second chance: the first scan clears the mark and moves the dentry to the other end, and a
    // later scan takes it unless it was used again in between.
    if (d->d_flags & DCACHE_REFERENCED) {
        d->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&d->d_lock);
        return LRU_ROTATE;
    }
    d_lru_shrink_move(lru, d, freeable);
    spin_unlock(&d->d_lock);
    return LRU_REMOVED;
}

// nr_to_scan limits the dentries looked at. The result counts those the walk took off the LRU,
// including ones that were merely in use. Killing starts after the walk, when the lock of the LRU
// is no longer held.
long prune_dcache_sb(super_block *sb, unsigned long nr_to_scan)
{
    LIST_HEAD(dispose);
    // FIXME: per-node and per-memory-cgroup walks come with reclaim's lists
    long freed = list_lru_walk_one(&sb->s_dentry_lru, 0, nullptr, dentry_lru_isolate, &dispose, &nr_to_scan);
    shrink_dentry_list(&dispose);
    return freed;
}

static lru_status dentry_lru_isolate_shrink(list_head *item, list_lru_one *lru, spinlock *lru_lock, void *arg)
    __no_thread_safety_analysis // try-lock
{
    list_head *freeable = (list_head *)arg;
    dentry *d = container_of(item, dentry, d_lru);
    if (!spin_trylock(&d->d_lock))
        return LRU_SKIP;
    // Neither the count nor DCACHE_REFERENCED is looked at. shrink_dentry_list sorts out those in
    // use: it unlinks them and leaves them alive.
    d_lru_shrink_move(lru, d, freeable);
    spin_unlock(&d->d_lock);
    return LRU_REMOVED;
}

void shrink_dcache_sb(super_block *sb)
{
    do {
        LIST_HEAD(dispose);
        // Works in batches of up to 1024, so that killing alternates with holding the lock of the
        // LRU. Dentries skipped in one round stay listed and are met again in a later one.
        unsigned long nr = 1024;
        (void)list_lru_walk_one(&sb->s_dentry_lru, 0, nullptr, dentry_lru_isolate_shrink, &dispose, &nr);
        shrink_dentry_list(&dispose);
    } while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// --- tree walks ----------------------------------------------------------------------------------
void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *))
    __no_thread_safety_analysis // hand-over-hand locking down and up the tree
{
    dentry *this_parent, *d;
    list_head *next;
    unsigned int seq = 0;
    d_walk_ret ret;
    bool retry = true;

again:
    // Calls enter on parent and then on its descendants, a directory before its children, with
    // d_lock held. The first pass runs without rename_lock; a rename can make the walk start over
    // with it. The callback may thus meet a dentry twice, and d_genocide_kill marks its dentries
    // for this reason.
    read_seqbegin_or_lock(&rename_lock, &seq);
    this_parent = parent;
    spin_lock(&this_parent->d_lock);

    ret = enter(data, this_parent);
    switch (ret) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out_unlock;
    case D_WALK_NORETRY:
        // From here on a rename ends the walk instead of restarting it; callbacks ask for this
        // once they have something the caller can work on.
        retry = false;
        break;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head *tmp = next;
        d = list_entry(tmp, dentry, d_child);
        next = tmp->next;

        if (unlikely(d->d_flags & DCACHE_DENTRY_CURSOR))
            continue;

        spin_lock(&d->d_lock);
        ret = enter(data, d);
        switch (ret) {
        case D_WALK_CONTINUE:
            break;
        case D_WALK_QUIT:
            spin_unlock(&d->d_lock);
            goto out_unlock;
        case D_WALK_NORETRY:
            retry = false;
            break;
        case D_WALK_SKIP:
            spin_unlock(&d->d_lock);
            continue;
        }

        if (!list_empty(&d->d_subdirs)) {
            // On the way down the lock of d is kept and becomes that of the new level, while the
            // level above is released.
            spin_unlock(&this_parent->d_lock);
            this_parent = d;
            goto repeat;
        }
        spin_unlock(&d->d_lock);
    }
    // all done at this level: ascend and resume the search
    rcu_read_lock();
ascend:
    if (this_parent != parent) {
        dentry *child = this_parent;
        this_parent = child->d_parent;

        // The child's lock has to go before the parent's is taken. RCU keeps the child allocated
        // in the gap, and even if it is killed then, its next pointer still leads on through the
        // list.
        spin_unlock(&child->d_lock);
        spin_lock(&this_parent->d_lock);

        // might go back up the wrong parent if we have had a rename
        if (need_seqretry(&rename_lock, seq))
            goto rename_retry;
        // go into the first sibling still alive
        do {
            next = child->d_child.next;
            if (next == &this_parent->d_subdirs)
                goto ascend;
            child = list_entry(next, dentry, d_child);
        } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
        rcu_read_unlock();
        goto resume;
    }
    if (need_seqretry(&rename_lock, seq))
        goto rename_retry;
    rcu_read_unlock();

out_unlock:
    spin_unlock(&this_parent->d_lock);
    done_seqretry(&rename_lock, seq);
    return;

rename_retry:
    spin_unlock(&this_parent->d_lock);
    rcu_read_unlock();
    // A pass with an odd seq holds rename_lock and cannot be disturbed, so just the first, even
    // pass gets here. Setting seq to 1 makes the next pass take the lock.
    BUG_ON(seq & 1);
    if (!retry)
        return;
    seq = 1;
    goto again;
}

// State of one shrinking walk. found and victim share storage: the first walk counts, the second
// leaves a dentry, and shrink_dcache_parent clears the field in between.
struct select_data {
    dentry *start;
    union {
        long found;
        dentry *victim;
    };
    list_head dispose;
};

// Moves unused descendants to the caller's list; start itself is left out. Dentries already on a
// shrink list are just counted, which tells the caller that the subtree is not yet done.
static d_walk_ret select_collect(void *_data, dentry *d) __no_thread_safety_analysis // d locked by d_walk
{
    select_data *data = (select_data *)_data;
    d_walk_ret ret = D_WALK_CONTINUE;

    if (data->start == d)
        goto out;
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        data->found++;
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!d->d_lockref.count) {
            d_shrink_add(d, &data->dispose);
            data->found++;
        }
    }
    // we can return to the caller if we have found some (it may free
    // them), unless we should reschedule first
    if (!list_empty(&data->dispose))
        ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
    return ret;
}

static d_walk_ret select_collect2(void *_data, dentry *d) __no_thread_safety_analysis // d locked by d_walk
{
    select_data *data = (select_data *)_data;
    d_walk_ret ret = D_WALK_CONTINUE;

    if (data->start == d)
        goto out;
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        if (!d->d_lockref.count) {
            // on another task's shrink list: kill it ourselves
            rcu_read_lock();
            // The RCU section opened above outlives this walk on purpose: it keeps the victim
            // allocated after d_walk drops its lock. shrink_dcache_parent closes it on both of its
            // branches.
            data->victim = d;
            return D_WALK_QUIT;
        }
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!d->d_lockref.count)
            d_shrink_add(d, &data->dispose);
    }
    if (!list_empty(&data->dispose))
        ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
    return ret;
}

// Repeats until a walk finds nothing left to shrink. The second walk is needed when the first met
// only dentries on other tasks' shrink lists; instead of waiting for those tasks, it picks a
// victim to kill here.
void shrink_dcache_parent(dentry *parent) __no_thread_safety_analysis // kill locks of the victim
{
    for (;;) {
        select_data data = { .start = parent, .found = 0, .dispose = LIST_HEAD_INIT(data.dispose) };
        d_walk(parent, &data, select_collect);

        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        cond_resched();
        if (!data.found)
            break;
        data.victim = nullptr;
        d_walk(parent, &data, select_collect2);
        if (data.victim) {
            dentry *v = data.victim;
            spin_lock(&v->d_lock);
            if (!shrink_lock_dentry(v)) {
                spin_unlock(&v->d_lock);
                rcu_read_unlock();
            } else {
                rcu_read_unlock();
                // The victim remains linked on the other task's list, so __dentry_kill does not
                // free it but leaves that to the list's owner. Its parent may become unused and is
                // collected for the shrink below.
                dentry *p = v->d_parent;
                if (p != v)
                    __dput_to_list(p, &data.dispose);
                (void)__dentry_kill(v);
            }
        }
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
    }
}

static d_walk_ret find_submount(void *_data, dentry *d) __requires(d->d_lock)
{
    dentry **victim = (dentry **)_data;
    if (d_mountpoint(d)) {
        *victim = dget_dlock(d);
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

// Unhashing comes first: d_set_mounted refuses a dentry with an unhashed ancestor, so no new mount
// point can appear below while the loop detaches the present ones. A dentry found unhashed is left
// alone.
void d_invalidate(dentry *d)
{
    bool had_submounts = false;
    spin_lock(&d->d_lock);
    if (d_unhashed(d)) {
        spin_unlock(&d->d_lock);
        return;
    }
    __d_drop(d);
    spin_unlock(&d->d_lock);

    // negative dentries can be dropped without further checks
    if (!d->d_inode)
        return;

    shrink_dcache_parent(d);
    for (;;) {
        dentry *victim = nullptr;
        d_walk(d, &victim, find_submount);
        if (!victim) {
            if (had_submounts)
                shrink_dcache_parent(d);
            return;
        }
        // A mount pins the dentry it sits on, so the pruning before the loop could not remove it.
        // This makes the loop prune once more when no mount points remain.
        had_submounts = true;
        __detach_mounts(victim);
        dput(victim);
    }
}

static d_walk_ret d_genocide_kill(void *data, dentry *d) __requires(d->d_lock)
{
    dentry *root = (dentry *)data;
    if (d != root) {
        if (d_unhashed(d) || !d->d_inode)
            return D_WALK_SKIP;
        // Takes one reference from each hashed, positive descendant, the one that a file system
        // living in memory keeps to hold its entries. The flag makes sure that a restarted walk
        // does not take a second.
        if (!(d->d_flags & DCACHE_GENOCIDE)) {
            d->d_flags |= DCACHE_GENOCIDE;
            d->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

void d_genocide(dentry *parent) { d_walk(parent, parent, d_genocide_kill); }

// --- unmounting ----------------------------------------------------------------------------------
static d_walk_ret umount_check(void *_data, dentry *d) __requires(d->d_lock)
{
    dentry *start = (dentry *)_data;
    // it has busy descendants: they are reported instead
    if (!list_empty(&d->d_subdirs))
        return D_WALK_CONTINUE;
    // the root with only our reference is fine
    if (d == start && d->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    // What gets here has no children and survived the pruning, so somebody still holds a
    // reference. For the start dentry this means a count other than 1.
    inode *ino = d->d_inode;
    pr_err("BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", d, ino ? ino->i_ino : 0UL,
           d->d_name.name, d->d_lockref.count, d->d_sb->s_type->name, d->d_sb->s_id);
    WARN_ON(1);
    return D_WALK_CONTINUE;
}

static void do_one_tree(dentry *d)
{
    // Uses up the caller's reference. The descendants go first, then the leftovers are reported.
    // Unhashing d before the last dput makes retain_dentry refuse it, so it is killed instead of
    // cached.
    shrink_dcache_parent(d);
    d_walk(d, d, umount_check);
    d_drop(d);
    dput(d);
}

void shrink_dcache_for_umount(super_block *sb)
{
    // The caller must hold s_umount for writing; being able to take it for reading shows that this
    // is not so.
    if (down_read_trylock(&sb->s_umount)) {
        WARN(1, "s_umount should've been locked");
        up_read(&sb->s_umount);
    }
    dentry *d = sb->s_root;
    sb->s_root = nullptr;
    do_one_tree(d);

    while (!hlist_bl_empty(&sb->s_roots)) {
        // do_one_tree unhashes the dentry, which takes it off this list, so the next round sees
        // another one. The reference taken here is the one it uses up; for s_root above it is the
        // super block's own.
        d = dget(hlist_bl_entry(hlist_bl_first(&sb->s_roots), dentry, d_hash));
        do_one_tree(d);
    }
}

// --- mount points ----------------------------------------------------------------------------------
int d_set_mounted(dentry *d) __no_thread_safety_analysis // brief ancestor locks
{
    int ret = -ENOENT;
    write_seqlock(&rename_lock);
    for (dentry *p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
        // need exclusion wrt. d_invalidate()
        spin_lock(&p->d_lock);
        // d_invalidate unhashes a directory before it searches for mounts below. An unhashed
        // ancestor means that this search may already have passed by, so no mount point may be
        // added.
        if (unlikely(d_unhashed(p))) {
            spin_unlock(&p->d_lock);
            goto out;
        }
        spin_unlock(&p->d_lock);
    }
    spin_lock(&d->d_lock);
    if (!d_unlinked(d)) {
        // An unlinked dentry leaves ret at -ENOENT, one that is already a mount point gives
        // -EBUSY, and a newly marked one gives 0.
        ret = -EBUSY;
        if (!d_mountpoint(d)) {
            d->d_flags |= DCACHE_MOUNTED;
            ret = 0;
        }
    }
    spin_unlock(&d->d_lock);
out:
    write_sequnlock(&rename_lock);
    return ret;
}

struct check_mount {
    vfsmount *mnt;
    unsigned int mounted;
};

static d_walk_ret path_check_mount(void *data, dentry *d) __requires(d->d_lock)
{
    check_mount *info = (check_mount *)data;
    path p = { .mnt = info->mnt, .dentry = d };
    if (likely(!d_mountpoint(d)))
        return D_WALK_CONTINUE;
    // The flag on the dentry says that it is a mount point in some mount. The lookup tells whether
    // that holds for the mount asked about, and one being unmounted synchronously does not count.
    mount *m = __lookup_mnt(p.mnt, p.dentry);
    if (m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
        info->mounted = 1;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

int path_has_submounts(const path *parent) __no_thread_safety_analysis // mount_lock held around the walk
{
    check_mount data = { .mnt = parent->mnt, .mounted = 0 };
    read_seqlock_mount();
    d_walk(parent->dentry, &data, path_check_mount);
    read_sequnlock_mount();
    return data.mounted;
}

// --- aliases ---------------------------------------------------------------------------------------
void d_mark_dontcache(inode *ino) __no_thread_safety_analysis // alias locks under i_lock
{
    dentry *de;
    spin_lock(&ino->i_lock);
    hlist_for_each_entry(de, &ino->i_dentry, d_u.d_alias) {
        spin_lock(&de->d_lock);
        // retain_dentry turns such a dentry away at its last put. Aliases in use keep working
        // until then.
        de->d_flags |= DCACHE_DONTCACHE;
        spin_unlock(&de->d_lock);
    }
    ino->i_state |= I_NO_CACHE;
    spin_unlock(&ino->i_lock);
}

void d_prune_aliases(inode *ino) __no_thread_safety_analysis // kill locks
{
    dentry *d;
restart:
    spin_lock(&ino->i_lock);
    hlist_for_each_entry(d, &ino->i_dentry, d_u.d_alias) {
        spin_lock(&d->d_lock);
        if (!d->d_lockref.count) {
            dentry *parent = lock_parent(d);
            // lock_parent may have dropped d_lock for a moment, so the count is tested a second
            // time.
            if (likely(!d->d_lockref.count)) {
                (void)__dentry_kill(d); // releases d, parent and the inode lock
                // The kill released i_lock and took d off the list, so the iteration cannot go on
                // from it and starts afresh. The parent is null for a root, which dput accepts.
                dput(parent);
                goto restart;
            }
            if (parent)
                spin_unlock(&parent->d_lock);
        }
        spin_unlock(&d->d_lock);
    }
    spin_unlock(&ino->i_lock);
}
