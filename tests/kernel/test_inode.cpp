// The inode cache and inode lifetime in the image, over a bare super block:
// iget_locked publishing I_NEW inodes, waiting, caching on the LRU and
// eviction at the last reference, keyed lookups and inode numbers, whole
// super-block eviction, and bad inodes answering -EIO.
#include <ovrel/fs.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/errno.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/list_lru.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>

namespace {

int evicted;

void count_evict(inode *inode)
{
    evicted++;
    clear_inode(inode);
}
const super_operations counting_sops = {.evict_inode = count_evict};

// A super block with nothing but what the inode layer reads.
super_block *test_sb(void)
{
    auto *sb = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
    if (!sb)
        return nullptr;
    sb->s_op = &counting_sops;
    sb->s_user_ns = &init_user_ns;
    sb->s_flags = SB_ACTIVE;
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 1LL << 40;
    sb->s_time_gran = 1;
    sb->s_time_min = -(1LL << 40);
    sb->s_time_max = 1LL << 40;
    strcpy(sb->s_id, "ktest");
    INIT_LIST_HEAD(&sb->s_inodes);
    spin_lock_init(&sb->s_inode_list_lock);
    if (list_lru_init(&sb->s_inode_lru)) {
        kfree(sb);
        return nullptr;
    }
    return sb;
}

void put_test_sb(super_block *sb)
{
    sb->s_flags &= ~SB_ACTIVE;
    evict_inodes(sb);
    list_lru_destroy(&sb->s_inode_lru);
    kfree(sb);
}

inode *fresh(super_block *sb, unsigned long ino)
{
    inode *inode = iget_locked(sb, ino);
    if (inode && (inode->i_state & I_NEW)) {
        inode->i_mode = S_IFREG | 0644;
        unlock_new_inode(inode);
    }
    return inode;
}

} // namespace

KTEST(inode_iget_cache_and_evict)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    evicted = 0;

    inode *a = iget_locked(sb, 42);
    KASSERT(a);
    KEXPECT(a->i_state & I_NEW);
    KEXPECT(a->i_ino == 42 && a->i_nlink == 1 && a->i_sb == sb);
    KEXPECT(!inode_unhashed(a));
    KEXPECT(a->i_mapping == &a->i_data && a->i_data.host == a);
    a->i_mode = S_IFREG | 0600;
    unlock_new_inode(a);
    KEXPECT(!(a->i_state & I_NEW));
    KEXPECT(get_nr_inodes() >= 1); // other file systems' inodes come and go meanwhile

    // the same object comes back with a reference of its own
    inode *b = ilookup(sb, 42);
    KEXPECT(b == a);
    KEXPECT(atomic_read(&a->i_count) == 2);
    iput(b);

    // linked, hashed, clean, super block active: kept as unused on the LRU
    iput(a);
    KEXPECT(evicted == 0);
    KEXPECT(atomic_read(&a->i_count) == 0);
    KEXPECT(!list_empty(&a->i_lru));
    inode *c = iget_locked(sb, 42);
    KEXPECT(c == a);
    KEXPECT(!(c->i_state & I_NEW));

    // the last reference to an unlinked inode evicts it at once
    clear_nlink(c);
    KEXPECT(atomic_long_read(&sb->s_remove_count) == 1);
    iput(c);
    KEXPECT(evicted == 1);
    KEXPECT(atomic_long_read(&sb->s_remove_count) == 0);
    KEXPECT(ilookup(sb, 42) == nullptr);
    KEXPECT(list_empty(&sb->s_inodes));

    // a number on another super block is another inode
    super_block *other = test_sb();
    KASSERT(other);
    inode *x = fresh(sb, 7), *y = fresh(other, 7);
    KEXPECT(x && y && x != y);
    iput(x);
    iput(y);
    put_test_sb(other);
    put_test_sb(sb);
}

KTEST(inode_no_cache_and_inactive_sb)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    evicted = 0;
    inode *a = fresh(sb, 5);
    KASSERT(a);
    spin_lock(&a->i_lock);
    a->i_state |= I_NO_CACHE;
    spin_unlock(&a->i_lock);
    iput(a);
    KEXPECT(evicted == 1); // dropped though linked and clean

    inode *b = fresh(sb, 6);
    KASSERT(b);
    sb->s_flags &= ~SB_ACTIVE; // unmounting: nothing is cached any more
    iput(b);
    KEXPECT(evicted == 2);
    put_test_sb(sb);
}

