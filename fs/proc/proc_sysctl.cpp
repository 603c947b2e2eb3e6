// The sysctl tree: registration of tables under a path, directories made on
// demand and removed with their last table, duplicate detection, the table
// checks, per-namespace sets with the link entries that stand for them in the
// main tree, and unregistration, which waits for handlers still running.
//
// Locking: sysctl_lock (a spin lock, innermost) guards every tree, the
// header counters, `unregistering` and the inode lists. It is dropped while
// allocating and while waiting for users to leave; every decision that
// depended on a lookup is repeated after it is retaken.
#include "internal.h"

#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>

// Each registered table gets a header whose entries become nodes in the red-black tree of its
// parent directory. A directory is itself such a header with a one-entry table, so the same
// insert, find and drop code serves both. Registration walks the path through get_subdir, carrying
// one nreg on the current directory, and insert_header then hangs the table there. Lookups pair
// find_entry with use_table, and unuse_table ends that use. When nreg reaches zero,
// drop_sysctl_table takes the header out and gives back its registration on the parent, so emptied
// directories go from the leaf upwards.
DEFINE_SPINLOCK(sysctl_lock);

// An empty table: registered at a path it marks the directory permanently empty.
ctl_table sysctl_mount_point[] = {{}};

// The main tree's top directory entry.
static ctl_table root_table[] = {
    {.procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO},
    {},
};

// Written out by hand because registrations need this directory without any setup call. It has no
// parent and no nodes, as it is an entry in no tree. Its own nreg of 1 remains when the last table
// leaves, so the drop code never tries to free this static object.
ctl_table_root sysctl_table_root = {
    // default_set
    {
        nullptr, // is_seen
        {
            // the top directory's header: used 0, count 1, nreg 1
            {root_table, {{0, 1, 1}}, nullptr, nullptr, &sysctl_table_root, &sysctl_table_root.default_set,
             nullptr, nullptr, HLIST_HEAD_INIT},
            RB_ROOT,
        },
    },
    nullptr, // lookup
    nullptr, // set_ownership
    nullptr, // permissions
};

static void drop_sysctl_table(ctl_table_header *header) __requires(sysctl_lock);
static int insert_header(ctl_dir *dir, ctl_table_header *header) __requires(sysctl_lock);

// The mark is the address of sysctl_mount_point in the child field of the directory's own entry.
// Once it is set, insert_header answers -EROFS for anything placed below.
static bool is_empty_dir(ctl_table_header *head) { return head->ctl_table[0].child == sysctl_mount_point; }
static void set_empty_dir(ctl_dir *dir) { dir->header.ctl_table[0].child = sysctl_mount_point; }
static void clear_empty_dir(ctl_dir *dir) { dir->header.ctl_table[0].child = nullptr; }

bool sysctl_is_empty_dir(ctl_table_header *head) { return is_empty_dir(head); }

// Byte-wise over the common prefix; on a tie the shorter name sorts first.
static int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
    // "net" against "network" ties over 3 bytes, and 3 < 7 then gives -1. Insertion and lookup
    // must both use this order, or entries could not be found again.
    int cmp = memcmp(name1, name2, min(len1, len2));
    if (cmp == 0)
        cmp = len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
    return cmp;
}

// The node array runs parallel to the table, so a node's index is also its entry's index: the
// third node gives 2 and so ctl_table[2]. This relies on the header pointer that init_header
// stored in each node.
static ctl_table *node_entry(ctl_node *node)
{
    ctl_table_header *head = node->header;
    return &head->ctl_table[node - head->node];
}

// Call with sysctl_lock held. *phead is written only on a hit, and no use is taken: the header
// found may already be unregistering, so a caller that keeps it past the lock needs use_table
// first.
ctl_table *find_entry(ctl_table_header **phead, ctl_dir *dir, const char *name, size_t namelen)
{
    rb_node *node = dir->root.rb_node;
    while (node) {
        ctl_node *cn = rb_entry(node, ctl_node, node);
        ctl_table *entry = node_entry(cn);
        int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));
        if (cmp < 0) {
            node = node->rb_left;
        } else if (cmp > 0) {
            node = node->rb_right;
        } else {
            *phead = cn->header;
            return entry;
        }
    }
    return nullptr;
}

