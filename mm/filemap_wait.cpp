// Folio locks and page waits: tasks sleep on the `locked`, `writeback` and
// `private_2` bits of a folio through one small hashed table of wait queues
// shared by all folios. The `waiters` bit says that someone may sleep on a
// bit of the folio, so the uncontended unlock is one atomic operation.
#include <ovrel/pagemap.h>
#include <ovrel/wait.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <asm/barrier.h>
#include "filemap_internal.h"

// Entry flags private to folio waits, beside the wait-queue ones.
#define WAIT_HANDOFF 0x08 // the waker takes the bit on the waiter's behalf
#define WAIT_DONE 0x10    // the bit has been taken for this waiter

#define FOLIO_WAIT_TABLE_BITS 8
#define FOLIO_WAIT_TABLE_SIZE (1U << FOLIO_WAIT_TABLE_BITS)
static wait_queue_head folio_wait_table[FOLIO_WAIT_TABLE_SIZE];
static bool folio_wait_table_ready;

// The "page_lock_unfairness" entry under /proc/sys/vm (minimum 0).
int sysctl_page_lock_unfairness = 5;

// The queue of a folio: the top 8 bits of its descriptor address times a
// well-mixing odd constant.
static wait_queue_head *folio_waitqueue(const folio *f)
{
    u64 h = (u64)(unsigned long)f * 0x61c8864680b583ebULL;
    return &folio_wait_table[h >> (64 - FOLIO_WAIT_TABLE_BITS)];
}

void pagecache_init(void)
{
    for (unsigned int i = 0; i < FOLIO_WAIT_TABLE_SIZE; i++)
        __init_waitqueue_head(&folio_wait_table[i], "&folio_wait_table[i]", nullptr);
    WRITE_ONCE(folio_wait_table_ready, true);
    // FIXME: page_writeback_init (dirty limits) comes with the write-back
    // accounting
}

// Built by the waker on its stack.
struct folio_wake_key {
    folio *folio_;
    int bit_nr;
    int page_match; // an entry for this folio (any bit) was seen
};

// Unlinks a woken entry; the release store of `next` is the waker's last
// access, and finish_wait only skips the queue lock once it sees it.
static void waiter_del_careful(wait_queue_entry *wait)
{
    list_head *e = &wait->entry;
    __list_del(e->prev, e->next);
    e->prev = e;
    __atomic_store_n(&e->next, e, __ATOMIC_RELEASE);
}

static int wake_folio_function(wait_queue_entry *wait, unsigned mode, int sync, void *arg)
{
    auto *key = (folio_wake_key *)arg;
    auto *w = container_of(wait, folio_waiter, wait);
    if (w->folio_ != key->folio_)
        return 0;
    key->page_match = 1;
    if (w->bit_nr != key->bit_nr)
        return 0;

    unsigned int flags = wait->flags;
    if (flags & WAIT_EXCLUSIVE) {
        if (test_bit(key->bit_nr, &key->folio_->page.flags))
            return -1;
        if (flags & WAIT_HANDOFF) {
            if (test_and_set_bit(key->bit_nr, &key->folio_->page.flags))
                return -1;
            flags |= WAIT_DONE;
        }
    }
    // the waiter reads its flags with acquire ordering
    __atomic_store_n(&wait->flags, flags | WAIT_WOKEN, __ATOMIC_RELEASE);
    wake_up_process((task_struct *)wait->private_);
    // last access: once the link is empty the waiter may free the record
    waiter_del_careful(wait);
    return (flags & WAIT_EXCLUSIVE) != 0;
}

static void folio_wake_bit(folio *f, int bit_nr)
{
    wait_queue_head *q = folio_waitqueue(f);
    folio_wake_key key{f, bit_nr, 0};
    wait_queue_entry bookmark;
    unsigned long flags;

    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    INIT_LIST_HEAD(&bookmark.entry);

    spin_lock_irqsave(&q->lock, flags);
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    while (bookmark.flags & WAIT_BOOKMARK) {
        spin_unlock_irqrestore(&q->lock, flags);
        cpu_relax();
        spin_lock_irqsave(&q->lock, flags);
        __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    }
    // other folios' entries may keep the bit set needlessly; the next
    // wake-up of those folios clears it
    if (!waitqueue_active(q) || !key.page_match)
        folio_clear_waiters(f);
    spin_unlock_irqrestore(&q->lock, flags);
}

