// What user space sees of the slab caches: the per-cache attributes of the
// sysfs directory, the directory names of mergeable caches, the owner-record
// tables of the debugfs trace files, /proc/slabinfo and the unreclaimable
// report of the out-of-memory killer. Each file's text is produced here into
// a caller's buffer; the file systems only move it.
//
// Locking: attribute reads take no cache-wide lock; counts over partial
// lists and the trace scans take each node's lists_lock; per-CPU values are
// unsynchronised snapshots. The /proc/slabinfo text is produced under
// slab_caches_lock.
#include "slab.h"
#include "slab_files.h"
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/kstrtox.h>
#include <ovrel/bitmap.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <ovrel/jiffies.h>
#include <ovrel/sort.h>
#include <ovrel/irqflags.h>
#include <ovrel/sysfs.h>
#include <ovrel/init.h>

// ---- directory names -----------------------------------------------------------------------

int create_unique_id(kmem_cache *s, char *name)
{
    // The name is a colon, one letter per flag that is set, a dash if there were letters, and the
    // slot size padded to seven digits. A 192-byte slot gives ":0000192", and with
    // SLAB_RECLAIM_ACCOUNT it gives ":a-0000192". Two caches that agree in these flags and in slot
    // size get the same name, so they could not both own a directory under it.
    char *p = name;
    *p++ = ':';
    if (s->flags & SLAB_CACHE_DMA)
        *p++ = 'd';
    if (s->flags & SLAB_CACHE_DMA32)
        *p++ = 'D';
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & SLAB_SANITY_CHECKS)
        *p++ = 'F';
    if (s->flags & SLAB_MEMCG_ACCOUNT)
        *p++ = 'A';
    if (p != name + 1)
        *p++ = '-';
    int n = snprintf(p, (size_t)(SLAB_ID_LEN - (p - name)), "%07u", s->slot_size);
    // snprintf returns the length it wanted to write, so a result equal to the remaining room
    // already means that the terminator displaced the last digit. That is why the test is >= and
    // not >.
    if (WARN_ON(n < 0 || p + n >= name + SLAB_ID_LEN))
        return -EINVAL;
    return 0;
}

bool slab_dir_named_after_cache(kmem_cache *s)
{
    // sysfs_slab_add acts on this answer: true puts the directory under the cache's own name,
    // false puts it under the ID from create_unique_id and makes the cache's name a link to it.
    return slab_unmergeable(s) ||
           (disable_higher_order_debug && (slub_debug & (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)));
}

// ---- counting attributes ---------------------------------------------------------------------

enum {
    SO_ALL = 1 << 0,     // every slab of the node counters
    SO_PARTIAL = 1 << 1, // the node partial lists
    SO_CPU = 1 << 2,     // CPU slabs and their partial chains
    SO_OBJECTS = 1 << 3, // objects rather than slabs
    SO_TOTAL = 1 << 4,   // object slots rather than objects in use
};

// Sums over the slabs of one node's partial list, either the objects in use or the free slots. The
// list can change at any moment, so the walk holds lists_lock with interrupts off, and its cost
// grows with the length of the list.
static unsigned long count_partial(kmem_cache_node *n, bool in_use)
{
    unsigned long flags, x = 0;
    slab *sl;
    spin_lock_irqsave(&n->lists_lock, flags);
    list_for_each_entry(sl, &n->partial_list, node_link) x += in_use ? sl->in_use : sl->slot_count - sl->in_use;
    spin_unlock_irqrestore(&n->lists_lock, flags);
    return x;
}

