// The inode cache: allocation and initialisation of inodes, the global inode
// hash that keeps one in-core inode per (super block, key), the I_NEW
// protocol by which a half-built inode is published while its file system
// fills it in, and inode numbers for pseudo file systems.
#include "inode_internal.h"
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/percpu.h>
#include <ovrel/posix_acl.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/vmalloc.h>
#include <ovrel/sysctl.h>

// Guards the hash chains against change. It is taken before an inode's i_lock and before a super
// block's s_inode_list_lock. RCU walkers read the chains without it, hence the _rcu list
// operations.
DEFINE_SPINLOCK(inode_hash_lock);

static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static hlist_head *inode_hashtable;
static kmem_cache *inode_cachep;

// The operations of a new inode: nothing.
const inode_operations empty_iops = {};
// Gives a new mapping a valid table with no operations, so aops is never null before the file
// system sets its own.
static const address_space_operations empty_aops = {};

// --- statistics -------------------------------------------------------------------------

static DEFINE_PER_CPU(long, nr_inodes);
// One slot per CPU. A single slot may go negative when an inode is counted up on one CPU and down
// on another; only the sum means something.
static DEFINE_PER_CPU(long, nr_unused);

// Atomic on whichever CPU's slot we land: a migration in between only moves
// the count to another slot, the sum stays right.
void inode_stat_alloc_inc(void) { __atomic_fetch_add(this_cpu_ptr(&nr_inodes), 1, __ATOMIC_RELAXED); }
void inode_stat_alloc_dec(void) { __atomic_fetch_sub(this_cpu_ptr(&nr_inodes), 1, __ATOMIC_RELAXED); }
void inode_stat_unused_inc(void) { __atomic_fetch_add(this_cpu_ptr(&nr_unused), 1, __ATOMIC_RELAXED); }
void inode_stat_unused_dec(void) { __atomic_fetch_sub(this_cpu_ptr(&nr_unused), 1, __ATOMIC_RELAXED); }

static long sum_percpu(long *var)
{
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += __atomic_load_n(per_cpu_ptr(var, cpu), __ATOMIC_RELAXED);
    // The slots are read one after another while others change them, so the sum can dip below zero
    // for a moment and is then reported as 0. For example, slots of 5 and -7 give 0, not a huge
    // unsigned number.
    return sum < 0 ? 0 : sum;
}

unsigned long get_nr_inodes(void) { return sum_percpu(&nr_inodes); }
static unsigned long get_nr_unused_inodes(void) { return sum_percpu(&nr_unused); }

// ---- sysctl: fs.inode-nr, fs.inode-state ----

// In use, unused, and five words kept at 0.
static struct {
    // The order of the fields is the output format: inode-nr prints the first two longs and
    // inode-state all seven.
    long nr_inodes;
    long nr_unused;
    long dummy[5];
} inodes_stat;

static int proc_nr_inodes(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Both totals are refreshed on each access, just before the generic handler formats them. The
    // tables are read-only (0444).
    inodes_stat.nr_inodes = (long)get_nr_inodes();
    inodes_stat.nr_unused = (long)get_nr_unused_inodes();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static ctl_table inodes_sysctls[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {},
};

static int __init init_fs_inode_sysctls(void)
{
    register_sysctl_init("fs", inodes_sysctls);
    return 0;
}
fs_initcall(init_fs_inode_sysctls);
// ---- end sysctl ----

unsigned long get_nr_dirty_inodes(void)
{
    // An estimate: it counts the inodes that are not unused and does not look at any dirty state.
    // The two sums are taken at different moments, so a negative difference becomes 0.
    long n = (long)get_nr_inodes() - (long)get_nr_unused_inodes();
    return n > 0 ? n : 0;
}

// --- waiting on state bits ----------------------------------------------------------------

void inode_bit_waiter_init(wait_bit_queue_entry *w, inode *inode, int bit)
{
    // The key ties the waiter to one bit of one inode's i_state. wake_bit_function compares it,
    // because unrelated inodes can share a wait queue.
    w->key.flags = &inode->i_state;
    w->key.bit_nr = bit;
    w->key.timeout = 0;
    w->wq_entry.flags = 0;
    w->wq_entry.private_ = current;
    w->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&w->wq_entry.entry);
}

void wait_on_inode(inode *inode)
{
    (void)wait_on_bit(&inode->i_state, __I_NEW, TASK_UNINTERRUPTIBLE); // uninterruptible: cannot fail
}

// Registers on the bit-3 queue, drops the inode lock and the hash lock, sleeps
// once. The caller retakes the hash lock and starts its walk again.
static void wait_on_freeing_inode(inode *inode) __releases(&inode->i_lock) __releases(&inode_hash_lock)
{
    wait_bit_queue_entry w;
    inode_bit_waiter_init(&w, inode, __I_NEW);
    wait_queue_head *wq = inode_bit_waitqueue(inode, __I_NEW);
    // The waiter is queued and the task state set while both locks are still held. A wake-up sent
    // after the locks drop then finds the waiter, and schedule returns instead of sleeping past
    // it.
    prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    // The inode may have been freed during the sleep. Only the queue head and the entry on this
    // stack are used from here on, never the inode.
    finish_wait(wq, &w.wq_entry);
}

// --- allocation and initialisation ------------------------------------------------------------

void address_space_init_once(address_space *mapping)
{
    // Sets up the parts of a mapping that outlive one use of the slab object. They must be back in
    // this empty state when the inode is freed, because inode_init_always does not reset them.
    memset((void *)mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->folio_tree, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    init_rwsem(&mapping->i_mmap_rwsem);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT_CACHED;
}

void inode_init_once(inode *inode)
{
    // Runs once when the slab object is constructed, not on each allocation. The list heads and
    // the hash node must therefore be empty again before an inode returns to the cache.
    memset((void *)inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_io_list);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    address_space_init_once(&inode->i_data);
}

static void init_once(void *obj) { inode_init_once((inode *)obj); }

// Sets the fields that every allocation needs afresh, since a recycled object still carries the
// values of its last use. i_state is not among them: callers of alloc_inode set it before they
// publish the inode. Returns 0 or -ENOMEM.
int inode_init_always(super_block *sb, inode *inode)
{
    address_space *const mapping = &inode->i_data;

    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    atomic64_set(&inode->i_sequence, 0);
    // The new inode starts with one reference, owned by the caller.
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &no_open_fops;
    inode->i_ino = 0;
    inode->__i_nlink = 1;
    inode->i_opflags = 0;
    if (sb->s_xattr)
        inode->i_opflags |= IOP_XATTR;
    // The owner starts as id 0 of the super block's user namespace, which need not be the global
    // root.
    inode->i_uid = make_kuid(sb->s_user_ns, 0);
    inode->i_gid = make_kgid(sb->s_user_ns, 0);
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_write_hint = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    inode->i_wb_frn_winner = 0;
    inode->i_wb_frn_avg_time = 0;
    inode->i_wb_frn_history = 0;

    spin_lock_init(&inode->i_lock);
    init_rwsem(&inode->i_rwsem);
    atomic_set(&inode->i_dio_count, 0);

    mapping->host = inode;
    mapping->flags = 0;
    if (sb->s_iflags & SB_I_STABLE_WRITES)
        mapping_set_flag(mapping, MAPPING_STABLE_WRITES);
    mapping->write_error = 0;
    atomic_set(&mapping->writable_map_count, 0);
    init_rwsem(&mapping->invalidate_lock);
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
    mapping->private_data = nullptr;
    mapping->writeback_index = 0;
    mapping->aops = &empty_aops;
    inode->i_private = nullptr;
    // An inode starts out using its own embedded mapping; i_mapping can later be pointed at
    // another one.
    inode->i_mapping = mapping;
    inode->i_dentry.first = nullptr;
    inode->i_acl = inode->i_default_acl = ACL_UNKNOWN;
    inode->i_fsnotify_mask = 0;
    inode->i_lock_context = nullptr;

    // Comes last among the steps that can fail, and before the count, so a failed inode was never
    // counted and alloc_inode need not uncount it.
    if (security_inode_alloc(inode))
        return -ENOMEM;
    inode_stat_alloc_inc();
    return 0;
}

inode *alloc_inode(super_block *sb)
{
    const super_operations *ops = sb->s_op;
    inode *inode;

    if (ops && ops->alloc_inode)
        inode = ops->alloc_inode(sb);
    else
        inode = (struct inode *)kmem_cache_alloc_lru(inode_cachep, &sb->s_inode_lru, GFP_KERNEL);
    if (!inode)
        return nullptr;

    // Unwinds by hand in the order of a normal destruction: the file system's destroy_inode first,
    // then its free_inode. A file system with destroy_inode but no free_inode has released the
    // object in the first step, so nothing more may touch it.
    if (inode_init_always(sb, inode)) {
        if (ops && ops->destroy_inode) {
            ops->destroy_inode(inode);
            if (!ops->free_inode)
                return nullptr;
        }
        inode->free_inode = ops ? ops->free_inode : nullptr;
        // nobody has seen it: no grace period needed
        i_callback(&inode->i_rcu);
        return nullptr;
    }
    return inode;
}

// Frees at once to the common cache. It suits only inodes that came from inode_cachep and that no
// RCU reader can still see.
void free_inode_nonrcu(inode *inode) { kmem_cache_free(inode_cachep, inode); }

void i_callback(rcu_head *head)
{
    // The file system's free function was saved in the inode itself, so this callback does not
    // need the super block, which may be gone by the time a grace period ends.
    inode *inode = container_of(head, struct inode, i_rcu);
    if (inode->free_inode)
        inode->free_inode(inode);
    else
        free_inode_nonrcu(inode);
}

void inode_sb_list_add(inode *inode)
{
    super_block *sb = inode->i_sb;
    spin_lock(&sb->s_inode_list_lock);
    list_add(&inode->i_sb_list, &sb->s_inodes);
    spin_unlock(&sb->s_inode_list_lock);
}

// The inode is left off the super block's list, so walks over s_inodes do not find it. new_inode
// adds that step.
inode *new_inode_pseudo(super_block *sb)
{
    inode *inode = alloc_inode(sb);
    if (inode) {
        spin_lock(&inode->i_lock);
        inode->i_state = 0;
        spin_unlock(&inode->i_lock);
    }
    return inode;
}

inode *new_inode(super_block *sb)
{
    inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

// Limits page cache pages to memory the kernel can address directly, replacing the
// GFP_HIGHUSER_MOVABLE mask set at initialisation.
void inode_nohighmem(inode *inode) { mapping_set_gfp_mask(inode->i_mapping, GFP_USER); }

// --- the hash -------------------------------------------------------------------------------

static unsigned long ihash_entries;
static int __init set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    // Base 0 accepts decimal, 0x and leading-zero octal forms. The answer is 1 when the number was
    // parsed and 0 otherwise.
    return kstrtoul(str, 0, &ihash_entries) == 0;
}
__setup("ihash_entries=", set_ihash_entries);

static void alloc_inode_hash(int flags)
{
    inode_hashtable = (hlist_head *)alloc_large_system_hash("Inode-cache", sizeof(hlist_head), ihash_entries, 14,
                                                            flags | HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0);
}

void __init inode_init_early(void)
{
    // FIXME: hash tables are never spread over memory nodes (one node), so the
    // table always comes from boot memory here.
    alloc_inode_hash(HASH_EARLY);
}

void __init inode_init(void)
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC_ON_FAILURE, init_once);
    // Allocates the table only if the early call did not, so both initialisers can run in order
    // without replacing a table in use.
    if (!inode_hashtable)
        alloc_inode_hash(0);
}

