// Managed device resources: every acquisition a driver makes on behalf of a
// device is recorded on the device's list together with the function that
// undoes it; detaching the driver releases the list newest first.
//
// Locking: dev->devres_lock (interrupts off) protects dev->devres_list and
// the group markers on it. Records are allocated before the lock is taken
// and released and freed after it is dropped, so release functions may
// sleep and may themselves use these calls.
#include <ovrel/device.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/percpu.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <asm/sections.h>

// What every entry of the list starts with: ordinary records and group
// markers alike. A group marker is recognised by its release function.
struct devres_node {
    list_head entry;
    dr_release_t release;
    const char *name;
    size_t size;
};

// The payload starts this far into a record, so that it has the alignment
// of general-purpose allocations and can be handed to devices for DMA.
#define DEVRES_PAYLOAD_OFFSET 128

struct devres_record {
    devres_node node;
    u8 pad[DEVRES_PAYLOAD_OFFSET - sizeof(devres_node)];
    u8 data[];
};
static_assert(__builtin_offsetof(devres_record, data) == DEVRES_PAYLOAD_OFFSET);
static_assert(__builtin_offsetof(devres_record, node) == 0);

// One allocation holds both markers of a group.
struct devres_group_record {
    devres_node open_marker;
    devres_node close_marker;
    void *group_id;
    int span_mark; // scratch while a range is being removed
};
static_assert(__builtin_offsetof(devres_group_record, open_marker) == 0);

static void group_open_release(device *dev, void *res) {}
static void group_close_release(device *dev, void *res) {}

static devres_group_record *node_to_group(devres_node *node)
{
    if (node->release == group_open_release)
        return container_of(node, devres_group_record, open_marker);
    if (node->release == group_close_release)
        return container_of(node, devres_group_record, close_marker);
    return nullptr;
}

static devres_record *payload_to_record(void *res)
{
    return container_of((u8 *)res, devres_record, data[0]);
}

static devres_node *entry_to_node(list_head *e) { return container_of(e, devres_node, entry); }

static bool in_rodata(const void *p)
{
    return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

static void init_node(devres_node *node, dr_release_t release, const char *name, size_t size)
{
    INIT_LIST_HEAD(&node->entry);
    node->release = release;
    node->name = name;
    node->size = size;
}

// The record header is always cleared; the payload only when asked.
static devres_record *alloc_record(dr_release_t release, size_t size, gfp_t gfp, int nid,
                                   const char *name)
{
    size_t total;
    if (__builtin_add_overflow(size, (size_t)DEVRES_PAYLOAD_OFFSET, &total))
        return nullptr;
    devres_record *dr = (devres_record *)__kmalloc_node(total, gfp & ~__GFP_ZERO, nid);
    if (unlikely(!dr))
        return nullptr;
    memset(dr, 0, DEVRES_PAYLOAD_OFFSET);
    if (gfp & __GFP_ZERO)
        memset(dr->data, 0, size);
    init_node(&dr->node, release, name, size);
    return dr;
}

static void add_node_locked(device *dev, devres_node *node) __requires(dev->devres_lock)
{
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_list);
}

static void replace_node_locked(devres_node *old, devres_node *fresh)
{
    fresh->entry.next = old->entry.next;
    fresh->entry.prev = old->entry.prev;
    fresh->entry.next->prev = &fresh->entry;
    fresh->entry.prev->next = &fresh->entry;
    INIT_LIST_HEAD(&old->entry);
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
    devres_record *dr = alloc_record(release, size, gfp | __GFP_ZERO, nid, name);
    return dr ? dr->data : nullptr;
}

