#pragma once
// Internal view of the slab allocator: cache, node and per-CPU records and
// the slab descriptor laid over a block's head page.
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/mmzone.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/atomic.h>
#include <ovrel/mutex.h>
#include <ovrel/memblock.h>
#include <ovrel/stackdepot.h>
#include <ovrel/bug.h>
#include <ovrel/kobject.h>
#include <ovrel/workqueue.h>
#include "internal.h"


#define SLAB_DEBUG_FLAGS ((slab_flags_t)0x210d00U)
#define SLAB_NEVER_MERGE ((slab_flags_t)0xa90c00U)
#define SLAB_MERGE_SAME ((slab_flags_t)0x402c000U)
#define SLAB_CREATE_MASK ((slab_flags_t)0x14afed00U)
#define SLAB_INVALID_MASK ((slab_flags_t)0xeb4012ffU)
#define SLAB_KMALLOC_GFP_BAD ((gfp_t)0xf8000006U)
#define SLAB_GFP_KEEP ((gfp_t)0x3beee0U)

#define OO_SHIFT 16
#define OO_MASK ((1U << OO_SHIFT) - 1)
#define MAX_OBJS_PER_PAGE 32767
#define SLAB_MAX_ORDER 10

struct slab;

struct kmem_cache_percpu {
    void *free_objects;
    u64 transaction_id;
    slab *current_slab;
    slab *partial_slabs;
} __aligned(16);
// (free_objects, transaction_id) is exchanged as one 16-byte unit
static_assert(__builtin_offsetof(kmem_cache_percpu, transaction_id) == 8);

// Replaces two adjacent words, 16-byte aligned, at once if both still hold
// the expected values (one paired compare-and-swap, or an exclusive
// load/store pair loop). `order` is the memory order of a success.
static __always_inline bool cmpxchg_pair(void *pair, unsigned long old_lo, unsigned long old_hi,
                                         unsigned long new_lo, unsigned long new_hi, int order)
{
    typedef unsigned __int128 u128;
    u128 expected = ((u128)old_hi << 64) | old_lo;
    u128 desired = ((u128)new_hi << 64) | new_lo;
    return __atomic_compare_exchange_n((u128 *)pair, &expected, desired, false, order,
                                       __ATOMIC_RELAXED);
}

struct kmem_cache_node {
    spinlock lists_lock;
    // changed under lists_lock; read without it where a stale count only
    // steers a heuristic or a report
    unsigned long nr_partial_slabs;
    list_head partial_list __guarded_by(lists_lock);
    atomic_long_t slab_count;
    atomic_long_t total_objects;
    list_head full_list __guarded_by(lists_lock);
};

struct reciprocal_value_s {
    u32 m;
    u8 sh1, sh2;
};

struct kmem_cache {
    kmem_cache_percpu *cpu_state;
    slab_flags_t flags;
    unsigned long min_partial;
    unsigned int slot_size;
    unsigned int object_size;
    reciprocal_value_s size_reciprocal;
    unsigned int freeptr_offset;
    unsigned int cpu_partial;
    unsigned int cpu_partial_slab_limit;
    unsigned int slab_layout;
    unsigned int min_layout;
    gfp_t slab_gfp;
    int users;
    void (*ctor)(void *);
    unsigned int meta_offset;
    unsigned int align;
    unsigned int left_redzone;
    const char *name;
    list_head cache_link;
    kobject sysfs_kobj; // the sysfs directory
    u64 freeptr_random;
    unsigned int remote_node_defrag_ratio;
    unsigned int *shuffle_offsets;
    unsigned int usercopy_offset, usersize;
    kmem_cache_node *nodes[MAX_NUMNODES];
};

