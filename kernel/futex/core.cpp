// Futex keys, the hash table of buckets and the queue-entry primitives the
// wait, wake, requeue and priority-inheritance operations are built on.
#include <ovrel/futex.h>
#include <ovrel/address_space.h>
#include <ovrel/bug.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pagemap.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/uaccess.h>
#include <asm/futex.h>

// The table is sized once at boot and never changes.
static futex_hash_bucket *futex_queues;
static unsigned long futex_hashsize;

futex_hash_bucket *futex_hash(const futex_key *key)
{
    return &futex_queues[futex_hash_index(key, (u32)futex_hashsize)];
}

static int __init futex_init(void)
{
    unsigned long size = futex_hash_size_for(num_possible_cpus());
    unsigned int shift = 0;
    futex_queues = (futex_hash_bucket *)alloc_large_system_hash(
        "futex", sizeof(futex_hash_bucket), size, 0, size < 256 ? HASH_SMALL : 0, &shift, nullptr, size, size);
    BUG_ON(!futex_queues);
    futex_hashsize = 1UL << shift;
    for (unsigned long i = 0; i < futex_hashsize; i++) {
        atomic_set(&futex_queues[i].waiters, 0);
        spin_lock_init(&futex_queues[i].lock);
        plist_head_init(&futex_queues[i].chain);
    }
    return 0;
}
core_initcall(futex_init);

// ---- waiter counting ----

void futex_hb_waiters_inc(futex_hash_bucket *hb)
{
    atomic_inc(&hb->waiters);
    // the count is visible before the waiter reads the futex word
    smp_mb();
}

void futex_hb_waiters_dec(futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }

int futex_hb_waiters_pending(futex_hash_bucket *hb)
{
    // pairs with the barrier of futex_hb_waiters_inc: the waker changed the
    // word before it looks
    smp_mb();
    return atomic_read(&hb->waiters);
}

// ---- keys ----

// The inode's futex sequence number: handed out once from a counter that
// only grows, so a key never matches a later file in the same inode memory.
static u64 get_inode_sequence_number(inode *inode)
{
    static atomic64_t i_seq = ATOMIC_INIT(0);
    u64 old = (u64)atomic64_read(&inode->i_sequence);
    if (likely(old))
        return old;
    for (;;) {
        u64 n = (u64)atomic64_inc_return(&i_seq);
        if (WARN_ON_ONCE(!n))
            continue;
        s64 expected = 0;
        if (!atomic64_try_cmpxchg(&inode->i_sequence, &expected, (s64)n))
            return (u64)expected;
        return n;
    }
}

int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, enum futex_access rw)
{
    unsigned long address = (unsigned long)uaddr;
    mm_struct *mm = current->mm;

    key->offset = (u32)(address % PAGE_SIZE);
    if (unlikely((address % sizeof(u32)) != 0))
        return -EINVAL;
    address -= key->offset;
    if (unlikely(!access_ok((void __user *)address, sizeof(u32))))
        return -EFAULT;
    address = __uaccess_check_addr(address);

    if (!(flags & FLAGS_SHARED)) {
        key->word0 = (u64)(unsigned long)mm;
        key->word1 = address;
        return 0;
    }

    for (;;) {
        page *pg;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, FOLL_WRITE, &pg);
        if (err == -EFAULT && rw == FUTEX_READ) {
            err = get_user_pages_fast(address, 1, 0, &pg);
            ro = true;
        }
        if (err < 0)
            return err;

        folio *fol = page_folio(pg);
        address_space *mapping = folio_mapping_raw(fol);
        if (unlikely(!mapping)) {
            // a shared-memory page may have moved to the swap cache meanwhile;
            // anything else without a mapping (zero page, special mapping, a
            // truncated page) has no key
            folio_lock(fol);
            bool again = folio_test_swapcache(fol) || folio_mapping_raw(fol);
            folio_unlock(fol);
            put_page(pg);
            if (again)
                continue;
            return -EFAULT;
        }

        if ((unsigned long)mapping & PAGE_MAPPING_ANON) {
            put_page(pg);
            if (unlikely(ro))
                return -EFAULT;
            key->offset |= FUTEX_KEY_MMSHARED;
            key->word0 = (u64)(unsigned long)mm;
            key->word1 = address;
            return 0;
        }

        rcu_read_lock();
        if (READ_ONCE(fol->page.mapping) != mapping || !mapping->host) {
            rcu_read_unlock();
            put_page(pg);
            continue;
        }
        key->offset |= FUTEX_KEY_INODE;
        key->word0 = get_inode_sequence_number(mapping->host);
        // a base page of a large folio has its own index
        key->word1 = folio_index(fol) + (page_to_pfn(pg) - page_to_pfn(&fol->page));
        rcu_read_unlock();
        put_page(pg);
        return 0;
    }
}

// ---- user-word access ----

int fault_in_user_writeable(u32 __user *uaddr)
{
    mm_struct *mm = current->mm;
    mmap_read_lock(mm);
    int ret = fixup_user_fault(mm, (unsigned long)uaddr, FAULT_WRITE, nullptr);
    mmap_read_unlock(mm);
    return ret < 0 ? ret : 0;
}

int futex_get_value_locked(u32 *dest, u32 __user *from)
{
    pagefault_disable();
    int ret = get_user(*dest, from);
    pagefault_enable();
    return ret ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

// ---- timers ----

hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns)
{
    if (!time)
        return nullptr;
    hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
    return timeout;
}

// ---- buckets and queue entries ----

futex_hash_bucket *futex_q_lock(futex_q *q)
{
    futex_hash_bucket *hb = futex_hash(&q->key);
    // counted before the lock: a waker that sees zero cannot miss this waiter,
    // which reads the word only after it has the lock
    futex_hb_waiters_inc(hb);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

void futex_q_unlock(futex_hash_bucket *hb)
{
    spin_unlock(&hb->lock);
    futex_hb_waiters_dec(hb);
}

void __futex_queue(futex_q *q, futex_hash_bucket *hb)
{
    // every task that is not real-time sorts at 100: first in, first out
    int prio = current->normal_prio < 100 ? current->normal_prio : 100;
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
}

void __futex_unqueue(futex_q *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr) || WARN_ON(plist_node_empty(&q->list)))
        return;
    futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    futex_hb_waiters_dec(hb);
}

int futex_unqueue(futex_q *q)
{
    int ret = 0;
    for (;;) {
        // a null lock_ptr: a waker took the entry off its chain already
        spinlock *lock_ptr = READ_ONCE(q->lock_ptr);
        if (!lock_ptr)
            return ret;
        spin_lock(lock_ptr);
        // the entry may have been requeued to another bucket meanwhile
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            continue;
        }
        __futex_unqueue(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        return 1;
    }
}

void futex_unqueue_pi(futex_q *q)
{
    // the bucket lock is held; the entry may already be off the chain when a
    // requeue handed it the lock
    if (!plist_node_empty(&q->list))
        __futex_unqueue(q);
    BUG_ON(!q->pi_state);
    put_pi_state(q->pi_state);
    q->pi_state = nullptr;
}

futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key)
{
    futex_q *q;
    plist_for_each_entry(q, &hb->chain, list)
    {
        if (futex_match(&q->key, key))
            return q;
    }
    return nullptr;
}

void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    if (hb1 > hb2) {
        futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}