static void folio_wake(folio *f, int bit)
{
    if (!folio_test_waiters(f))
        return;
    folio_wake_bit(f, bit);
}

enum folio_wait_behavior {
    WAIT_BEHAVIOR_EXCLUSIVE, // take the bit
    WAIT_BEHAVIOR_SHARED,    // wait until the bit is clear
    WAIT_BEHAVIOR_DROP,      // shared, after dropping the caller's reference
};

// One try under the queue lock: an exclusive waiter takes the bit, a shared
// one checks that it is clear.
static bool folio_trylock_flag(folio *f, int bit_nr, wait_queue_entry *wait)
{
    if (wait->flags & WAIT_EXCLUSIVE) {
        if (test_and_set_bit(bit_nr, &f->page.flags))
            return false;
    } else if (test_bit(bit_nr, &f->page.flags)) {
        return false;
    }
    wait->flags |= WAIT_WOKEN | WAIT_DONE;
    return true;
}

static int folio_wait_bit_common(folio *f, int bit_nr, int state, folio_wait_behavior behavior)
{
    wait_queue_head *q = folio_waitqueue(f);
    int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
    folio_waiter wait_folio;
    wait_queue_entry *wait = &wait_folio.wait;
    unsigned long irqflags;

    if (unlikely(!READ_ONCE(folio_wait_table_ready))) {
        // before pagecache_init nobody else runs: poll
        while (test_bit(bit_nr, &f->page.flags))
            cpu_relax();
        if (behavior == WAIT_BEHAVIOR_EXCLUSIVE)
            while (test_and_set_bit(bit_nr, &f->page.flags))
                cpu_relax();
        if (behavior == WAIT_BEHAVIOR_DROP)
            folio_put(f);
        return 0;
    }
    // FIXME: the memory-stall accounting of refault waits comes with
    // pressure stall information

    init_wait_entry(wait, 0);
    wait->func = wake_folio_function;
    wait_folio.folio_ = f;
    wait_folio.bit_nr = bit_nr;

repeat:
    wait->flags = 0;
    if (behavior == WAIT_BEHAVIOR_EXCLUSIVE) {
        wait->flags = WAIT_EXCLUSIVE;
        if (--unfairness < 0)
            wait->flags |= WAIT_HANDOFF;
    }

    spin_lock_irqsave(&q->lock, irqflags);
    folio_set_waiters(f);
    if (!folio_trylock_flag(f, bit_nr, wait))
        __add_wait_queue_entry_tail(q, wait);
    spin_unlock_irqrestore(&q->lock, irqflags);

    // only the address is used from here on
    if (behavior == WAIT_BEHAVIOR_DROP)
        folio_put(f);

    for (;;) {
        set_current_state(state);
        unsigned int flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
        if (!(flags & WAIT_WOKEN)) {
            if (signal_pending_state(state, current))
                break;
            io_schedule();
            continue;
        }
        if (behavior != WAIT_BEHAVIOR_EXCLUSIVE)
            break;
        if (flags & WAIT_DONE)
            break;
        // woken without a hand-over: race for the bit ourselves
        if (unlikely(test_and_set_bit(bit_nr, &f->page.flags)))
            goto repeat;
        wait->flags |= WAIT_DONE;
        break;
    }

    finish_wait(q, wait);
    // a wake-up may land between the signal check and the removal: the
    // flags decide only now
    if (behavior == WAIT_BEHAVIOR_EXCLUSIVE)
        return (wait->flags & WAIT_DONE) ? 0 : -EINTR;
    return (wait->flags & WAIT_WOKEN) ? 0 : -EINTR;
}

void __folio_lock(folio *f) { (void)folio_wait_bit_common(f, PG_locked, TASK_UNINTERRUPTIBLE, WAIT_BEHAVIOR_EXCLUSIVE); }

int __folio_lock_killable(folio *f)
{
    return folio_wait_bit_common(f, PG_locked, TASK_KILLABLE, WAIT_BEHAVIOR_EXCLUSIVE);
}

void folio_wait_bit(folio *f, int bit_nr)
{
    (void)folio_wait_bit_common(f, bit_nr, TASK_UNINTERRUPTIBLE, WAIT_BEHAVIOR_SHARED); // cannot fail
}

int folio_wait_bit_killable(folio *f, int bit_nr)
{
    return folio_wait_bit_common(f, bit_nr, TASK_KILLABLE, WAIT_BEHAVIOR_SHARED);
}

