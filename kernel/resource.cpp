// The resource trees: which I/O-port and physical-address ranges exist and
// who claimed them.
//
// Locking: resource_tree_lock (reader-writer spin lock) covers both trees:
// writers for every change, readers for walks, queries and the listing.
// Nothing allocates or sleeps with it held, except that a muxed request
// drops it before sleeping. Walk callbacks run unlocked on a copy.
#define pr_fmt(fmt) "resource: " fmt
#include <ovrel/bug.h>
#include <ovrel/cmdline.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/ioport.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>


// Keeps two trees of address ranges in which siblings are sorted by start and do not overlap, and
// a child lies inside its parent. Claims and region requests go through __request_resource, which
// either links a node or names the one in the way; callers then give up, descend, wrap that node,
// split around it or sleep. The search code looks for gaps between siblings and claims one under
// the same lock hold. A non-null parent pointer marks a node as linked, and release_resource
// clears it. Walks visit parents before children in address order, which lets them stop early.
resource ioport_resource = {
    .start = 0,
    .end = 0xffffff, // the port space the I/O accessors can reach
    .name = "PCI IO",
    .flags = IORESOURCE_IO,
};

// The last representable address belongs to this range, so end + 1 wraps to 0. Loops that step
// past a node's end therefore compare it with the end of their range before adding one.
resource iomem_resource = {
    .start = 0,
    .end = ~(resource_size_t)0,
    .name = "PCI mem",
    .flags = IORESOURCE_MEM,
};

static DEFINE_RWLOCK(resource_tree_lock);
// One queue serves the sleepers of every muxed region. A wake-up thus says nothing about a
// particular range, and each sleeper has to try its own request again.
static DECLARE_WAIT_QUEUE_HEAD(muxed_region_waitq);

// Whether user space may map busy ranges of I/O memory ("iomem=").
static bool iomem_strict_mode = true;

// The inode whose mapping carries user mappings of I/O memory. Its pseudo
// file system does not exist here, so it stays null: nothing is mapped
// through it and nothing needs revoking.
static address_space *iomem_backing_mapping;

// Depth-first successor of p, staying below `top`; with `skip_children`
// the subtree of p is passed over.
static resource *next_resource(resource *p, bool skip_children, resource *top = nullptr)
{
    if (!skip_children && p->child)
        return p->child;
    // Climb until a node with a right-hand neighbour turns up. The root has neither sibling nor
    // parent, so a full walk ends there with null; meeting `top` on the way up ends a walk that is
    // confined to one subtree.
    while (!p->sibling && p->parent) {
        p = p->parent;
        if (p == top)
            return nullptr;
    }
    return p->sibling;
}

// The zero fill matters: a null parent means "not in a tree", so a fresh node passed to
// remove_resource is refused with -EINVAL instead of being unlinked from somewhere.
static resource *alloc_resource(gfp_t flags) { return (resource *)kzalloc(sizeof(resource), flags); }

// Nodes of this file come from kmalloc; nodes that boot code made in boot
// memory are never handed here.
static void free_resource(resource *res) { kfree(res); }

// ---- claims and insertion ---------------------------------------------------------

// Links `new_res` as a child of root: null, or the node it conflicts with
// (root itself when it does not fit inside root).
static resource *__request_resource(resource *root, resource *new_res)
    __requires(resource_tree_lock)
{
    // Both bounds are inclusive. The first test also rejects a range whose computed end wrapped
    // below its start.
    resource_size_t start = new_res->start, end = new_res->end;
    if (end < start || start < root->start || end > root->end)
        return root;

    resource **p = &root->child;
    // Walks the sorted children to the first one that starts behind the new range. With children
    // [0x00-0x1f] and [0x40-0x5f], a request for [0x20-0x3f] passes the first, sees 0x40 > 0x3f
    // and links between them; [0x10-0x2f] gets the first child back as its conflict. Since p
    // points at the link itself, the head of the list needs no special case.
    for (;;) {
        resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// Unlinks old from its parent's list. With release_child the subtree leaves together with old and
// stays attached to it; without it, the children take old's position in the list. Returns -EINVAL
// when old has no parent or its parent does not list it.
static int __release_resource(resource *old, bool release_child)
    __requires(resource_tree_lock)
{
    if (!old->parent)
        return -EINVAL;
    resource **p = &old->parent->child;
    for (resource *tmp; (tmp = *p); p = &tmp->sibling) {
        if (tmp != old)
            continue;
        if (release_child || !tmp->child) {
            *p = tmp->sibling;
        } else {
            // the children move up into old's place
            resource *chd;
            // Re-parent each child and stop on the last one, whose sibling pointer must then be
            // joined to old's successor. The children lie inside old's range, so the parent's list
            // stays sorted.
            for (chd = tmp->child;; chd = chd->sibling) {
                chd->parent = tmp->parent;
                if (!chd->sibling)
                    break;
            }
            *p = tmp->child;
            chd->sibling = tmp->sibling;
        }
        // Marks the node as unlinked: a second release fails with -EINVAL, and allocate_resource
        // takes it as new instead of trying to move it.
        old->parent = nullptr;
        return 0;
    }
    return -EINVAL;
}

// Dismantles the whole subtree below r, leaving r itself in place. The nodes are not freed; each
// becomes an unlinked range that starts at 0 and keeps its size, so [0x3000-0x3fff] turns into
// [0x0-0xfff] and can be placed again later.
static void __release_child_resources(resource *r)
    __requires(resource_tree_lock)
{
    resource *p = r->child;
    r->child = nullptr;
    while (p) {
        resource *tmp = p;
        // Step on before the links of tmp are cleared, or the rest of the list would be lost.
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        // keep the size, forget the place
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

void release_child_resources(resource *r)
{
    write_lock(&resource_tree_lock);
    __release_child_resources(r);
    write_unlock(&resource_tree_lock);
}

// Returns null on success, otherwise the node in the way, or root when the range does not fit
// inside it. The lock is dropped before the return, so the conflict is reported without protection
// against later changes.
resource *request_resource_conflict(resource *root, resource *new_res)
{
    write_lock(&resource_tree_lock);
    resource *conflict = __request_resource(root, new_res);
    write_unlock(&resource_tree_lock);
    return conflict;
}

int request_resource(resource *root, resource *new_res)
{
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

// Takes old out together with everything below it; remove_resource is the variant that leaves the
// children in the tree.
int release_resource(resource *old)
{
    write_lock(&resource_tree_lock);
    int ret = __release_resource(old, true);
    write_unlock(&resource_tree_lock);
    return ret;
}

int remove_resource(resource *old)
{
    write_lock(&resource_tree_lock);
    int ret = __release_resource(old, false);
    write_unlock(&resource_tree_lock);
    return ret;
}

// Places new_res at the deepest level where it fits, and unlike __request_resource may put it
// above existing nodes. It descends while the conflicting node strictly contains the new range,
// then adopts the run of siblings that the new range covers. Returns null, or the node that
// overlaps partly or cannot hold it.
static resource *__insert_resource(resource *parent, resource *new_res)
    __requires(resource_tree_lock)
{
    resource *first, *next;

    for (;; parent = first) {
        first = __request_resource(parent, new_res);
        if (!first)
            return first;
        // The range does not fit inside the starting node, so there is nothing to descend into.
        if (first == parent)
            return first;
        if (WARN_ON(first == new_res)) // the node is already in the tree
            return first;
        if (first->start > new_res->start || first->end < new_res->end)
            break;
        // For an identical range the new node goes above the existing one, not below it.
        if (first->start == new_res->start && first->end == new_res->end)
            break;
    }

    // new_res must cover every node it overlaps from `first` on
    for (next = first;; next = next->sibling) {
        // A partial overlap cannot be expressed in the tree. Inserting [0x2800-0x3fff] over
        // [0x2000-0x2fff] ends here, while [0x2000-0x3fff] over the siblings [0x2000-0x2fff] and
        // [0x3000-0x3fff] adopts both.
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    // `next` is the last covered sibling. Its successor has to be saved in new_res before the run
    // is cut off, and the cut is what stops the re-parenting loop at that node.
    new_res->sibling = next->sibling;
    new_res->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    // Replace the covered run in the parent's list by new_res, either at the head or behind the
    // sibling that used to point at `first`.
    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

resource *insert_resource_conflict(resource *parent, resource *new_res)
{
    write_lock(&resource_tree_lock);
    resource *conflict = __insert_resource(parent, new_res);
    write_unlock(&resource_tree_lock);
    return conflict;
}

int insert_resource(resource *parent, resource *new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

// Inserts new_res, widening it over each node that it only partly overlaps. With [0x2000-0x2fff]
// in the tree, [0x2800-0x3fff] becomes [0x2000-0x3fff] and the next attempt adopts the old node.
// There is no return value: when the range does not fit root, new_res->parent stays null.
void insert_resource_expand_to_fit(resource *root, resource *new_res)
{
    if (new_res->parent)
        return;

    write_lock(&resource_tree_lock);
    for (;;) {
        resource *conflict = __insert_resource(root, new_res);
        if (!conflict)
            break;
        if (conflict == root)
            break;
        // ok, expand the node to cover the conflict, then try again
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        pr_info("Expanded resource %s due to conflict with %s", new_res->name, conflict->name);
    }
    write_unlock(&resource_tree_lock);
}

// Changes a node's range in place, or returns -EBUSY and leaves it untouched. Because siblings are
// sorted and disjoint, checking the direct neighbours on both sides is enough to keep the list
// valid. A node without a parent is checked against its children alone.
static int __adjust_resource(resource *res, resource_size_t start, resource_size_t size)
    __requires(resource_tree_lock)
{
    resource *tmp, *parent = res->parent;
    resource_size_t end = start + size - 1;

    if (parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                return -EBUSY;
        }
    }
    // Children are not moved along, so the new range must still enclose each of them.
    for (tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;

    res->start = start;
    res->end = end;
    return 0;
}

int adjust_resource(resource *res, resource_size_t start, resource_size_t size)
{
    write_lock(&resource_tree_lock);
    int ret = __adjust_resource(res, start, size);
    write_unlock(&resource_tree_lock);
    return ret;
}

// Looks at the direct children of root only and wants an exact start; an address in the middle of
// a node finds nothing. Returns null when no child matches.
resource *lookup_resource(resource *root, resource_size_t start)
{
    resource *res;
    read_lock(&resource_tree_lock);
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    read_unlock(&resource_tree_lock);
    return res;
}

// Two flags say where the alignment is kept: in the size, or in the start field. With neither flag
// or with both set the answer is 0, meaning that no alignment is known.
resource_size_t resource_alignment(resource *res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// ---- free-space search ---------------------------------------------------------------

struct resource_constraint {
    resource_size_t min, max, align;
    // Picks the start address inside a candidate gap. It is called without a null check;
    // allocate_resource fills in simple_align_resource when its caller passes none.
    resource_alignf alignf;
    void *alignf_data;
};

// The default policy: take the lowest address, which __find_resource has already aligned.
resource_size_t simple_align_resource(void *data, const resource *avail, resource_size_t size,
                                      resource_size_t align)
{
    return avail->start;
}

static void resource_clip(resource *res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// A place for `size` bytes under root that satisfies the constraint; `old`
// (when given) is a node of root that may move, so its own range counts as
// free. 0 with new_res's range set, or -EBUSY.
static int __find_resource(resource *root, resource *old, resource *new_res,
                           resource_size_t size, const resource_constraint *constraint)
    __requires_shared(resource_tree_lock)
{
    resource *this_res = root->child;
    resource tmp = *new_res, avail, alloc;

    tmp.start = root->start;
    // skip past an allocated resource that starts at 0, since the
    // computation of tmp.end below would underflow
    if (this_res && this_res->start == root->start) {
        // When old is that first node its own start is kept, so that its range counts as
        // available.
        tmp.start = (this_res == old) ? old->start : this_res->end + 1;
        this_res = this_res->sibling;
    }
    for (;;) {
        if (this_res)
            tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
        else
            tmp.end = root->end;

        // Adjacent nodes leave no gap: behind a node ending at 0x1fff, with the next starting at
        // 0x2000, tmp is [0x2000-0x1fff].
        if (tmp.end < tmp.start)
            goto next;

        resource_clip(&tmp, constraint->min, constraint->max);

        // the gap start, aligned; a wrap means no room
        avail.start = ALIGN(tmp.start, constraint->align);
        avail.end = tmp.end;
        avail.flags = new_res->flags & ~IORESOURCE_UNSET;
        if (avail.start >= tmp.start) {
            alloc.flags = avail.flags;
            // The callback may return a start anywhere, so its result is checked against the gap
            // below. Take children [0x0-0xfff] and [0x3000-0x3fff], size 0x1000 and align 0x2000:
            // the gap [0x1000-0x2fff] aligns to 0x2000, and [0x2000-0x2fff] just fits. The
            // comparison of start with end catches a sum that wrapped.
            alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, constraint->align);
            alloc.end = alloc.start + size - 1;
            if (alloc.start <= alloc.end && alloc.start >= avail.start && alloc.end <= avail.end &&
                (alloc.flags & IORESOURCE_TYPE_BITS) == (avail.flags & IORESOURCE_TYPE_BITS)) {
                new_res->start = alloc.start;
                new_res->end = alloc.end;
                return 0;
            }
        }
    next:
        // A node that reaches root's end has no gap behind it. Stopping here also avoids adding
        // one to the highest address.
        if (!this_res || this_res->end == root->end)
            break;
        // Passing old leaves tmp.start alone, so the next candidate runs from the gap before old,
        // across old, to the gap behind it.
        if (this_res != old)
            tmp.start = this_res->end + 1;
        this_res = this_res->sibling;
    }
    return -EBUSY;
}

// Moves or resizes a linked node. The search and the change share one hold of the write lock, so
// the place found cannot be taken in between. A node with children may grow around its present
// range, but gets -EBUSY for anything else, since its children would not follow.
static int reallocate_resource(resource *root, resource *old, resource_size_t newsize,
                               resource_constraint *constraint)
{
    int err = 0;
    resource new_res = *old;
    resource *conflict;

    write_lock(&resource_tree_lock);
    if ((err = __find_resource(root, old, &new_res, newsize, constraint)))
        goto out;

    // the new place contains the old one: just grow
    if (new_res.start <= old->start && new_res.end >= old->end &&
        (new_res.flags & IORESOURCE_TYPE_BITS) == (old->flags & IORESOURCE_TYPE_BITS) &&
        !((new_res.flags | old->flags) & IORESOURCE_UNSET)) {
        old->start = new_res.start;
        old->end = new_res.end;
        goto out;
    }
    if (old->child) {
        err = -EBUSY;
        goto out;
    }
    // Shrinking inside the old range disturbs neither the order of the siblings nor their gaps, so
    // the links can stay.
    if (old->start <= new_res.start && old->end >= new_res.end) {
        old->start = new_res.start;
        old->end = new_res.end;
    } else {
        // Unlink first, because old's present range could collide with the new one. new_res was
        // copied while old was still linked, so the assignment brings back outdated parent and
        // sibling pointers; __request_resource overwrites both. It cannot fail, as the place was
        // found under this same lock hold with old counted as free.
        __release_resource(old, true);
        *old = new_res;
        conflict = __request_resource(root, old);
        BUG_ON(conflict);
    }
out:
    write_unlock(&resource_tree_lock);
    return err;
}

// Finds a place of `size` bytes between min and max and claims it. For an unlinked node this
// writes the range into new_res and links it; a node with a parent is handed to
// reallocate_resource. Returns 0 or -EBUSY.
int allocate_resource(resource *root, resource *new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf,
                      void *alignf_data)
{
    resource_constraint constraint = {min, max, align, alignf ? alignf : simple_align_resource,
                                      alignf_data};

    if (new_res->parent) {
        // the node is in a tree already: move or resize it there
        return reallocate_resource(root, new_res, size, &constraint);
    }

    write_lock(&resource_tree_lock);
    int err = __find_resource(root, nullptr, new_res, size, &constraint);
    if (err >= 0 && __request_resource(root, new_res))
        err = -EBUSY;
    write_unlock(&resource_tree_lock);
    return err;
}

// ---- busy regions -------------------------------------------------------------------------

// User mappings of I/O memory that a new busy region makes forbidden.
static void revoke_iomem(resource *res)
{
    address_space *mapping = __atomic_load_n(&iomem_backing_mapping, __ATOMIC_ACQUIRE);
    if (!mapping)
        return;
    // FIXME: unmapping user mappings needs the address-space code; the
    // mapping cannot exist before it does
}

// Claims [start, start + n - 1] as a busy node at the deepest suitable level. The lock is held on
// entry and on return, but a muxed request may drop it to sleep, so callers must not rely on tree
// state they read earlier. On failure res is left unlinked and still belongs to the caller.
static int __request_region_locked(resource *res, resource *parent, resource_size_t start,
                                   resource_size_t n, const char *name, int flags)
    __requires(resource_tree_lock)
{
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    for (;;) {
        // Type and descriptor are inherited from the parent, so they are set again on each pass:
        // descending changes the parent.
        res->flags = resource_type(parent) | resource_ext_type(parent);
        res->flags |= IORESOURCE_BUSY | (unsigned int)flags;
        res->desc = parent->desc;

        resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        // a device-private range cannot be addressed: say why it failed
        if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
            pr_warn("Unaddressable device %s %pR conflicts with %pR", conflict->name, conflict, res);
        // A node that is not busy only describes a window, and claims go inside it. A request for
        // [0xe0001000-0xe0001fff] first conflicts with a window [0xe0000000-0xefffffff] and is
        // linked below it on the second pass. A request that sticks out of the window gets the
        // window back as its conflict, now equal to parent, and is not retried that way.
        if (conflict != parent) {
            if (!(conflict->flags & IORESOURCE_BUSY)) {
                parent = conflict;
                continue;
            }
        }
        // Both the holder and the requester must have asked for a muxed region; otherwise the
        // conflict is final.
        if (conflict->flags & (unsigned int)flags & IORESOURCE_MUXED) {
            // the holder will wake us when it lets go
            wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            // Queue before dropping the lock. The holder needs the write lock to release its
            // region, so its wake-up cannot slip in before this task is on the queue.
            prepare_to_wait(&muxed_region_waitq, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_tree_lock);
            schedule();
            finish_wait(&muxed_region_waitq, &wait);
            write_lock(&resource_tree_lock);
            continue;
        }
        return -EBUSY;
    }
    return 0;
}

// Returns the new busy node, or null when memory runs out or the range is taken. The node is
// allocated before the lock is taken because GFP_KERNEL may sleep. It is undone by
// __release_region with the same parent, start and size.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
                           const char *name, int flags)
{
    resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;

    write_lock(&resource_tree_lock);
    int ret = __request_region_locked(res, parent, start, n, name, flags);
    write_unlock(&resource_tree_lock);
    if (ret) {
        free_resource(res);
        return nullptr;
    }
    if (parent == &iomem_resource)
        revoke_iomem(res);
    return res;
}

// Finds the claim by range instead of by pointer, descending through windows that are not busy
// just as the request did. Both bounds must match: releasing half of a claim changes nothing and
// only logs a warning.
void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    resource **p = &parent->child;

    write_lock(&resource_tree_lock);
    for (;;) {
        resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            // The node is already unlinked, so its flags can be read and its memory freed without
            // the lock. Waiters are woken after the unlock because their first step is to take it
            // again.
            write_unlock(&resource_tree_lock);
            if (res->flags & IORESOURCE_MUXED)
                __wake_up(&muxed_region_waitq, TASK_NORMAL, 0, nullptr);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_tree_lock);
    pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// ---- device-managed claims --------------------------------------------------------------

static void devm_resource_release(device *dev, void *ptr) { release_resource(*(resource **)ptr); }

static int devm_resource_match(device *dev, void *res, void *data) { return *(resource **)res == data; }

int devm_request_resource(device *dev, resource *root, resource *new_res)
{
    // The record is allocated before the claim is made, so nothing can fail once the range has
    // been taken. On a conflict it is simply freed; otherwise it releases the claim along with the
    // device.
    resource **ptr = (resource **)__devres_alloc_node(devm_resource_release, sizeof(*ptr), GFP_KERNEL,
                                                      NUMA_NO_NODE);
    if (!ptr)
        return -ENOMEM;
    *ptr = new_res;

    resource *conflict = request_resource_conflict(root, new_res);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name,
                conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device *dev, resource *new_res)
{
    // Runs the release callback for the record that holds this pointer. The warning fires when the
    // device has no such record.
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

// Describes a managed region by the three values __release_region needs. The same struct serves as
// the search key in devm_region_match, so a release has to repeat the exact arguments of the
// request.
struct region_devres {
    resource *parent;
    resource_size_t start;
    resource_size_t n;
};

static void devm_region_release(device *dev, void *res)
{
    region_devres *this_res = (region_devres *)res;
    __release_region(this_res->parent, this_res->start, this_res->n);
}

static int devm_region_match(device *dev, void *res, void *match_data)
{
    region_devres *this_res = (region_devres *)res, *match = (region_devres *)match_data;
    return this_res->parent == match->parent && this_res->start == match->start &&
           this_res->n == match->n;
}

// The device-managed form of __request_region: the claim lasts until __devm_release_region or
// until the device's resources are released. Returns null when either the record or the region
// cannot be had, and leaves nothing behind then.
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start,
                                resource_size_t n, const char *name)
{
    region_devres *dr = (region_devres *)__devres_alloc_node(devm_region_release, sizeof(*dr),
                                                              GFP_KERNEL, NUMA_NO_NODE);
    if (!dr)
        return nullptr;
    *dr = {parent, start, n};

    resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n)
{
    region_devres match_data = {parent, start, n};
    WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match_data));
}

// ---- free physical address space ----------------------------------------------------------

static int __region_intersects(resource *parent, resource_size_t start, size_t size,
                               unsigned long flags, unsigned long desc)
    __requires_shared(resource_tree_lock);

#define GFR_DESCENDING 0x1
#define GFR_REQUEST_REGION 0x2
#define GFR_ADDR_LIMIT ((1UL << 48) - 1) // the largest physical address mapped

// First candidate address. Descending starts with the last `size` bytes below the limit: with a
// large enough base and a size of 0x8000000 that is 0xfffff8000000. Ascending starts at the first
// aligned address of the base.
static resource_size_t gfr_start(resource *base, resource_size_t size, resource_size_t align,
                                 unsigned long flags)
{
    if (flags & GFR_DESCENDING) {
        resource_size_t end = min_t(resource_size_t, base->end, GFR_ADDR_LIMIT);
        return end - size + 1;
    }
    return ALIGN(base->start, align);
}

static bool gfr_continue(resource *base, resource_size_t addr, resource_size_t size,
                         unsigned long flags)
{
    // addr > size ensures that the next downward step cannot go below zero.
    if (flags & GFR_DESCENDING)
        return addr > size && addr >= base->start;
    // the ascending step must not wrap and must stay inside the base
    return addr > addr - size && addr <= min_t(resource_size_t, base->end, GFR_ADDR_LIMIT);
}

static resource_size_t gfr_next(resource_size_t addr, resource_size_t size, unsigned long flags)
{
    return (flags & GFR_DESCENDING) ? addr - size : addr + size;
}

// Takes an inserted node out and frees it. It also works for a node that was never linked, since
// remove_resource then returns an error and touches nothing.
static void remove_free_mem_region(void *res)
{
    resource *r = (resource *)res;
    remove_resource(r);
    free_resource(r);
}

// Steps through base in units of size until a free slot turns up, then either requests it as a
// busy region or inserts it as a plain node. Returns an error pointer, not null: -ENOMEM when an
// allocation fails, -ERANGE when no slot could be claimed. With a device, the result is released
// together with it.
static resource *get_free_mem_region(device *dev, resource *base, resource_size_t size,
                                     unsigned long align, const char *name, unsigned long desc,
                                     unsigned long flags)
{
    region_devres *dr = nullptr;
    resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return (resource *)ERR_PTR(-ENOMEM);

    // Cleanup is prepared before the lock is taken, as these allocations may sleep. A busy region
    // gets a record that is added only on success, while a plain node is covered at once by a
    // device action that owns it from then on.
    if (dev && (flags & GFR_REQUEST_REGION)) {
        dr = (region_devres *)__devres_alloc_node(devm_region_release, sizeof(*dr), GFP_KERNEL,
                                                  NUMA_NO_NODE);
        if (!dr) {
            free_resource(res);
            return (resource *)ERR_PTR(-ENOMEM);
        }
    } else if (dev) {
        if (devm_add_action(dev, remove_free_mem_region, res)) {
            remove_free_mem_region(res);
            return (resource *)ERR_PTR(-ENOMEM);
        }
    }

    // Whole multiples of the alignment keep each step aligned once the first address is.
    size = ALIGN(size, align);

    write_lock(&resource_tree_lock);
    for (resource_size_t addr = gfr_start(base, size, align, flags);
         gfr_continue(base, addr, size, flags); addr = gfr_next(addr, size, flags)) {
        // Flags of 0 and no descriptor match any node, so REGION_DISJOINT here means that no child
        // of base overlaps the slot.
        if (__region_intersects(base, addr, size, 0, IORES_DESC_NONE) != REGION_DISJOINT)
            continue;

        if (flags & GFR_REQUEST_REGION) {
            if (__request_region_locked(res, &iomem_resource, addr, size, name, 0))
                break;
            if (dev) {
                *dr = {&iomem_resource, addr, size};
                devres_add(dev, dr);
            }
            // Set after the request, which has just copied the parent's descriptor into this
            // field.
            res->desc = desc;
            write_unlock(&resource_tree_lock);
            revoke_iomem(res);
        } else {
            res->start = addr;
            res->end = addr + size - 1;
            res->name = name;
            res->desc = desc;
            res->flags = IORESOURCE_MEM;
            // only a fresh leaf in free space makes a valid region
            if (__insert_resource(base, res) || res->child)
                break;
            write_unlock(&resource_tree_lock);
        }
        return res;
    }
    write_unlock(&resource_tree_lock);

    if (flags & GFR_REQUEST_REGION) {
        free_resource(res);
        if (dr)
            devres_free(dr); // never added
    } else if (dev) {
        // the device action owns the node: run it and drop it now
        devm_release_action(dev, remove_free_mem_region, res);
    } else {
        free_resource(res);
    }
    return (resource *)ERR_PTR(-ERANGE);
}

resource *devm_request_free_mem_region(device *dev, resource *base, unsigned long size)
{
    // 1UL << 27 is 128 MiB, so even a one-byte request takes a slot of 0x8000000 bytes.
    return get_free_mem_region(dev, base, size, 1UL << 27, dev_name(dev),
                               IORES_DESC_DEVICE_PRIVATE_MEMORY, GFR_DESCENDING | GFR_REQUEST_REGION);
}

resource *request_free_mem_region(resource *base, unsigned long size, const char *name)
{
    return get_free_mem_region(nullptr, base, size, 1UL << 27, name,
                               IORES_DESC_DEVICE_PRIVATE_MEMORY, GFR_DESCENDING | GFR_REQUEST_REGION);
}

resource *alloc_free_mem_region(resource *base, unsigned long size, unsigned long align,
                                const char *name)
{
    // ascending, inserted as a plain memory node
    return get_free_mem_region(nullptr, base, size, align, name, IORES_DESC_NONE, 0);
}

// ---- queries and walks ------------------------------------------------------------------------

static bool is_type_match(const resource *p, unsigned long flags, unsigned long desc)
{
    // All requested flag bits must be present and extra ones do not matter; flags of 0 accept any
    // node.
    return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

// The first resource of the memory tree, depth first, that overlaps
// [start, end] and matches; a copy clipped to the range goes to *res.
static int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
                               unsigned long desc, resource *res)
{
    // A range of a single byte, with start equal to end, is refused as well.
    if (!res || start >= end)
        return -EINVAL;

    read_lock(&resource_tree_lock);
    resource *p;
    for (p = iomem_resource.child; p; p = next_resource(p, false)) {
        // past the range: nothing more can match
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end < start)
            continue;
        if (is_type_match(p, flags, desc))
            break;
    }
    if (p) {
        *res = {
            .start = max(start, p->start),
            .end = min(end, p->end),
            .name = nullptr,
            .flags = p->flags,
            .desc = p->desc,
            .parent = p->parent,
            .sibling = nullptr,
            .child = nullptr,
        };
    }
    read_unlock(&resource_tree_lock);
    return p ? 0 : -ENODEV;
}

// Calls func on each matching piece, clipped to the range, and stops at its first non-zero result,
// which is returned. For [0x1000-0x8fff] over nodes [0x0-0x1fff] and [0x4000-0x9fff] it sees
// [0x1000-0x1fff] and then [0x4000-0x8fff]. Continuing behind a match also skips its children.
// Without any match the result is -EINVAL. The lock is released between pieces, so the tree may
// change during the walk.
static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
                                 unsigned long desc, void *arg, int (*func)(resource *, void *))
{
    resource res;
    int ret = -EINVAL;

    while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
        ret = (*func)(&res, arg);
        // a node ending at the range's end (possibly the last address,
        // where end + 1 wraps to 0) leaves nothing more to walk
        if (ret || res.end == end)
            break;
        start = res.end + 1;
    }
    return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE,
                                 arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
    return __walk_iomem_res_desc(start, end, IORESOURCE_MEM | IORESOURCE_BUSY, IORES_DESC_NONE, arg,
                                 func);
}

// Like __walk_iomem_res_desc, but reports page frames: func receives the first frame and the
// number of frames. -EINVAL is returned when no whole page was found.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    resource_size_t start = (u64)start_pfn << PAGE_SHIFT;
    resource_size_t end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    resource res;
    int ret = -EINVAL;

    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        // the whole pages of [start, end]; rounding up must not wrap at
        // the last page of the address space
        unsigned long pfn = (unsigned long)(res.start >> PAGE_SHIFT) +
                            ((res.start & ~PAGE_MASK) ? 1 : 0);
        // end_pfn is exclusive. With 4 KB pages, RAM at [0x1800-0x4fff] gives pfn 2 and end_pfn 5,
        // hence three pages; if it ended at 0x4bff, the last page would be incomplete and end_pfn
        // would be 4.
        unsigned long end_pfn = (unsigned long)(res.end >> PAGE_SHIFT) +
                                ((res.end & ~PAGE_MASK) == ~PAGE_MASK ? 1 : 0);
        if (end_pfn > pfn)
            ret = (*func)(pfn, end_pfn - pfn, arg);
        if (ret || res.end == end)
            break;
        start = res.end + 1;
    }
    return ret;
}

static int __is_ram(unsigned long pfn, unsigned long nr_pages, void *arg) { return 1; }

// The callback answers 1 for a whole page of RAM. A page that is only partly RAM never reaches it,
// so the walk returns -EINVAL and the page does not count.
int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1; }

// Classifies the nodes overlapping the range: `type` counts matches and `other` counts nodes that
// do not match. DISJOINT means that nothing matched, even if other nodes overlap. INTERSECTS means
// matches only, and MIXED means both.
static int __region_intersects(resource *parent, resource_size_t start, size_t size,
                               unsigned long flags, unsigned long desc)
{
    resource_size_t end = start + size - 1;
    int type = 0, other = 0;

    for (resource *p = parent->child; p; p = p->sibling) {
        if (!(p->start <= end && p->end >= start)) // no overlap
            continue;
        if (is_type_match(p, flags, desc)) {
            type++;
            continue;
        }
        // A node of another kind still counts as a match when matching
        // descendants cover its overlap with the range without a gap.
        resource_size_t ostart = max(start, p->start), oend = min(end, p->end);
        bool covered = false;
        // ostart marks how far the overlap is covered. For the range [0x1000-0x3fff] under a
        // window [0x0-0x3fff], children [0x1000-0x1fff] and [0x2000-0x3fff] move it to 0x2000 and
        // then reach the end: covered. If the second began at 0x2800, the loop would stop at the
        // gap and the result would be MIXED.
        for (resource *dp = p->child; dp; dp = next_resource(dp, false, p)) {
            if (!(dp->start <= oend && dp->end >= ostart))
                continue;
            if (!is_type_match(dp, flags, desc))
                continue;
            type++;
            if (dp->start > ostart)
                break; // a gap before this one
            if (dp->end >= oend) {
                covered = true;
                break;
            }
            ostart = max(ostart, dp->end + 1);
        }
        if (!covered)
            other++;
    }
    if (type == 0)
        return REGION_DISJOINT;
    if (other == 0)
        return REGION_INTERSECTS;
    return REGION_MIXED;
}

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    read_lock(&resource_tree_lock);
    int ret = __region_intersects(&iomem_resource, start, size, flags, desc);
    read_unlock(&resource_tree_lock);
    return ret;
}

