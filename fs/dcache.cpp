// The dentry cache: allocation, the hash table, lookups (lock-free, locked,
// and the parallel-lookup protocol in which one task asks the file system
// about a name while the others wait), name snapshots and boot set-up.
#include "dcache-internal.h"
#include <ovrel/bug.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/filename.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>

// Makes directory entries, hashes them by name and finds them again. A new dentry hangs under its
// parent at once, but name lookups see it only after it joins a chain of the main hash table.
// __d_lookup_rcu answers without a reference, for the caller to validate by sequence count, while
// __d_lookup locks each candidate and returns it referenced. d_alloc_parallel tries the main table
// first, then registers the name in a second, in-lookup table, where later askers find it and
// sleep until __d_lookup_unhash ends that state. Both hash tables and the dentry slab cache must
// be set up at boot before they are used.
const qstr empty_name = QSTR_INIT("", 0);
const qstr slash_name = QSTR_INIT("/", 1);
const qstr dotdot_name = QSTR_INIT("..", 2);

// Lookups sample this count around a chain walk: a rename can move a dentry to another chain in
// mid-walk, so a miss counts only if no rename ran meanwhile.
DEFINE_SEQLOCK(rename_lock);

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);
DEFINE_PER_CPU(long, nr_dentry_negative);

// The per-CPU counters are read without stopping their writers. One CPU's counter may be negative,
// since a dentry can be added on one CPU and removed on another (+1 and -1 sum to 0), so only the
// sum has meaning, and a passing negative sum is reported as 0.
long dcache_stat_sum(long *var)
{
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += __atomic_load_n(per_cpu_ptr(var, cpu), __ATOMIC_RELAXED);
    return sum < 0 ? 0 : sum;
}

kmem_cache *dentry_cache;

// --- the hash tables -----------------------------------------------------------------
static unsigned int d_hash_shift;
static hlist_bl_head *dentry_hashtable;

// Indexes by the top bits of the hash: with 2^18 buckets d_hash_shift is 32 - 18 = 14, and hash >>
// 14 lies between 0 and 2^18 - 1.
hlist_bl_head *d_hash(unsigned int hash) { return dentry_hashtable + (hash >> d_hash_shift); }

#define IN_LOOKUP_SHIFT 10
static hlist_bl_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

static hlist_bl_head *in_lookup_hash(const dentry *parent, unsigned int hash)
{
    // The parent's address is mixed in so that equal hashes under different parents spread out.
    // The multiplication pushes the differences into the high bits, of which the top 10 are used:
    // a sum of 1 gives 0x61C88647, and shifted right by 22 that is bucket 391.
    u32 h = (u32)(((unsigned long)parent / 64 + hash) * 0x61C88647u);
    return in_lookup_hashtable + (h >> (32 - IN_LOOKUP_SHIFT));
}

unsigned long dhash_entries;
static int __init set_dhash_entries(char *str)
{
    if (!str)
        return 0;
    // kstrtoul answers 0 on success, so the handler returns 1 for a number it accepted. Base 0
    // also takes prefixed forms: "0x10000" sets 65536.
    return kstrtoul(str, 0, &dhash_entries) == 0;
}
__setup("dhash_entries=", set_dhash_entries);