// Prints a directory's path, each ancestor followed by "/"; the main tree's
// top is named "", so paths start with "/".
void sysctl_print_dir(ctl_dir *dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    pr_cont("%s/", dir->header.ctl_table[0].procname);
}

// head->parent must be set already, since it names the tree to insert into. The node is linked
// only after the search ends at a free slot, so a duplicate leaves the tree as it was.
static int insert_entry(ctl_table_header *head, ctl_table *entry) __requires(sysctl_lock)
{
    rb_node *node = &head->node[entry - head->ctl_table].node;
    rb_node **p = &head->parent->root.rb_node;
    rb_node *parent = nullptr;
    const char *name = entry->procname;
    size_t namelen = strlen(name);
    while (*p) {
        parent = *p;
        ctl_table *parent_entry = node_entry(rb_entry(parent, ctl_node, node));
        int cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            pr_err("sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            pr_cont("%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

static void erase_entry(ctl_table_header *head, ctl_table *entry) __requires(sysctl_lock)
{
    rb_erase(&head->node[entry - head->ctl_table].node, &head->parent->root);
}

// Removes the entries of `head` before `end` (all of them when end is NULL).
static void erase_entries(ctl_table_header *head, ctl_table *end) __requires(sysctl_lock)
{
    for (ctl_table *entry = head->ctl_table; entry->procname && entry != end; entry++)
        erase_entry(head, entry);
}

// A header starts with no users, one memory reference and one registration. A set's top directory
// passes a null node because it is never an entry of another directory.
static void init_header(ctl_table_header *head, ctl_table_root *root, ctl_table_set *set, ctl_node *node,
                        ctl_table *table)
{
    head->ctl_table = table;
    // unregister_sysctl_table later counts headers from this pointer. The tree-shaped registration
    // replaces it with the original tree, a private copy or null.
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    head->inodes.first = nullptr;
    if (node) {
        // Lookups go from a tree node back to its table through this pointer, so it has to be set
        // before any entry is inserted.
        for (ctl_table *entry = table; entry->procname; entry++, node++)
            node->header = head;
    }
}

// ---- the use protocol ----

static bool use_table(ctl_table_header *p) __requires(sysctl_lock)
{
    // A completion and an error value both count as set, and nothing clears the field again: from
    // then on the number of users can only fall.
    if (unlikely(p->unregistering))
        return false;
    p->used++;
    return true;
}

// The last user wakes the waiter in start_unregistering. complete() never sees the error value
// stored there, because that one is set only when used is 0 and use_table then lets nobody in.
static void unuse_table(ctl_table_header *p) __requires(sysctl_lock)
{
    if (!--p->used && unlikely(p->unregistering))
        complete(p->unregistering);
}

// Refusal comes back as an error pointer, not null. Callers must test it with IS_ERR, since
// sysctl_head_finish skips null only.
ctl_table_header *sysctl_head_grab(ctl_table_header *head)
{
    BUG_ON(!head);
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = (ctl_table_header *)ERR_PTR(-ENOENT);
    spin_unlock(&sysctl_lock);
    return head;
}

void sysctl_head_finish(ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

// Finding the entry and taking the use happen under one hold of the lock, so unregistration cannot
// slip in between. A non-null result must be given back with sysctl_head_finish; null means either
// absent or on its way out.
ctl_table *lookup_entry(ctl_table_header **phead, ctl_dir *dir, const char *name, size_t namelen)
{
    ctl_table_header *head;
    spin_lock(&sysctl_lock);
    ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    spin_unlock(&sysctl_lock);
    return entry;
}

// Headers being unregistered stay in the tree until their users have left, so the walk steps over
// them. The node returned has a use taken on its header.
static ctl_node *first_usable_entry(rb_node *node) __requires(sysctl_lock)
{
    for (; node; node = rb_next(node)) {
        ctl_node *cn = rb_entry(node, ctl_node, node);
        if (use_table(cn->header))
            return cn;
    }
    return nullptr;
}

// Starts a walk in name order. The use taken on the header keeps its entries in place after the
// lock is dropped; a caller that stops early has to release it with sysctl_head_finish.
void first_entry(ctl_dir *dir, ctl_table_header **phead, ctl_table **pentry)
{
    spin_lock(&sysctl_lock);
    ctl_node *cn = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    *phead = cn ? cn->header : nullptr;
    *pentry = cn ? node_entry(cn) : nullptr;
}

void next_entry(ctl_table_header **phead, ctl_table **pentry)
{
    ctl_table_header *head = *phead;
    ctl_node *cn = &head->node[*pentry - head->ctl_table];
    spin_lock(&sysctl_lock);
    // Giving up the use may wake an unregistering task, but that task needs sysctl_lock to erase
    // nodes. Stepping on within the same hold therefore still starts from a linked node.
    unuse_table(head);
    cn = first_usable_entry(rb_next(&cn->node));
    spin_unlock(&sysctl_lock);
    *phead = cn ? cn->header : nullptr;
    *pentry = cn ? node_entry(cn) : nullptr;
}

// A root with a lookup function chooses the set for the caller. The result can be null, which
// sysctl_follow_link turns into -ENOENT.
static ctl_table_set *lookup_header_set(ctl_table_root *root)
{
    ctl_table_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

// A set without is_seen is visible to everyone. The callback runs under the spin lock, so it must
// not sleep.
bool sysctl_is_seen(ctl_table_header *p)
{
    ctl_table_set *set = p->set;
    bool res;
    spin_lock(&sysctl_lock);
    if (p->unregistering)
        res = false;
    else if (!set->is_seen)
        res = true;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

// ---- unregistration ----

static void start_unregistering(ctl_table_header *p) __requires(sysctl_lock)
{
    if (unlikely(p->used)) {
        // handlers are still running: wait for the last one to leave
        completion wait;
        init_completion(&wait);
        // Stored before the lock is dropped: new users are refused from here on, and the last one
        // to leave finds the completion. It lives on this stack, which is fine because the
        // function waits for it.
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
    } else {
        // nobody inside; any non-NULL value refuses new users
        p->unregistering = (completion *)ERR_PTR(-EINVAL);
        spin_unlock(&sysctl_lock);
    }
    // Called without sysctl_lock, which is passed along because it guards the inode list. The
    // nodes are erased only after this, once the lock is held again.
    proc_invalidate_siblings_dcache(&p->inodes, &sysctl_lock);
    spin_lock(&sysctl_lock);
    erase_entries(p, nullptr);
}

// The cast back to ctl_dir holds only for headers embedded in one, so the directory mode is tested
// first. sysctl_check_table refuses file-type bits in registered tables, which keeps that test
// reliable.
static ctl_dir *find_subdir(ctl_dir *dir, const char *name, size_t namelen) __requires(sysctl_lock)
{
    ctl_table_header *head;
    ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return (ctl_dir *)ERR_PTR(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return (ctl_dir *)ERR_PTR(-ENOTDIR);
    return container_of(head, ctl_dir, header);
}

// The directory at the same path as `dir`, in `set`.
ctl_dir *xlate_dir(ctl_table_set *set, ctl_dir *dir)
{
    // The recursion climbs to the top, swaps in the top of the other set, then looks the names up
    // on the way back: for net/ipv4 it finds "net", then "ipv4" below it. An error at one level
    // ends the whole translation.
    if (!dir->header.parent)
        return &set->dir;
    ctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.ctl_table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

// Replaces a link entry of the main tree with the real entry in the caller's set. On success the
// caller's use moves from the link's header to the target's; on failure both pointers and the old
// use stay as they were, so the caller still has to release it.
int sysctl_follow_link(ctl_table_header **phead, ctl_table **pentry)
{
    ctl_table_root *root = (ctl_table_root *)(*pentry)->data;
    ctl_table_set *set = lookup_header_set(root);
    if (!set)
        return -ENOENT;
    int ret;
    spin_lock(&sysctl_lock);
    ctl_dir *dir = xlate_dir(set, (*phead)->parent);
    if (IS_ERR(dir)) {
        ret = (int)PTR_ERR(dir);
    } else {
        const char *procname = (*pentry)->procname;
        ctl_table_header *head = nullptr;
        ctl_table *entry = find_entry(&head, dir, procname, strlen(procname));
        ret = -ENOENT;
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_lock);
    return ret;
}

// Undoes insert_links by dropping one registration for each entry. A links header made for 3
// entries has nreg 3 and goes with the third drop, unless another table of the same root has also
// registered on it. If the main tree lacks the directory, no links were made and there is nothing
// to drop.
static void put_links(ctl_table_header *header) __requires(sysctl_lock)
{
    ctl_table_set *root_set = &sysctl_table_root.default_set;
    ctl_table_root *root = header->root;
    ctl_dir *parent = header->parent;
    if (header->set == root_set)
        return;
    ctl_dir *core_parent = xlate_dir(root_set, parent);
    if (IS_ERR(core_parent))
        return;
    for (ctl_table *entry = header->ctl_table; entry->procname; entry++) {
        ctl_table_header *link_head;
        const char *name = entry->procname;
        ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            drop_sysctl_table(link_head);
        } else {
            pr_err("sysctl link missing during unregister: ");
            sysctl_print_dir(parent);
            pr_cont("%s\n", name);
        }
    }
}

// Can release and retake sysctl_lock while it waits for users, so callers must not rely on earlier
// lookups afterwards. With a lone table in a/b, the table's nreg falls from 1 to 0, then that of
// b, then that of a, and the climb stops at the first directory still registered.
static void drop_sysctl_table(ctl_table_header *header) __requires(sysctl_lock)
{
    ctl_dir *parent = header->parent;
    if (--header->nreg)
        return;
    // A header without a parent was never inserted, like a directory get_subdir made in vain. It
    // has no links or tree nodes, so only its memory is released.
    if (parent) {
        put_links(header);
        start_unregistering(header);
    }
    // Remaining holders of count keep the memory alive. The free waits for an RCU grace period, so
    // readers that still hold the pointer do not lose it under them.
    if (!--header->count)
        kfree_rcu(header, rcu);
    if (parent)
        drop_sysctl_table(&parent->header);
}

// ---- links of per-namespace sets ----

static ctl_table_header *new_links(ctl_dir *dir, ctl_table *table, ctl_table_root *link_root)
{
    int nr_entries = 0;
    size_t name_bytes = 0;
    for (ctl_table *entry = table; entry->procname; entry++) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    }
    // One block holds the header, the nodes, the entries with their terminator, and the names. For
    // "a" and "bc" that is 2 nodes, 3 entries and 2 + 3 = 5 name bytes. The names are copied
    // because the links may outlive the table: another table of the same root can share them.
    ctl_table_header *links = (ctl_table_header *)kzalloc(
        sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries + sizeof(ctl_table) * (nr_entries + 1) + name_bytes,
        GFP_KERNEL);
    if (!links)
        return nullptr;
    ctl_node *node = (ctl_node *)(links + 1);
    ctl_table *link_table = (ctl_table *)(node + nr_entries);
    char *link_name = (char *)&link_table[nr_entries + 1];
    ctl_table *link = link_table;
    for (ctl_table *entry = table; entry->procname; link++, entry++) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        *link = *entry;
        link->procname = link_name;
        link->mode = S_IFLNK | S_IRWXUGO;
        link->data = link_root;
        link_name += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    // One registration for each entry, to match put_links, which drops them entry by entry.
    links->nreg = nr_entries;
    return links;
}

// True (and one registration taken on each) when every entry of `table`
// already has its counterpart in `dir`.
static bool get_links(ctl_dir *dir, ctl_table *table, ctl_table_root *link_root) __requires(sysctl_lock)
{
    ctl_table_header *head;
    // The first pass only checks, so a false result leaves no registration behind. An empty table
    // passes at once and needs no links.
    for (ctl_table *entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        ctl_table *link = find_entry(&head, dir, procname, strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }
    for (ctl_table *entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        (void)find_entry(&head, dir, procname, strlen(procname)); // found in the pass above
        // A links header that covers several of the entries is raised once for each of them, as
        // put_links will lower it.
        head->nreg++;
    }
    return true;
}

static int insert_links(ctl_table_header *head) __requires(sysctl_lock)
{
    ctl_table_set *root_set = &sysctl_table_root.default_set;
    if (head->set == root_set)
        return 0;
    ctl_dir *core_parent = xlate_dir(root_set, head->parent);
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head->ctl_table, head->root))
        return 0;

    // This extra registration keeps the directory in place while the lock is dropped for the
    // allocation. It is given back at the end on success and failure alike.
    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    ctl_table_header *links = new_links(core_parent, head->ctl_table, head->root);
    spin_lock(&sysctl_lock);

    int err = -ENOMEM;
    if (links) {
        err = 0;
        if (get_links(core_parent, head->ctl_table, head->root)) {
            kfree(links); // another registration made them meanwhile
        } else {
            // The links belong to the main set, so the nested insert_links returns at once and the
            // recursion ends there. If only some names already have links, the new header collides
            // on those and the whole registration fails with -EEXIST.
            err = insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    drop_sysctl_table(&core_parent->header);
    return err;
}

// Takes a registration of its own on dir, which the header keeps while it is inserted. On failure
// that one is given back, but the header is not freed: it still belongs to the caller. The caller
// needs its own registration on dir throughout, since the lock may be dropped while links are
// made.
static int insert_header(ctl_dir *dir, ctl_table_header *header)
{
    ctl_table *entry;
    int err;
    if (is_empty_dir(&dir->header))
        return -EROFS;
    // A directory can be marked permanently empty only while nothing is in it. The mark goes on
    // before insert_links may drop the lock, so no other table can enter meanwhile.
    if (header->ctl_table == sysctl_mount_point) {
        if (!RB_EMPTY_ROOT(&dir->root))
            return -EINVAL;
        set_empty_dir(dir);
    }
    dir->header.nreg++;
    // Both insert_links and insert_entry find their directory through this field, so it is set
    // before either runs.
    header->parent = dir;
    err = insert_links(header);
    if (err)
        goto fail_links;
    for (entry = header->ctl_table; entry->procname; entry++) {
        err = insert_entry(header, entry);
        if (err)
            goto fail;
    }
    return 0;
fail:
    // only what was inserted: the other nodes were never linked
    erase_entries(header, entry);
    put_links(header);
fail_links:
    if (header->ctl_table == sysctl_mount_point)
        clear_empty_dir(dir);
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// ---- directories made on demand ----

static ctl_dir *new_dir(ctl_table_set *set, const char *name, size_t namelen)
{
    // Room for the directory, one node, its entry with a terminator, and the name. Zeroed memory
    // supplies the terminator and the final NUL: for "ipv4" 5 bytes are reserved and 4 copied.
    ctl_dir *new_ = (ctl_dir *)kzalloc(sizeof(ctl_dir) + sizeof(ctl_node) + sizeof(ctl_table) * 2 + namelen + 1,
                                       GFP_KERNEL);
    if (!new_)
        return nullptr;
    ctl_node *node = (ctl_node *)(new_ + 1);
    ctl_table *table = (ctl_table *)(node + 1);
    char *new_name = (char *)(table + 2);
    memcpy(new_name, name, namelen);
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    init_header(&new_->header, set->dir.header.root, set, node, table);
    new_->root = RB_ROOT;
    return new_;
}

// The subdirectory `name` of `dir`, made when missing. Consumes the caller's
// registration on `dir` and returns one on the subdirectory.
static ctl_dir *get_subdir(ctl_dir *dir, const char *name, size_t namelen)
{
    ctl_table_set *set = dir->header.set;
    ctl_dir *subdir, *new_ = nullptr;
    int err;

    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    // The allocation may sleep. The caller's registration keeps dir alive while the lock is open.
    spin_unlock(&sysctl_lock);
    new_ = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = (ctl_dir *)ERR_PTR(-ENOMEM);
    if (!new_)
        goto failed;

    // another task may have made it meanwhile
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    err = insert_header(dir, &new_->header);
    subdir = (ctl_dir *)ERR_PTR(err);
    if (err)
        goto failed;
    subdir = new_;
found:
    // The registration handed to the caller. A new directory goes from 1 to 2 here and back to 1
    // when new_ is dropped below; one that already existed simply gains one.
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        sysctl_print_dir(dir);
        pr_cont("%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
    }
    // Runs on failure too, so after an error the caller no longer holds anything on dir.
    drop_sysctl_table(&dir->header);
    // If the directory was inserted, this only removes its initial registration. If another task
    // won the race or the insertion failed, nreg reaches 0 and the unused directory is freed.
    if (new_)
        drop_sysctl_table(&new_->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

// ---- table checks ----

__printf(3, 4) static int sysctl_err(const char *path, ctl_table *table, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

// These handlers accept a single value only: maxlen must be the size of one unsigned int or one
// u8, so two unsigned ints are refused.
static int sysctl_check_table_array(const char *path, ctl_table *table)
{
    int err = 0;
    if (table->proc_handler == proc_douintvec || table->proc_handler == proc_douintvec_minmax) {
        if (table->maxlen != (int)sizeof(unsigned int))
            err |= sysctl_err(path, table, "array not allowed");
    }
    if (table->proc_handler == proc_dou8vec_minmax) {
        if (table->maxlen != (int)sizeof(u8))
            err |= sysctl_err(path, table, "array not allowed");
    }
    return err;
}

// Handlers that need a variable and its size.
static bool sysctl_handler_needs_data(proc_handler *h)
{
    // Handlers are compared by address, so a custom handler that wraps one of these is not checked
    // for data or size.
    return h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
           h == proc_dointvec_minmax || h == proc_dou8vec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

// Checks every entry and reports every problem; any problem fails.
static int sysctl_check_table(const char *path, ctl_table *table)
{
    int err = 0;
    for (ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            err |= sysctl_err(path, entry, "Not a file");
        if (sysctl_handler_needs_data(entry->proc_handler)) {
            if (!entry->data)
                err |= sysctl_err(path, entry, "No data");
            if (!entry->maxlen)
                err |= sysctl_err(path, entry, "No maxlen");
            else
                err |= sysctl_check_table_array(path, entry);
        }
        if (!entry->proc_handler)
            err |= sysctl_err(path, entry, "No proc_handler");
        // Only read and write bits are allowed: 0644 passes, while 0755 or a mode with S_IFDIR
        // fails. Directory and link types thus stay reserved for the entries this code makes
        // itself.
        if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode)
            err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
    }
    return err;
}

// ---- registration ----

ctl_table_header *__register_sysctl_table(ctl_table_set *set, const char *path, ctl_table *table)
{
    ctl_table_root *root = set->dir.header.root;
    ctl_dir *dir;
    int nr_entries = 0;
    for (ctl_table *entry = table; entry->procname; entry++)
        nr_entries++;

    // The nodes follow the header in one block, one for each entry. The table is not copied, so it
    // must stay valid until it is unregistered.
    ctl_table_header *header =
        (ctl_table_header *)kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries, GFP_KERNEL_ACCOUNT);
    if (!header)
        return nullptr;
    ctl_node *node = (ctl_node *)(header + 1);
    init_header(header, root, set, node, table);
    if (sysctl_check_table(path, table))
        goto fail;

    spin_lock(&sysctl_lock);
    dir = &set->dir;
    dir->header.nreg++; // the walk's registration, handed down to each subdirectory
    spin_unlock(&sysctl_lock);

    // Empty components are skipped, so "net//ipv4/" visits "net" and "ipv4", and an empty path
    // leaves the table in the top directory.
    for (const char *name = path, *nextname; name; name = nextname) {
        size_t namelen;
        nextname = strchr(name, '/');
        if (nextname) {
            namelen = (size_t)(nextname - name);
            nextname++;
        } else {
            namelen = strlen(name);
        }
        if (namelen == 0)
            continue;
        dir = get_subdir(dir, name, namelen);
        // get_subdir has already given back the walk's registration, so only the header is left to
        // free.
        if (IS_ERR(dir))
            goto fail;
    }

    spin_lock(&sysctl_lock);
    if (insert_header(dir, header)) {
        drop_sysctl_table(&dir->header);
        spin_unlock(&sysctl_lock);
        goto fail;
    }
    // The inserted header now holds its own registration on the directory, so the walk's can go.
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;
fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

ctl_table_header *register_sysctl(const char *path, ctl_table *table)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

ctl_table_header *register_sysctl_mount_point(const char *path) { return register_sysctl(path, sysctl_mount_point); }

// The header is not handed back, so the caller has no means to unregister the table; a failure is
// only logged.
void __register_sysctl_init(const char *path, ctl_table *table, const char *table_name)
{
    ctl_table_header *hdr = register_sysctl(path, table);
    if (unlikely(!hdr))
        pr_err("failed when register_sysctl %s to %s\n", table_name, path);
}

// ---- tree-shaped tables ----

#define SYSCTL_PATH_MAX 4096

// Counts the headers a tree splits into: one for each directory that has files or is empty, none
// for one that holds only subdirectories. Files beside one child directory of files give 1 + 1 =
// 2. register_leaf_sysctl_tables must make exactly this many, and unregistration counts again, so
// the tree must keep its shape while registered.
static int count_subheaders(ctl_table *table)
{
    int has_files = 0, nr_subheaders = 0;
    if (!table || !table->procname)
        return 1;
    for (ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

// Appends "name/" to the path; NULL when it would not fit.
static char *append_path(const char *path, char *pos, const char *name)
{
    size_t namelen = strlen(name);
    // The 2 stands for the slash and the NUL. With 4090 bytes used, a name of 3 gives 4095 and
    // fits, while a name of 4 gives 4096 and is refused.
    if (((size_t)(pos - path) + namelen + 2) >= SYSCTL_PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

static int register_leaf_sysctl_tables(const char *path, char *pos, ctl_table_header ***subheader,
                                       ctl_table_set *set, ctl_table *table)
{
    ctl_table *ctl_table_arg = nullptr;
    ctl_table *entry, *files;
    int nr_files = 0, nr_dirs = 0, err = -ENOMEM;

    for (entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }
    files = table;
    // files mixed with subdirectories are registered from a copy of their own
    if (nr_dirs && nr_files) {
        // The extra zeroed entry ends the copy.
        ctl_table *new_ = (ctl_table *)kcalloc((size_t)nr_files + 1, sizeof(ctl_table), GFP_KERNEL);
        if (!new_)
            goto out;
        ctl_table_arg = files = new_;
        for (entry = table; entry->procname; entry++) {
            if (entry->child)
                continue;
            *new_ = *entry;
            new_++;
        }
    }
    // register everything except a directory full of subdirectories
    if (nr_files || !nr_dirs) {
        ctl_table_header *header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(ctl_table_arg);
            goto out;
        }
        // Either the files-only copy or null. Both count as one header, so unregistering it takes
        // the plain path, and the group's owner can pass the pointer to kfree in either case.
        header->ctl_table_arg = ctl_table_arg;
        **subheader = header;
        (*subheader)++;
    }
    for (entry = table; entry->procname; entry++) {
        if (!entry->child)
            continue;
        err = -ENAMETOOLONG;
        char *child_pos = append_path(path, pos, entry->procname);
        if (!child_pos)
            goto out;
        err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        // The path buffer is shared by the whole recursion. Cutting it here turns "net/ipv4/" back
        // into "net/" before the next sibling is appended.
        pos[0] = '\0';
        if (err)
            goto out;
    }
    err = 0;
out:
    return err;
}

ctl_table_header *__register_sysctl_paths(ctl_table_set *set, const ctl_path *path, ctl_table *table)
{
    ctl_table *ctl_table_arg = table;
    int nr_subheaders = count_subheaders(table);
    ctl_table_header *header = nullptr, **subheaders, **subheader;
    char *new_path, *pos;

    new_path = (char *)kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL);
    if (!new_path)
        return nullptr;
    pos = new_path;
    pos[0] = '\0';
    for (const ctl_path *component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    // Leading directories with a single child move into the path: "kernel" holding only "random"
    // becomes "kernel/random/" with the inner table. They add nothing to the header count, so the
    // count taken earlier still holds.
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->ctl_table_arg = ctl_table_arg;
    } else {
        // This header is never inserted in a tree; it only carries the array of real headers
        // behind it, which is why it is released with plain kfree.
        header = (ctl_table_header *)kzalloc(sizeof(*header) + sizeof(*subheaders) * nr_subheaders, GFP_KERNEL);
        if (!header)
            goto out;
        subheaders = (ctl_table_header **)(header + 1);
        subheader = subheaders;
        header->ctl_table_arg = ctl_table_arg;
        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
            // unwind in reverse order, freeing the copies
            while (subheader > subheaders) {
                ctl_table_header *subh = *(--subheader);
                // Read before unregistering, which may free subh. The copy itself is freed only
                // afterwards, because handlers can use its entries until the wait is over.
                ctl_table *copy = subh->ctl_table_arg;
                unregister_sysctl_table(subh);
                kfree(copy);
            }
            kfree(header);
            header = nullptr;
        }
    }
out:
    kfree(new_path);
    return header;
}

ctl_table_header *register_sysctl_paths(const ctl_path *path, ctl_table *table)
{
    return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

ctl_table_header *register_sysctl_table(ctl_table *table)
{
    static const ctl_path null_path[] = {{}};
    return register_sysctl_paths(null_path, table);
}

int __register_sysctl_base(ctl_table *base_table)
{
    // base tables stay for good: nothing unregisters them
    (void)register_sysctl_table(base_table);
    return 0;
}

void unregister_sysctl_table(ctl_table_header *header)
{
    if (!header)
        return;
    // The count from the original tree tells a group header from a plain one: only tree
    // registrations that split into several headers give more than 1.
    int nr_subheaders = count_subheaders(header->ctl_table_arg);
    if (unlikely(nr_subheaders > 1)) {
        ctl_table_header **subheaders = (ctl_table_header **)(header + 1);
        // Reverse order of registration, so the deeper tables go before those of the directories
        // above them.
        for (int i = nr_subheaders - 1; i >= 0; i--) {
            ctl_table_header *subh = subheaders[i];
            ctl_table *table = subh->ctl_table_arg;
            unregister_sysctl_table(subh);
            kfree(table);
        }
        kfree(header);
        return;
    }
    spin_lock(&sysctl_lock);
    // May sleep until running handlers have left. A handler that unregistered its own table would
    // wait for itself.
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

// ---- sets ----

void setup_sysctl_set(ctl_table_set *set, ctl_table_root *root, int (*is_seen)(ctl_table_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    // The set keeps the initial registration on its top directory, so dropping the last table does
    // not try to free a header embedded in the set.
    init_header(&set->dir.header, root, set, nullptr, root_table);
    set->dir.root = RB_ROOT;
}

// The set's tables must be unregistered before this. It only warns when some remain and frees
// nothing.
void retire_sysctl_set(ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }
