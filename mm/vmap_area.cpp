// The allocator of kernel virtual address space: busy, free and lazily
// freed ranges in three red-black trees with address-sorted lists. The free
// tree carries in every node the largest free size of its subtree, so the
// lowest range that can hold a request is found in logarithmic time. Freed
// ranges wait in the purge tree until one TLB invalidation covers many of
// them.
//
// Locking: see vmalloc_internal.h.
#define pr_fmt(fmt) fmt
#include "vmalloc_internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/log2.h>
#include <ovrel/bitops.h>
#include <ovrel/printk.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/notifier.h>
#include <ovrel/ratelimit.h>
#include <ovrel/workqueue.h>
#include <ovrel/rbtree_augmented.h>

// Hands out ranges of kernel addresses and takes them back. alloc_vmap_area carves a range out of
// the free tree and records it in the busy tree; free_vmap_area_noflush moves it on to the purge
// tree, and __purge_vmap_area_lazy returns it to the free tree after a TLB flush. Between two
// trees a record belongs to the code moving it, so the locks are taken one after another. When
// nothing fits, the allocator purges and then calls a notifier chain before it gives up.
// vmalloc_init must have filled the trees before the first allocation.
int __cond_resched(void);

DEFINE_SPINLOCK(vmap_area_lock);
rb_root vmap_area_root = RB_ROOT;
LIST_HEAD(vmap_area_list);
DEFINE_SPINLOCK(purge_vmap_area_lock);
static rb_root purge_vmap_area_root = RB_ROOT;
LIST_HEAD(purge_vmap_area_list);
DEFINE_SPINLOCK(free_vmap_area_lock);
rb_root free_vmap_area_root = RB_ROOT;
LIST_HEAD(free_vmap_area_list);
DEFINE_MUTEX(vmap_purge_lock);
atomic_long_t vmap_lazy_nr;
bool vmap_initialized;
kmem_cache *vmap_area_cachep;

// One spare record per CPU for splitting a free range in the middle, so
// that the split rarely allocates under free_vmap_area_lock.
static DEFINE_PER_CPU(vmap_area *, ne_fit_preload_node);
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

static void drain_vmap_area_work(work_struct *work);
static work_struct drain_vmap_work = {{0}, LIST_HEAD_INIT(drain_vmap_work.entry), drain_vmap_area_work};

unsigned long lazy_max_pages(void)
{
    // Grows with the logarithm of the CPU count, not with the count itself: 8 CPUs give fls(8) = 4
    // and so 32768 pages, 128 MB at 4 KB a page.
    return 8192UL * (unsigned long)fls(num_online_cpus());
}

// ---- the free tree's augmentation ------------------------------------------------

static inline unsigned long get_subtree_max_size(const rb_node *node)
{
    return node ? rb_entry(node, vmap_area, rb_node)->subtree_max_size : 0;
}

static inline unsigned long compute_subtree_max_size(const vmap_area *va)
{
    return max(va_size(va), max(get_subtree_max_size(va->rb_node.rb_left),
                                get_subtree_max_size(va->rb_node.rb_right)));
}

// Recomputes summaries from node upwards and stops at the first that does not change, because a
// parent depends only on its own size and its children's summaries. This requires that everything
// above was right before the change.
static void free_vmap_area_rb_augment_cb_propagate(rb_node *node, rb_node *stop)
{
    while (node != stop) {
        vmap_area *va = rb_entry(node, vmap_area, rb_node);
        unsigned long augmented = compute_subtree_max_size(va);
        if (va->subtree_max_size == augmented)
            break;
        va->subtree_max_size = augmented;
        node = rb_parent(&va->rb_node);
    }
}

static void free_vmap_area_rb_augment_cb_copy(rb_node *old, rb_node *newn)
{
    rb_entry(newn, vmap_area, rb_node)->subtree_max_size =
        rb_entry(old, vmap_area, rb_node)->subtree_max_size;
}

// After a rotation newn heads exactly the ranges that old headed before, so it takes over old's
// summary. old now heads fewer and is recomputed from its new children.
static void free_vmap_area_rb_augment_cb_rotate(rb_node *old, rb_node *newn)
{
    vmap_area *o = rb_entry(old, vmap_area, rb_node);
    rb_entry(newn, vmap_area, rb_node)->subtree_max_size = o->subtree_max_size;
    o->subtree_max_size = compute_subtree_max_size(o);
}

