// Inode lifetime: dropping references, keeping unused inodes on their super
// block's LRU, eviction (file system's evict, unhash, free after a grace
// period), the LRU shrinker half, whole-super-block eviction and
// invalidation, and link counts with the super block's pending-removal count.
#include "inode_internal.h"
#include <ovrel/bug.h>
#include <ovrel/cdev.h>
#include <ovrel/filelock.h>
#include <ovrel/list_lru.h>
#include <ovrel/pagemap.h>
#include <ovrel/posix_acl.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>
#include <ovrel/shrinker.h>

// --- LRU ------------------------------------------------------------------------------------

// The page cache allows the inode on the LRU: nothing in it, or only a
// single value entry left by reclaim.
static bool mapping_shrinkable(const address_space *mapping)
{
    // Only the root of the tree is looked at. A value entry directly in the root is the sole
    // entry, so it passes; a page there, or a node holding several entries, does not.
    void *head = xa_head(&mapping->folio_tree);
    if (!head)
        return true;
    return xa_is_value(head);
}

// Call with i_lock held, since the state is tested and may be changed here. An inode that is
// dirty, in use or being freed is left off the list. When the inode is already listed and rotate
// is set, I_REFERENCED earns it one more round in inode_lru_isolate.
void __inode_add_lru(inode *inode, bool rotate)
{
    if (inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
        return;
    if (atomic_read(&inode->i_count))
        return;
    if (!(inode->i_sb->s_flags & SB_ACTIVE))
        return;
    if (!mapping_shrinkable(&inode->i_data))
        return;
    // True only when the inode was not on the list yet, so repeated calls count it as unused once.
    if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
        inode_stat_unused_inc();
    else if (rotate)
        inode->i_state |= I_REFERENCED;
}

void inode_add_lru(inode *inode) { __inode_add_lru(inode, false); }

void inode_lru_list_del(inode *inode)
{
    if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
        inode_stat_unused_dec();
}

// Keeps evict from tearing the inode down while the shrinker works on it with no lock and no
// reference. evict waits for the bit in inode_wait_for_lru_isolating.
static void inode_pin_lru_isolating(inode *inode) __requires(&inode->i_lock)
{
    WARN_ON(inode->i_state & (I_LRU_PINNED | I_FREEING | I_WILL_FREE));
    inode->i_state |= I_LRU_PINNED;
}

static void inode_unpin_lru_isolating(inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_LRU_PINNED));
    inode->i_state &= ~I_LRU_PINNED;
    // Orders the cleared bit before the wake-up's look at the wait queue.
    smp_mb();
    inode_wake_up_bit(inode, __I_LRU_PINNED);
    // Once i_lock is released, a waiting evict can go on and free the inode, so the caller must
    // not touch it afterwards.
    spin_unlock(&inode->i_lock);
}

static void inode_wait_for_lru_isolating(inode *inode) __requires(&inode->i_lock)
    __no_thread_safety_analysis // drops and retakes i_lock around the sleep
{
    if (!(inode->i_state & I_LRU_PINNED))
        return;
    wait_bit_queue_entry w;
    inode_bit_waiter_init(&w, inode, __I_LRU_PINNED);
    wait_queue_head *wq = inode_bit_waitqueue(inode, __I_LRU_PINNED);
    for (;;) {
        // Queue first, then test the bit again: a wake-up that arrives between the test and
        // schedule() is then not lost. The wait queue may serve other bits too, hence the loop.
        prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!(inode->i_state & I_LRU_PINNED))
            break;
        spin_unlock(&inode->i_lock);
        schedule();
        spin_lock(&inode->i_lock);
    }
    finish_wait(wq, &w.wq_entry);
    WARN_ON(inode->i_state & I_LRU_PINNED);
}