// --- allocation ------------------------------------------------------------------------
static dentry *__d_alloc(super_block *sb, const qstr *name)
{
    dentry *d = (dentry *)kmem_cache_alloc_lru(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL);
    if (!d)
        return nullptr;

    // An external name leaves the rest of the inline array unwritten; this byte keeps the array
    // terminated even then.
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    if (!name)
        name = &slash_name;
    unsigned char *dname;
    // The NUL needs a byte too, so the longest inline name has DNAME_INLINE_LEN - 1 characters;
    // one more character moves the name to its own allocation.
    if (name->len >= DNAME_INLINE_LEN) {
        // FIXME: charged to the memory controller once memory cgroups exist
        external_name *p = (external_name *)kmalloc(sizeof(external_name) + name->len + 1, GFP_KERNEL);
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&p->u.count, 1);
        dname = p->name;
    } else {
        dname = d->d_iname;
    }
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // readers that see the pointer see the NUL
    smp_store_release(&d->d_name.name, (const unsigned char *)dname);

    // This single reference belongs to the caller.
    d->d_lockref.count = 1;
    spin_lock_init(&d->d_lock);
    d->d_flags = 0;
    seqcount_init(&d->d_seq);
    d->d_inode = nullptr;
    // A dentry that is its own parent counts as a root; d_alloc replaces this with the real
    // parent.
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_time = 0;
    INIT_HLIST_BL_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_child);
    INIT_HLIST_NODE(&d->d_u.d_alias);
    d_set_d_op(d, sb->s_d_op);

    if (d->d_op && d->d_op->d_init) {
        // On failure everything is freed directly: no list or hash chain holds the dentry yet, and
        // it has not been counted in nr_dentry.
        if (d->d_op->d_init(d)) {
            if (dname_external(d))
                kfree(external_name_of(d));
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    dcache_stat_add(&nr_dentry, 1);
    return d;
}

dentry *d_alloc(dentry *parent, const qstr *name)
{
    dentry *d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    // The parent's lock covers the reference, the child list and the flag read together, so a
    // walker holding it never meets a half-linked child.
    spin_lock(&parent->d_lock);
    // the new dentry holds a reference on its parent
    dget_dlock(parent);
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
    d->d_flags |= parent->d_flags & DCACHE_DISCONNECTED;
    spin_unlock(&parent->d_lock);
    return d;
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
    qstr q;
    q.name = (const unsigned char *)name;
    // Sets hash and length in one store, salted with the parent. The directory's own d_hash
    // operation is not consulted here, unlike in d_hash_and_lookup.
    q.hash_len = hashlen_string(parent, name);
    return d_alloc(parent, &q);
}

dentry *d_alloc_anon(super_block *sb) { return __d_alloc(sb, nullptr); }

dentry *d_alloc_pseudo(super_block *sb, const qstr *name)
{
    dentry *d = __d_alloc(sb, name);
    if (d)
        d->d_flags |= DCACHE_NORCU;
    return d;
}

dentry *d_alloc_cursor(dentry *parent)
{
    dentry *d = d_alloc_anon(parent->d_sb);
    if (d) {
        d->d_flags |= DCACHE_DENTRY_CURSOR;
        // Unlike d_alloc, this takes the parent reference without linking the cursor into the
        // parent's child list; placing it there is left to the caller.
        d->d_parent = dget(parent);
    }
    return d;
}

// Records in d_flags which operations exist, so that hot paths test one flag word instead of
// following d_op; __d_lookup_rcu does so for d_compare. Flags are only added here, never cleared,
// so a dentry's operations are to be set once; the warnings catch a second call.
void d_set_d_op(dentry *d, const dentry_operations *op)
{
    WARN_ON_ONCE(d->d_op);
    WARN_ON_ONCE(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                               DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
    d->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        d->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare)
        d->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate)
        d->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        d->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune)
        d->d_flags |= DCACHE_OP_PRUNE;
    if (op->d_real)
        d->d_flags |= DCACHE_OP_REAL;
}

// Answers the type bits for an inode, with a null inode giving the miss type. What it learns from
// the operation table is cached in i_opflags, so later calls for the same inode skip the method
// checks.
unsigned int d_flags_for_inode(inode *ino)
{
    unsigned int add_flags = DCACHE_REGULAR_TYPE;
    if (!ino)
        return DCACHE_MISS_TYPE;

    if (S_ISDIR(ino->i_mode)) {
        add_flags = DCACHE_DIRECTORY_TYPE;
        if (!(ino->i_opflags & IOP_LOOKUP)) {
            if (!ino->i_op->lookup)
                add_flags = DCACHE_AUTODIR_TYPE;
            else
                ino->i_opflags |= IOP_LOOKUP;
        }
        goto type_determined;
    }
    if (!(ino->i_opflags & IOP_NOFOLLOW)) {
        if (ino->i_op->get_link) {
            add_flags = DCACHE_SYMLINK_TYPE;
            goto type_determined;
        }
        // Remembers that the inode has no get_link, so it is never tested as a symbolic link
        // again.
        ino->i_opflags |= IOP_NOFOLLOW;
    }
    if (!S_ISREG(ino->i_mode))
        add_flags = DCACHE_SPECIAL_TYPE;
type_determined:
    // Reached by every type of inode, but not by a null one, which returned above.
    if (IS_AUTOMOUNT(ino))
        add_flags |= DCACHE_NEED_AUTOMOUNT;
    return add_flags;
}

// --- hashing -----------------------------------------------------------------------------
void __d_rehash(dentry *d)
{
    // The chain lock keeps other writers out, while the RCU insertion lets lock-free readers walk
    // the chain meanwhile. The dentry must not be on a chain already, or linking it again would
    // corrupt both.
    hlist_bl_head *b = d_hash(d->d_name.hash);
    hlist_bl_lock(b);
    hlist_bl_add_head_rcu(&d->d_hash, b);
    hlist_bl_unlock(b);
}