// The mask is the bucket count less one: a mask of 1023 means 1024 chains.
unsigned long inode_hash_size(void) { return inode_hashtable ? (unsigned long)i_hash_mask + 1 : 0; }

static constexpr u64 GOLDEN_RATIO = 0x61C8864680B583EBULL;

static hlist_head *inode_chain(super_block *sb, unsigned long hashval)
{
    // Mixing in the super block's address spreads equal inode numbers of different file systems
    // over different chains. Chains can still hold inodes of several super blocks, so each search
    // compares i_sb as well as the key.
    u64 tmp = ((u64)hashval * (u64)(unsigned long)sb) ^ ((GOLDEN_RATIO + hashval) >> 6);
    tmp = tmp ^ ((tmp ^ GOLDEN_RATIO) >> i_hash_shift);
    // The mask keeps the index inside the table, which relies on a bucket count that is a power of
    // two.
    return inode_hashtable + (tmp & i_hash_mask);
}

void __insert_inode_hash(inode *inode, unsigned long hashval)
{
    // Adds without looking for an equal key; a caller that needs uniqueness uses one of the insert
    // or iget functions.
    hlist_head *b = inode_chain(inode->i_sb, hashval);
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head_rcu(&inode->i_hash, b);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(inode *inode)
{
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    // The _init variant leaves the node marked unhashed, which is what inode_unhashed tests after
    // a wait. RCU readers standing on this node can still follow its next pointer.
    hlist_del_init_rcu(&inode->i_hash);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

// --- chain searches ----------------------------------------------------------------------------

// Both run with the hash lock held and return with it held (it is dropped
// and retaken while waiting for a dying inode). A match being created by
// insert_inode_locked answers ERR_PTR(-ESTALE); others come referenced.
static inode *find_inode(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data)
    __requires(&inode_hash_lock) __no_thread_safety_analysis // drops and retakes the hash lock to wait
{
    inode *inode;
repeat:
    hlist_for_each_entry(inode, head, i_hash) {
        if (inode->i_sb != sb)
            continue;
        // The callback runs under the hash spin lock and without the inode's own lock, so it must
        // not sleep. It can be called again for the same inode after a restart.
        if (!test(inode, data))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            // Both locks are dropped inside, so the chain may have changed and the cursor may
            // point at freed memory. The walk has to restart from the head.
            wait_on_freeing_inode(inode);
            spin_lock(&inode_hash_lock);
            goto repeat;
        }
        if (inode->i_state & I_BEING_CREATED) {
            spin_unlock(&inode->i_lock);
            return (struct inode *)ERR_PTR(-ESTALE);
        }
        // Taken under i_lock right after the freeing bits were found clear, so eviction cannot
        // start in between. The inode may still be I_NEW; waiting for that is left to the caller.
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

static inode *find_inode_fast(super_block *sb, hlist_head *head, unsigned long ino)
    __requires(&inode_hash_lock) __no_thread_safety_analysis // drops and retakes the hash lock to wait
{
    inode *inode;
repeat:
    hlist_for_each_entry(inode, head, i_hash) {
        // The same protocol as find_inode, with the inode number as the key instead of a callback.
        if (inode->i_ino != ino || inode->i_sb != sb)
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            wait_on_freeing_inode(inode);
            spin_lock(&inode_hash_lock);
            goto repeat;
        }
        if (inode->i_state & I_BEING_CREATED) {
            spin_unlock(&inode->i_lock);
            return (struct inode *)ERR_PTR(-ESTALE);
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

// After waiting for I_NEW: an inode no longer hashed was abandoned (iget_failed
// or eviction); the caller drops it and looks again.
[[nodiscard]] static bool wait_for_setup_and_check(inode *inode)
{
    wait_on_inode(inode);
    if (unlikely(inode_unhashed(inode))) {
        // Drops the reference the lookup took, so after false the caller must not use the pointer
        // again.
        iput(inode);
        return false;
    }
    return true;
}

// A bare increment. The searches call it under i_lock with the freeing bits clear, which lets it
// revive an inode whose count was 0.
void __iget(inode *inode) { atomic_inc(&inode->i_count); }

// For callers that already hold a reference: the count must be at least 2 afterwards, and 1 means
// it was 0 and the inode may have been on its way out.
void ihold(inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

// For callers with a pointer but perhaps no reference. The state test and the increment share
// i_lock, so the answer is either a real reference or null for an inode being freed.
inode *igrab(inode *inode)
{
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

void unlock_new_inode(inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    // Both bits go together, so lookups stop waiting and stop answering -ESTALE at the same
    // moment. The inode must be completely filled in before this call.
    inode->i_state &= ~(I_NEW | I_BEING_CREATED);
    // Orders the cleared bit before the check for sleepers. Without it, a waiter could still see
    // I_NEW set while the waker sees an empty queue, and would sleep on.
    smp_mb();
    inode_wake_up_bit(inode, __I_NEW);
    spin_unlock(&inode->i_lock);
}

void discard_new_inode(inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    // I_BEING_CREATED is left set, unlike in unlock_new_inode, so a lookup that finds the inode
    // before it is unhashed still gets -ESTALE and not a half-built inode.
    inode->i_state &= ~I_NEW;
    smp_mb();
    inode_wake_up_bit(inode, __I_NEW);
    spin_unlock(&inode->i_lock);
    iput(inode);
}

// --- lookups ----------------------------------------------------------------------------------------

inode *iget_locked(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_chain(sb, ino);
    inode *inode;
again:
    spin_lock(&inode_hash_lock);
    inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        if (IS_ERR(inode))
            return nullptr;
        if (!wait_for_setup_and_check(inode))
            goto again;
        return inode;
    }

    // Allocation can sleep, so it happens without the hash lock. Another task may insert the same
    // number meanwhile, which is why the search is repeated below.
    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;

    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode_fast(sb, head, ino);
    if (!old) {
        inode->i_ino = ino;
        spin_lock(&inode->i_lock);
        // State and number are set before the inode enters the chain, so whoever finds it sees
        // I_NEW and waits.
        inode->i_state = I_NEW;
        hlist_add_head_rcu(&inode->i_hash, head);
        spin_unlock(&inode->i_lock);
        inode_sb_list_add(inode);
        spin_unlock(&inode_hash_lock);
        return inode;
    }
    spin_unlock(&inode_hash_lock);
    // The race was lost. The spare inode was never hashed or put on the super block's list, so it
    // can be destroyed directly.
    destroy_inode(inode);
    if (IS_ERR(old))
        return nullptr;
    inode = old;
    if (!wait_for_setup_and_check(inode))
        goto again;
    return inode;
}

// Returns new_inode if it was inserted, another referenced inode if the key was already present,
// or null if that one is still being created or set fails. new_inode stays the caller's in the
// last two cases.
inode *inode_insert5(inode *new_inode, unsigned long hashval, int (*test)(inode *, void *),
                     int (*set)(inode *, void *), void *data)
{
    hlist_head *head = inode_chain(new_inode->i_sb, hashval);
    inode *old;
again:
    spin_lock(&inode_hash_lock);
    old = find_inode(new_inode->i_sb, head, test, data);
    if (unlikely(old)) {
        spin_unlock(&inode_hash_lock);
        if (IS_ERR(old))
            return nullptr;
        if (!wait_for_setup_and_check(old))
            goto again;
        return old;
    }
    // set stores the key under the hash lock and before insertion, so a concurrent test cannot
    // meet an inode without its key. It must not sleep.
    if (set && unlikely(set(new_inode, data))) {
        spin_unlock(&inode_hash_lock);
        return nullptr;
    }
    // I_NEW keeps everyone else off, so no inode lock is needed for the list
    spin_lock(&new_inode->i_lock);
    new_inode->i_state |= I_NEW;
    hlist_add_head_rcu(&new_inode->i_hash, head);
    spin_unlock(&new_inode->i_lock);
    // An inode from new_inode is already on the list, while one straight from alloc_inode is not;
    // adding it twice would corrupt the list.
    if (list_empty(&new_inode->i_sb_list))
        inode_sb_list_add(new_inode);
    spin_unlock(&inode_hash_lock);
    return new_inode;
}

inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data)
{
    // A first lookup avoids the allocation when the inode is cached. inode_insert5 searches again,
    // so an insertion between the two steps is still noticed.
    inode *inode = ilookup5(sb, hashval, test, data);
    if (inode)
        return inode;
    struct inode *new_inode = alloc_inode(sb);
    if (!new_inode)
        return nullptr;
    // alloc_inode leaves i_state alone and inode_insert5 only ORs I_NEW into it, so old bits have
    // to be cleared here.
    new_inode->i_state = 0;
    inode = inode_insert5(new_inode, hashval, test, set, data);
    if (unlikely(inode != new_inode))
        destroy_inode(new_inode);
    return inode;
}

inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    hlist_head *head = inode_chain(sb, hashval);
    spin_lock(&inode_hash_lock);
    inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    // The result carries a reference but may still be I_NEW. Only the wait for setup is skipped;
    // the search can still sleep for an inode being freed.
    return IS_ERR(inode) ? nullptr : inode;
}

inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    for (;;) {
        inode *inode = ilookup5_nowait(sb, hashval, test, data);
        if (!inode)
            return nullptr;
        // False means the inode was abandoned and its reference dropped, so the loop looks for a
        // successor under the same key.
        if (wait_for_setup_and_check(inode))
            return inode;
    }
}

inode *ilookup(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_chain(sb, ino);
    for (;;) {
        spin_lock(&inode_hash_lock);
        inode *inode = find_inode_fast(sb, head, ino);
        spin_unlock(&inode_hash_lock);
        if (!inode || IS_ERR(inode))
            return nullptr;
        if (wait_for_setup_and_check(inode))
            return inode;
    }
}

inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data)
{
    hlist_head *head = inode_chain(sb, hashval);
    inode *inode, *ret = nullptr;
    spin_lock(&inode_hash_lock);
    hlist_for_each_entry(inode, head, i_hash) {
        if (inode->i_sb != sb)
            continue;
        // match decides with three answers: 0 goes on to the next inode, 1 returns this one, and
        // anything else ends the search with null. It runs under the hash spin lock, and this
        // function takes no reference, so match must take one if the caller needs it.
        int mval = match(inode, hashval, data);
        if (mval == 0)
            continue;
        if (mval == 1)
            ret = inode;
        break;
    }
    spin_unlock(&inode_hash_lock);
    return ret;
}

inode *find_inode_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    hlist_head *head = inode_chain(sb, hashval);
    inode *inode;
    // The caller must be inside an RCU read section. No reference is taken, so the inode may begin
    // to be freed right after the check; igrab can turn the pointer into a reference while the
    // section lasts.
    hlist_for_each_entry_rcu(inode, head, i_hash) {
        if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)) && test(inode, data))
            return inode;
    }
    return nullptr;
}

