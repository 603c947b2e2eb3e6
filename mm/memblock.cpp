// Boot memory blocks: the "memory" and "reserved" lists, their editing,
// searches, boot allocation and memory limits.
//
// Locking: none. Everything here runs on the boot CPU before other CPUs
// start, or later under the memory-hotplug lock; lookups read the sorted
// arrays without a lock.
#define pr_fmt(fmt) fmt
#include <ovrel/memblock.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>
#include <ovrel/slab.h>
#include <ovrel/init.h>
#include <ovrel/sprintf.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <asm/memory.h>

// Keeps two address-sorted lists of physical ranges, one of the memory that exists and one of the
// parts already taken, and allocates at boot from what the second leaves of the first. Adding
// inserts the uncovered pieces and merges neighbours, while removing and retagging first split
// entries at the range borders. The walkers intersect memory with the gaps between reservations,
// the searches pick an aligned address from the result, and the allocators then reserve it.
// Growing a full list uses the same search and reserve steps, and works only after
// memblock_allow_resize.
#define INIT_MEMORY_ENTRIES 1024
#define INIT_RESERVED_ENTRIES (128 + 256 + 1)

bool slab_is_available(void);

// The placeholder entry of an empty list carries "no node" as well.
static memblock_entry memory_init_regions[INIT_MEMORY_ENTRIES] = {{0, 0, 0, MAX_NUMNODES}};
static memblock_entry reserved_init_regions[INIT_RESERVED_ENTRIES] = {{0, 0, 0, MAX_NUMNODES}};

// used_entries starts at 1 because the placeholder counts as an entry; an empty list is recognised
// by a first entry of size 0. This keeps regions[0] and regions[used_entries - 1] valid without a
// special case.
memblock_state memblock = {
    .alloc_low_first = false,
    .alloc_ceiling = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {.used_entries = 1, .max = INIT_MEMORY_ENTRIES, .bytes_total = 0,
               .regions = memory_init_regions, .name = "memory"},
    .reserved = {.used_entries = 1, .max = INIT_RESERVED_ENTRIES, .bytes_total = 0,
                 .regions = reserved_init_regions, .name = "reserved"},
};

bool memblock_log_on;
bool movable_node_mode;
unsigned long boot_max_frame;
// Mirrored kernel memory was asked for ("kernelcore=mirror").
bool mirrored_kernelcore;
// Set by memblock_mark_mirror; from then on allocations ask for mirrored memory first and fall
// back to the rest with a warning.
static bool mirror_present;
// While this is false memblock_double_array refuses to work, so an edit that needs more room than
// the static arrays have fails with -ENOMEM.
static bool can_resize;
// Whether the present array of each list came from kmalloc, which decides how it is released when
// the next doubling replaces it.
static bool memory_in_slab, reserved_in_slab;
// Set once memblock_free_all has run: from then on boot allocation is a
// misuse and is served by the slab allocator.
static bool handed_over;

static void memblock_reset_placeholder(memblock_list *type)
{
    type->regions[0] = {0, 0, 0, MAX_NUMNODES};
}

static int __init early_memblock(char *p)
{
    if (p && !strcmp(p, "debug"))
        memblock_log_on = true;
    return 0;
}
early_param("memblock", early_memblock);

static int __init cmdline_parse_movable_node(char *p)
{
    movable_node_mode = true;
    return 0;
}
early_param("movable_node", cmdline_parse_movable_node);

// The arguments are evaluated only when logging is on, so nothing may depend on their side
// effects.
#define memblock_dbg(fmt, ...)                                                \
    do {                                                                      \
        if (memblock_log_on)                                                  \
            pr_info(fmt, ##__VA_ARGS__);                                      \
    } while (0)

// size clipped so that base + size does not wrap
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    // Writes the clipped size back and also returns it, so callers get the size and the end from
    // one call. A size of PHYS_ADDR_MAX thus means "up to the top": with base 0x9000 the end
    // becomes PHYS_ADDR_MAX.
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

static bool memblock_slab_ready(void) { return handed_over && slab_is_available(); }

// Ranges are half-open, so ones that merely touch do not overlap: for [0x1000, 0x2000) and
// [0x2000, 0x3000) the second test fails. The placeholder, with base and size 0, cannot match as
// second range because no unsigned base is below 0.
static inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1,
                                          phys_addr_t base2, phys_addr_t size2)
{
    return base1 < base2 + size2 && base2 < base1 + size1;
}