void d_rehash(dentry *d)
{
    spin_lock(&d->d_lock);
    __d_rehash(d);
    spin_unlock(&d->d_lock);
}

// --- lookups -------------------------------------------------------------------------------
// Compares a name a word at a time; bytes beyond len are ignored.
static bool dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned int len)
{
    return memcmp(cs, ct, len) != 0;
}

// Nonzero means different. Lengths are not compared here: callers must have matched them first, or
// the comparison could run past the end of the shorter name.
static bool dentry_cmp(const dentry *d, const unsigned char *ct, unsigned int len)
{
    // the name pointer is read once, with acquire ordering: a concurrent
    // rename may replace it, and the NUL must be visible with it
    const unsigned char *cs = smp_load_acquire(&d->d_name.name);
    return dentry_string_cmp(cs, ct, len);
}

static dentry *__d_lookup_rcu_op_compare(const dentry *parent, const qstr *name, unsigned int *seqp)
{
    hlist_bl_head *b = d_hash(name->hash);
    hlist_bl_node *node;
    dentry *d;
    hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
        unsigned int seq;
    seqretry:
        // The file system's d_compare gets a length and a pointer that must belong to the same
        // name. Both are read inside this sequence section, and a change meanwhile starts the
        // candidate over, parent check included, since a rename may have altered that too.
        seq = raw_seqcount_begin(&d->d_seq);
        if (d->d_parent != parent)
            continue;
        if (d_unhashed(d))
            continue;
        if (d->d_name.hash != name->hash)
            continue;
        unsigned int tlen = READ_ONCE(d->d_name.len);
        const unsigned char *tname = READ_ONCE(d->d_name.name);
        if (read_seqcount_retry(&d->d_seq, seq)) {
            cpu_relax();
            goto seqretry;
        }
        if (parent->d_op->d_compare(d, tlen, (const char *)tname, name) != 0)
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

// Call under rcu_read_lock. The result carries no reference and may be renamed at any moment, so
// the caller must recheck d_seq against *seqp before relying on it, as d_alloc_parallel does after
// taking its reference.
dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned int *seqp)
{
    if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
        return __d_lookup_rcu_op_compare(parent, name, seqp);

    u64 hashlen = name->hash_len;
    hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
    hlist_bl_node *node;
    dentry *d;
    hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
        unsigned int seq = raw_seqcount_begin(&d->d_seq);
        if (d->d_parent != parent)
            continue;
        if (d_unhashed(d))
            continue;
        // Hash and length share one 64-bit word, so a single load rejects a mismatch in either and
        // also fixes the length used by the comparison below.
        if (READ_ONCE(d->d_name.hash_len) != hashlen)
            continue;
        if (dentry_cmp(d, name->name, hashlen_len(hashlen)))
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

bool d_same_name(const dentry *d, const dentry *parent, const qstr *name)
{
    if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
        if (d->d_name.len != name->len)
            return false;
        return dentry_cmp(d, name->name, name->len) == 0;
    }
    return parent->d_op->d_compare(d, d->d_name.len, (const char *)d->d_name.name, name) == 0;
}

// Returns the dentry with a reference added under its lock, or null. A null can be false: a rename
// may move a dentry between chains during the walk and carry the walk past its target. d_lookup
// covers that case.
dentry *__d_lookup(const dentry *parent, const qstr *name)
{
    unsigned int hash = name->hash;
    hlist_bl_head *b = d_hash(hash);
    hlist_bl_node *node;
    dentry *found = nullptr, *d;

    rcu_read_lock();
    hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
        // A cheap test without the lock; the parent, hashed state and name are then decided under
        // d_lock, where they hold still.
        if (d->d_name.hash != hash)
            continue;
        spin_lock(&d->d_lock);
        if (d->d_parent == parent && !d_unhashed(d) && d_same_name(d, parent, name)) {
            d->d_lockref.count++;
            found = d;
            spin_unlock(&d->d_lock);
            break;
        }
        spin_unlock(&d->d_lock);
    }
    rcu_read_unlock();
    return found;
}