static const rb_augment_callbacks free_vmap_area_rb_augment_cb = {
    .propagate = free_vmap_area_rb_augment_cb_propagate,
    .copy = free_vmap_area_rb_augment_cb_copy,
    .rotate = free_vmap_area_rb_augment_cb_rotate,
};

static inline void augment_tree_propagate_from(vmap_area *va)
{
    free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
}

// ---- linking and unlinking ------------------------------------------------------

// The link where va belongs, descending from the root or from `from`; none
// (with a warning) when va overlaps a record already there.
static rb_node **find_va_links(vmap_area *va, rb_root *root, rb_node *from, rb_node **parent)
{
    rb_node **link;
    if (root) {
        link = &root->rb_node;
        if (!*link) {
            *parent = nullptr;
            return link;
        }
    } else {
        // from must not be null here. The loop steps down at least once, so the link returned is a
        // child slot in the tree and not the address of this parameter.
        link = &from;
    }

    vmap_area *tmp;
    do {
        tmp = rb_entry(*link, vmap_area, rb_node);
        // Ranges are half-open, so touching is no overlap: [0x1000, 0x3000) goes to the left of
        // [0x3000, 0x5000).
        if (va->va_end <= tmp->va_start) {
            link = &(*link)->rb_left;
        } else if (va->va_start >= tmp->va_end) {
            link = &(*link)->rb_right;
        } else {
            WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start,
                 va->va_end, tmp->va_start, tmp->va_end);
            return nullptr;
        }
    } while (*link);
    *parent = &tmp->rb_node;
    return link;
}

// The list entry that will follow a record linked at (parent, link); the
// list head when the tree is empty.
static list_head *get_va_next_sibling(rb_node *parent, rb_node **link, list_head *head)
{
    if (!parent)
        return head;
    list_head *list = &rb_entry(parent, vmap_area, rb_node)->list;
    // A new leaf is next to its parent in address order. A right child comes just after it, so the
    // parent's next entry follows; a left child comes just before it, so the parent itself
    // follows.
    return &parent->rb_right == link ? list->next : list;
}

static void __link_va(vmap_area *va, rb_root *root, rb_node *parent, rb_node **link,
                      list_head *head, bool augment)
{
    list_head *next = get_va_next_sibling(parent, link, head);
    rb_link_node(&va->rb_node, parent, link);
    if (augment) {
        // summaries of nodes rotated during rebalancing are computed from
        // their children, this one included
        va->subtree_max_size = va_size(va);
        rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
        // Reset so that the caller's augment_tree_propagate_from sees a difference at this node
        // and climbs on. With the right value left in place it could stop at once, and the
        // ancestors would miss the new range.
        va->subtree_max_size = 0;
    } else {
        rb_insert_color(&va->rb_node, root);
    }
    list_add_tail(&va->list, next);
}

static void __unlink_va(vmap_area *va, rb_root *root, bool augment)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
        return;
    if (augment)
        rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
    else
        rb_erase(&va->rb_node, root);
    list_del_init(&va->list);
    RB_CLEAR_NODE(&va->rb_node);
}

void unlink_va(vmap_area *va, rb_root *root) { __unlink_va(va, root, false); }
void unlink_va_augment(vmap_area *va, rb_root *root) { __unlink_va(va, root, true); }

void insert_vmap_area(vmap_area *va, rb_root *root, list_head *head)
{
    rb_node *parent;
    rb_node **link = find_va_links(va, root, nullptr, &parent);
    if (link)
        __link_va(va, root, parent, link, head, false);
}

void insert_vmap_area_augment(vmap_area *va, rb_node *from, rb_root *root, list_head *head)
{
    rb_node *parent;
    rb_node **link = from ? find_va_links(va, nullptr, from, &parent)
                          : find_va_links(va, root, nullptr, &parent);
    if (link) {
        __link_va(va, root, parent, link, head, true);
        augment_tree_propagate_from(va);
    }
}

