// Giving dentries their inodes: plain instantiation, instantiation with
// hashing after a lookup, the single alias of a directory (an existing one is
// moved into place), anonymous and root dentries, unnamed temporary files;
// renames (move and exchange), alias searches and ancestry.
//
// Every change of a dentry's inode, name or parent happens inside a write
// section of its sequence count, so lock-free walkers notice it.
#include "dcache-internal.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/jiffies.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/wait_bit.h>

// Notification events a watcher of children may ask for, and the bit that
// says the watch covers children.
#define FS_EVENTS_POSS_ON_CHILD 0x7103FU
// A parent's mask needs this bit and at least one of the events above before its children are
// flagged; the bit alone, or an event without it, leaves them unflagged.
#define FS_EVENT_ON_CHILD 0x8000000U

// Records in d's own flags whether the parent is watched for child events, so that the answer
// needs no step to the parent. __d_instantiate, __d_add and __d_move recompute it after they
// change the inode or the parent. The flags are changed by a plain read and write, hence the
// demand for d_lock.
void fsnotify_update_flags(dentry *d)
{
    assert_spin_locked(&d->d_lock);
    inode *pinode = d->d_parent->d_inode;
    bool watched = pinode && (pinode->i_fsnotify_mask & FS_EVENT_ON_CHILD) &&
                   (pinode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD);
    if (watched)
        d->d_flags |= DCACHE_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_PARENT_WATCHED;
}