// Produces the text of the SHOW_COUNT attributes. Counts are gathered per node and in total at
// once, first from the CPUs, then from the node structures. SO_ALL wins over SO_PARTIAL, and below
// SO_ALL, SO_TOTAL wins over SO_OBJECTS. Without SO_OBJECTS or SO_TOTAL the unit is slabs.
static ssize_t show_slab_objects(kmem_cache *s, char *buf, unsigned long flags)
{
    unsigned long total = 0;
    unsigned long *nodes = (unsigned long *)kzalloc(MAX_NUMNODES * sizeof(unsigned long), GFP_KERNEL);
    if (!nodes)
        return -ENOMEM;
    if (flags & SO_CPU) {
        int cpu;
        for_each_possible_cpu(cpu) {
            kmem_cache_percpu *c = per_cpu_ptr(s->cpu_state, cpu);
            // The owning CPU may replace its slab meanwhile. One READ_ONCE into a local makes the
            // null test and the later use see the same pointer.
            slab *sl = READ_ONCE(c->current_slab);
            if (!sl)
                continue;
            // a CPU slab counts once; its chain by the head's length
            nodes[slab_nid(sl)]++;
            total++;
            slab *partial = READ_ONCE(c->partial_slabs);
            if (partial) {
                // The head's chain_length stands for the whole chain, which avoids walking links
                // that the owning CPU may be changing. All of the chain is booked on the head's
                // node, even if later slabs come from another one.
                nodes[slab_nid(partial)] += (unsigned long)partial->chain_length;
                total += (unsigned long)partial->chain_length;
            }
        }
    }
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        unsigned long x = 0;
        if (flags & SO_ALL) {
            // Objects in use are derived by subtraction: with 640 slots on the node and 40 free
            // slots on its partial list, the result is 600. Free slots in slabs that are not on
            // that list, such as CPU slabs, therefore count as in use.
            if (flags & SO_TOTAL)
                x = (unsigned long)atomic_long_read(&n->total_objects);
            else if (flags & SO_OBJECTS)
                x = (unsigned long)atomic_long_read(&n->total_objects) - count_partial(n, false);
            else
                x = (unsigned long)atomic_long_read(&n->slab_count);
        } else if (flags & SO_PARTIAL) {
            // The slab count comes from a ready counter and needs no walk, whereas the object
            // count has to visit the partial list under its lock.
            x = (flags & SO_OBJECTS) ? count_partial(n, true) : n->nr_partial_slabs;
        } else {
            // With SO_CPU alone the CPU loop has already counted everything, so the node counters
            // add nothing.
            continue;
        }
        total += x;
        nodes[node] += x;
    }
    // The total comes first, followed by the nodes with a nonzero count, for example "8 N0=3
    // N1=5". scnprintf returns the characters really stored, so len stays below PAGE_SIZE and the
    // remaining size passed on cannot wrap around.
    int len = scnprintf(buf, PAGE_SIZE, "%lu", total);
    for (int node = 0; node < MAX_NUMNODES; node++)
        if (nodes[node])
            len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, " N%d=%lu", node, nodes[node]);
    len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "\n");
    kfree(nodes);
    return len;
}

// ---- the attributes ---------------------------------------------------------------------------

#define SHOW_U(name, expr)                                                                             \
    static ssize_t name##_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", (expr)); }
// The double negation turns the masked bit into 0 or 1. Without it the file would show the numeric
// value of the flag.
#define SHOW_FLAG(name, flag)                                                                          \
    static ssize_t name##_show(kmem_cache *s, char *buf)                                               \
    {                                                                                                  \
        return scnprintf(buf, PAGE_SIZE, "%d\n", !!(s->flags & (flag)));                               \
    }
#define SHOW_COUNT(name, flags)                                                                        \
    static ssize_t name##_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, (flags)); }

SHOW_U(slab_size, s->slot_size)
SHOW_U(object_size, s->object_size)
SHOW_U(objs_per_slab, oo_objects(s->slab_layout))
SHOW_U(order, oo_order(s->slab_layout))
SHOW_U(cpu_partial, s->cpu_partial)
SHOW_U(align, s->align)
SHOW_U(usersize, s->usersize)
SHOW_U(remote_node_defrag_ratio, s->remote_node_defrag_ratio / 10)
SHOW_FLAG(hwcache_align, SLAB_HWCACHE_ALIGN)
SHOW_FLAG(reclaim_account, SLAB_RECLAIM_ACCOUNT)
SHOW_FLAG(destroy_by_rcu, SLAB_DESTROY_BY_RCU)
SHOW_FLAG(sanity_checks, SLAB_SANITY_CHECKS)
SHOW_FLAG(trace, SLAB_TRACE)
SHOW_FLAG(red_zone, SLAB_RED_ZONE)
SHOW_FLAG(poison, SLAB_POISON)
SHOW_FLAG(store_user, SLAB_STORE_USER)
SHOW_FLAG(cache_dma, SLAB_CACHE_DMA)
SHOW_COUNT(objects, SO_ALL | SO_OBJECTS)
SHOW_COUNT(objects_partial, SO_PARTIAL | SO_OBJECTS)
SHOW_COUNT(partial, SO_PARTIAL)
SHOW_COUNT(cpu_slabs, SO_CPU)
SHOW_COUNT(total_objects, SO_ALL | SO_TOTAL)
SHOW_COUNT(slabs, SO_ALL)