void devres_free(void *res)
{
    if (!res)
        return;
    devres_record *dr = payload_to_record(res);
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

void devres_add(device *dev, void *res)
{
    devres_record *dr = payload_to_record(res);
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    add_node_locked(dev, &dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The newest record with this release function that `match` accepts.
static devres_record *find_record_locked(device *dev, dr_release_t release, dr_match_t match,
                                         void *match_data) __requires(dev->devres_lock)
{
    for (list_head *e = dev->devres_list.prev; e != &dev->devres_list; e = e->prev) {
        devres_record *dr = container_of(entry_to_node(e), devres_record, node);
        if (dr->node.release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *dev, void *res, void *data), void *data)
{
    unsigned long flags;

    if (!fn)
        return;
    spin_lock_irqsave(&dev->devres_lock, flags);
    for (list_head *e = dev->devres_list.prev, *prev; e != &dev->devres_list; e = prev) {
        prev = e->prev;
        devres_record *dr = container_of(entry_to_node(e), devres_record, node);
        if (dr->node.release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_record *dr = find_record_locked(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
    devres_record *fresh = payload_to_record(new_res);
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_record *dr = find_record_locked(dev, fresh->node.release, match, match_data);
    if (!dr) {
        add_node_locked(dev, &fresh->node);
        dr = fresh;
        fresh = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (fresh)
        devres_free(new_res);
    return dr->data;
}

void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_record *dr = find_record_locked(dev, release, match, match_data);
    if (dr)
        list_del_init(&dr->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

// Moves the entries of [first, end) that are to be released onto `todo`,
// oldest first: every ordinary record, and the open marker of every group
// that lies wholly inside the range (its close marker is unlinked). Groups
// only partly inside stay. Answers the number of ordinary records moved.
static int remove_range_locked(device *dev, list_head *first, list_head *end, list_head *todo)
    __requires(dev->devres_lock)
{
    int records = 0, markers = 0;

    for (list_head *cur = first, *next; cur != end; cur = next) {
        next = cur->next;
        devres_node *node = entry_to_node(cur);
        devres_group_record *grp = node_to_group(node);
        if (grp) {
            grp->span_mark = 0;
            markers++;
            continue;
        }
        if (cur == first)
            first = next;
        list_move_tail(cur, todo);
        records++;
    }
    if (!markers)
        return records;

    // Only markers are left in the range. A group gets one mark for each
    // of its markers inside, and one more when it was never closed: two
    // marks mean the whole group is inside.
    for (list_head *cur = first, *next; cur != end; cur = next) {
        next = cur->next;
        devres_group_record *grp = node_to_group(entry_to_node(cur));
        BUG_ON(!grp || list_empty(&grp->open_marker.entry));
        grp->span_mark++;
        if (list_empty(&grp->close_marker.entry))
            grp->span_mark++;
        BUG_ON(grp->span_mark <= 0 || grp->span_mark > 2);
        if (grp->span_mark == 2) {
            list_move_tail(&grp->open_marker.entry, todo);
            list_del_init(&grp->close_marker.entry);
        }
    }
    return records;
}

// Releases and frees the entries on `todo`, newest first.
static void release_todo(device *dev, list_head *todo)
{
    while (!list_empty(todo)) {
        devres_node *node = entry_to_node(todo->prev);
        list_del_init(&node->entry);
        // Records and groups both start with their (first) node; a group's
        // release does nothing and has no payload.
        void *payload = node_to_group(node) ? nullptr : container_of(node, devres_record, node)->data;
        node->release(dev, payload);
        kfree(node);
    }
}

int devres_release_all(device *dev)
{
    LIST_HEAD(todo);
    unsigned long flags;

    // A device whose record was never initialised has no list to walk.
    if (WARN_ON(dev->devres_list.next == nullptr))
        return -ENODEV;
    if (list_empty(&dev->devres_list))
        return 0;
    spin_lock_irqsave(&dev->devres_lock, flags);
    int count = remove_range_locked(dev, dev->devres_list.next, &dev->devres_list, &todo);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    release_todo(dev, &todo);
    return count;
}

// --- groups ----------------------------------------------------------------

// The newest group with this id, or with a null id the newest open one.
static devres_group_record *find_group_locked(device *dev, void *id) __requires(dev->devres_lock)
{
    for (list_head *e = dev->devres_list.prev; e != &dev->devres_list; e = e->prev) {
        devres_node *node = entry_to_node(e);
        if (node->release != group_open_release)
            continue;
        devres_group_record *grp = container_of(node, devres_group_record, open_marker);
        if (id) {
            if (grp->group_id == id)
                return grp;
        } else if (list_empty(&grp->close_marker.entry)) {
            return grp;
        }
    }
    return nullptr;
}

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
    devres_group_record *grp = (devres_group_record *)kmalloc(sizeof(*grp), gfp);
    unsigned long flags;

    if (unlikely(!grp))
        return nullptr;
    init_node(&grp->open_marker, group_open_release, "grp<", 0);
    init_node(&grp->close_marker, group_close_release, "grp>", 0);
    grp->group_id = id ? id : grp;
    grp->span_mark = 0;

    spin_lock_irqsave(&dev->devres_lock, flags);
    add_node_locked(dev, &grp->open_marker);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return grp->group_id;
}

void devres_close_group(device *dev, void *id)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group_record *grp = find_group_locked(dev, id);
    if (grp)
        add_node_locked(dev, &grp->close_marker);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    WARN_ON(!grp);
}

void devres_remove_group(device *dev, void *id)
{
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group_record *grp = find_group_locked(dev, id);
    if (grp) {
        list_del_init(&grp->open_marker.entry);
        list_del_init(&grp->close_marker.entry);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (WARN_ON(!grp))
        return;
    kfree(grp);
}

int devres_release_group(device *dev, void *id)
{
    LIST_HEAD(todo);
    unsigned long flags;
    int count = 0;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group_record *grp = find_group_locked(dev, id);
    if (grp) {
        list_head *first = &grp->open_marker.entry;
        list_head *end = &dev->devres_list;
        if (!list_empty(&grp->close_marker.entry))
            end = grp->close_marker.entry.next;
        count = remove_range_locked(dev, first, end, &todo);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        release_todo(dev, &todo);
        return count;
    }
    // An empty list means the device is being torn down and its groups
    // went with it: not the caller's mistake.
    bool empty = list_empty(&dev->devres_list);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (!empty)
        WARN_ON(1);
    return 0;
}

// --- managed memory -----------------------------------------------------------

// The memory is the record's payload: freeing the record frees it.
static void devm_kmalloc_release(device *dev, void *res) {}

static int devm_kmalloc_match(device *dev, void *res, void *data) { return res == data; }

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
    if (unlikely(!size))
        return ZERO_SIZE_PTR;
    devres_record *dr = alloc_record(devm_kmalloc_release, size, gfp, dev_to_node(dev),
                                     "devm_kzalloc_release");
    if (unlikely(!dr))
        return nullptr;
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(device *dev, const void *p)
{
    if (unlikely(in_rodata(p) || ZERO_OR_NULL_PTR(p)))
        return;
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, (void *)p);
    WARN_ON(rc);
}

void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
    unsigned long flags;
    size_t total;

    if (unlikely(!new_size)) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (unlikely(ZERO_OR_NULL_PTR(ptr)))
        return devm_kmalloc(dev, new_size, gfp);
    // Constant strings from devm_kstrdup_const cannot grow in place.
    if (WARN_ON(in_rodata(ptr)))
        return nullptr;
    if (__builtin_add_overflow(new_size, (size_t)DEVRES_PAYLOAD_OFFSET, &total))
        return nullptr;

    devres_record *old_dr = payload_to_record(ptr);
    size_t usable = ksize(old_dr);
    if (!usable) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    if (total <= usable)
        return ptr;

    devres_record *new_dr = alloc_record(devm_kmalloc_release, new_size, gfp, dev_to_node(dev),
                                         "devm_krealloc_release");
    if (!new_dr)
        return nullptr;

    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_record *found = find_record_locked(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
    if (found)
        replace_node_locked(&found->node, &new_dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (!found) {
        kfree(new_dr);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    // The whole usable payload of the old record, so that bytes beyond the
    // size asked for earlier survive as krealloc keeps them.
    memcpy(new_dr->data, old_dr->data, usable - DEVRES_PAYLOAD_OFFSET);
    kfree(old_dr);
    return new_dr->data;
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)devm_kmalloc(dev, len, gfp);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp)
{
    if (in_rodata(s))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char *p = (char *)devm_kmalloc(dev, len + 1, gfp);
    if (!p)
        return nullptr;
    vsnprintf(p, len + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

// --- managed pages and per-CPU areas --------------------------------------------

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

static int devm_pages_match(device *dev, void *res, void *p)
{
    return ((pages_devres *)res)->addr == ((pages_devres *)p)->addr;
}

static void devm_pages_release(device *dev, void *res)
{
    pages_devres *pd = (pages_devres *)res;
    free_pages(pd->addr, pd->order);
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp, order);
    if (unlikely(!addr))
        return 0;
    pages_devres *pd = (pages_devres *)devres_alloc(devm_pages_release, sizeof(*pd), GFP_KERNEL);
    if (unlikely(!pd)) {
        free_pages(addr, order);
        return 0;
    }
    pd->addr = addr;
    pd->order = order;
    devres_add(dev, pd);
    return addr;
}

void devm_free_pages(device *dev, unsigned long addr)
{
    pages_devres pd = {.addr = addr, .order = 0};
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &pd));
}

static void devm_percpu_release(device *dev, void *pdata) { free_percpu(*(void **)pdata); }

static int devm_percpu_match(device *dev, void *data, void *p) { return *(void **)data == p; }

void *__devm_alloc_percpu(device *dev, size_t size, size_t align)
{
    void *pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    void **p = (void **)devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL);
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(device *dev, void *pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

// --- actions -------------------------------------------------------------------

struct action_devres {
    void *data;
    void (*action)(void *);
};

static int devm_action_match(device *dev, void *res, void *p)
{
    action_devres *devres = (action_devres *)res;
    action_devres *target = (action_devres *)p;
    return devres->action == target->action && devres->data == target->data;
}

static void devm_action_release(device *dev, void *res)
{
    action_devres *devres = (action_devres *)res;
    devres->action(devres->data);
}

int devm_add_action(device *dev, void (*action)(void *), void *data)
{
    action_devres *devres =
        (action_devres *)devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}

void devm_remove_action(device *dev, void (*action)(void *), void *data)
{
    action_devres devres = {.data = data, .action = action};
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(device *dev, void (*action)(void *), void *data)
{
    action_devres devres = {.data = data, .action = action};
    WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}