dentry *d_lookup(const dentry *parent, const qstr *name)
{
    dentry *d;
    unsigned int seq;
    do {
        seq = read_seqbegin(&rename_lock);
        // A hit was verified under the dentry's lock and is accepted at once; only a miss is
        // repeated when a rename overlapped the walk.
        d = __d_lookup(parent, name);
        if (d)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return d;
}

// Has three outcomes: a referenced dentry, null for a miss, or an error pointer when the
// directory's d_hash rejects the name. The caller's name->hash is overwritten, first with the
// default hash and then perhaps by the file system.
dentry *d_hash_and_lookup(dentry *dir, qstr *name)
{
    name->hash = full_name_hash(dir, (const char *)name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return (dentry *)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

// --- the in-lookup state ---------------------------------------------------------------------
unsigned int start_dir_add(inode *dir)
{
    unsigned int *seq = &dir->i_dir_seq;
    for (;;) {
        unsigned int n = __atomic_load_n(seq, __ATOMIC_RELAXED);
        // The odd value works as a lock on the directory: one task moves it from 6 to 7, others
        // spin here, and end_dir_add stores 8. The acquire here pairs with the release there.
        if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return n;
        cpu_relax();
    }
}

void end_dir_add(inode *dir, unsigned int n, wait_queue_head *d_wait)
{
    smp_store_release(&dir->i_dir_seq, n + 2);
    if (d_wait)
        wake_up_all(d_wait);
}

wait_queue_head *__d_lookup_unhash(dentry *d)
{
    hlist_bl_head *b = in_lookup_hash(d->d_parent, d->d_name.hash);
    // The chain lock makes removal exclusive with the scan in d_alloc_parallel, which therefore
    // sees the dentry either still in lookup or gone from the chain.
    hlist_bl_lock(b);
    d->d_flags &= ~DCACHE_PAR_LOOKUP;
    __hlist_bl_del(&d->d_u.d_in_lookup_hash);
    wait_queue_head *d_wait = d->d_wait;
    d->d_wait = nullptr;
    hlist_bl_unlock(b);
    // Returns both links to the empty state __d_alloc gave them, now that the dentry leaves the
    // in-lookup table for ordinary use.
    INIT_HLIST_NODE(&d->d_u.d_alias);
    INIT_LIST_HEAD(&d->d_lru);
    return d_wait;
}

void __d_lookup_unhash_wake(dentry *d)
{
    spin_lock(&d->d_lock);
    wait_queue_head *q = __d_lookup_unhash(d);
    // Waking under d_lock keeps the sleepers, who must retake that lock, from moving on before the
    // wake-up is finished.
    if (q)
        wake_up_all(q);
    spin_unlock(&d->d_lock);
}

// Sleeps (lock released meanwhile) until d's lookup is over.
static void d_wait_lookup(dentry *d) __requires(d->d_lock)
{
    // The lookup may have ended between finding the dentry on its chain and taking its lock.
    if (!d_in_lookup(d))
        return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(d->d_wait, &wait);
    do {
        // The state is set before the lock is dropped: a wake-up arriving between the unlock and
        // schedule() makes the task runnable again, so it is not lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock(&d->d_lock);
        schedule();
        spin_lock(&d->d_lock);
    } while (d_in_lookup(d));
    // the waker removed nothing: the queue lives on the looker's stack and
    // is gone once the flag is clear, so leave it without touching it
}

// Returns a referenced dentry that is either already known under this name or a new one in lookup,
// which d_in_lookup tells apart. In the second case the caller must do the lookup and end that
// state, and wq must stay valid until then. Running out of memory gives an error pointer.
dentry *d_alloc_parallel(dentry *parent, const qstr *name, wait_queue_head *wq)
{
    unsigned int hash = name->hash;
    hlist_bl_head *b = in_lookup_hash(parent, hash);
    hlist_bl_node *node;
    // Allocated before any lock because the allocation may sleep, which neither the RCU section
    // nor the chain lock allows. Retries reuse it, and it is dropped if another dentry wins.
    dentry *nd = d_alloc(parent, name);
    dentry *d;
    unsigned int seq, r_seq, d_seq;

    if (unlikely(!nd))
        return (dentry *)ERR_PTR(-ENOMEM);

retry:
    rcu_read_lock();
    // Read before the main table is searched, so that a name moving there afterwards shows up as a
    // changed count at the check under the chain lock.
    seq = smp_load_acquire(&parent->d_inode->i_dir_seq);
    r_seq = read_seqbegin(&rename_lock);
    d = __d_lookup_rcu(parent, name, &d_seq);
    if (unlikely(d)) {
        if (!lockref_get_not_dead(&d->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        // The name matched before the reference was held; if the dentry changed in between, the
        // reference may be on something else and is given back.
        if (read_seqcount_retry(&d->d_seq, d_seq)) {
            rcu_read_unlock();
            dput(d);
            goto retry;
        }
        rcu_read_unlock();
        dput(nd);
        return d;
    }
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
        rcu_read_unlock();
        goto retry;
    }
    // An odd count means a name is on its way between the two tables and could be missed in both.
    if (unlikely(seq & 1)) {
        rcu_read_unlock();
        goto retry;
    }

    hlist_bl_lock(b);
    // If seq was 4 and another task has since finished a move, the count is 6: the name may now be
    // in the main table, which was searched too early. Without this check a second dentry for the
    // same name could be created.
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
        hlist_bl_unlock(b);
        rcu_read_unlock();
        goto retry;
    }
    // someone else may be looking the same name up: wait for them
    hlist_bl_for_each_entry(d, node, b, d_u.d_in_lookup_hash) {
        if (d->d_name.hash != hash)
            continue;
        if (d->d_parent != parent)
            continue;
        if (!d_same_name(d, parent, name))
            continue;
        hlist_bl_unlock(b);
        // With the chain unlocked, only the RCU section still keeps d's memory valid, so it ends
        // after the reference is taken or refused.
        if (!lockref_get_not_dead(&d->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        rcu_read_unlock();
        spin_lock(&d->d_lock);
        d_wait_lookup(d);
        // the lookup is over; is the dentry still the name we wanted?
        if (unlikely(d->d_name.hash != hash || d->d_parent != parent || d_unhashed(d) ||
                     !d_same_name(d, parent, name))) {
            spin_unlock(&d->d_lock);
            dput(d);
            goto retry;
        }
        spin_unlock(&d->d_lock);
        dput(nd);
        return d;
    }
    rcu_read_unlock();
    // nobody else can see nd yet: no lock needed for the flag
    nd->d_flags |= DCACHE_PAR_LOOKUP;
    // The chain stays locked from the scan to the insertion, so two tasks cannot both find the
    // name absent and both register it.
    nd->d_wait = wq;
    hlist_bl_add_head(&nd->d_u.d_in_lookup_hash, b);
    hlist_bl_unlock(b);
    return nd;
}

// --- name snapshots ----------------------------------------------------------------------------
void take_dentry_name_snapshot(name_snapshot *name, dentry *d)
{
    spin_lock(&d->d_lock);
    name->name = d->d_name;
    if (unlikely(dname_external(d))) {
        atomic_inc(&external_name_of(d)->u.count);
    } else {
        // The extra byte copies the terminating NUL.
        memcpy(name->inline_name, d->d_iname, d->d_name.len + 1);
        name->name.name = name->inline_name;
    }
    spin_unlock(&d->d_lock);
}

void release_dentry_name_snapshot(name_snapshot *name)
{
    // A pointer away from the snapshot's own array means a counted external name; the last holder
    // frees it after a grace period because lock-free lookups may still be reading it.
    if (unlikely(name->name.name != name->inline_name)) {
        external_name *p = container_of(name->name.name, external_name, name[0]);
        if (unlikely(atomic_dec_and_test(&p->u.count)))
            kfree_rcu(p, u.head);
    }
}

void d_set_fallthru(dentry *d)
{
    // The flag word is changed by reading and writing it back, so the lock keeps a concurrent
    // change to another flag from being lost.
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_FALLTHRU;
    spin_unlock(&d->d_lock);
}

// --- boot ----------------------------------------------------------------------------------------
static void dcache_alloc_hashtable(bool early)
{
    // Leaves the base-2 logarithm of the bucket count in d_hash_shift, which is then turned into
    // the right shift that d_hash expects.
    dentry_hashtable = (hlist_bl_head *)alloc_large_system_hash(
        "Dentry cache", sizeof(hlist_bl_head), dhash_entries, 13, (early ? HASH_EARLY : 0) | HASH_ZERO,
        &d_hash_shift, nullptr, 2, 0);
    // alloc_large_system_hash stops the kernel when it cannot allocate
    d_hash_shift = 32 - d_hash_shift;
}

void dcache_init_early(void)
{
    for (auto &h : in_lookup_hashtable)
        INIT_HLIST_BL_HEAD(&h);
    // With hashdist set the table is left to dcache_init, which tests the same variable, so just
    // one of the two allocates it.
    if (!hashdist)
        dcache_alloc_hashtable(true);
}

void dcache_init(void)
{
    names_cache_init();
    // FIXME: charged to the memory controller and spread over nodes once
    // memory cgroups and node spreading exist
    // short names are copied to user space straight from the inline buffer
    dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(dentry), alignof(dentry),
                                              SLAB_RECLAIM_ACCOUNT | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT |
                                                  SLAB_SPREAD,
                                              offsetof(dentry, d_iname), DNAME_INLINE_LEN, nullptr);
    BUG_ON(!dentry_cache);
    if (hashdist)
        dcache_alloc_hashtable(false);
}