static ssize_t min_partial_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%lu\n", s->min_partial); }
// Base 10 is fixed, so a "0x" prefix is refused. On a parse error the old value stays. Success
// returns the full length, which tells the writer that all its input was consumed.
static ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned long min;
    int err = kstrtoul(buf, 10, &min);
    if (err)
        return err;
    s->min_partial = min;
    return (ssize_t)length;
}

static ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned int objects;
    int err = kstrtouint(buf, 10, &objects);
    if (err)
        return err;
    // A cache with debug flags accepts nothing but 0 here, so its per-CPU partial chains cannot be
    // switched on through this file.
    if (objects && (s->flags & SLAB_DEBUG_FLAGS))
        return -EINVAL;
    s->cpu_partial = objects;
    // The object target becomes a limit in slabs by taking slabs as half full and rounding up: 30
    // objects at 16 per slab give 60 / 16, so 4 slabs. slabs_cpu_partial_show makes the same
    // half-full assumption. The flush that follows empties what the CPUs gathered under the old
    // limit.
    s->cpu_partial_slab_limit = DIV_ROUND_UP(2 * objects, oo_objects(s->slab_layout));
    flush_all_cpus(s);
    return (ssize_t)length;
}

static ssize_t ctor_show(kmem_cache *s, char *buf)
{
    // Returning 0 makes the file read as empty, which tells a cache without a constructor from one
    // whose symbol is printed.
    if (!s->ctor)
        return 0;
    return scnprintf(buf, PAGE_SIZE, "%pS\n", (void *)s->ctor);
}

static ssize_t aliases_show(kmem_cache *s, char *buf)
{
    // The cache's first user is not an alias, so three users show as 2. A negative user count is
    // shown as 0.
    return scnprintf(buf, PAGE_SIZE, "%d\n", s->users < 0 ? 0 : s->users - 1);
}

static ssize_t shrink_show(kmem_cache *s, char *buf) { return 0; }
static ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
    // Just the first character is examined, so "1\n" from a shell's echo is accepted.
    if (buf[0] != '1')
        return -EINVAL;
    kmem_cache_shrink(s);
    return (ssize_t)length;
}

// Prints objects with slabs in brackets: 3 chained slabs of 21 objects give 63 / 2, so "31(3)".
// The chains are read once for the sum and again for the per-CPU part, so the parts need not add
// up to the total on a busy system.
static ssize_t slabs_cpu_partial_show(kmem_cache *s, char *buf)
{
    unsigned int per_slab = oo_objects(s->slab_layout);
    int slabs = 0, cpu;
    for_each_online_cpu(cpu) {
        slab *sl = READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->partial_slabs);
        if (sl)
            slabs += sl->chain_length;
    }
    // an estimate: the chains' slabs are taken as half full
    int len = scnprintf(buf, PAGE_SIZE, "%d(%d)", (int)(slabs * per_slab / 2), slabs);
    for_each_online_cpu(cpu) {
        slab *sl = READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->partial_slabs);
        if (sl)
            len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, " C%d=%d(%d)", cpu,
                             (int)(sl->chain_length * per_slab / 2), sl->chain_length);
    }
    len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "\n");
    return len;
}

static ssize_t validate_show(kmem_cache *s, char *buf) { return 0; }
static ssize_t validate_store(kmem_cache *s, const char *buf, size_t length)
{
    // Validation is refused for a cache without debug flags. A negative result of
    // validate_slab_cache goes back to the writer as the error, and any other result counts as a
    // successful write.
    if (buf[0] != '1' || !(s->flags & SLAB_DEBUG_FLAGS))
        return -EINVAL;
    long ret = validate_slab_cache(s);
    if (ret < 0)
        return ret;
    return (ssize_t)length;
}