namespace {
int match_first_stop(inode *inode, unsigned long hashval, void *data) { return 2; }
int key_test(inode *inode, void *data) { return inode->i_private == data; }
int key_set(inode *inode, void *data)
{
    inode->i_private = data;
    return 0;
}
} // namespace

KTEST(inode_hash_lookups_and_numbers)
{
    super_block *sb = test_sb();
    KASSERT(sb);

    // keyed lookups: one inode per key under the same hash value
    int k1, k2;
    inode *a = iget5_locked(sb, 99, key_test, key_set, &k1);
    KASSERT(a && (a->i_state & I_NEW) && a->i_private == &k1);
    unlock_new_inode(a);
    inode *b = iget5_locked(sb, 99, key_test, key_set, &k2);
    KASSERT(b && b != a);
    unlock_new_inode(b);
    inode *again = ilookup5(sb, 99, key_test, &k1);
    KEXPECT(again == a);
    iput(again);
    KEXPECT(find_inode_nowait(sb, 99, match_first_stop, nullptr) == nullptr);
    rcu_read_lock();
    KEXPECT(find_inode_rcu(sb, 99, key_test, &k2) == b);
    rcu_read_unlock();
    iput(a);
    iput(b);

    // unique numbers above the reserved range skip hashed ones of this super block
    inode *used = fresh(sb, 12);
    KASSERT(used);
    ino_t n1 = iunique(sb, 10);
    ino_t n2 = iunique(sb, 10);
    KEXPECT(n1 > 10 && n2 > 10 && n1 != 12 && n2 != 12 && n1 != n2);
    iput(used);

    // pseudo-file numbers: never 0, distinct
    unsigned int i1 = get_next_ino(), i2 = get_next_ino();
    KEXPECT(i1 && i2 && i1 != i2);

    // a number already being created cannot be created again
    inode *n = new_inode(sb);
    KASSERT(n);
    n->i_ino = 500;
    KEXPECT(insert_inode_locked(n) == 0);
    KEXPECT(n->i_state & I_BEING_CREATED);
    inode *dup = new_inode(sb);
    KASSERT(dup);
    dup->i_ino = 500;
    KEXPECT(insert_inode_locked(dup) == -EBUSY);
    KEXPECT(iget_locked(sb, 500) == nullptr); // lookups do not hand it out
    unlock_new_inode(n);
    iput(dup);
    iput(n);
    put_test_sb(sb);
}

namespace {
struct waiter_arg {
    super_block *sb;
    inode *got;
    completion started, done;
};

int iget_waiter(void *data)
{
    auto *w = (waiter_arg *)data;
    complete(&w->started);
    w->got = iget_locked(w->sb, 77);
    complete(&w->done);
    return 0;
}
} // namespace

KTEST(inode_iget_waits_for_new_and_retries_after_failure)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    inode *first = iget_locked(sb, 77);
    KASSERT(first && (first->i_state & I_NEW));

    waiter_arg w = {.sb = sb, .got = nullptr};
    init_completion(&w.started);
    init_completion(&w.done);
    task_struct *t = kthread_run(iget_waiter, &w, "ktest-iget");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&w.started);
    msleep(20);
    KEXPECT(!completion_done(&w.done)); // still waiting for I_NEW to clear

    // the creator gives up: the waiter must not get the bad inode
    ihold(first);
    iget_failed(first);
    wait_for_completion(&w.done);
    KASSERT(w.got);
    KEXPECT(w.got != first);
    KEXPECT(w.got->i_state & I_NEW);
    unlock_new_inode(w.got);

    // the bad inode still held answers -EIO everywhere
    KEXPECT(is_bad_inode(first));
    KEXPECT(!is_bad_inode(w.got));
    KEXPECT(inode_unhashed(first));
    KEXPECT(first->i_mode == S_IFREG);
    KEXPECT(first->i_op->getattr(&init_user_ns, nullptr, nullptr, 0, 0) == -EIO);
    KEXPECT(first->i_op->setattr(&init_user_ns, nullptr, nullptr) == -EIO);
    KEXPECT(PTR_ERR(first->i_op->lookup(first, nullptr, 0)) == -EIO);
    KEXPECT(first->i_fop->open(first, nullptr) == -EIO);
    KEXPECT(inode_permission(&init_user_ns, first, MAY_READ) == -EIO);
    iput(first);
    iput(w.got);
    put_test_sb(sb);
}