// The walk's isolate callback: called for each inode from the cold end with
// the list lock held.
static lru_status inode_lru_isolate(list_head *item, list_lru_one *lru, spinlock *lru_lock, void *arg)
    __no_thread_safety_analysis // try-locks the inode against the usual order and drops the list lock
{
    list_head *freeable = (list_head *)arg;
    inode *inode = container_of(item, struct inode, i_lru);

    // Elsewhere the list lock is taken inside i_lock, as in __inode_add_lru. Here the list lock is
    // already held, so spinning on i_lock could deadlock; a contended inode is skipped instead.
    if (!spin_trylock(&inode->i_lock))
        return LRU_SKIP;

    // An inode may be picked up again or dirtied while still listed; such entries are weeded out
    // here. I_REFERENCED alone does not count as busy, but I_REFERENCED together with a dirty bit
    // does.
    if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED) ||
        !mapping_shrinkable(&inode->i_data)) {
        list_lru_isolate(lru, &inode->i_lru);
        spin_unlock(&inode->i_lock);
        inode_stat_unused_dec();
        return LRU_REMOVED;
    }

    // Second chance: an inode released again while listed loses its mark and is rotated. If it is
    // not used before the walk next reaches it, the mark is gone and it can be reclaimed.
    if (inode->i_state & I_REFERENCED) {
        inode->i_state &= ~I_REFERENCED;
        spin_unlock(&inode->i_lock);
        return LRU_ROTATE;
    }

    // FIXME: buffer heads come with the file-system services; only the page
    // cache can still hold the inode here.
    if (!mapping_empty(&inode->i_data)) {
        // What is left here is the single value entry that mapping_shrinkable lets through. Both
        // spinlocks are dropped for the invalidation, so the pin has to be set before i_lock goes.
        inode_pin_lru_isolating(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(lru_lock);
        (void)invalidate_mapping_pages(&inode->i_data, 0, -1UL); // the count only feeds reclaim statistics
        inode_unpin_lru_isolating(inode);
        spin_lock(lru_lock);
        // The list lock was dropped, so the walk's position may be stale and it has to start over.
        return LRU_RETRY;
    }

    WARN_ON(inode->i_state & I_NEW);
    // Setting I_FREEING under i_lock claims the inode: evict_inodes and invalidate_inodes skip it
    // from now on, and prune_icache_sb evicts it from the freeable list.
    inode->i_state |= I_FREEING;
    list_lru_isolate_move(lru, &inode->i_lru, freeable);
    spin_unlock(&inode->i_lock);
    inode_stat_unused_dec();
    return LRU_REMOVED;
}

// --- eviction ---------------------------------------------------------------------------------

void clear_inode(inode *inode)
{
    // Taking the lock lets a holder still changing the tree finish before the count is read and
    // the mapping goes away with the inode.
    xa_lock_irq(&inode->i_data.folio_tree);
    BUG_ON(inode->i_data.nr_cached);
    xa_unlock_irq(&inode->i_data.folio_tree);
    BUG_ON(!list_empty(&inode->i_data.private_list));
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(inode->i_state & I_CLEAR);
    BUG_ON(!list_empty(&inode->i_wb_list));
    // A plain assignment, so leftover bits such as the dirty ones are dropped; evict checks for
    // exactly this value.
    inode->i_state = I_FREEING | I_CLEAR;
}

void __destroy_inode(inode *inode)
{
    // FIXME: buffer heads (file-system services), write-back contexts and
    // file notification do not exist yet; nothing hangs off those fields.
    locks_free_lock_context(inode);
    WARN_ON(inode->i_wb && !(inode->i_state & I_CLEAR));
    security_inode_free(inode);
    // An inode without links was counted when its link count reached zero; its removal is now
    // complete.
    if (!inode->i_nlink) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    // The ACL fields can hold a marker instead of a pointer, and a marker has no reference to
    // release.
    if (inode->i_acl && !is_uncached_acl(inode->i_acl))
        posix_acl_release(inode->i_acl);
    if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl))
        posix_acl_release(inode->i_default_acl);
    inode_stat_alloc_dec();
}

void destroy_inode(inode *inode)
{
    const super_operations *ops = inode->i_sb->s_op;
    BUG_ON(!list_empty(&inode->i_lru));
    __destroy_inode(inode);
    // A file system with destroy_inode but no free_inode has dealt with the memory itself, so
    // nothing is queued. In the other cases the free goes through RCU, with free_inode kept in the
    // inode for that later step.
    if (ops && ops->destroy_inode) {
        ops->destroy_inode(inode);
        if (!ops->free_inode)
            return;
    }
    inode->free_inode = ops ? ops->free_inode : nullptr;
    call_rcu(&inode->i_rcu, i_callback);
}