// The slab descriptor: the head page of the block, reinterpreted.
struct slab {
    unsigned long flags;
    union {
        list_head node_link;
        struct {
            slab *next_partial;
            int chain_length;
        };
        rcu_head rcu; // a SLAB_DESTROY_BY_RCU slab waiting for its grace period
    };
    kmem_cache *owner_cache;
    void *free_head;
    union {
        unsigned long counters;
        struct {
            unsigned in_use : 16;
            unsigned slot_count : 15;
            unsigned cpu_owned : 1;
        };
    };
    atomic_t __mapcount;
    atomic_t __refcount;
    unsigned long obj_cgroups;
};
static_assert(sizeof(slab) == sizeof(page));
// the (free_head, counters) pair is exchanged as one 16-byte unit
static_assert(__builtin_offsetof(slab, free_head) % 16 == 0);
static_assert(__builtin_offsetof(slab, counters) == __builtin_offsetof(slab, free_head) + 8);
static_assert(__builtin_offsetof(slab, owner_cache) == __builtin_offsetof(page, mapping));
static_assert(__builtin_offsetof(slab, obj_cgroups) == __builtin_offsetof(page, memcg_data));

static inline slab *page_slab(page *p) { return (slab *)p; }
static inline page *slab_page(slab *s) { return (page *)s; }
static inline bool slab_test(const page *p) { return p->flags & (1UL << PG_slab); }
static inline int slab_nid(slab *s) { return page_to_nid(slab_page(s)); }
static inline unsigned int oo_order(unsigned int x) { return x >> OO_SHIFT; }
static inline unsigned int oo_objects(unsigned int x) { return x & OO_MASK; }

#include <ovrel/bitops.h>
#include <ovrel/minmax.h>
static inline unsigned int oo_make(unsigned int order, unsigned int size)
{
    return (order << OO_SHIFT) + (unsigned int)((PAGE_SIZE << order) / size);
}

static inline reciprocal_value_s reciprocal_value(u32 d)
{
    reciprocal_value_s r;
    int l = fls(d - 1);
    u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
    r.m = (u32)m;
    r.sh1 = (u8)min(l, 1);
    r.sh2 = (u8)max(l - 1, 0);
    return r;
}
static inline u32 reciprocal_divide(u32 a, reciprocal_value_s r)
{
    u32 t = (u32)(((u64)a * r.m) >> 32);
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif
static inline void slab_relax(void) { __asm__ __volatile__("" ::: "memory"); }

enum slab_state { DOWN, PARTIAL, PARTIAL_NODE, UP, FULL };
extern enum slab_state slab_state;
extern mutex slab_caches_lock;
extern list_head slab_caches;
extern kmem_cache *kmem_cache_cache;      // "kmem_cache"
extern kmem_cache *kmem_cache_node_cache; // "kmem_cache_node"
extern bool slab_nomerge;
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;
extern nodemask_t slab_node_mask;

#define KMALLOC_MIN_INDEX 7
#define KMALLOC_MAX_INDEX 13
#define KMALLOC_MAX_CACHE_SIZE 8192
#define NR_KMALLOC_TYPES 4
enum kmalloc_cache_type { KMALLOC_NORMAL = 0, KMALLOC_CGROUP, KMALLOC_RECLAIM, KMALLOC_DMA };
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_MAX_INDEX + 1];
struct kmalloc_class_name {
    const char *name[NR_KMALLOC_TYPES];
    unsigned int size;
};
extern const kmalloc_class_name kmalloc_class_names[22];
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// slub.cpp
// Free pointers are stored mixed with a per-cache random value and the
// byte-reversed address of the word that holds them.
static inline void *freeptr_code(const kmem_cache *s, void *ptr, unsigned long where)
{
    return (void *)((unsigned long)ptr ^ s->freeptr_random ^ __builtin_bswap64(where));
}
void *get_freepointer(const kmem_cache *s, void *object);
// Whether freed objects of the cache are cleared (the "init_on_free" option).
static inline bool slab_want_init_on_free(const kmem_cache *s)
{
    return init_on_free && !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON));
}
static inline void set_freepointer(const kmem_cache *s, void *object, void *fp)
{
    unsigned long where = (unsigned long)object + s->freeptr_offset;
    // the simplest double free: an object linked to itself
    BUG_ON(object == fp);
    *(void **)where = freeptr_code(s, fp, where);
}
void remove_partial(kmem_cache_node *n, slab *sl) __requires(n->lists_lock);
void init_kmem_cache_node(kmem_cache_node *n);
slab *new_slab(kmem_cache *s, gfp_t flags, int node);
void discard_slab(kmem_cache *s, slab *sl);
void deactivate_slab(kmem_cache *s, slab *sl, void *freelist);
void flush_cpu_state(kmem_cache *s, int cpu);
void kmem_cache_init(void);
void kmem_cache_init_late(void);
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags);
bool calculate_sizes(kmem_cache *s);
unsigned int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
                             unsigned int fract_leftover);