KTEST(inode_evict_and_invalidate_super_block)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    evicted = 0;
    inode *held = fresh(sb, 1);
    for (unsigned long i = 2; i <= 5; i++)
        iput(fresh(sb, i));
    KEXPECT(list_lru_count(&sb->s_inode_lru) == 4);

    KEXPECT(invalidate_inodes(sb, false) == 1); // one still referenced
    KEXPECT(evicted == 4);
    KEXPECT(list_lru_count(&sb->s_inode_lru) == 0);
    iput(held);
    evict_inodes(sb);
    KEXPECT(evicted == 5);
    KEXPECT(list_empty(&sb->s_inodes));

    // link counts and the pending-removal count
    inode *l = fresh(sb, 9);
    KASSERT(l);
    set_nlink(l, 3);
    KEXPECT(l->i_nlink == 3);
    drop_nlink(l);
    set_nlink(l, 0);
    KEXPECT(atomic_long_read(&sb->s_remove_count) == 1);
    spin_lock(&l->i_lock);
    l->i_state |= I_RELINKABLE;
    spin_unlock(&l->i_lock);
    inc_nlink(l);
    KEXPECT(atomic_long_read(&sb->s_remove_count) == 0);
    iput(l);
    put_test_sb(sb);
}

#include <ovrel/cred.h>

KTEST(inode_permission_with_real_credentials)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    inode *f = fresh(sb, 30);
    KASSERT(f);
    f->i_uid = GLOBAL_ROOT_UID;
    f->i_gid = GLOBAL_ROOT_GID;

    // the boot task holds every capability: mode 0000 reads and writes, but
    // executing needs some execute bit
    f->i_mode = S_IFREG | 0000;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_READ | MAY_WRITE) == 0);
    KEXPECT(inode_permission(&init_user_ns, f, MAY_EXEC) == -EACCES);
    f->i_mode = S_IFREG | 0010;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_EXEC) == 0);

    // write on a read-only file system: regular files refuse, device nodes do not
    sb->s_flags |= SB_RDONLY;
    f->i_mode = S_IFREG | 0666;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_WRITE) == -EROFS);
    f->i_mode = S_IFCHR | 0666;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_WRITE) == 0);
    sb->s_flags &= ~SB_RDONLY;
    f->i_mode = S_IFREG | 0666;
    inode_set_flags(f, S_IMMUTABLE, S_IMMUTABLE);
    KEXPECT(inode_permission(&init_user_ns, f, MAY_WRITE) == -EPERM);
    inode_set_flags(f, 0, S_IMMUTABLE);

    // an unprivileged file-system identity
    cred *c = prepare_creds();
    KASSERT(c);
    c->fsuid = KUIDT_INIT(1000);
    c->fsgid = KGIDT_INIT(1000);
    c->cap_effective = CAP_EMPTY_SET;
    const cred *old = override_creds(c);
    f->i_mode = S_IFREG | 0640;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_READ) == -EACCES);
    f->i_mode = S_IFREG | 0604;
    KEXPECT(inode_permission(&init_user_ns, f, MAY_READ) == 0);
    KEXPECT(!inode_owner_or_capable(&init_user_ns, f));
    f->i_uid = KUIDT_INIT(1000);
    KEXPECT(inode_owner_or_capable(&init_user_ns, f));
    KEXPECT(inode_permission(&init_user_ns, f, MAY_WRITE) == 0);
    f->i_mode = S_IFREG | 02755;
    KEXPECT(setattr_should_drop_suidgid(&init_user_ns, f) == ATTR_KILL_SGID);
    revert_creds(old);
    put_cred(c);
    KEXPECT(setattr_should_drop_suidgid(&init_user_ns, f) == 0); // CAP_FSETID again

    iput(f);
    put_test_sb(sb);
}

#include <ovrel/posix_acl.h>

namespace {
const inode_operations acl_iops = {.set_acl = simple_set_acl};

template <int N> posix_acl *make_acl(const posix_acl_entry (&entries)[N])
{
    posix_acl *acl = posix_acl_alloc(N, GFP_KERNEL);
    if (acl)
        memcpy(acl->a_entries, entries, sizeof(entries));
    return acl;
}
} // namespace

KTEST(inode_acl_cache_and_permission)
{
    super_block *sb = test_sb();
    KASSERT(sb);
    sb->s_flags |= SB_POSIXACL;
    inode *f = fresh(sb, 40);
    KASSERT(f);
    f->i_op = &acl_iops;
    f->i_uid = GLOBAL_ROOT_UID;
    f->i_gid = GLOBAL_ROOT_GID;
    f->i_mode = S_IFREG | 0640;

    // no get_acl operation: "no list" is cached, and answered from the cache
    KEXPECT(f->i_acl == ACL_UNKNOWN);
    KEXPECT(get_acl(f, ACL_TYPE_ACCESS) == nullptr);
    KEXPECT(f->i_acl == nullptr);

    // a named user with read and write under a read-write mask
    const posix_acl_entry entries[] = {{ACL_USER_OBJ, 6, {}},
                                       {ACL_USER, 6, {KUIDT_INIT(1000)}},
                                       {ACL_GROUP_OBJ, 4, {}},
                                       {ACL_MASK, 6, {}},
                                       {ACL_OTHER, 0, {}}};
    posix_acl *acl = make_acl(entries);
    KASSERT(acl);
    KEXPECT(set_posix_acl(&init_user_ns, f, ACL_TYPE_ACCESS, acl) == 0);
    KEXPECT((f->i_mode & 0777) == 0660); // the mask shows as the group bits
    posix_acl *got = get_acl(f, ACL_TYPE_ACCESS);
    KEXPECT(got == acl);
    posix_acl_release(got);
    // a default list belongs to directories only; removing one is fine
    KEXPECT(set_posix_acl(&init_user_ns, f, ACL_TYPE_DEFAULT, acl) == -EACCES);
    KEXPECT(set_posix_acl(&init_user_ns, f, ACL_TYPE_DEFAULT, nullptr) == 0);

    cred *c = prepare_creds();
    KASSERT(c);
    c->fsuid = KUIDT_INIT(1000);
    c->fsgid = KGIDT_INIT(1000);
    c->cap_effective = CAP_EMPTY_SET;
    const cred *old = override_creds(c);
    KEXPECT(inode_permission(&init_user_ns, f, MAY_READ | MAY_WRITE) == 0);
    KEXPECT(inode_permission(&init_user_ns, f, MAY_EXEC) == -EACCES);
    // lock-free checks answer from the cache only
    KEXPECT(generic_permission(&init_user_ns, f, MAY_WRITE | MAY_NOT_BLOCK) == 0);
    forget_cached_acl(f, ACL_TYPE_ACCESS);
    KEXPECT(generic_permission(&init_user_ns, f, MAY_WRITE | MAY_NOT_BLOCK) == -ECHILD);
    // non-owners may not change the list
    KEXPECT(set_posix_acl(&init_user_ns, f, ACL_TYPE_ACCESS, acl) == -EPERM);
    revert_creds(old);
    put_cred(c);

    // chmod rewrites the cached list through set_acl
    KEXPECT(set_posix_acl(&init_user_ns, f, ACL_TYPE_ACCESS, acl) == 0);
    KEXPECT(posix_acl_chmod(&init_user_ns, f, S_IFREG | 0600) == 0);
    got = get_acl(f, ACL_TYPE_ACCESS);
    KASSERT(!IS_ERR_OR_NULL(got));
    KEXPECT(got != acl && got->a_entries[3].e_perm == 0); // the mask took the group bits
    posix_acl_release(got);
    posix_acl_release(acl);

    iput(f);
    put_test_sb(sb);
}