// Waits for the folio to be unlocked after dropping the caller's reference.
static int folio_put_wait_locked(folio *f, int state)
{
    return folio_wait_bit_common(f, PG_locked, state, WAIT_BEHAVIOR_DROP);
}

void folio_add_wait_queue(folio *f, wait_queue_entry *waiter)
{
    wait_queue_head *q = folio_waitqueue(f);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue_entry_tail(q, waiter);
    folio_set_waiters(f);
    spin_unlock_irqrestore(&q->lock, flags);
}

void filemap_remove_wait_queue(folio *f, wait_queue_entry *waiter) { remove_wait_queue(folio_waitqueue(f), waiter); }

void folio_unlock(folio *f)
{
    static_assert(PG_waiters == 7 && PG_locked == 0, "locked and waiters share the lowest byte");
    WARN_ON_ONCE(!folio_test_locked(f));
    unsigned long old = __atomic_fetch_and(&f->page.flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
    if (old & (1UL << PG_waiters))
        folio_wake_bit(f, PG_locked);
}

void folio_wait_private_2(folio *f)
{
    while (folio_test_private_2(f))
        folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio *f)
{
    while (folio_test_private_2(f)) {
        int ret = folio_wait_bit_killable(f, PG_private_2);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void folio_end_private_2(folio *f)
{
    WARN_ON_ONCE(!folio_test_private_2(f));
    __atomic_fetch_and(&f->page.flags, ~(1UL << PG_private_2), __ATOMIC_RELEASE);
    folio_wake_bit(f, PG_private_2);
    folio_put(f);
}

void folio_wait_writeback(folio *f)
{
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}

int folio_wait_writeback_killable(folio *f)
{
    while (folio_test_writeback(f)) {
        if (folio_wait_bit_killable(f, PG_writeback))
            return -EINTR;
    }
    return 0;
}

void folio_wait_stable(folio *f)
{
    address_space *m = folio_mapping(f);
    if (m && mapping_test_flag(m, MAPPING_STABLE_WRITES))
        folio_wait_writeback(f);
}

void folio_end_writeback(folio *f)
{
    // reclaim asked for the folio while it was written back
    // FIXME: rotating it to the reclaimable end of its LRU list comes with
    // reclaim; only the mark is cleared until then
    (void)folio_test_clear_readahead(f);
    // write-back holds no reference of its own: keep the folio until the
    // wake-up is done
    folio_get(f);
    // FIXME: the write-back statistics and the tree's write-back mark are
    // the dirty accounting's; only the bit changes here until it exists
    BUG_ON(!folio_test_clear_writeback(f));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    folio_wake(f, PG_writeback);
    // FIXME: reclaim throttling of the node comes with reclaim
    folio_put(f);
}

void page_endio(page *pg, bool is_write, int err)
{
    folio *f = page_folio(pg);
    if (!is_write) {
        if (!err) {
            folio_mark_uptodate(f);
        } else {
            folio_clear_uptodate(f);
            folio_set_error(f);
        }
        folio_unlock(f);
    } else {
        if (err) {
            folio_set_error(f);
            address_space *m = folio_mapping(f);
            if (m)
                mapping_record_error(m, err);
        }
        folio_end_writeback(f);
    }
}

// Conditionally releases the caller's mmap lock: the result tells which.
bool __folio_lock_or_retry(folio *f, mm_struct *mm, unsigned int flags) __no_thread_safety_analysis
{
    if ((flags & FAULT_ALLOW_RETRY) && !(flags & FAULT_TRIED)) {
        if (flags & FAULT_RETRY_NOWAIT)
            return false;
        mmap_read_unlock(mm);
        if (flags & FAULT_KILLABLE)
            (void)folio_wait_locked_killable(f); // the retried fault sees the signal
        else
            folio_wait_locked(f);
        return false;
    }
    if (flags & FAULT_KILLABLE) {
        if (__folio_lock_killable(f)) {
            mmap_read_unlock(mm);
            return false;
        }
    } else {
        __folio_lock(f);
    }
    return true;
}

int filemap_put_wait_locked_killable(folio *f) { return folio_put_wait_locked(f, TASK_KILLABLE); }

void filemap_put_wait_locked(folio *f) { (void)folio_put_wait_locked(f, TASK_UNINTERRUPTIBLE); } // cannot fail