bool memblock_overlaps_region(memblock_list *type, phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    for (unsigned long i = 0; i < type->used_entries; i++)
        if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
            return true;
    return false;
}

// --- the entry arrays --------------------------------------------------------

static void memblock_remove_region(memblock_list *type, unsigned long r)
{
    // Must come before the memmove, which overwrites the entry.
    type->bytes_total -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1],
            (type->used_entries - (r + 1)) * sizeof(type->regions[r]));
    type->used_entries--;
    // An emptied list gets its placeholder back, which memblock_add_range recognises by its size
    // of 0.
    if (type->used_entries == 0) {
        WARN_ON(type->bytes_total != 0);
        type->used_entries = 1;
        memblock_reset_placeholder(type);
    }
}

// The caller picks idx so that the array stays sorted by base, and must have made room beforehand.
// The size is added to bytes_total, so a caller that splits an entry first subtracts the piece it
// cuts off.
static void memblock_insert_region(memblock_list *type, int idx, phys_addr_t base,
                                   phys_addr_t size, int nid, u32 flags)
{
    BUG_ON(type->used_entries >= type->max);
    memblock_entry *rgn = &type->regions[idx];
    memmove(rgn + 1, rgn, (type->used_entries - idx) * sizeof(*rgn));
    *rgn = {base, size, flags, nid};
    type->used_entries++;
    type->bytes_total += size;
}

// Joins entries that touch and agree in node and flags. bytes_total needs no change, because bytes
// only move from one entry to its neighbour.
static void memblock_merge_regions(memblock_list *type)
{
    unsigned long i = 0;
    while (i < type->used_entries - 1) {
        memblock_entry *cur = &type->regions[i];
        memblock_entry *next = &type->regions[i + 1];
        if (cur->base + cur->size != next->base || cur->nid != next->nid ||
            cur->flags != next->flags) {
            // Neighbours may touch or leave a hole; an overlap means the order is broken on which
            // the binary search and the gap walk depend.
            BUG_ON(cur->base + cur->size > next->base);
            i++;
            continue;
        }
        // i stays put so that the grown entry meets its new neighbour: [0x1000, 0x2000), [0x2000,
        // 0x3000) and [0x3000, 0x4000) collapse into one this way.
        cur->size += next->size;
        memmove(next, next + 1, (type->used_entries - (i + 2)) * sizeof(*next));
        type->used_entries--;
    }
}

// Finds a place but reserves nothing; the caller must do that before the next search. A result of
// 0 means there is no room.
static phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                          phys_addr_t align)
{
    u32 flags = mirror_present ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
again:
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    if (!ret && (flags & MEMBLOCK_MIRROR)) {
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
        flags &= ~MEMBLOCK_MIRROR;
        goto again;
    }
    return ret;
}

