// The kernfs node tree: hierarchies, node ids, linking and activation,
// removal with draining of active references, renaming, lookup and paths.
//
// Locking: a root's kernfs_rwsem (write side for every change of shape or
// activation, read side for lookups) is taken first; kernfs_rename_lock
// (interrupts off) guards every node's parent and name pointers and is
// taken inside it; kernfs_idr_lock guards the id allocators of all roots;
// kernfs_pr_cont_lock (interrupts off) owns the shared scratch buffer.
// Helpers that need a root's semaphore held take the node they work on:
// the analysis cannot name "the semaphore of kn's root", so they are
// marked unchecked with that reason.
#include "kernfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/security.h>
#include <ovrel/timekeeping.h>
#include <ovrel/sched.h>

// Keeps each hierarchy as directories whose children sit in red-black trees ordered by hash,
// namespace and name. A node starts with one base reference and a deactivated active count, is
// linked by kernfs_add_one, and admits operations once activated. Removal deactivates the whole
// subtree, then drains and unlinks each node and drops its base reference. The count field keeps
// memory alive, while active decides whether operations may enter. A child holds a reference on
// its parent, so memory is released from the leaves up, and the root structure goes with the root
// node.
DEFINE_SPINLOCK(kernfs_rename_lock);
static DEFINE_SPINLOCK(kernfs_idr_lock);
static DEFINE_SPINLOCK(kernfs_pr_cont_lock);
static char kernfs_pr_cont_buf[4096];
kmem_cache *kernfs_node_cache;
kmem_cache *kernfs_iattrs_cache;

// Only directories carry dir.root, so a file or link has to go through its parent, which is a
// directory. The root node has no parent and answers for itself. Every new directory must
// therefore get dir.root before anything below it is used.
kernfs_root *kernfs_root_of(kernfs_node *kn)
{
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

kernfs_node *kernfs_root_to_node(kernfs_root *root) { return root->kn; }

// Works only because RB_CLEAR_NODE is called both at creation and after each erase; rb_erase alone
// would leave the node looking linked.
static bool kernfs_linked(kernfs_node *kn) { return !RB_EMPTY_NODE(&kn->rb); }

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const kernfs_node *kn)
{
    return kernfs_sibling_cmp(hash, ns, name, kn->hash, kn->ns, kn->name);
}

// ---- names and paths ----------------------------------------------------------------------

static size_t kernfs_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

// strscpy-like copy: the length, or -E2BIG when it does not fit.
static int kernfs_strscpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (!size)
        return -E2BIG;
    // The terminator needs a byte of its own: "abc" with size 3 stores "ab" and gives -E2BIG, with
    // size 4 it fits and gives 3.
    if (len >= size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = 0;
        return -E2BIG;
    }
    memcpy(dst, src, len + 1);
    return (int)len;
}

