#pragma once
// The text of the slab allocator's files: sysfs attributes of each cache,
// the debugfs trace files and /proc/slabinfo (slub_sysfs.cpp).
#include "slab.h"
#include <ovrel/seq_buf.h>
#include <ovrel/bitmap.h>

// One sysfs attribute of a cache directory. show writes at most a page into
// buf; store parses the written text. Both answer a length or an error.
struct slab_attribute {
    const char *name;
    unsigned short mode;
    ssize_t (*show)(kmem_cache *s, char *buf);
    ssize_t (*store)(kmem_cache *s, const char *buf, size_t len);
};
extern const slab_attribute slab_attrs[];
extern const unsigned int slab_attrs_count;
// Dispatch by attribute name; -5 for a missing attribute or routine.
ssize_t slab_attr_show(kmem_cache *s, const char *name, char *buf);
ssize_t slab_attr_store(kmem_cache *s, const char *name, const char *buf, size_t len);

// Directory name of a mergeable cache (":flags-size"), into 32 bytes.
#define SLAB_ID_LEN 32
int create_unique_id(kmem_cache *s, char *name);
// Whether the cache's directory carries its own name.
bool slab_dir_named_after_cache(kmem_cache *s);

struct slabinfo {
    unsigned long active_objs, num_objs, active_slabs, num_slabs;
    unsigned int objects_per_slab, cache_order;
};
void get_slabinfo(kmem_cache *s, slabinfo *sinfo);
void slabinfo_header(seq_buf *m);
void slabinfo_show_cache(seq_buf *m, kmem_cache *s);
// The whole file, under slab_caches_lock.
void slabinfo_text(seq_buf *m);
ssize_t slabinfo_write(const char *buf, size_t count);
void dump_unreclaimable_slab(void);

// One call site of the trace files: the owner records sharing a caller,
// stack and waste.
struct location {
    depot_stack_handle_t handle;
    unsigned long count;
    unsigned long addr;
    unsigned long waste;
    unsigned long sum_time;
    long min_time, max_time;
    long min_pid, max_pid;
    DECLARE_BITMAP(cpus, NR_CPUS);
    DECLARE_BITMAP(nodes, MAX_NUMNODES);
};
struct loc_track {
    unsigned long max, count, idx;
    location *loc;
};
// Gathers the allocation or free records of every allocated object, most
// frequent call site first; 0 or -12.
int slab_collect_locations(kmem_cache *s, enum track_item alloc, loc_track *t);
void free_loc_track(loc_track *t);
void slab_location_show(seq_buf *m, const location *l);
// The text of a trace file ("No data" when empty).
void slab_trace_text(seq_buf *m, const loc_track *t);