inode *find_inode_by_ino_rcu(super_block *sb, unsigned long ino)
{
    hlist_head *head = inode_chain(sb, ino);
    inode *inode;
    // The same rules as find_inode_rcu, with the number as the key.
    hlist_for_each_entry_rcu(inode, head, i_hash) {
        if (inode->i_ino == ino && inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)))
            return inode;
    }
    return nullptr;
}

int insert_inode_locked(inode *new_inode) __no_thread_safety_analysis // holds a found inode's lock across the walk's end
{
    super_block *sb = new_inode->i_sb;
    unsigned long ino = new_inode->i_ino;
    hlist_head *head = inode_chain(sb, ino);

    for (;;) {
        inode *old = nullptr;
        spin_lock(&inode_hash_lock);
        hlist_for_each_entry(old, head, i_hash) {
            if (old->i_ino != ino || old->i_sb != sb)
                continue;
            spin_lock(&old->i_lock);
            // A dying inode with the same number is stepped over rather than waited for, so the
            // new one may share the chain with it for a while.
            if (old->i_state & (I_FREEING | I_WILL_FREE)) {
                spin_unlock(&old->i_lock);
                continue;
            }
            break;
        }
        // The cursor is null when the walk ran to its end. After a break it points at a live match
        // whose i_lock is still held.
        if (likely(!old)) {
            spin_lock(&new_inode->i_lock);
            // I_NEW makes insert_inode_locked callers wait, and I_BEING_CREATED makes the find
            // functions answer -ESTALE at once. unlock_new_inode clears both.
            new_inode->i_state |= I_NEW | I_BEING_CREATED;
            hlist_add_head_rcu(&new_inode->i_hash, head);
            spin_unlock(&new_inode->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        if (unlikely(old->i_state & I_BEING_CREATED)) {
            spin_unlock(&old->i_lock);
            spin_unlock(&inode_hash_lock);
            return -EBUSY;
        }
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        // The reference keeps old in memory while this sleeps without locks. If it is still hashed
        // afterwards the number is taken; if it was abandoned, the loop tries again.
        wait_on_inode(old);
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked4(inode *new_inode, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
    spin_lock(&new_inode->i_lock);
    // Set before insertion, so the inode is never visible in the chain without this mark.
    new_inode->i_state |= I_BEING_CREATED;
    spin_unlock(&new_inode->i_lock);
    inode *old = inode_insert5(new_inode, hashval, test, nullptr, data);
    if (old != new_inode) {
        iput(old);
        return -EBUSY;
    }
    return 0;
}

// --- inode numbers ------------------------------------------------------------------------------

#define LAST_INO_BATCH 1024
static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

unsigned int get_next_ino(void)
{
    // tasks are never preempted involuntarily: this CPU's slot stays ours
    unsigned int *p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    // Each CPU takes numbers in blocks of 1024. The first call finds 0, raises the shared counter
    // to 1024 and starts from 0, returning 1; a second CPU then gets 2048 - 1024 and returns 1025.
    // Once 1024 has been handed out, the low ten bits are 0 again and a new block is fetched.
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0)) {
        int next = atomic_add_return(LAST_INO_BATCH, &shared_last_ino);
        res = (unsigned int)next - LAST_INO_BATCH;
    }
    res++;
    // The number 0 is skipped when the 32-bit count wraps, so it is never returned.
    if (unlikely(!res))
        res++;
    *p = res;
    return res;
}

static bool test_inode_iunique(super_block *sb, unsigned long ino)
{
    hlist_head *b = inode_chain(sb, ino);
    inode *inode;
    // The caller holds the RCU read lock. Inodes being freed count as users of the number too,
    // since no state bits are checked.
    hlist_for_each_entry_rcu(inode, b, i_hash) {
        if (inode->i_ino == ino && inode->i_sb == sb)
            return false;
    }
    return true;
}

ino_t iunique(super_block *sb, ino_t max_reserved)
{
    static DEFINE_SPINLOCK(iunique_lock);
    static unsigned int counter;
    ino_t res;

    rcu_read_lock();
    spin_lock(&iunique_lock);
    do {
        // Starts above the reserved range and returns there after a wrap: with max_reserved 10 a
        // counter of 0 becomes 11. The counter is shared by all super blocks, so numbers on one of
        // them can have gaps.
        if (counter <= max_reserved)
            counter = (unsigned int)max_reserved + 1;
        // The number is only unused at the time of the check; nothing reserves it until the caller
        // hashes an inode under it. If every number above the range were in use, the loop would
        // not end.
        res = counter++;
    } while (!test_inode_iunique(sb, res));
    spin_unlock(&iunique_lock);
    rcu_read_unlock();
    return res;
}

// --- debugging ------------------------------------------------------------------------------------

void dump_mapping(const address_space *mapping)
{
    // FIXME: the fault-tolerant kernel copies come with the fault-handling
    // services; the fields are read directly.
    if (!mapping) {
        pr_warn("invalid mapping:%px\n", mapping);
        return;
    }
    const inode *host = mapping->host;
    const address_space_operations *a_ops = mapping->aops;
    if (!host) {
        pr_warn("aops:%ps\n", a_ops);
        return;
    }
    // Without an alias there is no name to print, so the inode number is the most that can be
    // shown.
    if (hlist_empty(&host->i_dentry)) {
        pr_warn("aops:%ps ino:%lx\n", a_ops, host->i_ino);
        return;
    }
    // Takes the first alias only, without a lock or a reference, so the name is a hint and is cut
    // at 63 characters.
    const dentry *d = hlist_entry(host->i_dentry.first, dentry, d_u.d_alias);
    pr_warn("aops:%ps ino:%lx dentry name(?):\"%.63s\"\n", a_ops, host->i_ino, (const char *)d->d_name.name);
}