// The caller must have set I_FREEING and taken the inode off the LRU and its dispose list. May
// sleep, so call it without spinlocks.
static void evict(inode *inode)
{
    const super_operations *op = inode->i_sb->s_op;

    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));

    if (!list_empty(&inode->i_io_list))
        inode_io_list_del(inode);

    if (!list_empty(&inode->i_sb_list)) {
        spin_lock(&inode->i_sb->s_inode_list_lock);
        list_del_init(&inode->i_sb_list);
        spin_unlock(&inode->i_sb->s_inode_list_lock);
    }

    // The shrinker may still be invalidating pages under its pin, so this wait comes before the
    // mapping is torn down.
    spin_lock(&inode->i_lock);
    inode_wait_for_lru_isolating(inode);
    spin_unlock(&inode->i_lock);

    inode_wait_for_writeback(inode);

    // A file system's own evict_inode has to call clear_inode too, or the state check further down
    // stops the kernel.
    if (op && op->evict_inode) {
        op->evict_inode(inode);
    } else {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);

    // Unhashed only after the file system has finished, so until then a lookup of the same inode
    // still meets the dying one.
    remove_inode_hash(inode);

    spin_lock(&inode->i_lock);
    // Woken after the unhash, so a sleeper that repeats its lookup no longer finds this inode.
    inode_wake_up_bit(inode, __I_NEW);
    BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
    spin_unlock(&inode->i_lock);

    destroy_inode(inode);
}

// The list is private to the caller and its inodes carry I_FREEING. Each is unlinked first because
// evict insists on an empty i_lru.
static void dispose_list(list_head *head)
{
    while (!list_empty(head)) {
        inode *inode = list_first_entry(head, struct inode, i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
        cond_resched();
    }
}

// Nonzero makes iput_final evict the inode instead of caching it.
int generic_delete_inode(inode *inode) { return 1; }

// An unhashed inode cannot be found by a later lookup, so keeping it would gain nothing.
int generic_drop_inode(inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

// The final reference is gone and i_lock is held: cache the inode or evict it.
static void iput_final(inode *inode) __releases(&inode->i_lock) __no_thread_safety_analysis // drops i_lock to write back
{
    super_block *sb = inode->i_sb;
    const super_operations *op = sb->s_op;
    unsigned long state;
    int drop;

    WARN_ON(inode->i_state & I_NEW);

    if (op && op->drop_inode)
        drop = op->drop_inode(inode);
    else
        drop = generic_drop_inode(inode);

    if (!drop && !(inode->i_state & I_NO_CACHE) && (sb->s_flags & SB_ACTIVE)) {
        __inode_add_lru(inode, true);
        spin_unlock(&inode->i_lock);
        return;
    }

    state = inode->i_state;
    if (!drop) {
        // I_WILL_FREE guards the inode while i_lock is dropped for the write: the super block
        // walks skip it and __inode_add_lru refuses it.
        WRITE_ONCE(inode->i_state, state | I_WILL_FREE);
        spin_unlock(&inode->i_lock);
        (void)write_inode_now(inode, 1); // an eviction follows either way
        spin_lock(&inode->i_lock);
        // Read again because the write may have changed the state. I_WILL_FREE is removed from the
        // local copy only, and the store below swaps it for I_FREEING in one go, leaving no moment
        // with neither bit set.
        state = inode->i_state;
        WARN_ON(state & I_NEW);
        state &= ~I_WILL_FREE;
    }

    WRITE_ONCE(inode->i_state, state | I_FREEING);
    if (!list_empty(&inode->i_lru))
        inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);

    evict(inode);
}

// The count drops from 1 to 0 only with i_lock held, so a lookup that takes
// i_lock sees either its own reference or the final decision.
[[nodiscard]] static bool dec_and_lock_inode(inode *inode) __no_thread_safety_analysis // returns holding i_lock when true
{
    // With a count of 3 the loop makes it 2 without the lock. At 1 the lock is taken first; if
    // another reference arrived meanwhile, the count goes from 2 to 1 and the result is false.
    int c = atomic_read(&inode->i_count);
    while (c > 1) {
        if (atomic_try_cmpxchg(&inode->i_count, &c, c - 1))
            return false;
    }
    spin_lock(&inode->i_lock);
    if (atomic_dec_and_test(&inode->i_count))
        return true;
    spin_unlock(&inode->i_lock);
    return false;
}

void iput(inode *inode) __no_thread_safety_analysis // i_lock passes to iput_final
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & I_CLEAR);
retry:
    if (dec_and_lock_inode(inode)) {
        // Pending timestamp updates on a linked inode are turned into ordinary dirtiness before
        // the last reference goes. The count is put back to 1 so the inode stays alive while
        // unlocked, then the drop is tried again.
        if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
            atomic_inc(&inode->i_count);
            spin_unlock(&inode->i_lock);
            __mark_inode_dirty(inode, I_DIRTY_SYNC);
            goto retry;
        }
        iput_final(inode);
    }
}