static ssize_t remote_node_defrag_ratio_store(kmem_cache *s, const char *buf, size_t length)
{
    unsigned int ratio;
    int err = kstrtouint(buf, 10, &ratio);
    if (err)
        return err;
    if (ratio > 100)
        return -ERANGE;
    // The stored value is ten times the percentage written, and the show function divides by ten
    // again. Writing 25 stores 250 and reads back as 25. Both places must keep the same factor.
    s->remote_node_defrag_ratio = ratio * 10;
    return (ssize_t)length;
}

#define RO(name) {#name, 0400, name##_show, nullptr}
#define RW(name) {#name, 0600, name##_show, name##_store}
// The one list of attributes: find_attr searches it by name, and slab_sysfs_attrs_init derives the
// sysfs attributes from it. A new entry needs its show function, and for RW its store function,
// named after the attribute, since the macros paste those names together.
const slab_attribute slab_attrs[] = {
    RO(slab_size),       RO(object_size),   RO(objs_per_slab), RO(order),
    RW(min_partial),     RW(cpu_partial),   RO(objects),       RO(objects_partial),
    RO(partial),         RO(cpu_slabs),     RO(ctor),          RO(aliases),
    RO(align),           RO(hwcache_align), RO(reclaim_account), RO(destroy_by_rcu),
    RW(shrink),          RO(slabs_cpu_partial), RO(total_objects), RO(slabs),
    RO(sanity_checks),   RO(trace),         RO(red_zone),      RO(poison),
    RO(store_user),      RW(validate),      RO(cache_dma),     RW(remote_node_defrag_ratio),
    RO(usersize),
};
const unsigned int slab_attrs_count = ARRAY_SIZE(slab_attrs);

static const slab_attribute *find_attr(const char *name)
{
    for (const slab_attribute &a : slab_attrs)
        if (!strcmp(a.name, name))
            return &a;
    return nullptr;
}

ssize_t slab_attr_show(kmem_cache *s, const char *name, char *buf)
{
    const slab_attribute *a = find_attr(name);
    // The same error covers an unknown name and an attribute that lacks this direction. In
    // slab_attr_store this is what refuses writes to the RO entries, whatever the file mode
    // allows.
    if (!a || !a->show)
        return -EIO;
    return a->show(s, buf);
}

ssize_t slab_attr_store(kmem_cache *s, const char *name, const char *buf, size_t len)
{
    const slab_attribute *a = find_attr(name);
    if (!a || !a->store)
        return -EIO;
    return a->store(s, buf, len);
}

// ---- /proc/slabinfo ---------------------------------------------------------------------------

void get_slabinfo(kmem_cache *s, slabinfo *sinfo)
{
    unsigned long nr_slabs = 0, nr_objs = 0, nr_free = 0;
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        nr_slabs += (unsigned long)atomic_long_read(&n->slab_count);
        nr_objs += (unsigned long)atomic_long_read(&n->total_objects);
        nr_free += count_partial(n, false);
    }
    // Free slots are counted on the partial lists alone, so slabs elsewhere count as fully used.
    // Slabs are not split into active and idle, which is why both slab figures are the same
    // number.
    sinfo->active_objs = nr_objs - nr_free;
    sinfo->num_objs = nr_objs;
    sinfo->active_slabs = nr_slabs;
    sinfo->num_slabs = nr_slabs;
    sinfo->objects_per_slab = oo_objects(s->slab_layout);
    sinfo->cache_order = oo_order(s->slab_layout);
}

void slabinfo_header(seq_buf *m)
{
    seq_buf_puts(m, "slabinfo - version: 2.1\n");
    // The column order here must match the printf calls of slabinfo_show_cache, because readers of
    // the file find values by position.
    seq_buf_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    seq_buf_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
    seq_buf_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
    seq_buf_putc(m, '\n');
}

