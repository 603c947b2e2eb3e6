// Slab debugging: byte patterns around and inside objects, allocation and
// free owner records, consistency checks on the slow paths of debug caches,
// the corruption reports with their repairs, and the "slub_debug" option.
//
// Locking: every check and every change of a debug cache's slab runs under
// the node's lists_lock (debug caches never have CPU slabs), except the
// set-up of a new slab, which nobody else can see yet.
#include "slab.h"
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/bitmap.h>
#include <ovrel/hexdump.h>
#include <ovrel/jiffies.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/stacktrace.h>
#include <ovrel/init.h>
#include <ovrel/log2.h>
#ifndef SLUB_HOST_BUILD
#include <asm/memory.h>
#endif

// Turns the boot option into per-cache debug flags, then uses those flags to lay patterns and
// owner records around objects and to verify them later. A new object gets the inactive pattern
// from setup_object_debug; allocation checks for that pattern and writes the active one, and free
// does the reverse, so a mismatch shows a write outside the owner's bounds or period of use. The
// checks report first and repair afterwards, so the dump still shows the damage. The same
// free-list walk and object check also serve whole-cache validation. The last part describes
// objects to other code: pointer lookup, bounds of user copies and out-of-memory statistics.
slab_flags_t slub_debug;
// Points into the option text itself, not at a copy, and is set only when some block names caches.
// kmem_cache_flags parses it again for each cache it is asked about.
char *slub_debug_string;
bool disable_higher_order_debug;
// True when either global flags or a per-cache list was given; a list alone leaves slub_debug as
// it was, so testing slub_debug would miss it.
bool slub_debug_enabled;

// ---- the "slub_debug" option ----------------------------------------------------------

static inline char slub_tolower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Parses one block "letters[,cache,cache...]" at str: its flags, the start
// of its cache list (null when there is none); answers the next block.
// init is set while the boot option itself is parsed (messages, "O").
char *parse_slub_debug_flags(char *str, slab_flags_t *flags, char **slabs, bool init)
{
    *flags = 0;
    // Leading separators are skipped so that they do not count as an empty block, which would read
    // as "flags 0, no list".
    while (*str == ';')
        str++;
    // The cache list is kept as a pointer into the string and ends at ';' or the terminator, since
    // nothing is written into the text. For "zp,foo;f" the first call gives red zone and poison
    // with *slabs at "foo;f" and returns "f"; the second call gives sanity checks with a null
    // list.
    if (*str == ',') {
        // a cache list without letters: full debugging for those caches
        *flags = DEBUG_DEFAULT_FLAGS;
        goto check_slabs;
    }
    for (; *str && *str != ',' && *str != ';'; str++) {
        switch (slub_tolower(*str)) {
        // Clears what the letters before it set, while letters after it still count: "fz-p" leaves
        // poison alone.
        case '-': *flags = 0; break;
        case 'f': *flags |= SLAB_SANITY_CHECKS; break;
        case 'z': *flags |= SLAB_RED_ZONE; break;
        case 'p': *flags |= SLAB_POISON; break;
        case 'u': *flags |= SLAB_STORE_USER; break;
        case 't': *flags |= SLAB_TRACE; break;
        case 'a': break;
        case 'o':
            if (init)
                disable_higher_order_debug = true;
            break;
        default:
            if (init)
                printk(KERN_ERR "slub_debug option '%c' unknown. skipped\n", *str);
        }
    }
check_slabs:
    if (*str == ',')
        *slabs = ++str;
    else
        *slabs = nullptr;
    while (*str && *str != ';')
        str++;
    // Moves past trailing separators too. Otherwise "f;" would make the loop in setup_slub_debug
    // parse one more, empty block and reset the global flags to 0.
    while (*str == ';')
        str++;
    // A 'u' that belongs to a cache list need not reach the global flags, so the test at the end
    // of setup_slub_debug could miss it; the stack depot is requested here as well.
    if (init && (*flags & SLAB_STORE_USER))
        stack_depot_want_early_init();
    return str;
}

// Handler of "slub_debug" and "slub_debug=<blocks>"; str is what follows
// the option name.
int setup_slub_debug(char *str)
{
    // Plain "slub_debug" and "slub_debug=" with nothing after it both leave through out with this
    // default, which turns on full debugging for caches in general.
    slab_flags_t flags, global_flags = DEBUG_DEFAULT_FLAGS;
    bool global_changed = false, list_given = false;
    char *saved, *slab_list;

    // The increment happens even when the comparison fails, but str is not used after the jump.
    if (*str++ != '=' || !*str)
        goto out;
    saved = str;
    while (*str) {
        str = parse_slub_debug_flags(str, &flags, &slab_list, true);
        if (!slab_list) {
            // A later block without a list replaces an earlier one; their flags are not merged.
            global_flags = flags;
            global_changed = true;
        } else {
            list_given = true;
        }
    }
    if (list_given) {
        // With lists only, as in "zp,foo", the global flags keep the value they had before the
        // option, so just the named caches change. With "zp,foo;f", foo gets red zone and poison
        // and the other caches get sanity checks.
        if (!global_changed)
            global_flags = slub_debug;
        slub_debug_string = saved;
    }
out:
    slub_debug = global_flags;
    // Covers the paths that never parsed a 'u', such as the bare option with its default flags.
    if (slub_debug & SLAB_STORE_USER)
        stack_depot_want_early_init();
    slub_debug_enabled = slub_debug || slub_debug_string;
    if ((init_on_alloc || init_on_free) && (slub_debug & SLAB_POISON))
        printk(KERN_INFO "mem auto-init: SLAB_POISON will take precedence over init_on_alloc/init_on_free\n");
    // By the __setup convention, 1 means the option was consumed.
    return 1;
}
__setup("slub_debug", setup_slub_debug);