// Doubles the array of `type`. The new array is placed away from the range
// [new_area_start, +new_area_size) that is about to be reserved, so that
// reserving it cannot overlap the array that describes it.
static int memblock_double_array(memblock_list *type, phys_addr_t new_area_start,
                                 phys_addr_t new_area_size)
{
    if (!can_resize)
        return -1;

    // These are byte counts. The page-aligned sizes are what a boot-memory array occupies in the
    // reserved list, so the old array is later freed with the same rounding it was reserved with.
    phys_addr_t old_size = type->max * sizeof(memblock_entry);
    phys_addr_t new_size = old_size << 1;
    phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
    phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
    bool *in_slab = type == &memblock.memory ? &memory_in_slab : &reserved_in_slab;
    bool use_slab = memblock_slab_ready();
    memblock_entry *new_array;
    phys_addr_t addr;

    if (use_slab) {
        new_array = (memblock_entry *)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? virt_to_phys(new_array) : 0;
    } else {
        // the memory list is not being reserved: anywhere will do
        if (type != &memblock.reserved)
            new_area_start = new_area_size = 0;
        // Searches above the range about to be reserved and, failing that, below it. For the
        // memory list both values were zeroed, so this one search already covers everything up to
        // the ceiling.
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.alloc_ceiling,
                                      new_alloc_size, PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.alloc_ceiling),
                                          new_alloc_size, PAGE_SIZE);
        new_array = addr ? (memblock_entry *)phys_to_virt(addr) : nullptr;
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
               (long)type->max, (long)type->max * 2);
        return -1;
    }
    phys_addr_t new_end = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2,
                 &addr, &new_end);

    memcpy(new_array, type->regions, old_size);
    // max still holds the old count here, so this clears exactly the upper half of the new array.
    memset(new_array + type->max, 0, old_size);
    memblock_entry *old_array = type->regions;
    // The switch comes before the old array is released, because memblock_phys_free edits the
    // reserved list, which may be the very list being grown.
    type->regions = new_array;
    type->max <<= 1;

    // An array from kmalloc goes back to the slab allocator, a static one is left alone, and one
    // in boot memory loses its reservation.
    if (*in_slab)
        kfree(old_array);
    else if (old_array != memory_init_regions && old_array != reserved_init_regions)
        memblock_phys_free(virt_to_phys(old_array), old_alloc_size);

    // a boot-memory array must itself be reserved; max has just doubled, so
    // this cannot recurse
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

// Adds the parts of the range that no entry covers yet; covered parts keep their old node and
// flags. With entries [0x1000, 0x2000) and [0x3000, 0x4000), adding [0x0, 0x5000) finds three new
// pieces, and if node and flags agree the merge leaves the single entry [0x0, 0x5000). In general
// n entries can yield n + 1 pieces, hence the worst case of 2n + 1 entries.
static int memblock_add_range(memblock_list *type, phys_addr_t base, phys_addr_t size, int nid,
                              u32 flags)
{
    phys_addr_t obase = base;
    phys_addr_t end = base + memblock_cap_size(base, &size);
    if (!size)
        return 0;

    // the list is empty: fill the placeholder
    if (type->regions[0].size == 0) {
        WARN_ON(type->used_entries != 1 || type->bytes_total);
        type->regions[0] = {base, size, flags, nid};
        type->bytes_total = size;
        return 0;
    }

    // With room for the worst case (every entry overlapped) insert at once;
    // otherwise count first and grow the array to what is needed.
    bool insert = type->used_entries * 2 + 1 < type->max;
    // Runs once when there is room. Otherwise the first round only counts the pieces and a second
    // one, after growing, inserts them.
    for (;;) {
        int nr_new = 0;
        int idx;
        // The walk moves base forward, so a second round has to start from the saved value.
        base = obase;
        for (idx = 0; idx < (int)type->used_entries; idx++) {
            memblock_entry *rgn = &type->regions[idx];
            phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
            // The entries are sorted, so no later one can overlap either.
            if (rbase >= end)
                break;
            if (rend <= base)
                continue;
            // the part below this entry is new
            if (rbase > base) {
                // A mismatch is only reported: the new piece gets the caller's node and flags and
                // then does not merge with this entry.
                WARN_ON(nid != rgn->nid);
                WARN_ON(flags != rgn->flags);
                nr_new++;
                if (insert)
                    memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
            }
            // Goes on behind this entry. rend was read earlier because an insertion shifts the
            // entry, and rgn then points at the new piece.
            base = min(rend, end);
        }
        // What is left lies above the last overlapped entry, or is the whole range if nothing
        // overlapped; idx is its sorted position.
        if (base < end) {
            nr_new++;
            if (insert)
                memblock_insert_region(type, idx, base, end - base, nid, flags);
        }
        if (!nr_new)
            return 0;
        if (insert) {
            memblock_merge_regions(type);
            return 0;
        }
        // Doubling the reserved list can add an entry for the new array itself, so the need is
        // checked again against the current count.
        while (type->used_entries + nr_new > type->max)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
    }
}