// The inode is stored before the flags, and the release store keeps that order: a reader that
// loads the flags with acquire semantics and sees the new type also sees the new inode. The old
// type bits are masked out first, as the type is a field and not a set of independent bits.
void __d_set_inode_and_type(dentry *d, inode *ino, unsigned int type_flags)
{
    d->d_inode = ino;
    unsigned int flags = READ_ONCE(d->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    flags |= type_flags;
    smp_store_release(&d->d_flags, flags);
}

// The attach step (inode lock held).
static void __d_instantiate(dentry *d, inode *ino) __requires(ino->i_lock)
{
    unsigned int add_flags = d_flags_for_inode(ino);
    WARN_ON(d_in_lookup(d));

    spin_lock(&d->d_lock);
    // the dentry stops counting as a negative one on the LRU
    if ((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        dcache_stat_add(&nr_dentry_negative, -1);
    hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
    raw_write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, ino, add_flags);
    raw_write_seqcount_end(&d->d_seq);
    fsnotify_update_flags(d);
    spin_unlock(&d->d_lock);
}

void d_instantiate(dentry *d, inode *ino)
{
    // d_alias can be linked into one inode's list at a time; adding it while it is still linked
    // would corrupt the list it is on.
    BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
    if (ino) {
        security_d_instantiate(d, ino);
        spin_lock(&ino->i_lock);
        __d_instantiate(d, ino);
        spin_unlock(&ino->i_lock);
    }
}

// For an inode still marked I_NEW. Attaching and clearing the mark share one i_lock section, so a
// task that waited for the bit finds the alias in place.
void d_instantiate_new(dentry *d, inode *ino)
{
    BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
    BUG_ON(!ino);
    security_d_instantiate(d, ino);
    spin_lock(&ino->i_lock);
    __d_instantiate(d, ino);
    WARN_ON(!(ino->i_state & I_NEW));
    ino->i_state &= ~(I_NEW | I_BEING_CREATED);
    // The cleared bit must be visible before the wake-up looks for waiters; otherwise a task could
    // see the old bit and go to sleep just after nobody was found waiting.
    smp_mb();
    wake_up_bit(&ino->i_state, __I_NEW);
    spin_unlock(&ino->i_lock);
}

// d_add from its second step; the inode (if any) is locked by the caller
// and released here.
static void __d_add(dentry *d, inode *ino) __no_thread_safety_analysis // releases the caller's inode lock
{
    wait_queue_head *d_wait = nullptr;
    inode *dir = nullptr;
    unsigned int n = 0;

    spin_lock(&d->d_lock);
    // A dentry from a parallel lookup leaves the in-lookup table here. The directory change opened
    // with start_dir_add stays open until d is hashed, and end_dir_add then gets n and the wait
    // queue of those waiting for this lookup.
    if (unlikely(d_in_lookup(d))) {
        dir = d->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(d);
    }
    if (ino) {
        unsigned int add_flags = d_flags_for_inode(ino);
        hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
        raw_write_seqcount_begin(&d->d_seq);
        __d_set_inode_and_type(d, ino, add_flags);
        raw_write_seqcount_end(&d->d_seq);
        fsnotify_update_flags(d);
    }
    // Hashing follows the inode change, so whoever finds d in the table sees its final state. With
    // a null inode that is a negative entry, which records that the name does not exist.
    __d_rehash(d);
    if (dir)
        end_dir_add(dir, n, d_wait);
    spin_unlock(&d->d_lock);
    if (ino)
        spin_unlock(&ino->i_lock);
}

void d_add(dentry *d, inode *ino) __no_thread_safety_analysis // __d_add releases the inode lock
{
    if (ino) {
        security_d_instantiate(d, ino);
        spin_lock(&ino->i_lock);
    }
    __d_add(d, ino);
}

// The inode reference is used up either way: the new dentry keeps it, or iput drops it when the
// allocation fails. A null inode gives null, so a failed inode allocation can be passed straight
// in.
dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *res = d_alloc_anon(root_inode->i_sb);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

void d_tmpfile(file *f, inode *ino) __no_thread_safety_analysis // parent then child lock
{
    dentry *d = f->f_path.dentry;

    drop_nlink(ino);
    __mark_inode_dirty(ino, I_DIRTY);
    // The name is printed straight into d_iname, so d must be using its inline buffer. It must
    // also be unhashed, or it would sit in the bucket of a name it no longer has.
    BUG_ON(dname_external(d) || !hlist_unhashed(&d->d_u.d_alias) || !d_unlinked(d));
    spin_lock(&d->d_parent->d_lock);
    spin_lock(&d->d_lock);
    // Inode number 42 gives the name "#42" and the length 3.
    d->d_name.len = (u32)snprintf((char *)d->d_iname, DNAME_INLINE_LEN, "#%llu", (unsigned long long)ino->i_ino);
    spin_unlock(&d->d_lock);
    spin_unlock(&d->d_parent->d_lock);
    d_instantiate(d, ino);
}

// --- anonymous dentries --------------------------------------------------------------------
static dentry *__d_instantiate_anon(dentry *d, inode *ino, bool disconnected)
    __no_thread_safety_analysis // inode lock released on both branches
{
    security_d_instantiate(d, ino);
    spin_lock(&ino->i_lock);
    // An alias may have appeared since the caller's search. It wins: the new dentry is put, and so
    // is the inode reference passed in, because the existing alias holds its own.
    if (!hlist_empty(&ino->i_dentry)) {
        dentry *res = hlist_entry(ino->i_dentry.first, dentry, d_u.d_alias);
        dget(res);
        spin_unlock(&ino->i_lock);
        dput(d);
        iput(ino);
        return res;
    }
    unsigned int add_flags = d_flags_for_inode(ino);
    if (disconnected)
        add_flags |= DCACHE_DISCONNECTED;

    spin_lock(&d->d_lock);
    __d_set_inode_and_type(d, ino, add_flags);
    hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
    // A dentry that is a root in its own right goes on the super block's list, where
    // shrink_dcache_for_umount finds it. A disconnected one gets the flag instead, and
    // retain_dentry will not cache it while that is set.
    if (!disconnected) {
        hlist_bl_lock(&d->d_sb->s_roots);
        hlist_bl_add_head(&d->d_hash, &d->d_sb->s_roots);
        hlist_bl_unlock(&d->d_sb->s_roots);
    }
    spin_unlock(&d->d_lock);
    spin_unlock(&ino->i_lock);
    return d;
}

dentry *d_instantiate_anon(dentry *root, inode *ino) { return __d_instantiate_anon(root, ino, true); }

// Uses up the inode reference: it is put when an alias exists or memory runs out, and goes to the
// new dentry otherwise. Null becomes -ESTALE and error pointers pass through, so the result of an
// inode lookup can be handed in unchecked.
static dentry *__d_obtain_alias(inode *ino, bool disconnected)
{
    if (!ino)
        return (dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(ino))
        return ERR_CAST<dentry>(ino);

    dentry *res = d_find_any_alias(ino);
    if (res) {
        iput(ino);
        return res;
    }
    dentry *tmp = d_alloc_anon(ino->i_sb);
    if (!tmp) {
        iput(ino);
        return (dentry *)ERR_PTR(-ENOMEM);
    }
    return __d_instantiate_anon(tmp, ino, disconnected);
}

dentry *d_obtain_alias(inode *ino) { return __d_obtain_alias(ino, true); }
dentry *d_obtain_root(inode *ino) { return __d_obtain_alias(ino, false); }

// --- alias searches ----------------------------------------------------------------------------
static dentry *__d_find_any_alias(inode *ino) __requires(ino->i_lock)
{
    if (hlist_empty(&ino->i_dentry))
        return nullptr;
    dentry *alias = hlist_entry(ino->i_dentry.first, dentry, d_u.d_alias);
    // Unlinking an alias takes i_lock, which is held here, so the dentry cannot leave the list
    // before the reference is had.
    lockref_get(&alias->d_lockref);
    return alias;
}

dentry *d_find_any_alias(inode *ino)
{
    spin_lock(&ino->i_lock);
    dentry *de = __d_find_any_alias(ino);
    spin_unlock(&ino->i_lock);
    return de;
}

// For a directory its one alias will do, even unhashed. For other inodes a hashed alias is wanted,
// and d_lock keeps it from being unhashed between the test and the reference.
static dentry *__d_find_alias(inode *ino) __requires(ino->i_lock) __no_thread_safety_analysis // alias locks
{
    dentry *alias;
    if (S_ISDIR(ino->i_mode))
        return __d_find_any_alias(ino);
    hlist_for_each_entry(alias, &ino->i_dentry, d_u.d_alias) {
        spin_lock(&alias->d_lock);
        if (!d_unhashed(alias)) {
            dget_dlock(alias);
            spin_unlock(&alias->d_lock);
            return alias;
        }
        spin_unlock(&alias->d_lock);
    }
    return nullptr;
}

dentry *d_find_alias(inode *ino)
{
    dentry *de = nullptr;
    if (!hlist_empty(&ino->i_dentry)) {
        spin_lock(&ino->i_lock);
        de = __d_find_alias(ino);
        spin_unlock(&ino->i_lock);
    }
    return de;
}

// No reference is taken, so the result is good only within the caller's own RCU read section.
// Hashing is tested without d_lock and may have changed by the time the caller looks.
dentry *d_find_alias_rcu(inode *ino)
{
    dentry *de = nullptr;
    spin_lock(&ino->i_lock);
    // the alias list shares storage with the inode's RCU head once it is
    // being freed
    if (likely(!(ino->i_state & I_FREEING) && !hlist_empty(&ino->i_dentry))) {
        if (S_ISDIR(ino->i_mode)) {
            de = hlist_entry(ino->i_dentry.first, dentry, d_u.d_alias);
        } else {
            dentry *alias;
            hlist_for_each_entry(alias, &ino->i_dentry, d_u.d_alias)
                if (!d_unhashed(alias)) {
                    de = alias;
                    break;
                }
        }
    }
    spin_unlock(&ino->i_lock);
    return de;
}

dentry *d_exact_alias(dentry *entry, inode *ino) __no_thread_safety_analysis // alias lock under i_lock
{
    dentry *alias;
    unsigned int hash = entry->d_name.hash;

    spin_lock(&ino->i_lock);
    hlist_for_each_entry(alias, &ino->i_dentry, d_u.d_alias) {
        if (alias->d_name.hash != hash)
            continue;
        if (alias->d_parent != entry->d_parent)
            continue;
        if (!d_same_name(alias, entry->d_parent, &entry->d_name))
            continue;
        spin_lock(&alias->d_lock);
        // A match that is still hashed ends the search with null and no reference. An unhashed one
        // is put back into the table and returned in place of entry.
        if (!d_unhashed(alias)) {
            spin_unlock(&alias->d_lock);
            alias = nullptr;
        } else {
            dget_dlock(alias);
            __d_rehash(alias);
            spin_unlock(&alias->d_lock);
        }
        spin_unlock(&ino->i_lock);
        return alias;
    }
    spin_unlock(&ino->i_lock);
    return nullptr;
}

// --- ancestry ------------------------------------------------------------------------------------
dentry *d_ancestor(dentry *p1, dentry *p2)
{
    // Climbs from p2 and answers the child of p1 on that path, not p1 itself: for a/b/c,
    // d_ancestor(a, c) is b. Equal arguments give null. Parents must hold still meanwhile, through
    // rename_lock or a retry as in is_subdir.
    for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return true;
    bool subdir;
    unsigned int seq = 0;
    rcu_read_lock();
    // a first pass without the lock; a rename meanwhile sends us to a
    // second pass that excludes renames
    for (;;) {
        // An even seq means a pass without the lock, an odd one takes rename_lock. Starting at 0
        // and going to 1 after a failed check limits this to two passes, since a pass under the
        // lock is not asked to repeat.
        read_seqbegin_or_lock(&rename_lock, &seq);
        subdir = d_ancestor(old_dentry, new_dentry) != nullptr;
        if (!need_seqretry(&rename_lock, seq))
            break;
        seq = 1;
    }
    done_seqretry(&rename_lock, seq);
    rcu_read_unlock();
    return subdir;
}

// --- moving ------------------------------------------------------------------------------------
static void copy_name(dentry *d, dentry *target)
{
    external_name *old_name = nullptr;
    if (unlikely(dname_external(d)))
        old_name = external_name_of(d);
    // A long name gains one more user and is shared; a short one is copied with its terminating
    // zero, 6 bytes for a name of 5 characters. The target keeps its own name in both cases.
    if (unlikely(dname_external(target))) {
        atomic_inc(&external_name_of(target)->u.count);
        d->d_name = target->d_name;
    } else {
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        d->d_name.name = d->d_iname;
        d->d_name.hash_len = target->d_name.hash_len;
    }
    // Lock-free walkers may still be comparing against the old name, so its memory goes after a
    // grace period.
    if (old_name && likely(atomic_dec_and_test(&old_name->u.count)))
        kfree_rcu(old_name, u.head);
}

// External names change hands as bare pointers, which leaves their user counts right. An inline
// name has to be copied, because its pointer must lead into the dentry that owns it. In the mixed
// cases the copy lands in an inline area that its owner was not using.
static void swap_names(dentry *d, dentry *target)
{
    if (unlikely(dname_external(target))) {
        if (unlikely(dname_external(d))) {
            const unsigned char *t = target->d_name.name;
            target->d_name.name = d->d_name.name;
            d->d_name.name = t;
        } else {
            // the dentry's inline name moves into the target's inline area
            memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (unlikely(dname_external(d))) {
            memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
            target->d_name.name = d->d_name.name;
            d->d_name.name = d->d_iname;
        } else {
            for (int i = 0; i < DNAME_INLINE_LEN / 8; i++) {
                u64 a, b;
                memcpy(&a, d->d_iname + 8 * i, 8);
                memcpy(&b, target->d_iname + 8 * i, 8);
                memcpy(d->d_iname + 8 * i, &b, 8);
                memcpy(target->d_iname + 8 * i, &a, 8);
            }
        }
    }
    u64 hl = d->d_name.hash_len;
    d->d_name.hash_len = target->d_name.hash_len;
    target->d_name.hash_len = hl;
}

// Gives d the parent and name of target. In a plain move target ends up unhashed; in an exchange
// it takes d's former place. The caller holds rename_lock for writing, so the ancestry tested
// below cannot change before the locks are taken.
void __d_move(dentry *d, dentry *target, bool exchange) __no_thread_safety_analysis // up to four dentry locks
{
    dentry *old_parent, *p;
    wait_queue_head *d_wait = nullptr;
    inode *dir = nullptr;
    unsigned int n = 0;

    WARN_ON(!d->d_inode);
    if (WARN_ON(d == target))
        return;

    // In an exchange, a target above d would get a parent from its own subtree, which is a loop.
    BUG_ON(d_ancestor(target, d));
    old_parent = d->d_parent;
    // Decides the order of the parent locks, ancestor first. Moving a/x onto a/b/y gives p = b, so
    // a is locked before b. If p is target itself, both share one parent, which is locked once.
    p = d_ancestor(old_parent, target);
    if (IS_ROOT(d)) {
        BUG_ON(p);
        spin_lock(&target->d_parent->d_lock);
    } else if (!p) {
        // target is not a descendant of d's parent
        spin_lock(&target->d_parent->d_lock);
        spin_lock(&old_parent->d_lock);
    } else {
        BUG_ON(p == d);
        spin_lock(&old_parent->d_lock);
        if (p != target)
            spin_lock(&target->d_parent->d_lock);
    }
    spin_lock(&d->d_lock);
    spin_lock(&target->d_lock);

    if (unlikely(d_in_lookup(target))) {
        dir = target->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(target);
    }

    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);

    // unhash both; their back pointers stay set for now
    if (!d_unhashed(d))
        ___d_drop(d);
    if (!d_unhashed(target))
        ___d_drop(target);

    d->d_parent = target->d_parent;
    if (!exchange) {
        copy_name(d, target);
        // ___d_drop left the back pointer set, so target would still pass for hashed without this.
        target->d_hash.pprev = nullptr;
        // A child holds a reference on its parent, which moves along with it. Within one directory
        // the two steps cancel out, and counting up first keeps the count from touching zero. An
        // exchange leaves both counts as they are.
        d->d_parent->d_lockref.count++;
        if (d != old_parent) // not a root
            WARN_ON(!--old_parent->d_lockref.count);
    } else {
        target->d_parent = old_parent;
        swap_names(d, target);
        list_move(&target->d_child, &target->d_parent->d_subdirs);
        __d_rehash(target);
        fsnotify_update_flags(target);
    }
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    __d_rehash(d);
    fsnotify_update_flags(d);
    d->d_flags &= ~DCACHE_NOKEY_NAME;

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);

    if (dir)
        end_dir_add(dir, n, d_wait);

    // The two parents may be one and the same, and a former root was its own parent; the
    // comparisons keep a lock from being released twice.
    if (d->d_parent != old_parent)
        spin_unlock(&d->d_parent->d_lock);
    if (d != old_parent)
        spin_unlock(&old_parent->d_lock);
    spin_unlock(&target->d_lock);
    spin_unlock(&d->d_lock);
}

void d_move(dentry *d, dentry *target)
{
    write_seqlock(&rename_lock);
    __d_move(d, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(dentry *dentry1, dentry *dentry2)
{
    write_seqlock(&rename_lock);
    WARN_ON(!dentry1->d_inode);
    WARN_ON(!dentry2->d_inode);
    // A root is its own parent and so has no place to give to the other dentry.
    WARN_ON(IS_ROOT(dentry1));
    WARN_ON(IS_ROOT(dentry2));
    __d_move(dentry1, dentry2, true);
    write_sequnlock(&rename_lock);
}

// Moves alias into dentry's place (rename_lock held); -ESTALE when the
// locks a cross-directory move needs cannot be had at once.
static int __d_unalias(dentry *d, dentry *alias) __no_thread_safety_analysis // try-locks released by pointer
{
    mutex *m1 = nullptr;
    rw_semaphore *m2 = nullptr;
    int ret = -ESTALE;

    if (alias->d_parent == d->d_parent)
        goto out_move;
    // rename_lock is a spinning lock and is held here, so waiting for a mutex or semaphore is
    // ruled out. m1 and m2 stay null until their lock is had, and the exit path releases just
    // those.
    if (!mutex_trylock(&d->d_sb->s_vfs_rename_mutex))
        goto out_err;
    m1 = &d->d_sb->s_vfs_rename_mutex;
    if (!down_read_trylock(&alias->d_parent->d_inode->i_rwsem))
        goto out_err;
    m2 = &alias->d_parent->d_inode->i_rwsem;
out_move:
    __d_move(alias, d, false);
    ret = 0;
out_err:
    if (m2)
        up_read(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

// Null means that d itself took the inode, or was hashed as negative. Another dentry is the
// directory's existing alias, now in d's place and returned with a reference. The inode reference
// is used up in each case.
dentry *d_splice_alias(inode *ino, dentry *d) __no_thread_safety_analysis // inode lock handed to __d_add
{
    if (IS_ERR(ino))
        return ERR_CAST<dentry>(ino);
    BUG_ON(!d_unhashed(d));

    if (!ino)
        goto out;

    security_d_instantiate(d, ino);
    spin_lock(&ino->i_lock);
    if (S_ISDIR(ino->i_mode)) {
        dentry *new_dentry = __d_find_any_alias(ino);
        if (unlikely(new_dentry)) {
            // the directory is known elsewhere: move that alias here
            spin_unlock(&ino->i_lock);
            write_seqlock(&rename_lock);
            // The directory would become its own descendant, as when a lookup in a/b finds the
            // inode of a.
            if (unlikely(d_ancestor(new_dentry, d))) {
                write_sequnlock(&rename_lock);
                dput(new_dentry);
                new_dentry = (dentry *)ERR_PTR(-ELOOP);
                static DEFINE_RATELIMIT_STATE(loop_rs, 5 * HZ, 10);
                if (__ratelimit(&loop_rs))
                    pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                            ino->i_sb->s_type->name, ino->i_sb->s_id);
            } else if (!IS_ROOT(new_dentry)) {
                // The move takes away the child's reference on this parent. The extra one keeps
                // the count above zero until rename_lock is released, since a last dput may kill
                // and sleep.
                dentry *old_parent = dget(new_dentry->d_parent);
                int err = __d_unalias(d, new_dentry);
                write_sequnlock(&rename_lock);
                if (err) {
                    dput(new_dentry);
                    new_dentry = (dentry *)ERR_PTR(err);
                }
                dput(old_parent);
            } else {
                __d_move(new_dentry, d, false);
                write_sequnlock(&rename_lock);
            }
            iput(ino);
            return new_dentry;
        }
    }
out:
    __d_add(d, ino);
    return nullptr;
}

// Attaches the inode to a dentry spelled as in name, which may differ from the spelling of d. The
// inode reference is used up on all paths, and the caller goes on with the returned dentry.
dentry *d_add_ci(dentry *d, inode *ino, qstr *name)
{
    dentry *found, *res;

    found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(ino);
        return found;
    }
    if (d_in_lookup(d)) {
        found = d_alloc_parallel(d->d_parent, name, d->d_wait);
        // Another task may have completed the lookup of this name first; its dentry is returned
        // and the inode passed in is not needed.
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(ino);
            return found;
        }
    } else {
        found = d_alloc(d->d_parent, name);
        if (!found) {
            iput(ino);
            return (dentry *)ERR_PTR(-ENOMEM);
        }
    }
    res = d_splice_alias(ino, found);
    // An existing directory alias took the place, or splicing failed. The dentry made here is not
    // returned, so its lookup is ended and its reference put.
    if (res) {
        d_lookup_done(found);
        dput(found);
        return res;
    }
    return found;
}