static int kernfs_name_locked(kernfs_node *kn, char *buf, size_t buflen)
{
    if (!kn)
        return (int)kernfs_strlcpy(buf, "(null)", buflen);
    // The root node's stored name is the empty string, so it is shown as "/" instead.
    return (int)kernfs_strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_name_locked(kn, buf, buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

// Counts the steps from to up to from. If from is not an ancestor, the walk ends at the root and
// gives the depth below that.
static size_t kernfs_depth(kernfs_node *from, kernfs_node *to)
{
    size_t depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

// Lifts the deeper node until both are at the same depth, then moves both up in step until they
// meet, at the latest in the shared root. Nodes of different hierarchies have no common ancestor
// and give null. The parent pointers must hold still meanwhile, which kernfs_rename_lock ensures
// for the path code.
static kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b)
{
    if (a == b)
        return a;
    if (kernfs_root_of(a) != kernfs_root_of(b))
        return nullptr;
    size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
    size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

// Writes one "/.." for each step from kn_from up to the common ancestor, then the names down to
// kn_to. From /a/b to /a/c/d the ancestor is a, depth_from is 1 and depth_to is 2, giving
// "/../c/d" and the length 7. A null kn_from means the root, so the result is then an absolute
// path.
static int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf,
                                        size_t buflen)
{
    if (!kn_to)
        return kernfs_strscpy(buf, "(null)", buflen);
    if (!kn_from)
        kn_from = kernfs_root_of(kn_to)->kn;
    if (kn_from == kn_to)
        return kernfs_strscpy(buf, "/", buflen);
    if (!buf)
        return -EINVAL;
    kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
    if (WARN_ON(!common))
        return -EINVAL;
    size_t depth_to = kernfs_depth(common, kn_to);
    size_t depth_from = kernfs_depth(common, kn_from);
    buf[0] = 0;
    size_t len = 0;
    for (size_t i = 0; i < depth_from; i++) {
        int copied = kernfs_strscpy(buf + len, "/..", buflen - len);
        if (copied < 0)
            return copied;
        len += (size_t)copied;
    }
    // from just below the common ancestor down to kn_to
    for (size_t i = depth_to; i-- > 0;) {
        // Nodes link only upwards, so each name is found by climbing i steps from kn_to again: for
        // depth_to 2, i = 1 gives the parent and i = 0 the node itself.
        kernfs_node *kn = kn_to;
        for (size_t j = 0; j < i; j++)
            kn = kn->parent;
        if (len < buflen) {
            // scnprintf returns the characters really stored, so len stays below buflen and the
            // remaining size cannot wrap around.
            int n = scnprintf(buf + len, buflen - len, "/%s", kn->name);
            len += (size_t)n;
        }
    }
    return (int)len;
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn)
{
    unsigned long flags;
    // Held until the text has been printed, since the buffer is shared by all callers.
    // kernfs_rename_lock nests inside this lock, so code holding the rename lock must not come
    // here.
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    (void)kernfs_name(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf)); // truncation is fine here
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

void pr_cont_kernfs_path(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    int sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    if (sz < 0) {
        if (sz == -E2BIG)
            pr_cont("(name too long)");
        else
            pr_cont("(error)");
    } else {
        pr_cont("%s", kernfs_pr_cont_buf);
    }
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

kernfs_node *kernfs_get_parent(kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    kernfs_node *parent = kn->parent;
    // The reference must be taken under the lock. A rename swaps the parent under the same lock
    // and drops the old parent's reference only afterwards, so the pointer read here cannot be
    // released before it is pinned.
    kernfs_get(parent);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

// ---- references ---------------------------------------------------------------------------

void kernfs_get(kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

// Takes an active reference unless the node is deactivated. The compare-and-exchange puts test and
// increment in one step, so no reference can slip in after the bias was added; on a lost race v is
// reloaded and its sign tested again.
kernfs_node *kernfs_get_active(kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    int v = atomic_read(&kn->active);
    do {
        if (v < 0)
            return nullptr;
    } while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
    return kn;
}

void kernfs_put_active(kernfs_node *kn)
{
    if (!kn)
        return;
    int v = atomic_dec_return(&kn->active);
    // The bias is negative, and a deactivated node holds the bias plus its active references. Only
    // the last one out reaches exactly the bias and wakes the drainer: bias + 1 drops to bias. On
    // a live node 1 drops to 0 and nobody is woken.
    if (v != KN_DEACTIVATED_BIAS)
        return;
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

// Drops a reference and frees the node on the last one, then drops the reference it held on its
// parent. That may free the parent too, so the code loops upwards instead of recursing through a
// deep tree. Releasing the root node also destroys the id allocator and the root structure.
void kernfs_put(kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    // Looked up before anything is freed, because the loop needs the root after the nodes leading
    // to it are gone.
    kernfs_root *root = kernfs_root_of(kn);
repeat:
    // the node is ours alone now: neither parent nor name changes any more
    kernfs_node *parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
              parent ? parent->name : "", kn->name, atomic_read(&kn->active));
    if (kernfs_type(kn) == KERNFS_LINK)
        kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr)
        kernfs_iattrs_free(kn->iattr);
    // The id has to go before the memory does: a lookup by id reads the node under this lock and
    // relies on every entry still being allocated.
    spin_lock(&kernfs_idr_lock);
    idr_remove(&root->ino_idr, (u32)kn->id);
    spin_unlock(&kernfs_idr_lock);
    kmem_cache_free(kernfs_node_cache, kn);
    if (parent) {
        kn = parent;
        if (atomic_dec_and_test(&kn->count))
            goto repeat;
    } else {
        // the root node itself: the hierarchy goes with it
        idr_destroy(&root->ino_idr);
        kfree(root);
    }
}

// Lets a caller that holds an active reference give it up for a while, so that a drain of the same
// node does not wait for the caller itself. The counterpart below adds it back without testing for
// deactivation, which keeps the caller's final kernfs_put_active balanced.
void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }
void kernfs_unbreak_active_protection(kernfs_node *kn) { atomic_inc(&kn->active); }

// ---- creating nodes -----------------------------------------------------------------------

kernfs_node *__kernfs_new_node(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode,
                               kuid_t uid, kgid_t gid, unsigned flags)
{
    name = kstrdup_const(name, GFP_KERNEL);
    if (!name)
        return nullptr;
    kernfs_node *kn = (kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
    if (!kn) {
        kfree_const(name);
        return nullptr;
    }
    // Memory is preloaded while sleeping is still allowed, as the allocation itself runs under a
    // spinlock.
    idr_preload(GFP_KERNEL);
    spin_lock(&kernfs_idr_lock);
    int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
    // Ids are handed out in rising order, so a smaller one means that the allocator has wrapped.
    // After 5000 a result of 1 raises id_highbits from 0 to 1, and the full id becomes 4294967297
    // instead of 1 again.
    if (ret >= 0 && (u32)ret < root->last_id_lowbits)
        root->id_highbits++;
    if (ret >= 0)
        root->last_id_lowbits = (u32)ret;
    spin_unlock(&kernfs_idr_lock);
    idr_preload_end();
    if (ret < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(name);
        return nullptr;
    }
    kn->id = ((u64)root->id_highbits << 32) | (u32)ret;
    atomic_set(&kn->count, 1);
    // The node begins deactivated, so nobody can take an active reference before it is linked and
    // kernfs_activate_one removes the bias.
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = name;
    kn->mode = mode;
    kn->flags = (unsigned short)flags;

    int err = 0;
    if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
        iattr ia = {};
        ia.ia_valid = ATTR_UID | ATTR_GID;
        ia.ia_uid = uid;
        ia.ia_gid = gid;
        err = __kernfs_setattr(kn, &ia);
    }
    // FIXME: the security hook for new kernfs nodes comes with the security modules
    if (err) {
        if (kn->iattr)
            kernfs_iattrs_free(kn->iattr);
        spin_lock(&kernfs_idr_lock);
        idr_remove(&root->ino_idr, (u32)kn->id);
        spin_unlock(&kernfs_idr_lock);
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(name);
        return nullptr;
    }
    return kn;
}

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned flags)
{
    if (parent->mode & S_ISGID) {
        // a set-group-id directory hands its group down
        if (parent->iattr)
            gid = parent->iattr->ia_gid;
        if (flags & KERNFS_DIR)
            mode |= S_ISGID;
    }
    kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
    if (kn) {
        // The child pins its parent for its whole life; kernfs_put releases this reference when
        // the child is freed, and a rename moves it to the new parent.
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

kernfs_root *kernfs_create_root(kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    kernfs_root *root = (kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
    if (!root)
        return (kernfs_root *)ERR_PTR(-ENOMEM);
    idr_init(&root->ino_idr);
    init_rwsem(&root->kernfs_rwsem);
    INIT_LIST_HEAD(&root->supers);
    init_waitqueue_head(&root->deactivate_waitq);
    root->flags = flags;
    root->syscall_ops = scops;
    kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID,
                                        GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->ino_idr);
        kfree(root);
        return (kernfs_root *)ERR_PTR(-ENOMEM);
    }
    kn->priv = priv;
    // Must come before the activation below, because kernfs_root_of reads this field for a node
    // without a parent.
    kn->dir.root = root;
    root->kn = kn;
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(kernfs_root *root)
{
    kernfs_node *kn = root->kn;
    // The removal drops the base reference, which could free the node and with it the root whose
    // semaphore kernfs_remove still has to release. This extra reference delays that until the
    // final put.
    kernfs_get(kn);
    kernfs_remove(kn);
    kernfs_put(kn);
}

// ---- the sibling tree ---------------------------------------------------------------------

static bool kernfs_ns_ok(kernfs_node *parent, const char *name, const void *ns)
{
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != !!ns) {
        printk(KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
               parent->name, name);
        dump_stack();
        return false;
    }
    return true;
}

// Descends by the same comparison that kernfs_find_ns uses, so parent, hash, ns and name must be
// final before the call. A duplicate returns -EEXIST before the tree or a counter has been
// touched.
static int kernfs_link_sibling(kernfs_node *kn) __no_thread_safety_analysis // the root's rwsem, held for writing
{
    kernfs_node *parent = kn->parent;
    rb_node **node = &parent->dir.children.rb_node;
    rb_node *p = nullptr;
    while (*node) {
        kernfs_node *pos = rb_entry(*node, kernfs_node, rb);
        p = *node;
        int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, p, node);
    rb_insert_color(&kn->rb, &parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR)
        parent->dir.subdirs++;
    parent->dir.rev++;
    return 0;
}

// Returns true only to the caller that really took the node out. When two removers race, this
// decides which of them drops the base reference.
static bool kernfs_unlink_sibling(kernfs_node *kn) __no_thread_safety_analysis // the root's rwsem, held for writing
{
    if (!kernfs_linked(kn))
        return false;
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    kn->parent->dir.rev++;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

// The root's semaphore must be held, and the result comes without a reference: take one before
// letting the semaphore go.
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns)
{
    if (!kernfs_ns_ok(parent, name, ns))
        return nullptr;
    unsigned int hash = kernfs_name_hash(name, ns);
    rb_node *node = parent->dir.children.rb_node;
    while (node) {
        kernfs_node *kn = rb_entry(node, kernfs_node, rb);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

// ---- activation ---------------------------------------------------------------------------

kernfs_node *kernfs_leftmost_child(kernfs_node *kn)
{
    for (;;) {
        if (kernfs_type(kn) != KERNFS_DIR)
            return kn;
        rb_node *rbn = rb_first(&kn->dir.children);
        if (!rbn)
            return kn;
        kn = rb_entry(rbn, kernfs_node, rb);
    }
}

// Post-order walk below root: children before their directory.
static kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_child(root);
    if (pos == root)
        return nullptr;
    rb_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_child(rb_entry(rbn, kernfs_node, rb));
    return pos->parent;
}

static void kernfs_activate_one(kernfs_node *kn)
{
    // Recorded even for a hidden node that stays deactivated, so that kernfs_show can finish the
    // activation later.
    kn->flags |= KERNFS_ACTIVATED;
    if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
        return;
    WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    // Taking the bias away brings the count from bias to 0, the state of a live node with no
    // users.
    atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

void kernfs_activate(kernfs_node *kn)
{
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_write(sem);
    kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        kernfs_activate_one(pos);
    up_write(sem);
}

// Links a prepared node under its parent and, unless the root was created deactivated, activates
// it. A parent that is being removed or is permanently empty gives -ENOENT, a taken name -EEXIST.
// On failure the node stays with the caller, who has to put it.
int kernfs_add_one(kernfs_node *kn)
{
    kernfs_node *parent = kn->parent;
    kernfs_root *root = kernfs_root_of(parent);
    down_write(&root->kernfs_rwsem);
    int ret = -EINVAL;
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != !!kn->ns) {
        printk(KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
               parent->name, kn->name);
        dump_stack();
        goto out_unlock;
    }
    if (kernfs_type(parent) != KERNFS_DIR)
        goto out_unlock;
    ret = -ENOENT;
    if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
        goto out_unlock;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret)
        goto out_unlock;
    kernfs_set_times_now(parent);
    // Released first because kernfs_activate takes the semaphore for writing itself and would
    // otherwise deadlock.
    up_write(&root->kernfs_rwsem);
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;
out_unlock:
    up_write(&root->kernfs_rwsem);
    return ret;
}

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                  kgid_t gid, void *priv, const void *ns)
{
    kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
    if (!kn)
        return (kernfs_node *)ERR_PTR(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    // Never linked, so the base reference is the only one: this frees the node and returns its
    // reference on the parent.
    kernfs_put(kn);
    return (kernfs_node *)ERR_PTR(rc);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name)
{
    kernfs_node *kn = kernfs_new_node(parent, name, S_IRUGO | S_IXUGO | S_IFDIR, GLOBAL_ROOT_UID,
                                      GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn)
        return (kernfs_node *)ERR_PTR(-ENOMEM);
    // From here on kernfs_add_one and kernfs_rename_ns refuse to place anything in this directory.
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return (kernfs_node *)ERR_PTR(rc);
}

// Must happen while the directory is empty: children added without a tag could no longer be found
// once lookups demand one.
void kernfs_enable_ns(kernfs_node *kn)
{
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
    kn->flags |= KERNFS_NS;
}

// ---- lookup -------------------------------------------------------------------------------

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
    rw_semaphore *sem = kernfs_rwsem_of(parent);
    down_read(sem);
    kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    kernfs_get(kn);
    up_read(sem);
    return kn;
}

// Resolves a path one component at a time, passing the same ns at every level. strsep cuts up its
// input, so it works on a copy in the shared buffer; a path of 4096 characters or more yields
// null. Empty components are skipped, so "/a//b" finds the same node as "a/b", and an empty path
// returns parent itself with a new reference.
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns)
{
    rw_semaphore *sem = kernfs_rwsem_of(parent);
    down_read(sem);
    unsigned long flags;
    spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
    size_t len = strlen(path);
    kernfs_node *kn = parent;
    if (len >= sizeof(kernfs_pr_cont_buf)) {
        kn = nullptr;
    } else {
        memcpy(kernfs_pr_cont_buf, path, len + 1);
        char *p = kernfs_pr_cont_buf;
        char *name;
        while ((name = strsep(&p, "/")) && kn) {
            if (!name[0])
                continue;
            kn = kernfs_find_ns(kn, name, ns);
        }
    }
    spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
    kernfs_get(kn);
    up_read(sem);
    return kn;
}

kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id)
{
    spin_lock(&kernfs_idr_lock);
    kernfs_node *kn = (kernfs_node *)idr_find(&root->ino_idr, (u32)id);
    // The allocator knows only the low 32 bits, which may have been reused since; comparing the
    // full id rejects a stale handle.
    if (kn && (kn->id != id || !kernfs_active(kn)))
        kn = nullptr;
    if (kn) {
        int v = atomic_read(&kn->count);
        do {
            // A count of 0 means kernfs_put is already freeing the node and waits at most for this
            // lock. Raising it again would revive a dying node, so it counts as not found.
            if (!v) {
                kn = nullptr;
                break;
            }
        } while (!atomic_try_cmpxchg(&kn->count, &v, v + 1));
    }
    spin_unlock(&kernfs_idr_lock);
    return kn;
}