int __kmem_cache_shutdown(kmem_cache *s);
void __kmem_cache_release(kmem_cache *s);
bool __kmem_cache_empty(kmem_cache *s);
int __kmem_cache_shrink(kmem_cache *s);
int kmem_cache_shrink(kmem_cache *s);
void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node, size_t orig_size, unsigned long caller);
void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller);
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t gfp, int node);
unsigned int kmem_cache_size(kmem_cache *s);
int cache_random_seq_create(kmem_cache *s, unsigned int count, gfp_t gfp);
int init_cache_random_seq(kmem_cache *s);
void flush_all_cpus_locked(kmem_cache *s);
// The same, taking the CPU-hotplug read lock itself.
void flush_all_cpus(kmem_cache *s);
extern workqueue_struct *slub_flushwq;
int slub_cpu_dead(unsigned int cpu);
kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                               void (*ctor)(void *));
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
                       unsigned int useroffset, unsigned int usersize);
gfp_t kmalloc_fix_flags(gfp_t flags);
void free_large_kmalloc(page *pg, void *object);

// slab_common.cpp
int setup_slab_nomerge(char *str);
int setup_slab_merge(char *str);
int setup_slub_min_order(char *str);
int setup_slub_max_order(char *str);
int setup_slub_min_objects(char *str);
kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, const char *name,
                           void (*ctor)(void *));
bool slab_unmergeable(kmem_cache *s);
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void create_kmalloc_caches(slab_flags_t flags);
void setup_kmalloc_cache_index_table(void);
void *kmalloc_large(size_t size, gfp_t flags);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
size_t __ksize(const void *object);
size_t kmalloc_size_roundup(size_t size);
void kfree_sensitive(const void *p);

// ---- debugging (slub_debug.cpp) ---------------------------------------------------------

// Byte patterns of debug caches.
#define SLUB_RED_INACTIVE 0xbb // red zones of a free object
#define SLUB_RED_ACTIVE 0xcc   // red zones of an allocated object
#define POISON_INUSE 0x5a      // slab memory never handed out
#define POISON_FREE 0x6b       // free object contents
#define POISON_END 0xa5        // last byte of a poisoned free object
#define DEBUG_DEFAULT_FLAGS (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER)
#define SLUB_TRACK_DEPTH 16

// Who allocated or freed an object; two per object of a SLAB_STORE_USER
// cache, right after the free pointer (allocation first).
struct slab_track {
    unsigned long addr; // caller
    depot_stack_handle_t handle;
    unsigned int cpu;
    int pid;
    unsigned long when; // jiffies
};
static_assert(sizeof(slab_track) == 32);
enum track_item { TRACK_ALLOC, TRACK_FREE };

// The "slub_debug" option: flags for every cache, the option text when some
// block names caches, the "O" switch and whether debug caches exist at all.
extern slab_flags_t slub_debug;
extern char *slub_debug_string;
extern bool disable_higher_order_debug;
extern bool slub_debug_enabled;

int setup_slub_debug(char *str);
char *parse_slub_debug_flags(char *str, slab_flags_t *flags, char **slabs, bool init);
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name);

