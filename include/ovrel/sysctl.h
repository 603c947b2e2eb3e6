// Kernel tunables: the entry record subsystems describe their /proc/sys
// files with, the registration of tables into the sysctl tree (one main set,
// further sets per namespace) and the standard value handlers.
//
// Locking: sysctl_lock (fs/proc/proc_sysctl.cpp) guards every tree, the
// header counters (used, count, nreg), `unregistering` and the inode lists.
#pragma once

#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>
#include <ovrel/rcupdate.h>
#include <ovrel/uidgid.h>
#include <ovrel/wait.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;
struct file;
struct inode;
struct super_block;

// A value handler: converts between the text user space reads or writes and
// the entry's variable. `buffer` is a kernel buffer (the written text, NUL
// terminated, or the space to fill on a read); the handler sets *lenp to the
// bytes consumed or produced and advances *ppos. 0 or a negative error.
typedef int proc_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Change notification of an entry: poll() on the file wakes when `event` moves.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) { ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER((name).wait) }
#define DEFINE_CTL_TABLE_POLL(name) ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

// One entry; arrays end with an entry whose procname is NULL.
struct ctl_table {
    const char *procname;
    void *data;  // the variable; for a link made by the tree, its ctl_table_root
    int maxlen;  // size of the variable in bytes (bits for proc_do_large_bitmap)
    umode_t mode;
    ctl_table *child; // older tree-shaped tables; in a tree-made directory, the empty marker
    proc_handler *proc_handler;
    ctl_table_poll *poll;
    void *extra1; // handler specific, usually pointers to the minimum ...
    void *extra2; // ... and the maximum
};

// One red-black node per entry of a registered table.
struct ctl_node {
    rb_node node;
    ctl_table_header *header;
};

// One registered table. `used` counts callers inside a handler or directory
// operation, `count` references to this record (inodes hold one), `nreg`
// registrations holding it (a directory: one more per child table and per
// pending lookup). The record is freed after an RCU grace period so that
// /proc/sys dentry comparison may look at it without the lock.
struct ctl_table_header {
    struct ctl_table *ctl_table;
    union {
        struct {
            int used;
            int count;
            int nreg;
        };
        rcu_head rcu;
    };
    // NULL while live; the completion the unregistering task waits on, or
    // an error-pointer marker when nobody was inside.
    completion *unregistering;
    struct ctl_table *ctl_table_arg; // the caller's array; freed at unregistration when it is our copy
    ctl_table_root *root;
    ctl_table_set *set;
    ctl_dir *parent; // NULL for a set's top directory and while unlinked
    ctl_node *node;  // one per entry
    hlist_head inodes; // proc inodes built on this header (sibling_link)
};

// A directory: a header whose table is its own entry and the terminator,
// followed by the tree of its children ordered by name.
struct ctl_dir {
    ctl_table_header header;
    rb_root root;
};

// One tree of tables (the main tree, or a namespace's).
struct ctl_table_set {
    int (*is_seen)(ctl_table_set *set); // optional: visible to the current task?
    ctl_dir dir;
};

// A family of sets: the main tree's root has no callbacks.
struct ctl_table_root {
    ctl_table_set default_set;
    ctl_table_set *(*lookup)(ctl_table_root *root); // the current task's set
    void (*set_ownership)(ctl_table_header *head, ctl_table *table, kuid_t *uid, kgid_t *gid);
    int (*permissions)(ctl_table_header *head, ctl_table *table);
};

// One component of an older path array; arrays end with a NULL procname.
struct ctl_path {
    const char *procname;
};

// ---- registration ----

extern ctl_table_root sysctl_table_root;
extern ctl_table sysctl_mount_point[];

ctl_table_header *register_sysctl(const char *path, ctl_table *table);
ctl_table_header *__register_sysctl_table(ctl_table_set *set, const char *path, ctl_table *table);
ctl_table_header *register_sysctl_mount_point(const char *path);
void __register_sysctl_init(const char *path, ctl_table *table, const char *table_name);
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table)
ctl_table_header *register_sysctl_paths(const ctl_path *path, ctl_table *table);
ctl_table_header *register_sysctl_table(ctl_table *table);
int __register_sysctl_base(ctl_table *base_table);
#define register_sysctl_base(table) __register_sysctl_base(table)
ctl_table_header *__register_sysctl_paths(ctl_table_set *set, const ctl_path *path, ctl_table *table);
void unregister_sysctl_table(ctl_table_header *header);
void setup_sysctl_set(ctl_table_set *set, ctl_table_root *root, int (*is_seen)(ctl_table_set *));
void retire_sysctl_set(ctl_table_set *set);

// ---- /proc/sys ----

void proc_sys_poll_notify(ctl_table_poll *poll);
bool sysctl_is_alias(const char *param);
void do_sysctl_args(void);
int proc_sys_init(void);
int sysctl_init_bases(void);

// ---- the standard value handlers ----

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_douintvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_dointvec_minmax_warn_RT_change;

// One unsigned int through a caller's conversion (fs.pipe-max-size).
int do_proc_douintvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data), void *data);

// Write-position policy for writes at a non-zero file position.
enum sysctl_writes_mode {
    SYSCTL_WRITES_LEGACY = -1, // parse from the start of the buffer
    SYSCTL_WRITES_WARN = 0,    // the same, with a one-time warning
    SYSCTL_WRITES_STRICT = 1,  // numbers: ignored; strings: continue at the position
};
extern int sysctl_writes_strict;

// Shared bounds tables point extra1/extra2 at.
extern const int sysctl_vals[];
extern const unsigned long sysctl_long_vals[];

#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])

#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

// The longest text a numeric write takes per call.
#define SYSCTL_WRITE_MAX 4095