// Merges va with the ranges it touches, or links it; answers the record
// that now holds the range, or none on an overlap.
static vmap_area *__merge_or_add_vmap_area(vmap_area *va, rb_root *root, list_head *head,
                                           bool augment)
{
    // Takes over va: it is linked, or freed once a neighbour has absorbed it, so callers go on
    // with the returned record. Adding [0x3000, 0x5000) between [0x1000, 0x3000) and [0x5000,
    // 0x9000) first widens the upper range to [0x3000, 0x9000), then the lower one to [0x1000,
    // 0x9000), and the upper record is freed. On an overlap va is neither linked nor freed.
    rb_node *parent;
    rb_node **link = find_va_links(va, root, nullptr, &parent);
    if (!link)
        return nullptr;

    list_head *next = get_va_next_sibling(parent, link, head);
    bool merged = false;
    if (next != head) {
        vmap_area *sibling = list_entry(next, vmap_area, list);
        if (sibling->va_start == va->va_end) {
            sibling->va_start = va->va_start;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (next->prev != head) {
        vmap_area *sibling = list_entry(next->prev, vmap_area, list);
        if (sibling->va_end == va->va_start) {
            // the following record is absorbed as well: it leaves the tree
            if (merged)
                __unlink_va(va, root, augment);
            sibling->va_end = va->va_end;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (!merged)
        __link_va(va, root, parent, link, head, augment);
    return va;
}

static vmap_area *merge_or_add_vmap_area(vmap_area *va, rb_root *root, list_head *head)
{
    return __merge_or_add_vmap_area(va, root, head, false);
}

vmap_area *merge_or_add_vmap_area_augment(vmap_area *va, rb_root *root, list_head *head)
{
    // Until the propagation below has run, the summaries above the grown or new record are stale,
    // so the lock must be held across both steps and no search may come between them.
    va = __merge_or_add_vmap_area(va, root, head, true);
    if (va)
        augment_tree_propagate_from(va);
    return va;
}

vmap_area *__find_vmap_area(unsigned long addr)
{
    rb_node *n = vmap_area_root.rb_node;
    while (n) {
        vmap_area *va = rb_entry(n, vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

vmap_area *find_vmap_area_exceed_addr(unsigned long addr)
{
    vmap_area *va = nullptr;
    rb_node *n = vmap_area_root.rb_node;
    while (n) {
        vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
        if (tmp->va_end > addr) {
            va = tmp;
            // When addr lies inside this area, no lower one can end above addr. Otherwise this is
            // the best so far and a lower one may still qualify: with [0x1000, 0x2000) and
            // [0x3000, 0x4000), addr 0x2000 gives the second.
            if (tmp->va_start <= addr)
                break;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return va;
}

vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    vmap_area *va = __find_vmap_area(addr);
    spin_unlock(&vmap_area_lock);
    return va;
}

// ---- lowest-fit search and carving ----------------------------------------------

// Whether an aligned block of size fits in va at or after vstart.
static bool is_within_this_va(const vmap_area *va, unsigned long size, unsigned long align,
                              unsigned long vstart)
{
    unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    // Catches wrap-around near the top of the address space, both from adding size and from
    // rounding up.
    if (nva_start + size < nva_start || nva_start < vstart)
        return false;
    return nva_start + size <= va->va_end;
}

static vmap_area *find_vmap_lowest_match(rb_root *root, unsigned long size, unsigned long align,
                                         unsigned long vstart, bool adjust_search_size)
{
    // A range of size + align - 1 bytes fits wherever it starts: for size 0x2000 and align 0x4000,
    // [0x1000, 0x7000) holds the block at 0x4000. Without the padding the summaries may lead into
    // subtrees where nothing fits; with it, a smaller range that happens to be aligned can be
    // passed over.
    unsigned long length = adjust_search_size ? size + align - 1 : size;
    rb_node *node = root->rb_node;
    while (node) {
        vmap_area *va = rb_entry(node, vmap_area, rb_node);
        if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
            node = node->rb_left;
            continue;
        }
        if (is_within_this_va(va, size, align, vstart))
            return va;
        if (get_subtree_max_size(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        // Nothing fits below: climb, and enter a right subtree only once,
        // moving vstart past the node so the left part is not searched again.
        while ((node = rb_parent(node))) {
            va = rb_entry(node, vmap_area, rb_node);
            if (is_within_this_va(va, size, align, vstart))
                return va;
            if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
                // Ranges on the right start beyond va_start, so raising vstart does not change
                // where a block is placed in them.
                vstart = va->va_start + 1;
                node = node->rb_right;
                break;
            }
        }
    }
    return nullptr;
}

// How a request lies in a free range. In [0x1000, 0x5000), FL takes all of it, LE starts at 0x1000
// and ends earlier, RE starts later and ends at 0x5000, and NE touches neither end and leaves two
// pieces.
enum fit_type { NOTHING_FIT, FL_FIT_TYPE, LE_FIT_TYPE, RE_FIT_TYPE, NE_FIT_TYPE };

static fit_type classify_va_fit_type(const vmap_area *va, unsigned long nva_start,
                                     unsigned long size)
{
    if (nva_start < va->va_start || nva_start + size > va->va_end)
        return NOTHING_FIT;
    if (va->va_start == nva_start)
        return va->va_end == nva_start + size ? FL_FIT_TYPE : LE_FIT_TYPE;
    if (va->va_end == nva_start + size)
        return RE_FIT_TYPE;
    return NE_FIT_TYPE;
}

int va_clip(rb_root *root, list_head *head, vmap_area *va, unsigned long nva_start,
            unsigned long size)
{
    vmap_area *lva = nullptr;
    switch (classify_va_fit_type(va, nva_start, size)) {
    case NOTHING_FIT:
        WARN_ON_ONCE(1);
        return -1;
    case FL_FIT_TYPE:
        unlink_va_augment(va, root);
        kmem_cache_free(vmap_area_cachep, va);
        return 0;
    case LE_FIT_TYPE:
        va->va_start += size;
        break;
    case RE_FIT_TYPE:
        va->va_end = nva_start;
        break;
    case NE_FIT_TYPE:
        // Taking the spare leaves the slot empty until preload_this_cpu_lock fills it again.
        // Without a spare the allocation must not sleep, since free_vmap_area_lock is held; if it
        // fails, va is still unchanged.
        lva = xchg(this_cpu_ptr(&ne_fit_preload_node), (vmap_area *)nullptr);
        if (!lva) {
            lva = (vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT);
            if (WARN_ON_ONCE(!lva))
                return -1;
        }
        // The new record takes the lower part and va keeps the upper: carving 0x2000 at 0x3000 out
        // of [0x1000, 0x9000) leaves [0x1000, 0x3000) in lva and [0x5000, 0x9000) in va.
        lva->va_start = va->va_start;
        lva->va_end = nva_start;
        va->va_start = nva_start + size;
        break;
    }
    // va is already shrunk here, so lva does not overlap it. lva belongs directly below va, which
    // makes va's node a valid starting point for the insert.
    augment_tree_propagate_from(va);
    if (lva)
        insert_vmap_area_augment(lva, &va->rb_node, root, head);
    return 0;
}

unsigned long __alloc_vmap_area(rb_root *root, list_head *head, unsigned long size,
                                unsigned long align, unsigned long vstart, unsigned long vend)
{
    // A range exactly the size of the request must not be widened by the
    // alignment, or an aligned request could never fill it.
    bool adjust_search_size = !(align <= PAGE_SIZE || vend - vstart == size);
    vmap_area *va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);
    if (!va)
        return vend;
    unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    // The search knows nothing of vend, so the range it finds may lie too high. vend can stand for
    // failure because a successful start is lower.
    if (nva_start + size > vend)
        return vend;
    if (va_clip(root, head, va, nva_start, size))
        return vend;
    return nva_start;
}

// Fills this CPU's spare record, then takes `lock` (free_vmap_area_lock).
static void preload_this_cpu_lock(spinlock *lock, gfp_t gfp_mask, int node) __acquires(lock)
{
    vmap_area *va = nullptr;
    // Done before locking because the allocation may sleep. The task can move to another CPU
    // meanwhile, whose slot may be full, hence the second look under the lock. A failed allocation
    // is ignored, as va_clip then tries on its own.
    if (!this_cpu_read(ne_fit_preload_node))
        va = (vmap_area *)kmem_cache_alloc(vmap_area_cachep, gfp_mask);
    spin_lock(lock);
    if (va) {
        vmap_area **slot = this_cpu_ptr(&ne_fit_preload_node);
        if (!*slot)
            *slot = va;
        else
            kmem_cache_free(vmap_area_cachep, va);
    }
}

static DEFINE_RATELIMIT_STATE(alloc_vmap_area_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask)
{
    // The result is an area or an error pointer, never null: -ENOMEM when the record cannot be
    // allocated, -EBUSY when no range fits or set-up has not run.
    BUG_ON(!size);
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(!is_power_of_2(align));

    if (unlikely(!vmap_initialized))
        return (vmap_area *)ERR_PTR(-EBUSY);
    __cond_resched();

    // Keeps just the flags that steer reclaim; others, such as __GFP_ZERO, do not reach the
    // allocation of the records.
    gfp_mask &= GFP_RECLAIM_MASK;
    vmap_area *va = (vmap_area *)kmem_cache_alloc(vmap_area_cachep, gfp_mask);
    if (unlikely(!va))
        return (vmap_area *)ERR_PTR(-ENOMEM);

    bool purged = false;
    for (;;) {
        preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
        unsigned long addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size,
                                               align, vstart, vend);
        spin_unlock(&free_vmap_area_lock);

        if (addr != vend) {
            va->va_start = addr;
            va->va_end = addr + size;
            va->vm = nullptr;
            spin_lock(&vmap_area_lock);
            insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
            spin_unlock(&vmap_area_lock);
            BUG_ON(!IS_ALIGNED(va->va_start, align));
            BUG_ON(va->va_start < vstart);
            BUG_ON(va->va_end > vend);
            return va;
        }

        // Lazily freed ranges may hold the space: purge once, then ask
        // those who can give address space back.
        if (!purged) {
            purge_vmap_area_lazy();
            purged = true;
            continue;
        }
        unsigned long freed = 0;
        blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
        if (freed > 0) {
            // Ranges given back may be waiting in the purge tree, so another purge is allowed. The
            // loop ends when the callbacks report 0.
            purged = false;
            continue;
        }
        break;
    }

    if (!(gfp_mask & __GFP_NOWARN) && ___ratelimit(&alloc_vmap_area_rs, "alloc_vmap_area"))
        pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
    kmem_cache_free(vmap_area_cachep, va);
    return (vmap_area *)ERR_PTR(-EBUSY);
}

int register_vmap_purge_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// ---- lazy freeing and purging ---------------------------------------------------

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    LIST_HEAD(local_purge_list);

    spin_lock(&purge_vmap_area_lock);
    purge_vmap_area_root = RB_ROOT;
    list_splice_init(&purge_vmap_area_list, &local_purge_list);
    spin_unlock(&purge_vmap_area_lock);
    // With nothing waiting there is no flush, even for a start and end passed in, and false tells
    // the caller so.
    if (list_empty(&local_purge_list))
        return false;

    // The list is sorted, so its two ends bound all its ranges: [0x1000, 0x3000) and [0x8000,
    // 0x9000) need one flush from 0x1000 to 0x9000. Callers without a range of their own pass
    // ULONG_MAX and 0, which drop out here.
    start = min(start, list_first_entry(&local_purge_list, vmap_area, list)->va_start);
    end = max(end, list_last_entry(&local_purge_list, vmap_area, list)->va_end);
    // Must come before a range enters the free tree: a new owner could otherwise reach the old
    // pages through stale translations.
    flush_tlb_kernel_range(start, end);

    long resched_threshold = (long)lazy_max_pages() << 1;
    spin_lock(&free_vmap_area_lock);
    vmap_area *va, *n_va;
    list_for_each_entry_safe(va, n_va, &local_purge_list, list) {
        // Read before the merge, which may free va.
        long nr = (long)(va_size(va) >> PAGE_SHIFT);
        list_del(&va->list);
        RB_CLEAR_NODE(&va->rb_node);
        // an overlap leaves the range out, its pages still counted
        if (!merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list))
            continue;
        atomic_long_sub(nr, &vmap_lazy_nr);
        // Below twice the limit the lock is let go after each range so that allocators can get in;
        // above it the purge holds on to catch up. The remaining ranges are on a private list, so
        // the break disturbs nothing.
        if (atomic_long_read(&vmap_lazy_nr) < resched_threshold) {
            spin_unlock(&free_vmap_area_lock);
            __cond_resched();
            spin_lock(&free_vmap_area_lock);
        }
    }
    spin_unlock(&free_vmap_area_lock);
    return true;
}

void purge_vmap_area_lazy(void)
{
    mutex_lock(&vmap_purge_lock);
    // Goes first so that ranges it frees lazily are part of the purge that follows.
    purge_fragmented_blocks_allcpus();
    __purge_vmap_area_lazy(ULONG_MAX, 0);
    mutex_unlock(&vmap_purge_lock);
}

static void drain_vmap_area_work(work_struct *work)
{
    // Frees can arrive while the purge runs, so it repeats until the backlog is within the limit,
    // dropping the mutex between rounds.
    do {
        mutex_lock(&vmap_purge_lock);
        __purge_vmap_area_lazy(ULONG_MAX, 0);
        mutex_unlock(&vmap_purge_lock);
    } while (atomic_long_read(&vmap_lazy_nr) > (long)lazy_max_pages());
}

// The caller must have cleared the page table entries, since the purge only flushes. va must not
// be used afterwards, because a merge may have freed it.
void free_vmap_area_noflush(vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    unlink_va(va, &vmap_area_root);
    spin_unlock(&vmap_area_lock);

    // Counted before the range enters the purge tree; otherwise a purge could subtract its pages
    // first and drive the count below zero.
    long nr_lazy = atomic_long_add_return((long)(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);

    spin_lock(&purge_vmap_area_lock);
    merge_or_add_vmap_area(va, &purge_vmap_area_root, &purge_vmap_area_list);
    spin_unlock(&purge_vmap_area_lock);

    if (unlikely(nr_lazy > (long)lazy_max_pages()))
        queue_work(system_wq, &drain_vmap_work);
}

void free_vmap_area(vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    unlink_va(va, &vmap_area_root);
    spin_unlock(&vmap_area_lock);

    spin_lock(&free_vmap_area_lock);
    merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
    spin_unlock(&free_vmap_area_lock);
}

// ---- boot set-up ----------------------------------------------------------------

// Seeds the free tree with everything outside the busy ranges, [1, 2^64 - 1).
static void vmap_init_free_space(void)
{
    unsigned long vmap_start = 1;
    const unsigned long vmap_end = ULONG_MAX;
    vmap_area *busy;

    // Needs a busy list that is complete and sorted. Busy [0x1000, 0x5000) and [0x8000, 0x9000)
    // give free [1, 0x1000), [0x5000, 0x8000) and [0x9000, 2^64 - 1).
    list_for_each_entry(busy, &vmap_area_list, list) {
        if (busy->va_start > vmap_start) {
            vmap_area *free = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
            if (!WARN_ON_ONCE(!free)) {
                free->va_start = vmap_start;
                free->va_end = busy->va_start;
                insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
            }
        }
        vmap_start = busy->va_end;
    }
    if (vmap_end > vmap_start) {
        vmap_area *free = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
        if (!WARN_ON_ONCE(!free)) {
            free->va_start = vmap_start;
            free->va_end = vmap_end;
            insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
        }
    }
}

// The order matters: the record cache comes first because the records are taken from it, the
// kernel image must be on vmlist before the list is walked, the free tree is derived from the
// finished busy list, and vmap_initialized is set last to open alloc_vmap_area.
void vmalloc_init(void)
{
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 8, SLAB_PANIC_ON_FAILURE,
                                         nullptr);
    vmap_block_init_cpus();
    vfree_deferred_init_cpus();

    vmap_reserve_boot_ranges();
    for (vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        vmap_area *va = (vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
        if (WARN_ON_ONCE(!va))
            continue;
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
    }
    vmap_init_free_space();
    vmap_initialized = true;
}