// --- whole super blocks ------------------------------------------------------------------------

void evict_inodes(super_block *sb) __no_thread_safety_analysis // per-inode locks taken inside the list walk
{
    inode *inode, *next;
    LIST_HEAD(dispose);
again:
    spin_lock(&sb->s_inode_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        // A cheap first look without i_lock; the repeat under the lock decides.
        if (atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->i_lock);
        if (atomic_read(&inode->i_count) || (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        inode->i_state |= I_FREEING;
        // i_lru is about to link the inode into the dispose list, so it must leave the LRU first.
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        list_add(&inode->i_lru, &dispose);

        // Evicting needs s_inode_list_lock, so the batch is disposed of after unlocking. The saved
        // next entry may be gone by then, so the walk restarts at the head; evicted inodes have
        // left the list.
        if (test_tsk_need_resched(current)) {
            spin_unlock(&sb->s_inode_list_lock);
            cond_resched();
            dispose_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
}

// Returns 1 if an inode was left because it is in use, or dirty without kill_dirty, else 0. It is
// a flag, not a count: three busy inodes still give 1. Inodes that are new or already being freed
// do not set it.
int invalidate_inodes(super_block *sb, bool kill_dirty) __no_thread_safety_analysis // as evict_inodes
{
    int busy = 0;
    inode *inode, *next;
    LIST_HEAD(dispose);
again:
    spin_lock(&sb->s_inode_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        if ((inode->i_state & I_DIRTY_ALL) && !kill_dirty) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        if (atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        list_add(&inode->i_lru, &dispose);
        if (test_tsk_need_resched(current)) {
            spin_unlock(&sb->s_inode_list_lock);
            cond_resched();
            dispose_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
    return busy;
}

long prune_icache_sb(super_block *sb, shrink_control *sc)
{
    LIST_HEAD(freeable);
    unsigned long nr = sc->nr_to_scan;
    // The walk only gathers inodes; eviction can sleep and so waits until the list lock is
    // released.
    long freed = list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable, &nr);
    dispose_list(&freeable);
    return freed;
}

// --- link counts ----------------------------------------------------------------------------------

void drop_nlink(inode *inode)
{
    // The caller must hold a link to drop. Going from 2 to 1 leaves s_remove_count alone; going
    // from 1 to 0 raises it until the inode is destroyed or linked again.
    WARN_ON(inode->i_nlink == 0);
    inode->__i_nlink--;
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(inode *inode)
{
    // An inode already at zero has been counted, so a second call changes nothing.
    if (inode->i_nlink) {
        inode->__i_nlink = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
        return;
    }
    // Leaving zero cancels the pending removal: 3 to 0 adds one to the count, and 0 to 2 takes it
    // off again.
    if (inode->i_nlink == 0)
        atomic_long_dec(&inode->i_sb->s_remove_count);
    inode->__i_nlink = nlink;
}

void inc_nlink(inode *inode)
{
    // Gaining a link from zero is expected only for inodes marked I_RELINKABLE; others trigger a
    // warning but are linked all the same.
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & I_RELINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}