// Combines the flags a cache was created with and those from the option. The first block whose
// list matches the name wins and its flags are used instead of the global ones, not in addition to
// them.
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name)
{
    if (flags & SLAB_NO_DEBUG_OPTIONS)
        return flags;
    size_t len = strlen(name);
    char *iter = slub_debug_string;
    while (iter && *iter) {
        slab_flags_t block_flags;
        char *list;
        iter = parse_slub_debug_flags(iter, &block_flags, &list, false);
        // Blocks without a list already went into slub_debug when the option was parsed.
        if (!list)
            continue;
        while (*list && *list != ';') {
            char *end = list;
            while (*end && *end != ',' && *end != ';')
                end++;
            size_t n = (size_t)(end - list);
            // The search is bounded by n so that a '*' in a later entry is not taken for this one.
            // Only the text before the '*' is compared: "kmalloc-*" matches names that begin with
            // "kmalloc-", a lone "*" compares zero characters and matches any name, and characters
            // after the '*' are ignored.
            const char *glob = (const char *)memchr(list, '*', n);
            bool match = glob ? !strncmp(name, list, (size_t)(glob - list))
                              : (n == len && !memcmp(name, list, n));
            if (match)
                return flags | block_flags;
            if (*end != ',')
                break;
            list = end + 1;
        }
    }
    // Owner tracking is withheld here from the global flags only. A block that names such a cache
    // has already returned above, so tracking can still be requested for it explicitly.
    slab_flags_t global = slub_debug;
    if (flags & SLAB_NO_LEAK_TRACE)
        global &= ~SLAB_STORE_USER;
    return flags | global;
}

// ---- object layout helpers ---------------------------------------------------------------

// Bytes from the object to the end of its slot (the next slot's left red
// zone excluded).
static inline unsigned int size_from_object(const kmem_cache *s)
{
    // A slot starts with its left red zone and object pointers point behind it, so that much has
    // to come off. With a slot of 256 bytes and a left zone of 64, 192 bytes remain from the
    // object onwards.
    return (s->flags & SLAB_RED_ZONE) ? s->slot_size - s->left_redzone : s->slot_size;
}
// Maps an object pointer to the start of its slot, the only form that divides evenly by slot_size.
static inline void *restore_red_left(const kmem_cache *s, void *p)
{
    return (s->flags & SLAB_RED_ZONE) ? (char *)p - s->left_redzone : p;
}
static inline bool slub_debug_orig_size(const kmem_cache *s)
{
    // The requested size is stored behind the two tracks, so it needs owner tracking as well as a
    // kmalloc cache.
    return (s->flags & SLAB_STORE_USER) && (s->flags & SLAB_KMALLOC_CACHE);
}
// End of the metadata: free pointer, tracks and requested size.
static unsigned int meta_end(const kmem_cache *s)
{
    unsigned int off = get_info_end(s);
    if (s->flags & SLAB_STORE_USER)
        off += 2 * (unsigned int)sizeof(slab_track);
    if (slub_debug_orig_size(s))
        off += (unsigned int)sizeof(unsigned int);
    return off;
}
// Returns the first byte that differs from value, or null when the whole range matches, which
// includes an empty range.
static u8 *memchr_inv_byte(u8 *start, u8 value, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        if (start[i] != value)
            return start + i;
    return nullptr;
}
static inline unsigned int order_objects(unsigned int order, unsigned int size)
{
    return (unsigned int)((PAGE_SIZE << order) / size);
}

// The two records lie side by side, and the enum value serves as the array index.
slab_track *get_track(kmem_cache *s, void *object, enum track_item alloc)
{
    return (slab_track *)((char *)object + get_info_end(s)) + alloc;
}
static unsigned int *orig_size_word(kmem_cache *s, void *object)
{
    return (unsigned int *)((char *)object + get_info_end(s) + 2 * sizeof(slab_track));
}
unsigned int get_orig_size(kmem_cache *s, void *object)
{
    // Without a stored size the full object size is the best answer; the word behind the tracks
    // would then be padding or lie outside the slot.
    if (!slub_debug_orig_size(s))
        return s->object_size;
    return *orig_size_word(s, object);
}

// ---- owner records -----------------------------------------------------------------------

static depot_stack_handle_t set_track_prepare(gfp_t gfp)
{
    unsigned long entries[SLUB_TRACK_DEPTH];
    // Leaves out the three innermost frames, so the limited depth is not spent on the tracking
    // code itself.
    unsigned int nr = stack_trace_save(entries, SLUB_TRACK_DEPTH, 3);
    return stack_depot_save(entries, nr, gfp);
}
// Separate from set_track_prepare so that the stack can be saved before a lock is taken and the
// record filled in under it, as free_to_partial_list does.
static void set_track_update(kmem_cache *s, void *object, enum track_item alloc, unsigned long addr,
                             depot_stack_handle_t handle)
{
    slab_track *p = get_track(s, object, alloc);
    p->addr = addr;
    p->handle = handle;
    p->cpu = (unsigned int)smp_processor_id();
    p->pid = current->pid;
    p->when = jiffies;
}
void set_track(kmem_cache *s, void *object, enum track_item alloc, unsigned long addr, gfp_t gfp)
{
    // Direct reclaim is masked out so that recording an owner cannot itself start reclaiming
    // memory.
    set_track_update(s, object, alloc, addr, set_track_prepare(gfp & ~__GFP_DIRECT_RECLAIM));
}
void init_tracking(kmem_cache *s, void *object)
{
    // An address of zero marks a record as unused, and print_track relies on that to skip it.
    if (s->flags & SLAB_STORE_USER)
        memset(get_track(s, object, TRACK_ALLOC), 0, 2 * sizeof(slab_track));
}