void slabinfo_show_cache(seq_buf *m, kmem_cache *s)
{
    slabinfo sinfo;
    get_slabinfo(s, &sinfo);
    // The size column carries the slot size, not the object size, so it includes per-object
    // overhead. The last column turns the order into pages: order 3 prints 8.
    seq_buf_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->slot_size,
                   sinfo.objects_per_slab, 1 << sinfo.cache_order);
    // There are no such tunables to report, but the zeros keep every later column in its place.
    seq_buf_printf(m, " : tunables %4u %4u %4u", 0u, 0u, 0u);
    seq_buf_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, 0UL);
    seq_buf_putc(m, '\n');
}

void slabinfo_text(seq_buf *m)
{
    kmem_cache *s;
    mutex_lock(&slab_caches_lock);
    slabinfo_header(m);
    list_for_each_entry(s, &slab_caches, cache_link) slabinfo_show_cache(m, s);
    mutex_unlock(&slab_caches_lock);
}

ssize_t slabinfo_write(const char *buf, size_t count) { return -EIO; }

// ---- the unreclaimable report -----------------------------------------------------------------

void dump_unreclaimable_slab(void)
{
    // Memory is already short here, and the lock's holder may itself be waiting for memory. Giving
    // up with a message avoids blocking on it.
    if (!mutex_trylock(&slab_caches_lock)) {
        printk(KERN_WARNING "excessive unreclaimable slab but cannot dump stats\n");
        return;
    }
    printk(KERN_INFO "Unreclaimable slab info:\n");
    printk(KERN_INFO "Name                      Used          Total\n");
    kmem_cache *s;
    list_for_each_entry(s, &slab_caches, cache_link) {
        if (s->flags & SLAB_RECLAIM_ACCOUNT)
            continue;
        slabinfo sinfo;
        get_slabinfo(s, &sinfo);
        // Caches without any slots are left out. Sizes are objects times slot size, rounded down
        // to whole KB: 100 objects of 192 bytes show as 18KB.
        if (sinfo.num_objs > 0)
            printk(KERN_INFO "%-17s %10luKB %10luKB\n", s->name, (sinfo.active_objs * s->slot_size) / 1024,
                   (sinfo.num_objs * s->slot_size) / 1024);
    }
    mutex_unlock(&slab_caches_lock);
}

// ---- owner-record tables of the trace files ---------------------------------------------------

void free_loc_track(loc_track *t)
{
    kfree(t->loc);
    t->loc = nullptr;
    t->max = t->count = 0;
}

// Gives the table room for max records, on first use as well as for growth. The new array is
// filled before the old one is freed, so on failure the table is unchanged and still usable. max
// must not be below the current count.
static bool alloc_loc_track(loc_track *t, unsigned long max, gfp_t flags)
{
    location *l = (location *)kmalloc(max * sizeof(location), flags);
    if (!l)
        return false;
    if (t->count)
        memcpy(l, t->loc, sizeof(location) * t->count);
    kfree(t->loc);
    t->loc = l;
    t->max = max;
    return true;
}