// Returns -1 with a warning when the mapping reaches beyond a node that is not busy, otherwise 0.
// With 4 KB pages, mapping 0x2000 bytes at 0x1000 over a node [0x1000-0x1fff] fails, because the
// node ends in page 1 and the mapping in page 2.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    resource *p = &iomem_resource;
    resource_size_t end = addr + size - 1;
    int err = 0;

    read_lock(&resource_tree_lock);
    for (p = p->child; p; p = next_resource(p, false)) {
        // the checks work in whole pages
        if (p->start >= addr + size)
            continue;
        if (p->end < addr)
            continue;
        if (PFN_DOWN(p->start) <= PFN_DOWN(addr) && PFN_DOWN(p->end) >= PFN_DOWN(end))
            continue;
        // busy nodes are drivers' own claims; a mapping may span them
        if (p->flags & IORESOURCE_BUSY)
            continue;
        pr_warn("resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
                &addr, &end, p->name, p);
        err = -1;
        break;
    }
    read_unlock(&resource_tree_lock);
    return err;
}

// Answers for the whole page containing addr: true as soon as one overlapping node, at any depth,
// forbids a user mapping.
bool iomem_is_exclusive(u64 addr)
{
    const unsigned int exclusive_system_ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
    bool skip_children = false, err = false;
    resource *p;

    addr &= PAGE_MASK;
    u64 size = PAGE_SIZE;
    read_lock(&resource_tree_lock);
    for (p = iomem_resource.child; p; p = next_resource(p, skip_children)) {
        // past the page: nothing more can overlap it
        if (p->start >= addr + size)
            break;
        if (p->end < addr) {
            // Children lie inside their parent, so a node that ends before the page rules out its
            // subtree too. The flag is cleared again for overlapping nodes, whose children must be
            // examined.
            skip_children = true;
            continue;
        }
        skip_children = false;

        // exclusive System RAM may never be mapped, whatever the mode
        if ((p->flags & exclusive_system_ram) == exclusive_system_ram) {
            err = true;
            break;
        }
        // with strict checking, no range a driver claimed may be mapped
        if (iomem_strict_mode && (p->flags & IORESOURCE_BUSY)) {
            err = true;
            break;
        }
    }
    read_unlock(&resource_tree_lock);
    return err;
}