// ---- patterns --------------------------------------------------------------------------------

void init_object(kmem_cache *s, void *object, u8 val)
{
    u8 *p = (u8 *)object;
    if (s->flags & SLAB_RED_ZONE)
        memset(p - s->left_redzone, val, s->left_redzone);
    if (s->flags & SLAB_POISON_OBJECT) {
        memset(p, POISON_FREE, s->object_size - 1);
        // The last byte differs from the rest. For a 32-byte object, bytes 0 to 30 get POISON_FREE
        // and byte 31 gets POISON_END.
        p[s->object_size - 1] = POISON_END;
    }
    // The right red zone also covers the alignment gap up to meta_offset: with object_size 24 and
    // meta_offset 32 it is 8 bytes long.
    if (s->flags & SLAB_RED_ZONE)
        memset(p + s->object_size, val, s->meta_offset - s->object_size);
}

void setup_object_debug(kmem_cache *s, void *object)
{
    if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_POISON_OBJECT)))
        return;
    // New objects count as free, so the first allocation check has to find the inactive pattern.
    init_object(s, object, SLUB_RED_INACTIVE);
    init_tracking(s, object);
}

// ---- reports ---------------------------------------------------------------------------------

static void print_section(const char *level, const char *text, void *addr, unsigned int length)
{
    print_hex_dump(level, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, true);
}