// Adds one owner record, keeping the table sorted by (caller, stack, waste).
static bool add_location(loc_track *t, kmem_cache *s, const slab_track *track, unsigned int orig_size, int node)
{
    unsigned long age = jiffies - track->when;
    unsigned long caddr = track->addr;
    depot_stack_handle_t handle = track->handle;
    unsigned long waste = s->object_size - orig_size;
    // Binary search between two exclusive bounds: records up to start sort before the new one,
    // records from end on sort after it. When the bounds are adjacent, pos equals end, which is
    // the insertion point. An empty table starts with -1 and 0, so pos is 0 and no record is read.
    long start = -1, end = (long)t->count, pos;
    for (;;) {
        pos = start + (end - start + 1) / 2;
        if (pos == end)
            break;
        location *l = &t->loc[pos];
        if (caddr == l->addr && handle == l->handle && waste == l->waste) {
            l->count++;
            // A record with a zero time stamp still adds to the count and the node set, but its
            // age, pid and CPU are left out of the merged figures.
            if (track->when) {
                l->sum_time += age;
                if ((long)age < l->min_time)
                    l->min_time = (long)age;
                if ((long)age > l->max_time)
                    l->max_time = (long)age;
                if (track->pid < l->min_pid)
                    l->min_pid = track->pid;
                if (track->pid > l->max_pid)
                    l->max_pid = track->pid;
                __set_bit(track->cpu, l->cpus);
            }
            __set_bit(node, l->nodes);
            return true;
        }
        if (caddr < l->addr || (caddr == l->addr && handle < l->handle) ||
            (caddr == l->addr && handle == l->handle && waste < l->waste))
            end = pos;
        else
            start = pos;
    }
    // The caller holds lists_lock with interrupts off, so the allocation must not sleep. The table
    // doubles, from 36 to 72 records and so on, which keeps copying rare. If it fails, this record
    // is dropped and the existing ones stay.
    if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
        return false;
    // The address is taken after the growth step because that may have moved the table. The index
    // pos remains valid.
    location *l = t->loc + pos;
    if (pos < (long)t->count)
        memmove(l + 1, l, (t->count - (unsigned long)pos) * sizeof(location));
    t->count++;
    l->count = 1;
    l->addr = caddr;
    l->sum_time = age;
    l->min_time = (long)age;
    l->max_time = (long)age;
    l->min_pid = track->pid;
    l->max_pid = track->pid;
    l->handle = handle;
    l->waste = waste;
    bitmap_zero(l->cpus, NR_CPUS);
    __set_bit(track->cpu, l->cpus);
    bitmap_zero(l->nodes, MAX_NUMNODES);
    __set_bit(node, l->nodes);
    return true;
}

// Records the owner of every slot that is not on the slab's free list. The list is first turned
// into a bitmap, so each slot needs one bit test instead of a list search. The caller holds
// lists_lock, and obj_map must have room for slot_count bits.
static void process_slab(loc_track *t, kmem_cache *s, slab *sl, enum track_item alloc, unsigned long *obj_map)
{
    bitmap_zero(obj_map, sl->slot_count);
    for (void *p = sl->free_head; p; p = get_freepointer(s, p))
        __set_bit(obj_to_index(s, sl, p), obj_map);
    // With red zoning the first object begins after its left red zone. Later objects follow at
    // slot_size intervals from there.
    char *first = (char *)slab_address(sl) + ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
    for (unsigned int i = 0; i < sl->slot_count; i++) {
        if (test_bit(i, obj_map))
            continue;
        char *p = first + (unsigned long)i * s->slot_size;
        add_location(t, s, get_track(s, p, alloc), get_orig_size(s, p), slab_nid(sl));
    }
}

static int cmp_loc_by_count(const void *a, const void *b)
{
    const location *la = (const location *)a, *lb = (const location *)b;
    // Larger counts sort first. Comparing instead of subtracting avoids squeezing an unsigned long
    // difference into an int.
    return la->count > lb->count ? -1 : la->count < lb->count ? 1 : 0;
}

// Fills t with one record per distinct owner, most frequent first. On success the caller has to
// release it with free_loc_track; on -ENOMEM it is already emptied. A slab on neither the partial
// nor the full list contributes nothing.
int slab_collect_locations(kmem_cache *s, enum track_item alloc, loc_track *t)
{
    t->loc = nullptr;
    t->max = t->count = t->idx = 0;
    // Slabs of a cache can have either layout, so the bitmap is sized for the larger object count.
    // It is allocated once, before any spinlock is taken, and reused for each slab.
    unsigned int bits = max(oo_objects(s->slab_layout), oo_objects(s->min_layout));
    unsigned long *obj_map = (unsigned long *)kzalloc(BITS_TO_LONGS(bits) * sizeof(unsigned long), GFP_KERNEL);
    if (!obj_map || !alloc_loc_track(t, 36, GFP_KERNEL)) {
        kfree(obj_map);
        free_loc_track(t);
        return -ENOMEM;
    }
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n || !atomic_long_read(&n->slab_count))
            continue;
        unsigned long flags;
        slab *sl;
        spin_lock_irqsave(&n->lists_lock, flags);
        list_for_each_entry(sl, &n->partial_list, node_link) process_slab(t, s, sl, alloc, obj_map);
        list_for_each_entry(sl, &n->full_list, node_link) process_slab(t, s, sl, alloc, obj_map);
        spin_unlock_irqrestore(&n->lists_lock, flags);
    }
    // After this the table is no longer in the key order that add_location searches by, so no
    // further records may be added.
    sort(t->loc, t->count, sizeof(location), cmp_loc_by_count, nullptr);
    kfree(obj_map);
    return 0;
}