static inline void *slab_address(slab *sl) { return page_address(slab_page(sl)); }
static inline unsigned int slab_order(slab *sl) { return compound_order(slab_page(sl)); }
static inline bool freeptr_outside_object(const kmem_cache *s) { return s->freeptr_offset >= s->meta_offset; }
// End of the free pointer (when it lies outside the object).
static inline unsigned int get_info_end(const kmem_cache *s)
{
    return freeptr_outside_object(s) ? s->meta_offset + (unsigned int)sizeof(void *) : s->meta_offset;
}
static inline unsigned int obj_to_index(const kmem_cache *s, slab *sl, void *obj)
{
    return reciprocal_divide((u32)((char *)obj - (char *)slab_address(sl)), s->size_reciprocal);
}
slab_track *get_track(kmem_cache *s, void *object, enum track_item alloc);
unsigned int get_orig_size(kmem_cache *s, void *object);

void setup_object_debug(kmem_cache *s, void *object);
void init_object(kmem_cache *s, void *object, u8 val);
void init_tracking(kmem_cache *s, void *object);
void set_track(kmem_cache *s, void *object, enum track_item alloc, unsigned long addr, gfp_t gfp);
bool alloc_debug_processing(kmem_cache *s, slab *sl, void *object, unsigned int orig_size);
void free_to_partial_list(kmem_cache *s, slab *sl, void *head, void *tail, int bulk_cnt, unsigned long addr);
int check_valid_pointer(kmem_cache *s, slab *sl, void *object);
int check_slab(kmem_cache *s, slab *sl);
int check_object(kmem_cache *s, slab *sl, void *object, u8 val);
bool on_freelist(kmem_cache *s, slab *sl, void *search);
void slab_pad_check(kmem_cache *s, slab *sl);
int check_bytes_and_report(kmem_cache *s, slab *sl, u8 *object, const char *what, u8 *start, unsigned int value,
                           unsigned int bytes);
__printf(2, 3) void slab_bug(kmem_cache *s, const char *fmt, ...);
__printf(3, 4) void slab_err(kmem_cache *s, slab *sl, const char *fmt, ...);
__printf(2, 3) void slab_fix(kmem_cache *s, const char *fmt, ...);
void object_err(kmem_cache *s, slab *sl, void *object, const char *reason);
void print_trailer(kmem_cache *s, slab *sl, void *p);
void print_slab_info(slab *sl);
void print_tracking(kmem_cache *s, void *object);
void print_track(const char *s, slab_track *t, unsigned long pr_time);
void restore_bytes(kmem_cache *s, const char *message, u8 data, void *from, void *to);
long validate_slab_cache(kmem_cache *s);
void slab_out_of_memory(kmem_cache *s, gfp_t gfpflags, int nid);
void list_slab_objects(kmem_cache *s, slab *sl, const char *text);

// sysfs (slub_sysfs.cpp): a cache's directory, the links of its names and
// the list of aliases made before sysfs existed.
int sysfs_slab_add(kmem_cache *s);
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_unlink(kmem_cache *s);
void sysfs_slab_release(kmem_cache *s);
int slab_sysfs_init(void);
// Frees a cache record and what it owns (the last reference of its
// directory, or a failed creation).
void kmem_cache_release(kmem_cache *s);

// What is known about a pointer into a slab.
#define KS_ADDRS_COUNT 16
struct kmem_obj_info {
    void *kp_ptr;
    slab *kp_slab;
    void *kp_objp;
    unsigned long kp_data_offset;
    kmem_cache *kp_slab_cache;
    void *kp_ret;
    void *kp_stack[KS_ADDRS_COUNT];
    void *kp_free_stack[KS_ADDRS_COUNT];
};
void __kmem_obj_info(kmem_obj_info *kpp, void *object, slab *sl);
bool kmem_dump_obj(void *object);
void __check_heap_object(const void *ptr, unsigned long n, const slab *sl, bool to_user);

// Services of other subsystems the reports use.
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
__noreturn void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                               unsigned long len);