// Splits the entries at the range boundaries so that the range is covered
// by whole entries [*start_rgn, *end_rgn).
static int memblock_isolate_range(memblock_list *type, phys_addr_t base, phys_addr_t size,
                                  int *start_rgn, int *end_rgn)
{
    // Isolating 0x3000 with size 0x2000 in an entry [0x1000, 0x9000) leaves [0x1000, 0x3000),
    // [0x3000, 0x5000) and [0x5000, 0x9000), with *start_rgn 1 and *end_rgn 2. If nothing overlaps
    // both stay 0, an empty index range.
    phys_addr_t end = base + memblock_cap_size(base, &size);
    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;
    // Only the two borders can cut an entry, so two free slots suffice. Making room first also
    // means that -ENOMEM is returned before anything in the range is split.
    while (type->used_entries + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (int idx = 0; idx < (int)type->used_entries; idx++) {
        memblock_entry *rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // straddles the start: the lower piece goes in front, the walk
            // goes on with the upper one
            rgn->base = base;
            rgn->size -= base - rbase;
            // memblock_insert_region adds the lower piece's size again, so the total comes out
            // unchanged.
            type->bytes_total -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
        } else if (rend > end) {
            // straddles the end: insert the lower piece and look at it again
            rgn->base = end;
            rgn->size -= end - rbase;
            type->bytes_total -= end - rbase;
            memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
        } else {
            // *end_rgn is at least 1 once a covered entry was found, so 0 marks the first one.
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

static int memblock_remove_range(memblock_list *type, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    // Runs from the top down, because a removal shifts the entries above it and would make the
    // higher indexes stale.
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        memblock_remove_region(type, i);
    return 0;
}

// --- range editing ---------------------------------------------------------------

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags,
                 __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    // MAX_NUMNODES leaves the entry without a node until memblock_set_node assigns one.
    return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

// Edits the memory list alone; reservations in the range stay.
int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.memory, base, size);
}

// Drops the reservation, splitting entries if only part of one is freed. The memory entry is
// untouched, so the range turns up in the free walks again. Parts that were not reserved are
// ignored.
int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.reserved, base, size);
}

static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag)
{
    memblock_list *type = &memblock.memory;
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        if (set)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    // Rejoins pieces that were split at the borders but now agree with their neighbours, as when
    // the flag was already set there.
    memblock_merge_regions(type);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}
// Without the boot request the mark is ignored and 0 returned, so mirror_present stays false and
// allocations do not ask for mirrored memory.
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
    if (!mirrored_kernelcore)
        return 0;
    mirror_present = true;
    return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}
// The range stays in the memory list and in its total, but the free walks skip it unless asked for
// it with this flag, and memblock_is_map_memory answers false.
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

// The list is an argument, so reserved entries can be given a node as well. After the merge,
// touching entries of different nodes remain separate.
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_list *type, int nid)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++)
        type->regions[i].nid = nid;
    memblock_merge_regions(type);
    return 0;
}

// The ceiling applies to memblock_alloc_internal and to searches whose end is one of the two
// special values; an explicit end given to memblock_phys_alloc_range is not clipped by it.
void memblock_set_current_limit(phys_addr_t limit) { memblock.alloc_ceiling = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.alloc_ceiling; }
// Call this only when memory found by a search can be written through phys_to_virt, because
// doubling copies the list there at once.
void memblock_allow_resize(void) { can_resize = true; }

// --- memory limits -----------------------------------------------------------------