void slab_location_show(seq_buf *m, const location *l)
{
    seq_buf_printf(m, "%7ld ", (long)l->count);
    if (l->addr)
        seq_buf_printf(m, "%pS", (void *)l->addr);
    else
        seq_buf_puts(m, "<not-available>");
    if (l->waste)
        seq_buf_printf(m, " waste=%lu/%lu", l->count * l->waste, l->waste);
    // A sum equal to the minimum means one age is enough. Otherwise minimum, average and maximum
    // are shown: ages 10, 20 and 60 sum to 90 and print "age=10/30/60". The count starts at 1 on
    // insertion, so the division is never by zero.
    if (l->sum_time != (unsigned long)l->min_time)
        seq_buf_printf(m, " age=%ld/%llu/%ld", l->min_time, (unsigned long long)(l->sum_time / l->count),
                       l->max_time);
    else
        seq_buf_printf(m, " age=%ld", l->min_time);
    if (l->min_pid != l->max_pid)
        seq_buf_printf(m, " pid=%ld-%ld", l->min_pid, l->max_pid);
    else
        seq_buf_printf(m, " pid=%ld", l->min_pid);
    if (num_online_cpus() > 1 && !bitmap_empty(l->cpus, NR_CPUS))
        seq_buf_printf(m, " cpus=%*pbl", (int)NR_CPUS, l->cpus);
    if (nr_online_nodes > 1 && !bitmap_empty(l->nodes, MAX_NUMNODES))
        seq_buf_printf(m, " nodes=%*pbl", (int)MAX_NUMNODES, l->nodes);
    if (l->handle) {
        unsigned long *entries;
        unsigned int nr = stack_depot_fetch(l->handle, &entries);
        // The stack starts on a line of its own, and every frame ends its line. The final newline
        // after the block then leaves an empty line between records that have stacks.
        seq_buf_putc(m, '\n');
        for (unsigned int j = 0; j < nr; j++)
            seq_buf_printf(m, "        %pS\n", (void *)entries[j]);
    }
    seq_buf_putc(m, '\n');
}

void slab_trace_text(seq_buf *m, const loc_track *t)
{
    if (!t->count) {
        seq_buf_puts(m, "No data\n");
        return;
    }
    for (unsigned long i = 0; i < t->count; i++)
        slab_location_show(m, &t->loc[i]);
}

// ---- the sysfs directories --------------------------------------------------------------------

static kset *slab_kset;

// Aliases made before sysfs existed, replayed by slab_sysfs_init.
struct saved_alias {
    kmem_cache *s;
    const char *name;
    saved_alias *next;
};
static saved_alias *alias_list; // protected by slab_caches_lock

static kmem_cache *kobj_to_cache(kobject *k) { return container_of(k, kmem_cache, sysfs_kobj); }

static ssize_t slab_sysfs_show(kobject *kobj, attribute *attr, char *buf)
{
    return slab_attr_show(kobj_to_cache(kobj), attr->name, buf);
}
static ssize_t slab_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    return slab_attr_store(kobj_to_cache(kobj), attr->name, buf, len);
}
// Runs when the last reference to the kobject is dropped. An open reference from sysfs thus keeps
// the cache structure alive until it is released.
static void slab_sysfs_kobj_release(kobject *kobj) { kmem_cache_release(kobj_to_cache(kobj)); }

static attribute slab_sysfs_attrs[ARRAY_SIZE(slab_attrs)];
// One element more than the table, for the null pointer that ends the list for sysfs.
static attribute *slab_sysfs_attr_ptrs[ARRAY_SIZE(slab_attrs) + 1];
static const attribute_group slab_attr_group = {.name = nullptr, .attrs = slab_sysfs_attr_ptrs};
static const attribute_group *slab_attr_groups[] = {&slab_attr_group, nullptr};
static const sysfs_ops slab_sysfs_ops = {slab_sysfs_show, slab_sysfs_store};
static const kobj_type slab_ktype = {slab_sysfs_kobj_release, &slab_sysfs_ops, slab_attr_groups};

// Must run before the first kobject is added to sysfs, because the directory's files are created
// from these pointers at that moment.
static void slab_sysfs_attrs_init(void)
{
    for (unsigned int i = 0; i < slab_attrs_count; i++) {
        slab_sysfs_attrs[i] = {slab_attrs[i].name, slab_attrs[i].mode};
        slab_sysfs_attr_ptrs[i] = &slab_sysfs_attrs[i];
    }
    slab_sysfs_attr_ptrs[slab_attrs_count] = nullptr;
}

int sysfs_slab_add(kmem_cache *s)
{
    // Without the kset there is no parent directory yet, so just the kobject is initialised and
    // success is returned. The directory itself is made when slab_sysfs_init goes through the
    // cache list.
    if (!slab_kset) {
        kobject_init(&s->sysfs_kobj, &slab_ktype);
        return 0;
    }
    bool own_name = slab_dir_named_after_cache(s);
    char id[SLAB_ID_LEN];
    const char *name = s->name;
    if (own_name) {
        // a directory of the cache's own name replaces a link of that name
        sysfs_remove_link(&slab_kset->kobj, s->name);
    } else {
        int err = create_unique_id(s, id);
        if (err)
            return err;
        name = id;
    }
    s->sysfs_kobj.kset = slab_kset;
    // The name is formatted into storage of the kobject's own, so the ID may live on this
    // function's stack.
    int err = kobject_init_and_add(&s->sysfs_kobj, &slab_ktype, nullptr, "%s", name);
    if (err)
        return err;
    if (!own_name)
        sysfs_slab_alias(s, s->name);
    return 0;
}

int sysfs_slab_alias(kmem_cache *s, const char *name)
{
    if (slab_state == FULL && slab_kset) {
        // A link of this name may remain from an earlier cache, and creating a second one would
        // fail.
        sysfs_remove_link(&slab_kset->kobj, name);
        return sysfs_create_link(&slab_kset->kobj, &s->sysfs_kobj, name);
    }
    saved_alias *al = (saved_alias *)kmalloc(sizeof(*al), GFP_KERNEL);
    if (!al)
        return -ENOMEM;
    al->s = s;
    al->name = name;
    // Entries are pushed at the front, so the replay handles the latest alias first.
    al->next = alias_list;
    alias_list = al;
    return 0;
}

// Takes the directory out of sysfs but keeps the reference. sysfs_slab_release later drops it,
// which can run the release callback and end the cache's life, so the cache must not be used after
// that second step.
void sysfs_slab_unlink(kmem_cache *s)
{
    if (slab_state >= FULL)
        kobject_del(&s->sysfs_kobj);
}

void sysfs_slab_release(kmem_cache *s)
{
    if (slab_state >= FULL)
        kobject_put(&s->sysfs_kobj);
}

int slab_sysfs_init(void)
{
    mutex_lock(&slab_caches_lock);
    slab_sysfs_attrs_init();
    slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_kset) {
        mutex_unlock(&slab_caches_lock);
        printk(KERN_ERR "Cannot register slab subsystem.\n");
        return -ENOSYS;
    }
    // Must come before both loops. While the state is below FULL, sysfs_slab_alias saves the alias
    // again instead of linking it, and the replay loop below would refill its own list without
    // end.
    slab_state = FULL;
    kmem_cache *s;
    // Directories come before the aliases, since a link needs its target in sysfs. A cache that
    // fails is reported and the loop goes on, so one failure does not hide the others.
    list_for_each_entry(s, &slab_caches, cache_link) {
        if (sysfs_slab_add(s))
            printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    }
    while (alias_list) {
        saved_alias *al = alias_list;
        alias_list = al->next;
        if (sysfs_slab_alias(al->s, al->name))
            printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    mutex_unlock(&slab_caches_lock);
    return 0;
}
#ifndef SLUB_HOST_BUILD
device_initcall(slab_sysfs_init);
#endif