address_space *iomem_get_mapping(void)
{
    return __atomic_load_n(&iomem_backing_mapping, __ATOMIC_ACQUIRE);
}

// ---- resource lists ------------------------------------------------------------------------

resource_entry *resource_list_create_entry(resource *res, size_t extra_size)
{
    resource_entry *entry = (resource_entry *)kzalloc(sizeof(*entry) + extra_size, GFP_KERNEL);
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        // Without a resource of its own the caller gets the one embedded in the entry, which lives
        // and dies with it. extra_size reserves room behind the entry for caller data.
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

// Frees the entries but not resources that callers supplied; those were merely pointed to. The
// safe iterator has fetched the successor before the current entry is freed.
void resource_list_free(list_head *head)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        list_del(pos);
        kfree(list_entry(pos, resource_entry, node));
    }
}

// ---- memory hotplug --------------------------------------------------------------------------

static bool system_ram_resources_mergeable(resource *r1, resource *r2)
{
    // the names are compared by pointer: they come from the same string
    return r1->flags == r2->flags && r1->end + 1 == r2->start && r1->name == r2->name &&
           r1->desc == r2->desc && !r1->child && !r2->child;
}

// Cuts [start, start + size - 1] out of the busy memory node that contains it: the node is
// removed, trimmed at one end or split in two. A range that lies in no single such node is
// silently left alone.
void release_mem_region_adjustable(resource_size_t start, resource_size_t size)
{
    resource *parent = &iomem_resource;
    resource *new_res = nullptr;
    bool alloc_nofail = false;
    resource_size_t end = start + size - 1;

    if (WARN_ON_ONCE(start < parent->start || end > parent->end))
        return;

    // a split needs a spare node, and allocating under the lock must not
    // sleep: take one now, possibly for nothing
retry:
    new_res = alloc_resource(GFP_KERNEL | (alloc_nofail ? __GFP_NOFAIL : 0));

    resource **p = &parent->child;
    write_lock(&resource_tree_lock);

    resource *res;
    while ((res = *p)) {
        if (res->start >= end)
            break;
        // look for the next resource if it does not fit into
        if (res->start > start || res->end < end) {
            p = &res->sibling;
            continue;
        }
        if (!(res->flags & IORESOURCE_MEM))
            break;
        if (!(res->flags & IORESOURCE_BUSY)) {
            p = &res->child;
            continue;
        }

        // found the target resource; let's adjust it
        if (res->start == start && res->end == end) {
            *p = res->sibling;
            free_resource(res);
        } else if (res->start == start && res->end != end) {
            // The third argument is a size. Releasing [0x1000-0x1fff] from [0x1000-0x4fff] gives
            // start 0x2000 and size 0x4fff - 0x1fff = 0x3000, so the end remains 0x4fff.
            WARN_ON_ONCE(__adjust_resource(res, end + 1, res->end - end));
        } else if (res->start != start && res->end == end) {
            WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start));
        } else {
            // split into two entries; we need a new resource
            if (!new_res) {
                new_res = alloc_resource(GFP_ATOMIC);
                if (!new_res) {
                    // The atomic allocation failed as well. Drop the lock and begin again with an
                    // allocation that may not fail; the tree has to be searched anew because it
                    // may have changed meanwhile.
                    alloc_nofail = true;
                    write_unlock(&resource_tree_lock);
                    goto retry;
                }
            }
            new_res->name = res->name;
            new_res->start = end + 1;
            new_res->end = res->end;
            new_res->flags = res->flags;
            new_res->desc = res->desc;
            new_res->parent = res->parent;
            new_res->sibling = res->sibling;
            new_res->child = nullptr;

            // Shrink first, link afterwards. If the shrink is refused, new_res is still private
            // and the common exit frees it. Releasing [0x2000-0x2fff] from [0x1000-0x4fff] leaves
            // [0x1000-0x1fff] here and [0x3000-0x4fff] in new_res.
            if (WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start)))
                break;
            res->sibling = new_res;
            // The tree owns the node now; clearing the pointer keeps the final free_resource away
            // from it.
            new_res = nullptr;
        }
        break;
    }
    write_unlock(&resource_tree_lock);
    free_resource(new_res);
}