// The address at which the first `limit` bytes of memory end, or all-ones
// when there is less memory than that.
static phys_addr_t memblock_find_max_addr(phys_addr_t limit)
{
    // For entries [0x1000, 0x3000) and [0x8000, 0xa000) and a limit of 0x3000, the first uses up
    // 0x2000 and the remaining 0x1000 ends at 0x9000. Holes do not count, but no-map entries do. A
    // limit equal to the total gives the end of the last entry.
    for_each_memblock_entry(&memblock.memory, r) {
        if (limit <= r->size)
            return r->base + limit;
        limit -= r->size;
    }
    return PHYS_ADDR_MAX;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = memblock_find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    // The size is clipped at the top of the address range, so both lists lose what lies from
    // max_addr up, no-map entries included.
    memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    // Returning here also keeps the reservations, which would otherwise be cut below although no
    // memory is known yet.
    if (!memblock.memory.bytes_total) {
        pr_warn("%s: No memory registered yet\n", __func__);
        return;
    }
    int start_rgn, end_rgn;
    // Splitting at the borders lets the loops drop whole entries. If no memory lies in the range
    // both indexes are 0, and the first loop removes every entry that is not no-map.
    if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
        return;
    // no-map regions stay: they describe memory that firmware still owns
    for (int i = (int)memblock.memory.used_entries - 1; i >= end_rgn; i--)
        if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
            memblock_remove_region(&memblock.memory, i);
    // The upper entries went first, so the indexes below start_rgn are still right.
    for (int i = start_rgn - 1; i >= 0; i--)
        if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
            memblock_remove_region(&memblock.memory, i);
    // Reservations outside the range go even where a no-map entry was kept.
    memblock_remove_range(&memblock.reserved, 0, base);
    memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = memblock_find_max_addr(limit);
    if (max_addr == PHYS_ADDR_MAX)
        return;
    // Unlike memblock_enforce_memory_limit, this keeps no-map entries above the limit.
    memblock_cap_memory_range(0, max_addr);
}

// Rounds each entry inward. With align 0x1000, [0x1800, 0x4800) shrinks to [0x2000, 0x4000), while
// [0x1200, 0x1e00) would start at 0x2000 and end at 0x1000 and is removed.
void memblock_trim_memory(phys_addr_t align)
{
    memblock_list *type = &memblock.memory;
    for (int i = 0; i < (int)type->used_entries; i++) {
        memblock_entry *r = &type->regions[i];
        phys_addr_t orig_start = r->base, orig_end = r->base + r->size;
        phys_addr_t start = round_up(orig_start, align);
        phys_addr_t end = round_down(orig_end, align);
        if (start == orig_start && end == orig_end)
            continue;
        if (start < end) {
            // keep the total in step with the entries
            type->bytes_total -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(type, i);
            // The next entry has moved into slot i. If no entry is left, slot 0 holds the
            // placeholder, whose bounds are already aligned, and the loop ends after it.
            i--;
        }
    }
}

// --- queries ------------------------------------------------------------------------

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.bytes_total; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.bytes_total; }
// Relies on the sorted order. An empty list gives 0 here and in memblock_end_of_DRAM, whose result
// is the first address past the last entry.
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM(void)
{
    const memblock_entry *last = &memblock.memory.regions[memblock.memory.used_entries - 1];
    return last->base + last->size;
}

// Binary search for the index of the entry that contains addr, or -1. It needs entries that are
// sorted and do not overlap. The placeholder contains no address, so an empty list gives -1.
static int memblock_search(memblock_list *type, phys_addr_t addr)
{
    unsigned long left = 0, right = type->used_entries;
    while (left < right) {
        unsigned long mid = (left + right) / 2;
        const memblock_entry *r = &type->regions[mid];
        if (addr < r->base)
            right = mid;
        else if (addr >= r->base + r->size)
            left = mid + 1;
        else
            return (int)mid;
    }
    return -1;
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr)
{
    return memblock_search(&memblock.reserved, addr) != -1;
}
bool memblock_is_map_memory(phys_addr_t addr)
{
    int i = memblock_search(&memblock.memory, addr);
    return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}
// One entry has to hold the whole range. With touching entries [0x1000, 0x2000) and [0x2000,
// 0x3000) kept apart by node or flags, base 0x1800 and size 0x1000 end at 0x2800, past the first
// entry, and the answer is false.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    int idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);
    if (idx == -1)
        return false;
    const memblock_entry *r = &memblock.memory.regions[idx];
    return r->base + r->size >= end;
}
// A partial overlap is enough here, unlike in memblock_is_region_memory.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    return memblock_overlaps_region(&memblock.reserved, base, size);
}

// On -1 the outputs are left untouched. Otherwise they span the whole entry around pfn, and the
// result can be MAX_NUMNODES if the entry was given no node.
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    int mid = memblock_search(&memblock.memory, (phys_addr_t)pfn << PAGE_SHIFT);
    if (mid == -1)
        return -1;
    const memblock_entry *r = &memblock.memory.regions[mid];
    *start_pfn = r->base >> PAGE_SHIFT;
    *end_pfn = (r->base + r->size) >> PAGE_SHIFT;
    return r->nid;
}