kernfs_node *kernfs_node_from_dentry(dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops)
        return kernfs_dentry_node(dentry);
    return nullptr;
}

// ---- hiding, removal ----------------------------------------------------------------------

// Waits until no operation holds an active reference of kn (which is
// deactivated), then drains its open files. The root's semaphore is held
// for writing and dropped while waiting.
static void kernfs_drain(kernfs_node *kn) __no_thread_safety_analysis // drops and retakes the root's rwsem
{
    kernfs_root *root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    // With no users and no open files to drain, the semaphore is never dropped. In all other cases
    // it is, so callers must hold their own reference and treat the tree as changed afterwards.
    if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
        return;
    // Operations that hold an active reference may need the semaphore to finish, so waiting with
    // it held could deadlock.
    up_write(&root->kernfs_rwsem);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    if (kernfs_should_drain_open_files(kn))
        kernfs_drain_open_files(kn);
    down_write(&root->kernfs_rwsem);
}

void kernfs_show(kernfs_node *kn, bool show)
{
    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
        return;
    kernfs_root *root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    if (show) {
        kn->flags &= ~KERNFS_HIDDEN;
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_activate_one(kn);
    } else {
        kn->flags |= KERNFS_HIDDEN;
        // The bias may be added only once. Hiding an already hidden node skips this step, but
        // still waits for its remaining users.
        if (kernfs_active(kn))
            atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
        kernfs_drain(kn);
    }
    up_write(&root->kernfs_rwsem);
}