// pr_time is passed in so that the ages of the allocation and free records are measured against
// the same moment.
void print_track(const char *s, slab_track *t, unsigned long pr_time)
{
    if (!t->addr)
        return;
    printk(KERN_ERR "%s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr, pr_time - t->when, t->cpu, t->pid);
    if (t->handle)
        stack_depot_print(t->handle);
    else
        printk(KERN_ERR "object allocation/free stack trace missing\n");
}

void print_tracking(kmem_cache *s, void *object)
{
    unsigned long pr_time = jiffies;
    if (!(s->flags & SLAB_STORE_USER))
        return;
    print_track("Allocated", get_track(s, object, TRACK_ALLOC), pr_time);
    print_track("Freed", get_track(s, object, TRACK_FREE), pr_time);
}

void print_slab_info(slab *sl)
{
    printk(KERN_ERR "Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", sl, sl->slot_count, sl->in_use,
           sl->free_head, &sl->flags);
}

void slab_bug(kmem_cache *s, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    // %pV formats the caller's message inside this one and reads the argument list through this
    // pointer, so va_end must wait until printk has returned.
    vaf.va = &args;
    printk(KERN_ERR "=============================================================================\n");
    printk(KERN_ERR "BUG %s (%s): %pV\n", s->name, print_tainted(), &vaf);
    printk(KERN_ERR "-----------------------------------------------------------------------------\n\n");
    va_end(args);
}

void slab_fix(kmem_cache *s, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk(KERN_ERR "FIX %s: %pV\n", s->name, &vaf);
    va_end(args);
}

// Reads the metadata and the free pointer of object, so the pointer must belong to a slot;
// object_err tests this before calling.
void print_trailer(kmem_cache *s, slab *sl, void *object)
{
    u8 *p = (u8 *)object;
    u8 *addr = (u8 *)slab_address(sl);
    print_tracking(s, p);
    print_slab_info(sl);
    printk(KERN_ERR "Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
    // With red zones the bytes before the object are its own left zone; without them, the 16 bytes
    // before it are shown, provided they lie within the slab.
    if (s->flags & SLAB_RED_ZONE)
        print_section(KERN_ERR, "Redzone  ", p - s->left_redzone, s->left_redzone);
    else if (p > addr + 16)
        print_section(KERN_ERR, "Bytes b4 ", p - 16, 16);
    print_section(KERN_ERR, "Object   ", p, min(s->object_size, (unsigned int)PAGE_SIZE));
    if (s->flags & SLAB_RED_ZONE)
        print_section(KERN_ERR, "Redzone  ", p + s->object_size, s->meta_offset - s->object_size);
    unsigned int off = meta_end(s);
    // The lengths are unsigned, so the subtraction is made only when padding exists.
    if (off < size_from_object(s))
        print_section(KERN_ERR, "Padding  ", p + off, size_from_object(s) - off);
    dump_stack();
}

void object_err(kmem_cache *s, slab *sl, void *object, const char *reason)
{
    slab_bug(s, "%s", reason);
    // A bad pointer is only printed, because the full trailer would read memory around it.
    if (check_valid_pointer(s, sl, object)) {
        print_trailer(s, sl, object);
    } else {
        printk(KERN_ERR "Invalid pointer 0x%p\n", object);
        print_slab_info(sl);
    }
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void slab_err(kmem_cache *s, slab *sl, const char *fmt, ...)
{
    // Longer messages are cut off by vsnprintf. The finished text goes on through "%s", so a
    // percent sign in it is not interpreted again.
    char buf[100];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    slab_bug(s, "%s", buf);
    print_slab_info(sl);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// to is exclusive, while the message names the last byte restored. The line is logged before the
// bytes change.
void restore_bytes(kmem_cache *s, const char *message, u8 data, void *from, void *to)
{
    slab_fix(s, "Restoring %s 0x%p-0x%p=0x%x", message, from, (char *)to - 1, data);
    memset(from, data, (size_t)((char *)to - (char *)from));
}

// ---- checks ------------------------------------------------------------------------------------

int check_valid_pointer(kmem_cache *s, slab *sl, void *object)
{
    if (!object)
        return 1;
    char *base = (char *)slab_address(sl);
    char *p = (char *)restore_red_left(s, object);
    if (p < base || p >= base + (unsigned long)sl->slot_count * s->slot_size ||
        (unsigned long)(p - base) % s->slot_size)
        return 0;
    return 1;
}

// Returns 1 when the range is intact and 0 when it was damaged, even though the damage has been
// repaired by then. value must fit in one byte, since the backward scan compares it unconverted.
int check_bytes_and_report(kmem_cache *s, slab *sl, u8 *object, const char *what, u8 *start, unsigned int value,
                           unsigned int bytes)
{
    u8 *addr = (u8 *)slab_address(sl);
    u8 *fault = memchr_inv_byte(start, (u8)value, bytes);
    if (!fault)
        return 1;
    u8 *end = start + bytes;
    // Narrows the range to the last wrong byte and cannot pass fault, which is known to differ. If
    // bytes 3 and 7 of 16 are wrong, bytes 3 to 7 are reported and rewritten, including the intact
    // ones between them.
    while (end > fault && end[-1] == value)
        end--;
    slab_bug(s, "%s overwritten", what);
    printk(KERN_ERR "0x%p-0x%p @offset=%tu. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault - addr,
           fault[0], value);
    print_trailer(s, sl, object);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    // Comes last, because the trailer above has to show the bytes as they were found.
    restore_bytes(s, what, (u8)value, fault, end);
    return 0;
}

// The bytes between the metadata and the end of the slot.
static int check_pad_bytes(kmem_cache *s, slab *sl, u8 *p)
{
    unsigned int off = meta_end(s);
    if (off >= size_from_object(s))
        return 1;
    return check_bytes_and_report(s, sl, p, "Object padding", p + off, POISON_INUSE, size_from_object(s) - off);
}

// Checks the tail of the slab that is too short for another slot. An order-1 slab of 4 KiB pages
// with slots of 192 bytes holds 42 slots in 8064 bytes, which leaves 128 bytes to check.
void slab_pad_check(kmem_cache *s, slab *sl)
{
    if (!(s->flags & SLAB_POISON))
        return;
    u8 *start = (u8 *)slab_address(sl);
    unsigned long length = PAGE_SIZE << slab_order(sl);
    u8 *end = start + length;
    unsigned int remainder = (unsigned int)(length % s->slot_size);
    if (!remainder)
        return;
    u8 *pad = end - remainder;
    u8 *fault = memchr_inv_byte(pad, POISON_INUSE, remainder);
    if (!fault)
        return;
    while (end > fault && end[-1] == POISON_INUSE)
        end--;
    slab_err(s, sl, "Padding overwritten. 0x%p-0x%p @offset=%tu", fault, end - 1, fault - start);
    // Dumps the whole tail, not just the damaged part, before it is restored.
    print_section(KERN_ERR, "Padding ", pad, remainder);
    restore_bytes(s, "slab padding", POISON_INUSE, fault, end);
}

// val is the state the object should be in: SLUB_RED_INACTIVE for a free object, SLUB_RED_ACTIVE
// for an allocated one. A damaged red zone, poison or free pointer fails the object; damaged
// alignment or slot padding is reported and repaired, but the object still passes.
int check_object(kmem_cache *s, slab *sl, void *object, u8 val)
{
    u8 *p = (u8 *)object;
    u8 *endobject = p + s->object_size;
    if (s->flags & SLAB_RED_ZONE) {
        if (!check_bytes_and_report(s, sl, p, "Left Redzone", p - s->left_redzone, val, s->left_redzone))
            return 0;
        if (!check_bytes_and_report(s, sl, p, "Right Redzone", endobject, val, s->meta_offset - s->object_size))
            return 0;
    } else if ((s->flags & SLAB_POISON) && s->object_size < s->meta_offset) {
        check_bytes_and_report(s, sl, p, "Alignment padding", endobject, POISON_INUSE,
                               s->meta_offset - s->object_size);
    }
    if (s->flags & SLAB_POISON) {
        // The contents of an allocated object belong to its user, so the poison is compared for
        // free objects only.
        if (val != SLUB_RED_ACTIVE && (s->flags & SLAB_POISON_OBJECT)) {
            if (!check_bytes_and_report(s, sl, p, "Poison", p, POISON_FREE, s->object_size - 1))
                return 0;
            if (!check_bytes_and_report(s, sl, p, "End Poison", p + s->object_size - 1, POISON_END, 1))
                return 0;
        }
        check_pad_bytes(s, sl, p);
    }
    // While the object is allocated, a free pointer stored inside it is overlaid by user data and
    // says nothing.
    if (!freeptr_outside_object(s) && val == SLUB_RED_ACTIVE)
        return 1;
    if (!check_valid_pointer(s, sl, get_freepointer(s, p))) {
        object_err(s, sl, p, "Freepointer corrupt");
        // the rest of the list is lost: end it here
        set_freepointer(s, p, nullptr);
        return 0;
    }
    return 1;
}

int check_slab(kmem_cache *s, slab *sl)
{
    // Tested first, because the counters below mean nothing if the page is not a slab.
    if (!slab_test(slab_page(sl))) {
        slab_err(s, sl, "Not a valid slab page");
        return 0;
    }
    unsigned int maxobj = order_objects(slab_order(sl), s->slot_size);
    if (sl->slot_count > maxobj) {
        slab_err(s, sl, "objects %u > max %u", (unsigned int)sl->slot_count, maxobj);
        return 0;
    }
    if (sl->in_use > sl->slot_count) {
        slab_err(s, sl, "inuse %u > max %u", (unsigned int)sl->in_use, (unsigned int)sl->slot_count);
        return 0;
    }
    // Damage to the tail is repaired and does not fail the slab.
    slab_pad_check(s, sl);
    return 1;
}

// Tells whether search is on the free list, and repairs the list and counters on the way. A hit
// returns at once, before the counters are looked at. With a null search the walk is a pure
// validation: it returns true, unless the list head itself was bad and the list had to be dropped.
bool on_freelist(kmem_cache *s, slab *sl, void *search)
{
    int nr = 0;
    void *fp = sl->free_head, *object = nullptr;
    // a corrupt chain may loop: no slab has more than slot_count free objects
    while (fp && nr < (int)sl->slot_count) {
        if (fp == search)
            return true;
        if (!check_valid_pointer(s, sl, fp)) {
            // With a good object before the bad link, the list is cut behind that object. The
            // count below then turns the unreachable objects into used ones, so they are lost but
            // not handed out.
            if (object) {
                object_err(s, sl, object, "Freechain corrupt");
                set_freepointer(s, object, nullptr);
                break;
            }
            // The head itself is bad, so nothing of the list can be kept; the slab is treated as
            // completely used.
            slab_err(s, sl, "Freepointer corrupt");
            sl->free_head = nullptr;
            sl->in_use = sl->slot_count;
            slab_fix(s, "Freelist cleared");
            return false;
        }
        object = fp;
        fp = get_freepointer(s, object);
        nr++;
    }
    int max_objects = (int)order_objects(slab_order(sl), s->slot_size);
    if (max_objects > MAX_OBJS_PER_PAGE)
        max_objects = MAX_OBJS_PER_PAGE;
    // Corrected before in_use, which is derived from slot_count.
    if ((int)sl->slot_count != max_objects) {
        slab_err(s, sl, "Wrong number of objects. Found %d but should be %d", (int)sl->slot_count, max_objects);
        sl->slot_count = (unsigned int)max_objects;
        slab_fix(s, "Number of objects adjusted");
    }
    // Objects not on the list must be in use: with 21 slots and 5 counted on the list, in_use has
    // to be 16.
    if ((int)sl->in_use != (int)sl->slot_count - nr) {
        slab_err(s, sl, "Wrong object count. Counter is %d but counted were %d", (int)sl->in_use,
                 (int)sl->slot_count - nr);
        sl->in_use = (unsigned int)((int)sl->slot_count - nr);
        slab_fix(s, "Object count adjusted");
    }
    return search == nullptr;
}

static void trace(kmem_cache *s, slab *sl, void *object, int alloc)
{
    if (!(s->flags & SLAB_TRACE))
        return;
    printk(KERN_INFO "TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
           (int)sl->in_use, sl->free_head);
    if (!alloc)
        print_section(KERN_INFO, "Object ", object, s->object_size);
    dump_stack();
}

// ---- checked allocation and free ------------------------------------------------------------

bool alloc_debug_processing(kmem_cache *s, slab *sl, void *object, unsigned int orig_size)
{
    if (s->flags & SLAB_SANITY_CHECKS) {
        if (!check_slab(s, sl))
            goto bad;
        if (!check_valid_pointer(s, sl, object)) {
            object_err(s, sl, object, "Freelist Pointer check fails");
            goto bad;
        }
        if (!check_object(s, sl, object, SLUB_RED_INACTIVE))
            goto bad;
    }
    trace(s, sl, object, 1);
    // Stored on each allocation, because the slot may have held a request of another size before.
    if (slub_debug_orig_size(s))
        *orig_size_word(s, object) = orig_size;
    init_object(s, object, SLUB_RED_ACTIVE);
    return true;
bad:
    // If the page is not a slab, its fields are left alone.
    if (slab_test(slab_page(sl))) {
        // objects whose state is unknown are never handed out again
        slab_fix(s, "Marking all objects used");
        sl->in_use = sl->slot_count;
        sl->free_head = nullptr;
    }
    return false;
}

// The pointer is checked first because the later steps read through it, and the free-list search
// runs before check_object so that a double free is reported as such and not as a damaged red
// zone.
static bool free_consistency_checks(kmem_cache *s, slab *sl, void *object, unsigned long addr)
{
    if (!check_valid_pointer(s, sl, object)) {
        slab_err(s, sl, "Invalid object pointer 0x%p", object);
        return false;
    }
    if (on_freelist(s, sl, object)) {
        object_err(s, sl, object, "Object already free");
        return false;
    }
    if (!check_object(s, sl, object, SLUB_RED_ACTIVE))
        return false;
    // The object looks right but belongs to another cache than the caller named; the branches only
    // choose the message, and the free is refused in each case.
    if (unlikely(s != sl->owner_cache)) {
        if (!slab_test(slab_page(sl))) {
            slab_err(s, sl, "Attempt to free object(0x%p) outside of slab", object);
        } else if (!sl->owner_cache) {
            printk(KERN_ERR "SLUB <none>: no slab for object 0x%p.\n", object);
            dump_stack();
        } else {
            object_err(s, sl, object, "page slab pointer corrupt.");
        }
        return false;
    }
    return true;
}

// Checks and marks the objects head..tail (linked, *bulk_cnt announced);
// caller holds the node's lists_lock.
static bool free_debug_processing(kmem_cache *s, slab *sl, void *head, void *tail, int *bulk_cnt,
                                  unsigned long addr, depot_stack_handle_t handle)
{
    bool checks_ok = false;
    void *object = head;
    int cnt = 0;
    if (s->flags & SLAB_SANITY_CHECKS) {
        if (!check_slab(s, sl))
            goto out;
    }
    // The caller subtracts the count from in_use, which must not drop below zero.
    if ((int)sl->in_use < *bulk_cnt) {
        slab_err(s, sl, "Slab has %d allocated objects but %d are to be freed\n", (int)sl->in_use, *bulk_cnt);
        goto out;
    }
next_object:
    // Bounds the walk if the chain is longer than announced or loops. With 3 announced and a
    // fourth reached, the free is refused; if the tail comes after 2, it goes ahead and *bulk_cnt
    // becomes 2, which the caller then subtracts.
    if (++cnt > *bulk_cnt)
        goto out_cnt;
    if (s->flags & SLAB_SANITY_CHECKS) {
        if (!free_consistency_checks(s, sl, object, addr))
            goto out;
    }
    if (*bulk_cnt == 1 && slab_want_init_on_free(s)) {
        // a single object skipped the free hooks so that it could be checked
        // first; clear it now
        memset(object, 0, s->object_size);
        if (size_from_object(s) > s->meta_offset)
            memset((char *)object + s->meta_offset, 0, size_from_object(s) - s->meta_offset);
    }
    // Must follow the clearing above, which runs over the area of the tracks and would wipe this
    // record.
    if (s->flags & SLAB_STORE_USER)
        set_track_update(s, object, TRACK_FREE, addr, handle);
    trace(s, sl, object, 0);
    // The link to the next object is read after this, so the free pointer must lie outside the
    // bytes that init_object fills.
    init_object(s, object, SLUB_RED_INACTIVE);
    if (object != tail) {
        object = get_freepointer(s, object);
        goto next_object;
    }
    checks_ok = true;
out_cnt:
    if (cnt != *bulk_cnt) {
        slab_err(s, sl, "Bulk free expected %d objects but found %d\n", *bulk_cnt, cnt);
        *bulk_cnt = cnt;
    }
out:
    if (!checks_ok)
        slab_fix(s, "Object at 0x%p not freed", object);
    return checks_ok;
}

// Frees the chain head..tail into its slab under the node lock; a null tail means a single object.
// If the checks refuse it, the objects stay out of the free list and in_use is not reduced for
// them.
void free_to_partial_list(kmem_cache *s, slab *sl, void *head, void *tail, int bulk_cnt, unsigned long addr)
{
    kmem_cache_node *n = s->nodes[slab_nid(sl)];
    slab *slab_free = nullptr;
    int cnt = bulk_cnt;
    unsigned long flags;
    depot_stack_handle_t handle = 0;
    if (!tail)
        tail = head;
    // Saving a stack may allocate, so it is done before the lock is taken and interrupts are
    // disabled.
    if (s->flags & SLAB_STORE_USER)
        handle = set_track_prepare(__GFP_NOWARN);
    spin_lock_irqsave(&n->lists_lock, flags);
    if (free_debug_processing(s, sl, head, tail, &cnt, addr, handle)) {
        void *prior = sl->free_head;
        sl->in_use -= cnt;
        // The chain is put in front of the old list: tail is linked to the former head first, then
        // head becomes the new one.
        set_freepointer(s, tail, prior);
        sl->free_head = head;
        // An empty slab is kept while the node has fewer than min_partial partial slabs, which
        // leaves some free memory for later allocations.
        if (!sl->in_use && n->nr_partial_slabs >= s->min_partial)
            slab_free = sl;
        if (!prior) {
            // was full: on the full list only with owner tracking
            if (s->flags & SLAB_STORE_USER)
                list_del(&sl->node_link);
            if (!slab_free) {
                n->nr_partial_slabs++;
                list_add_tail(&sl->node_link, &n->partial_list);
            }
        } else if (slab_free) {
            remove_partial(n, sl);
        }
    }
    spin_unlock_irqrestore(&n->lists_lock, flags);
    // Waits until the lock is dropped; the slab has been unlinked from the node by then.
    if (slab_free)
        discard_slab(s, slab_free);
}

// ---- validation ------------------------------------------------------------------------------

static void validate_slab(kmem_cache *s, slab *sl, unsigned long *obj_map)
{
    // on_freelist has to run before the walk below: it cuts the chain at a bad link, so the
    // pointers turned into indexes here belong to slots.
    if (!check_slab(s, sl) || !on_freelist(s, sl, nullptr))
        return;
    bitmap_zero(obj_map, sl->slot_count);
    // as the free-list check, stop after slot_count objects: a chain that
    // loops back on itself must not hold the node lock for ever
    unsigned int nr = 0;
    for (void *p = sl->free_head; p && nr < sl->slot_count; p = get_freepointer(s, p), nr++)
        __set_bit(obj_to_index(s, sl, p), obj_map);
    char *addr = (char *)slab_address(sl) + ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
    for (unsigned int i = 0; i < sl->slot_count; i++) {
        // An object on the free list must carry the inactive pattern, any other the active one.
        // The walk ends at the first object that fails.
        u8 val = test_bit(i, obj_map) ? SLUB_RED_INACTIVE : SLUB_RED_ACTIVE;
        if (!check_object(s, sl, addr + (unsigned long)i * s->slot_size, val))
            break;
    }
}

static unsigned long validate_slab_node(kmem_cache *s, kmem_cache_node *n, unsigned long *obj_map)
{
    unsigned long count = 0, flags;
    slab *sl;
    spin_lock_irqsave(&n->lists_lock, flags);
    list_for_each_entry(sl, &n->partial_list, node_link) {
        validate_slab(s, sl, obj_map);
        count++;
    }
    if (count != n->nr_partial_slabs)
        printk(KERN_ERR "SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, (long)count,
               (long)n->nr_partial_slabs);
    // Full slabs are linked only with owner tracking, so without it they cannot be visited and the
    // total cannot be compared with slab_count.
    if (s->flags & SLAB_STORE_USER) {
        list_for_each_entry(sl, &n->full_list, node_link) {
            validate_slab(s, sl, obj_map);
            count++;
        }
        if ((long)count != atomic_long_read(&n->slab_count))
            printk(KERN_ERR "SLUB: %s %ld slabs counted but counter=%ld\n", s->name, (long)count,
                   atomic_long_read(&n->slab_count));
    }
    spin_unlock_irqrestore(&n->lists_lock, flags);
    return count;
}

long validate_slab_cache(kmem_cache *s)
{
    // Slabs of a cache may have either layout, so the map is sized for the larger one. It is
    // allocated here because GFP_KERNEL may sleep, which is not allowed under the node lock.
    unsigned int bits = max(oo_objects(s->slab_layout), oo_objects(s->min_layout));
    unsigned long *obj_map = (unsigned long *)kzalloc(BITS_TO_LONGS(bits) * sizeof(unsigned long), GFP_KERNEL);
    if (!obj_map)
        return -ENOMEM;
    // Done before the walk, which looks at the node lists only.
    flush_all_cpus(s);
    unsigned long count = 0;
    for (int node = 0; node < MAX_NUMNODES; node++)
        if (s->nodes[node])
            count += validate_slab_node(s, s->nodes[node], obj_map);
    kfree(obj_map);
    return (long)count;
}

// Objects still allocated in a slab of a cache being destroyed.
void list_slab_objects(kmem_cache *s, slab *sl, const char *text)
{
    // one map for all callers: too large for the stack
    static unsigned long map[BITS_TO_LONGS(MAX_OBJS_PER_PAGE)];
    static DEFINE_SPINLOCK(map_lock);
    // text serves as the format string and must take the cache name as its one argument.
    slab_err(s, sl, text, s->name);
    unsigned int bits = sl->slot_count;
    spin_lock(&map_lock);
    bitmap_zero(map, bits);
    unsigned int nr = 0;
    // Nothing is repaired here: the walk stops at the first invalid pointer, and free objects
    // behind it are then listed as if still allocated.
    for (void *p = sl->free_head; p && nr < bits && check_valid_pointer(s, sl, p); p = get_freepointer(s, p), nr++)
        __set_bit(obj_to_index(s, sl, p), map);
    char *addr = (char *)slab_address(sl);
    char *first = addr + ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
    for (unsigned int i = 0; i < bits; i++) {
        if (test_bit(i, map))
            continue;
        char *p = first + (unsigned long)i * s->slot_size;
        printk(KERN_ERR "Object 0x%p @offset=%tu\n", p, p - addr);
        print_tracking(s, p);
    }
    spin_unlock(&map_lock);
}

// ---- services for other subsystems ----------------------------------------------------------

void __kmem_obj_info(kmem_obj_info *kpp, void *object, slab *sl)
{
    kmem_cache *s = sl->owner_cache;
    kpp->kp_ptr = object;
    kpp->kp_slab = sl;
    kpp->kp_slab_cache = s;
    char *base = (char *)slab_address(sl);
    char *objp0 = (char *)object;
    // object may point into the middle of an object; going through the index rounds it down to the
    // start of its slot, left red zone included.
    char *objp = base + (unsigned long)s->slot_size * obj_to_index(s, sl, objp0);
    kpp->kp_data_offset = (s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0;
    if (WARN_ON_ONCE(objp < base || objp >= base + (unsigned long)sl->slot_count * s->slot_size ||
                     (unsigned long)(objp - base) % s->slot_size))
        return;
    // Set only after the range check, so a null kp_objp tells the caller that no slot was found.
    kpp->kp_objp = objp;
    if (!(s->flags & SLAB_STORE_USER))
        return;
    // Track offsets count from the object, not from the slot, so the left red zone has to be
    // skipped first.
    objp += kpp->kp_data_offset;
    slab_track *trackp = get_track(s, objp, TRACK_ALLOC);
    kpp->kp_ret = (void *)trackp->addr;
    unsigned long *entries;
    unsigned int nr = trackp->handle ? stack_depot_fetch(trackp->handle, &entries) : 0;
    // Copies no more than the fixed array holds; unused entries stay zero and end the printing
    // loops in kmem_dump_obj.
    for (unsigned int i = 0; i < KS_ADDRS_COUNT && i < nr; i++)
        kpp->kp_stack[i] = (void *)entries[i];
    trackp = get_track(s, objp, TRACK_FREE);
    nr = trackp->handle ? stack_depot_fetch(trackp->handle, &entries) : 0;
    for (unsigned int i = 0; i < KS_ADDRS_COUNT && i < nr; i++)
        kpp->kp_free_stack[i] = (void *)entries[i];
}

#ifdef SLUB_HOST_BUILD
// The host build does not include asm/memory.h and brings its own address test.
bool slab_host_lm_address(const void *p);
#define slab_lm_address(p) slab_host_lm_address(p)
#else
#define slab_lm_address(p) __is_lm_address(p)
#endif

// Prints what is known about the object at an address and returns false, with nothing printed, if
// it is not slab memory. The output continues the caller's line, hence the leading spaces.
bool kmem_dump_obj(void *object)
{
    // Must come before virt_to_page, which gives a usable page only for addresses that pass this
    // test.
    if ((unsigned long)object < 4096 || !slab_lm_address(object))
        return false;
    page *pg = compound_head(virt_to_page(object));
    if (!slab_test(pg))
        return false;
    slab *sl = page_slab(pg);
    kmem_obj_info kp = {};
    __kmem_obj_info(&kp, object, sl);
    if (kp.kp_slab_cache)
        pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
    else
        pr_cont(" slab%s", "");
    if (kp.kp_objp)
        pr_cont(" start %px", kp.kp_objp);
    if (kp.kp_data_offset)
        pr_cont(" data offset %lu", kp.kp_data_offset);
    if (kp.kp_objp) {
        // Offset from the object proper. With slots of 256 and a left zone of 64, a pointer at
        // slab offset 330 has its slot at 256, so the result is 330 - 256 - 64 = 10.
        unsigned long ptroffset = (unsigned long)((char *)object - (char *)kp.kp_objp - kp.kp_data_offset);
        pr_cont(" pointer offset %lu", ptroffset);
    }
    if (kp.kp_slab_cache && kp.kp_slab_cache->usersize)
        pr_cont(" size %u", kp.kp_slab_cache->usersize);
    if (kp.kp_ret)
        pr_cont(" allocated at %pS\n", kp.kp_ret);
    else
        pr_cont("\n");
    for (int i = 0; i < KS_ADDRS_COUNT && kp.kp_stack[i]; i++)
        printk(KERN_INFO "    %pS\n", kp.kp_stack[i]);
    if (kp.kp_free_stack[0])
        pr_cont(" Free path:\n");
    for (int i = 0; i < KS_ADDRS_COUNT && kp.kp_free_stack[i]; i++)
        printk(KERN_INFO "    %pS\n", kp.kp_free_stack[i]);
    return true;
}

// Returns if the n bytes at ptr lie within the part of the object that may be copied to or from
// user space, and calls usercopy_abort otherwise.
void __check_heap_object(const void *ptr, unsigned long n, const slab *sl, bool to_user)
{
    kmem_cache *s = sl->owner_cache;
    const char *base = (const char *)page_address(slab_page((slab *)sl));
    if ((const char *)ptr < base)
        usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
    // Position within the slot, so pointers into the middle of an object are handled too.
    unsigned long offset = (unsigned long)((const char *)ptr - base) % s->slot_size;
    if (s->flags & SLAB_RED_ZONE) {
        if (offset < s->left_redzone)
            usercopy_abort("SLUB object in left red zone", s->name, to_user, offset, n);
        offset -= s->left_redzone;
    }
    // The first two tests keep the unsigned arithmetic of the third from wrapping. With a window
    // at 16 of 64 bytes and offset 48, at most 16 - 48 + 64 = 32 bytes may be copied.
    if (offset >= s->usercopy_offset && offset - s->usercopy_offset <= s->usersize &&
        n <= s->usercopy_offset - offset + s->usersize)
        return;
    usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

// Lets through at most 10 reports per 1250 jiffies, shared by all caches.
static DEFINE_RATELIMIT_STATE(slub_oom_rs, 1250, 10);

// Full slabs have no free objects, so the partial list is enough for the sum.
static unsigned long count_partial_free(kmem_cache_node *n)
{
    unsigned long flags, x = 0;
    slab *sl;
    spin_lock_irqsave(&n->lists_lock, flags);
    list_for_each_entry(sl, &n->partial_list, node_link) x += sl->slot_count - sl->in_use;
    spin_unlock_irqrestore(&n->lists_lock, flags);
    return x;
}

void slab_out_of_memory(kmem_cache *s, gfp_t gfpflags, int nid)
{
    if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
        return;
    printk(KERN_WARNING "SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid,
           (unsigned int)gfpflags, &gfpflags);
    printk(KERN_WARNING "  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
           s->name, s->object_size, s->slot_size, oo_order(s->slab_layout), oo_order(s->min_layout));
    // The order the bare object would need: with 4 KiB pages, 700 bytes round up to 1 page and
    // order 0, 5000 bytes to 2 pages and order 1. A higher minimum order points to the added debug
    // metadata.
    unsigned int obj_order = (unsigned int)order_base_2((s->object_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (oo_order(s->min_layout) > obj_order)
        printk(KERN_WARNING "  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
    for (int node = 0; node < MAX_NUMNODES; node++) {
        kmem_cache_node *n = s->nodes[node];
        if (!n)
            continue;
        // The counters are read without the node lock, so the numbers on one line may not match
        // exactly while other CPUs allocate and free.
        printk(KERN_WARNING "  node %d: slabs: %ld, objs: %ld, free: %ld\n", node, atomic_long_read(&n->slab_count),
               atomic_long_read(&n->total_objects), (long)count_partial_free(n));
    }
}