// Joins a busy System RAM node with its direct neighbours where possible. If the previous one
// absorbs it, res itself is freed, so callers must not use the pointer afterwards.
void merge_system_ram_resource(resource *res)
{
    const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;

    if (WARN_ON_ONCE((res->flags & flags) != flags))
        return;

    write_lock(&resource_tree_lock);
    // Set before the comparison, which demands equal flags: a neighbour joins only if it has been
    // marked mergeable too.
    res->flags |= IORESOURCE_SYSRAM_MERGEABLE;

    // try to merge with the next resource
    resource *cur = res->sibling;
    if (cur && system_ram_resources_mergeable(res, cur)) {
        res->end = cur->end;
        res->sibling = cur->sibling;
        free_resource(cur);
    }

    // try to merge with the previous resource
    cur = res->parent->child;
    while (cur && cur->sibling != res)
        cur = cur->sibling;
    // res->end already includes the next node if that one was merged above, so three adjacent
    // nodes collapse into one.
    if (cur && system_ram_resources_mergeable(cur, res)) {
        cur->end = res->end;
        cur->sibling = res->sibling;
        free_resource(res);
    }
    write_unlock(&resource_tree_lock);
}

// ---- boot -----------------------------------------------------------------------------------

static void __reserve_region_with_split(resource *root, resource_size_t start,
                                        resource_size_t end, const char *name)
    __requires(resource_tree_lock)
{
    resource *parent = root;
    // The caller holds the write lock, so the allocation must not sleep. If it fails, nothing is
    // reserved and nothing is reported.
    resource *res = alloc_resource(GFP_ATOMIC);
    resource *next_res = nullptr;
    int type = resource_type(root);

    if (!res)
        return;

    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = type | IORESOURCE_BUSY;
    res->desc = IORES_DESC_NONE;

    for (;;) {
        resource *conflict = __request_resource(parent, res);
        if (!conflict) {
            if (!next_res)
                break;
            // The part before the conflict is in the tree; carry on with the part behind it.
            res = next_res;
            next_res = nullptr;
            continue;
        }

        // conflict covered whole area
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            WARN_ON(next_res);
            break;
        }

        // failed, split and try again
        if (conflict->start > res->start) {
            // Split around the conflict. Reserving [0x1000-0x7fff] around [0x3000-0x4fff] leaves
            // [0x1000-0x2fff] in res and puts [0x5000-0x7fff] into next_res. The old end is saved
            // first because res->end is overwritten. Conflicts come back in address order, so the
            // front part meets no further one.
            end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end) {
                next_res = alloc_resource(GFP_ATOMIC);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end;
                next_res->flags = type | IORESOURCE_BUSY;
                next_res->desc = IORES_DESC_NONE;
            }
        } else {
            // The conflict covers the front of res. It ends before res does, as full cover was
            // handled above, so the remaining range is not empty.
            res->start = conflict->end + 1;
        }
    }
}