// Works in two passes: first the whole subtree is deactivated, then nodes are drained and unlinked
// one by one from the bottom. Because a drain can drop the semaphore, the second pass starts over
// from kn each time instead of keeping a position in the tree. The caller needs a reference on kn
// of its own.
static void __kernfs_remove(kernfs_node *kn) __no_thread_safety_analysis // the root's rwsem, held for writing
{
    if (!kn)
        return;
    // already unlinked: someone else removed it
    if (kn->parent && RB_EMPTY_NODE(&kn->rb))
        return;
    pr_debug("kernfs %s: removing\n", kn->name);

    // no new active references below kn from here on
    kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        pos->flags |= KERNFS_REMOVING;
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    }

    // deepest first, so every directory is empty when it goes
    do {
        pos = kernfs_leftmost_child(kn);
        // Keeps pos valid while the drain has dropped the semaphore, when another remover may
        // unlink it and drop its base reference.
        kernfs_get(pos);
        kernfs_drain(pos);
        kernfs_node *parent = pos->parent;
        // The root node is in no sibling tree and always passes. For others only the winner of the
        // unlink drops the base reference; the put after this block returns the one taken above.
        if (!pos->parent || kernfs_unlink_sibling(pos)) {
            if (parent)
                kernfs_set_times_now(parent);
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_remove(kernfs_node *kn)
{
    if (!kn)
        return;
    kernfs_root *root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    __kernfs_remove(kn);
    up_write(&root->kernfs_rwsem);
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_root *root = kernfs_root_of(parent);
    down_write(&root->kernfs_rwsem);
    kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    if (kn) {
        // Needed because the removal drops the base reference and may let go of the semaphore in
        // between. Afterwards kn is only tested for null.
        kernfs_get(kn);
        __kernfs_remove(kn);
        kernfs_put(kn);
    }
    up_write(&root->kernfs_rwsem);
    return kn ? 0 : -ENOENT;
}

// Lets an operation remove the node it is running on; the caller must hold an active reference. Of
// several concurrent callers the first does the removal and gets true, while the others wait until
// it is over and get false.
bool kernfs_remove_self(kernfs_node *kn)
{
    kernfs_root *root = kernfs_root_of(kn);
    bool ret;
    down_write(&root->kernfs_rwsem);
    // Without this the drain would wait for the caller's own active reference and never end.
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        wait_queue_head_t *waitq = &root->deactivate_waitq;
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            // Both conditions are needed: the flag says the removal has run, the count that its
            // caller has left too. That caller's last kernfs_put_active brings the count back to
            // the bias and wakes the sleepers here.
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
                break;
            up_write(&root->kernfs_rwsem);
            schedule();
            down_write(&root->kernfs_rwsem);
        }
        finish_wait(waitq, &wait);
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    // Restores the reference given up above, so the caller can drop it in the usual way.
    kernfs_unbreak_active_protection(kn);
    up_write(&root->kernfs_rwsem);
    return ret;
}

// ---- renaming -----------------------------------------------------------------------------

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    kernfs_root *root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    int error = -ENOENT;
    kernfs_node *old_parent;
    const char *old_name = nullptr;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    error = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;
    error = -EEXIST;
    if (kernfs_find_ns(new_parent, new_name, new_ns))
        goto out;
    if (strcmp(kn->name, new_name) != 0) {
        error = -ENOMEM;
        new_name = kstrdup_const(new_name, GFP_KERNEL);
        if (!new_name)
            goto out;
    } else {
        // Null marks an unchanged name, which keeps the old string in use and leaves old_name null
        // for the free below.
        new_name = nullptr;
    }
    (void)kernfs_unlink_sibling(kn); // linked: it is active
    kernfs_get(new_parent);
    {
        unsigned long flags;
        // Parent and name change together under this lock, so path and name readers, which do not
        // take the semaphore, never see half a rename.
        spin_lock_irqsave(&kernfs_rename_lock, flags);
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_name) {
            old_name = kn->name;
            kn->name = new_name;
        }
        spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    }
    // The hash covers name and namespace and is the sort key, so it must be renewed between
    // unlinking and linking.
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    // cannot collide: checked above under the same semaphore
    (void)kernfs_link_sibling(kn);
    // Only after the swap, when nobody can reach the old parent or old name through this node any
    // more.
    kernfs_put(old_parent);
    kfree_const(old_name);
    error = 0;
out:
    up_write(&root->kernfs_rwsem);
    return error;
}

// ---- boot ---------------------------------------------------------------------------------

void kernfs_init(void)
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0,
                                          SLAB_PANIC_ON_FAILURE, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0,
                                            SLAB_PANIC_ON_FAILURE, nullptr);
    kernfs_open_file_init();
}