// --- iterators ----------------------------------------------------------------------

static bool should_skip_region(memblock_list *type, const memblock_entry *m, int nid, u32 flags)
{
    // only memory entries carry a node and flags
    if (type != &memblock.memory)
        return false;
    if (nid != NUMA_NO_NODE && nid != m->nid)
        return true;
    // Boot allocations in hot-pluggable memory would keep it from being removed, so in this mode
    // it is hidden unless the caller asks for it.
    if (movable_node_mode && (m->flags & MEMBLOCK_HOTPLUG) && !(flags & MEMBLOCK_HOTPLUG))
        return true;
    // This flag is a demand: with it unmirrored entries are skipped, without it mirrored ones
    // still qualify. The two flags below are permissions instead: entries that carry them are
    // skipped unless the caller passes the flag.
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
        return true;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (m->flags & MEMBLOCK_DRIVER_MANAGED))
        return true;
    return false;
}

// Translates the old "any node" value, because should_skip_region would otherwise compare it
// literally and let through just the entries that have no node.
static int memblock_check_nid(int nid)
{
    if (nid == MAX_NUMNODES) {
        WARN_ONCE(1, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        return NUMA_NO_NODE;
    }
    return nid;
}

// Hands a range found by the range walkers to the outputs the caller asked for.
static void memblock_out_range(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start,
                               phys_addr_t *out_end, int *out_nid)
{
    if (out_start)
        *out_start = start;
    if (out_end)
        *out_end = end;
    if (out_nid)
        *out_nid = nid;
}

// Gap j of `type`: from the end of entry j-1 (0 for the first gap) to the
// start of entry j (PHYS_ADDR_MAX for the gap after the last).
static void memblock_gap(const memblock_list *type, long j, phys_addr_t *start, phys_addr_t *end)
{
    *start = j ? type->regions[j - 1].base + type->regions[j - 1].size : 0;
    *end = j < (long)type->used_entries ? type->regions[j].base : PHYS_ADDR_MAX;
}

// The low half of the cursor indexes type_a, the high half the gap of
// type_b being looked at (gap j lies between entry j-1 and entry j).
void __next_mem_range(u64 *idx, int nid, u32 flags, memblock_list *type_a,
                      memblock_list *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid)
{
    // A walk starts with cursor 0 and is over when the cursor comes back as ULLONG_MAX, in which
    // case the outputs are not written. The cursor holds plain indexes, so editing either list
    // between calls shifts what they refer to.
    long idx_a = (int)(*idx & 0xffffffff);
    long idx_b = (int)(*idx >> 32);
    nid = memblock_check_nid(nid);

    for (; idx_a < (long)type_a->used_entries; idx_a++) {
        const memblock_entry *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = m->base + m->size;
        if (should_skip_region(type_a, m, nid, flags))
            continue;
        if (!type_b) {
            memblock_out_range(m_start, m_end, m->nid, out_start, out_end, out_nid);
            idx_a++;
            *idx = (u32)idx_a | (u64)idx_b << 32;
            return;
        }
        for (; idx_b < (long)type_b->used_entries + 1; idx_b++) {
            phys_addr_t r_start, r_end;
            memblock_gap(type_b, idx_b, &r_start, &r_end);
            // This gap starts beyond the entry. idx_b is kept, since the next entry lies higher
            // and cannot meet an earlier gap.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                memblock_out_range(max(m_start, r_start), min(m_end, r_end), m->nid, out_start,
                                   out_end, out_nid);
                // Advances the side that ends first, as the other may reach further. Memory
                // [0x1000, 0x9000) with [0x3000, 0x4000) reserved yields [0x1000, 0x3000) and
                // steps to the next gap, then yields [0x4000, 0x9000) and steps to the next entry.
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = (u32)idx_a | (u64)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, u32 flags, memblock_list *type_a,
                          memblock_list *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                          int *out_nid)
{
    // The int cast turns a stored 0xffffffff back into -1, so a walk that has used up entry 0
    // finds nothing more on the next call.
    long idx_a = (int)(*idx & 0xffffffff);
    long idx_b = (int)(*idx >> 32);
    nid = memblock_check_nid(nid);

    // ULLONG_MAX is both the starting cursor and the end mark, so a caller must stop when it comes
    // back; another call would start over at the top.
    if (*idx == (u64)ULLONG_MAX) {
        idx_a = (long)type_a->used_entries - 1;
        idx_b = type_b ? (long)type_b->used_entries : 0;
    }
    for (; idx_a >= 0; idx_a--) {
        const memblock_entry *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = m->base + m->size;
        if (should_skip_region(type_a, m, nid, flags))
            continue;
        if (!type_b) {
            memblock_out_range(m_start, m_end, m->nid, out_start, out_end, out_nid);
            idx_a--;
            *idx = (u32)idx_a | (u64)idx_b << 32;
            return;
        }
        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start, r_end;
            memblock_gap(type_b, idx_b, &r_start, &r_end);
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                memblock_out_range(max(m_start, r_start), min(m_end, r_end), m->nid, out_start,
                                   out_end, out_nid);
                // Walking down, the side that starts higher is used up first. Memory [0x1000,
                // 0x9000) with [0x3000, 0x4000) reserved gives [0x4000, 0x9000), steps to the
                // lower gap, and then gives [0x1000, 0x3000).
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = (u32)idx_a | (u64)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

// The cursor is advanced before use, so a walk starts at -1; -1 on return means the end and leaves
// the outputs alone. Reservations are not taken into account.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid)
{
    memblock_list *type = &memblock.memory;
    const memblock_entry *r = nullptr;
    while (++*idx < (int)type->used_entries) {
        r = &type->regions[*idx];
        // Skips entries without a whole page: with 4 KiB pages, [0x1800, 0x2800) rounds to a start
        // and an end of 0x2000.
        if (PAGE_ALIGN(r->base) >= ((r->base + r->size) & PAGE_MASK))
            continue;
        // MAX_NUMNODES means any node here, while the range walkers expect NUMA_NO_NODE for that.
        if (nid == MAX_NUMNODES || nid == r->nid)
            break;
    }
    if (*idx >= (int)type->used_entries) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PAGE_ALIGN(r->base) >> PAGE_SHIFT;
    if (out_end_pfn)
        *out_end_pfn = (r->base + r->size) >> PAGE_SHIFT;
    if (out_nid)
        *out_nid = r->nid;
}

// Free ranges of the zone's node clipped to the zone's frames: the walk
// stops at the first range past the zone, since ranges come in address
// order.
void __next_mem_pfn_range_in_zone(u64 *idx, zone *zone, unsigned long *out_spfn,
                                  unsigned long *out_epfn)
{
    int zone_nid = zone_to_nid(zone);
    phys_addr_t spa, epa;

    __next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &spa,
                     &epa, nullptr);
    while (*idx != (u64)ULLONG_MAX) {
        // Rounding inward leaves out partly free frames and may leave no frame at all, which the
        // spfn < epfn test below catches.
        unsigned long epfn = PFN_DOWN(epa);
        unsigned long spfn = PFN_UP(spa);
        if (zone->zone_start_pfn < epfn && spfn < epfn) {
            if (zone_end_pfn(zone) <= spfn) {
                *idx = (u64)ULLONG_MAX;
                break;
            }
            if (out_spfn)
                *out_spfn = max(zone->zone_start_pfn, spfn);
            if (out_epfn)
                *out_epfn = min(zone_end_pfn(zone), epfn);
            return;
        }
        __next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved,
                         &spa, &epa, nullptr);
    }
    // Start above end reads as an empty range to a caller that looks at the outputs rather than
    // the cursor.
    if (out_spfn)
        *out_spfn = ULONG_MAX;
    if (out_epfn)
        *out_epfn = 0;
}

// --- allocation ---------------------------------------------------------------------

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, u32 flags)
{
    // Both special values stand for the current ceiling; other ends are taken as given.
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
        end = memblock.alloc_ceiling;
    // physical page 0 is never handed out
    start = max(start, (phys_addr_t)PAGE_SIZE);
    // A window that ends below its start becomes empty, which keeps the bounds passed to clamp in
    // order.
    end = max(start, end);

    phys_addr_t this_start, this_end;
    u64 i;
    if (memblock.alloc_low_first) {
        for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
            this_start = clamp(this_start, start, end);
            this_end = clamp(this_end, start, end);
            phys_addr_t cand = round_up(this_start, align);
            // Rounding up can carry cand past this_end; testing that first keeps the subtraction
            // from wrapping.
            if (cand < this_end && this_end - cand >= size)
                return cand;
        }
        return 0;
    }
    for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Keeps this_end - size from wrapping below 0.
        if (this_end < size)
            continue;
        // Takes the highest fitting address: in [0x1000, 0x9000), size 0x1800 with align 0x1000
        // gives 0x7800, rounded down to 0x7000.
        phys_addr_t cand = round_down(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    // 0 can serve as "no room" because start was raised to at least PAGE_SIZE.
    return 0;
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, bool exact_nid)
{
    u32 flags = mirror_present ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
    nid = memblock_check_nid(nid);
    if (!align) {
        // a caller bug: say so and go on with cache-line alignment
        dump_stack();
        align = 64;
    }
    // Tries the requested node, then any node unless exact_nid forbids it. If mirrored memory was
    // asked for, both steps are repeated once without that demand before giving up with 0.
    for (;;) {
        phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
        // A failed reservation counts like a failed search, since an unreserved range could be
        // handed out a second time.
        if (found && !memblock_reserve(found, size))
            return found;
        if (nid != NUMA_NO_NODE && !exact_nid) {
            found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
            if (found && !memblock_reserve(found, size))
                return found;
        }
        if (!(flags & MEMBLOCK_MIRROR))
            return 0;
        flags &= ~MEMBLOCK_MIRROR;
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    }
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end)
{
    memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, &start, &end,
                 __builtin_return_address(0));
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

// nid is a preference: other nodes are used when it has no room.
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

// Pointer-returning allocators: linear-map addresses.
static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                     phys_addr_t max_addr, int nid, bool exact_nid)
{
    // After the hand-over the request goes to the slab allocator, which ignores align, the address
    // bounds and nid.
    if (memblock_slab_ready()) {
        WARN_ONCE(1, "memblock: boot allocation after the page allocator took over\n");
        return kzalloc(size, GFP_NOWAIT);
    }
    if (max_addr > memblock.alloc_ceiling)
        max_addr = memblock.alloc_ceiling;
    phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    // min_addr is a preference and is dropped on failure, while max_addr stays binding.
    if (!alloc && min_addr)
        alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    return alloc ? phys_to_virt(alloc) : nullptr;
}