// Reserves whatever is still free in the range, going around nodes that exist already. A range
// partly outside root is clipped to it first, so root itself cannot come back as a conflict in the
// split loop; a range entirely outside is dropped after the error message.
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
                               const char *name)
{
    bool abort = false;

    write_lock(&resource_tree_lock);
    if (root->start > start || root->end < end) {
        pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
                   (unsigned long long)end);
        }
        dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
    write_unlock(&resource_tree_lock);
}

// "reserve=start,size[,start,size...]": ranges no driver may claim.
#define MAXRESERVE 4
static int __init reserve_setup(char *str)
{
    // The nodes are linked into the trees and must outlive this call, hence static storage.
    static resource reserve[MAXRESERVE];
    static int reserved;

    for (;;) {
        unsigned int io_start, io_num;
        int x = reserved;

        if (get_option(&str, (int *)&io_start) != 2)
            break;
        if (get_option(&str, (int *)&io_num) == 0)
            break;
        // Once all four slots are used, further pairs are parsed but ignored.
        if (x < MAXRESERVE) {
            resource *res = reserve + x;
            resource *parent;

            // ranges below 64 KB are port ranges
            if (io_start < 0x10000) {
                res->flags = IORESOURCE_IO;
                parent = &ioport_resource;
            } else {
                res->flags = IORESOURCE_MEM;
                parent = &iomem_resource;
            }
            res->name = "reserved";
            res->start = io_start;
            res->end = io_start + io_num - 1;
            res->flags |= IORESOURCE_BUSY;
            res->desc = IORES_DESC_NONE;
            res->child = nullptr;
            // The slot counts as used only if the claim succeeded; after a conflict the next pair
            // overwrites it. For example, "reserve=0x300,0x20" claims the ports 0x300 to 0x31f.
            if (request_resource(parent, res) == 0)
                reserved = x + 1;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

static int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        iomem_strict_mode = false;
    // Tested last, so "strict" wins when both words are given.
    if (strstr(str, "strict"))
        iomem_strict_mode = true;
    return 1;
}
__setup("iomem=", strict_iomem);

// ---- the listing ---------------------------------------------------------------------------------

// Holds the tree for reading from start to stop.
void *resource_listing_start(resource_listing *l, loff_t *pos) __acquires_shared(resource_tree_lock)
{
    read_lock(&resource_tree_lock);
    resource *p = l->root->child;
    // The position is a count of nodes in walk order. Each start walks there from the beginning,
    // because no node pointer survives the unlock in stop. Null, with the lock still held, means
    // that the listing is finished.
    for (loff_t i = 0; p && i < *pos; i++)
        p = next_resource(p, false);
    return p;
}

void *resource_listing_next(resource_listing *l, void *v, loff_t *pos)
{
    (*pos)++;
    return next_resource((resource *)v, false);
}

void resource_listing_stop(resource_listing *l, void *v) __releases_shared(resource_tree_lock)
{
    read_unlock(&resource_tree_lock);
}

int resource_listing_show(resource_listing *l, seq_file *m, void *v)
{
    resource *root = l->root;
    resource *r = (resource *)v, *p;
    unsigned long long start, end;
    // The width is a minimum, not a limit. The port tree ends at 0xffffff and so also gets eight
    // digits.
    int width = root->end < 0x10000 ? 4 : 8;
    int depth;

    // Counts the levels between r and root for an indent of two spaces each. A direct child of
    // root has depth 0, and the count is capped at 5.
    for (depth = 0, p = r; depth < 5; depth++, p = p->parent)
        if (p->parent == root)
            break;

    if (l->privileged) {
        start = r->start;
        end = r->end;
    } else {
        // Readers without privilege still see names and nesting, but zeros instead of addresses.
        start = end = 0;
    }

    char line[160];
    int n = snprintf(line, sizeof(line), "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start,
                     width, end, r->name ? r->name : "<BAD>");
    // snprintf returns the length the full text would need, which a long name can push past the
    // buffer; at most 159 characters were stored.
    seq_write(m, line, min_t(size_t, (size_t)n, sizeof(line) - 1));
    return 0;
}
