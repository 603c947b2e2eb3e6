#pragma once
// Shared between the dentry-cache files: names, statistics, hashing, the LRU
// bookkeeping and the kill path.
#include <ovrel/dcache.h>
#include <ovrel/atomic.h>
#include <ovrel/percpu.h>

// A name of DNAME_INLINE_LEN bytes or more: shared by dentries and
// snapshots, freed after a grace period with the last reference.
struct external_name {
    union {
        atomic_t count;
        rcu_head head;
    } u;
    unsigned char name[];
};
static inline external_name *external_name_of(const dentry *d)
{
    return container_of(d->d_name.name, external_name, name[0]);
}
static inline bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }

// Per-CPU statistics: all dentries, unused ones (LRU or shrink list),
// negative ones on the LRU.
DECLARE_PER_CPU(long, nr_dentry);
DECLARE_PER_CPU(long, nr_dentry_unused);
DECLARE_PER_CPU(long, nr_dentry_negative);
static inline void dcache_stat_add(long *var, long v) { __atomic_fetch_add(this_cpu_ptr(var), v, __ATOMIC_RELAXED); }
long dcache_stat_sum(long *var);

// The dentry hash chain for a (salted) name hash.
hlist_bl_head *d_hash(unsigned int hash);

struct kmem_cache;
extern kmem_cache *dentry_cache;

// The shared step of every attachment (dentry lock held): inode and type.
void __d_set_inode_and_type(dentry *d, inode *inode, unsigned int type_flags) __requires(d->d_lock);
// Sets or clears DCACHE_PARENT_WATCHED from the parent's notification mask.
void fsnotify_update_flags(dentry *d) __requires(d->d_lock);
void __d_rehash(dentry *d);
// Ends the in-lookup state (lock held) and answers the queue to wake.
wait_queue_head *__d_lookup_unhash(dentry *d) __requires(d->d_lock);
// The directory change sequence of an in-lookup dentry's parent: made odd
// while a name moves from the in-lookup hash into the dentry hash.
unsigned int start_dir_add(inode *dir);
void end_dir_add(inode *dir, unsigned int n, wait_queue_head *d_wait);

// LRU bookkeeping (dentry lock held).
void d_lru_add(dentry *d) __requires(d->d_lock);
void d_lru_del(dentry *d) __requires(d->d_lock);
void d_shrink_add(dentry *d, list_head *list) __requires(d->d_lock);
void d_shrink_del(dentry *d) __requires(d->d_lock);

// Kills a dentry whose own, parent's and inode's locks are held (all are
// released); answers the parent, whose reference the dentry held, or null.
dentry *__dentry_kill(dentry *d);
// Locks the parent of a locked dentry in the right order.
dentry *__lock_parent(dentry *d);
dentry *lock_parent(dentry *d);
void dentry_free(dentry *d);
void __dput_to_list(dentry *d, list_head *list) __requires(d->d_lock);
// Whether the locks to kill a locked, unused dentry could be had.
bool shrink_lock_dentry(dentry *d);

// d_walk callback answers.
enum d_walk_ret {
    D_WALK_CONTINUE = 0,
    D_WALK_QUIT = 1,
    D_WALK_NORETRY = 2,
    D_WALK_SKIP = 3,
};
void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *));

// Moves dentry into target's place (rename_lock held for writing).
void __d_move(dentry *d, dentry *target, bool exchange);
// Unlinks a hashed dentry from its chain (or the super block's root list)
// leaving its back pointer set: it still counts as hashed.
void ___d_drop(dentry *d);