// The debug line of the allocation entry points (a macro: it names the
// entry point and its caller).
#define memblock_dbg_alloc()                                                                     \
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,       \
                 (unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr, \
                 __builtin_return_address(0))

// Returns boot memory uncleared, and fails rather than use another node than nid.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    memblock_dbg_alloc();
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

// Also leaves boot memory uncleared, but may fall back to other nodes.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    memblock_dbg_alloc();
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid)
{
    memblock_dbg_alloc();
    void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

// --- debug output -------------------------------------------------------------------

static void memblock_dump(memblock_list *type)
{
    // An empty list shows a count of 1 and its placeholder entry.
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->used_entries);
    for (unsigned long idx = 0; idx < type->used_entries; idx++) {
        const memblock_entry *rgn = &type->regions[idx];
        phys_addr_t base = rgn->base, size = rgn->size, end = base + size - 1;
        char nid_buf[32] = "";
        if (rgn->nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)idx,
                &base, &end, &size, nid_buf, rgn->flags);
    }
}

void memblock_dump_all(void)
{
    if (!memblock_log_on)
        return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.bytes_total,
            &memblock.reserved.bytes_total);
    memblock_dump(&memblock.memory);
    memblock_dump(&memblock.reserved);
}

// --- hand-over to the page allocator --------------------------------------------------

bool memblock_handed_over(void) { return handed_over; }
// Set by the hand-over (memblock_boot.cpp).
void memblock_set_handed_over(void) { handed_over = true; }
