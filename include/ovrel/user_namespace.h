#pragma once
// User namespaces: each gives its processes their own user, group and
// project id numbers (mapped onto its parent's ids by id maps) and its own
// capability scope. Also the per-(namespace, user) counts checked against
// per-namespace limits at every level up to the initial namespace.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/rwsem.h>
#include <ovrel/workqueue.h>
#include <ovrel/uidgid.h>
#include <ovrel/ns_common.h>
#include <ovrel/sysctl.h>

struct cred;
struct task_struct;
struct nsset;

// ---- id maps ----

#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340

// `count` ids from `first` inside the namespace map onto ids from
// `lower_first` (kernel ids once the map is installed).
struct uid_gid_extent {
    u32 first;
    u32 lower_first;
    u32 count;
};
static_assert(sizeof(uid_gid_extent) == 12);

// Written once: while nr_extents is 0 nothing maps; up to 5 extents live
// inline, more in two arrays sorted by first (forward) and by lower_first
// (reverse).
struct uid_gid_map {
    u32 nr_extents;
    union {
        uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            uid_gid_extent *forward;
            uid_gid_extent *reverse;
        };
    };
};

// The kernel id of [id, id + count - 1] when that range lies in one
// extent, else (u32)-1.
u32 map_id_range_down(const uid_gid_map *map, u32 id, u32 count);
u32 map_id_down(const uid_gid_map *map, u32 id);
// The namespace id of a kernel id, or (u32)-1.
u32 map_id_up(const uid_gid_map *map, u32 id);

// Parses the text of a map write into `map` (extents still in the parent's
// numbering, written order, arrays allocated for more than 5): 0, -EINVAL or
// -ENOMEM. On failure the map is left empty with nothing allocated.
[[nodiscard]] int uid_gid_map_parse(const char *text, size_t len, uid_gid_map *map);
// Sorts the extents of a map with more than 5 extents by first and builds
// the reverse array sorted by lower_first: 0 or -ENOMEM.
[[nodiscard]] int uid_gid_map_sort(uid_gid_map *map);
// Frees the arrays of a map with more than 5 extents.
void uid_gid_map_free(uid_gid_map *map);
// Formats extent `i` of the map as a line of the map file ("%10u %10u %10u\n"),
// with lower_first given already translated for the reader; answers the length.
int uid_gid_map_format(char *buf, size_t size, const uid_gid_extent *e, u32 lower);
// The i-th extent in the order the map file shows.
const uid_gid_extent *uid_gid_map_extent(const uid_gid_map *map, u32 i);

// ---- user counts ----

enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_TIME_NAMESPACES,
    UCOUNT_INOTIFY_INSTANCES,
    UCOUNT_INOTIFY_WATCHES,
    UCOUNT_FANOTIFY_GROUPS,
    UCOUNT_FANOTIFY_MARKS,
    UCOUNT_COUNTS,
};

enum rlimit_type {
    UCOUNT_RLIMIT_NPROC,
    UCOUNT_RLIMIT_MSGQUEUE,
    UCOUNT_RLIMIT_SIGPENDING,
    UCOUNT_RLIMIT_MEMLOCK,
    UCOUNT_RLIMIT_COUNTS,
};

// One per (user namespace, kernel uid): objects created and resources
// charged by that user in that namespace.
struct ucounts {
    hlist_node node;
    user_namespace *ns;
    kuid_t uid;
    atomic_t count;
    atomic_long_t ucount[UCOUNT_COUNTS];
    atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};
static_assert(sizeof(ucounts) == 160);

extern ucounts init_ucounts;

[[nodiscard]] ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid);
[[nodiscard]] ucounts *get_ucounts(ucounts *uc);
void put_ucounts(ucounts *uc);
[[nodiscard]] ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type);
void dec_ucount(ucounts *uc, ucount_type type);
long inc_rlimit_ucounts(ucounts *uc, rlimit_type type, long v);
bool dec_rlimit_ucounts(ucounts *uc, rlimit_type type, long v);
long inc_rlimit_get_ucounts(ucounts *uc, rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(ucounts *uc, rlimit_type type);
bool is_rlimit_overlimit(ucounts *uc, rlimit_type type, unsigned long rlimit);
static inline long get_rlimit_value(ucounts *uc, rlimit_type type)
{
    return atomic_long_read(&uc->rlimit[type]);
}
bool setup_userns_sysctls(user_namespace *ns);
void retire_userns_sysctls(user_namespace *ns);

// ---- user namespaces ----

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED
// The deepest level a namespace may have.
#define USERNS_MAX_LEVEL 33

struct user_namespace {
    uid_gid_map uid_map;
    uid_gid_map gid_map;
    uid_gid_map projid_map;
    user_namespace *parent;
    int level;
    kuid_t owner;
    kgid_t group;
    ns_common ns;
    unsigned long flags;
    bool parent_could_setfcap;
    // FIXME: keyring names fill this list with the key service.
    list_head keyring_name_list;
    rw_semaphore keyring_sem;
    work_struct work;
    ctl_table_set set;          // this namespace's "user" sysctl set
    ctl_table_header *sysctls;
    ucounts *ucounts; // the creator's count record in the parent
    long ucount_max[UCOUNT_COUNTS];
    long rlimit_max[UCOUNT_RLIMIT_COUNTS];
};

extern user_namespace init_user_ns;

static inline long get_userns_rlimit_max(const user_namespace *ns, rlimit_type type)
{
    return READ_ONCE(ns->rlimit_max[type]);
}
static inline void set_userns_rlimit_max(user_namespace *ns, rlimit_type type, unsigned long max)
{
    ns->rlimit_max[type] = max <= (unsigned long)__LONG_MAX__ ? (long)max : __LONG_MAX__;
}

static inline user_namespace *get_user_ns(user_namespace *ns)
{
    if (ns)
        refcount_inc(&ns->ns.count);
    return ns;
}
void __put_user_ns(user_namespace *ns);
static inline void put_user_ns(user_namespace *ns)
{
    if (ns && refcount_dec_and_test(&ns->ns.count))
        __put_user_ns(ns);
}

// Creates a child of new_cred's namespace and moves new_cred into it.
[[nodiscard]] int create_user_ns(cred *new_cred);
[[nodiscard]] int unshare_userns(unsigned long unshare_flags, cred **new_cred);
bool in_userns(const user_namespace *ancestor, const user_namespace *child);
bool current_in_userns(const user_namespace *target_ns);
bool userns_may_setgroups(const user_namespace *ns);
[[nodiscard]] int userns_install(nsset *nsset, user_namespace *ns);
user_namespace *userns_get_task(task_struct *task);

// The map files of a process, as the /proc pid directory serves them.
// `opener` are the credentials the file was opened with.
[[nodiscard]] long proc_uid_map_write(user_namespace *target, const cred *opener, const char __user *buf,
                                      size_t count, long long *ppos);
[[nodiscard]] long proc_gid_map_write(user_namespace *target, const cred *opener, const char __user *buf,
                                      size_t count, long long *ppos);
[[nodiscard]] long proc_projid_map_write(user_namespace *target, const cred *opener, const char __user *buf,
                                         size_t count, long long *ppos);
[[nodiscard]] long proc_setgroups_write(user_namespace *target, const char __user *buf, size_t count,
                                        long long *ppos);
// The same from kernel text (NUL-terminated, `count` bytes): the byte
// count or an error.
[[nodiscard]] long userns_map_write(user_namespace *target, const cred *opener, int kind, const char *text,
                                    size_t count);
[[nodiscard]] long userns_setgroups_write(user_namespace *target, const char *text, size_t count);
// The texts: one line per extent as the reader (in `reader_ns`) sees them.
int userns_map_show(char *buf, size_t size, const user_namespace *target, const uid_gid_map *map,
                    const user_namespace *reader_ns, int kind);
int proc_setgroups_show(char *buf, size_t size, const user_namespace *ns);

// Kinds of map, for the texts.
#define USERNS_MAP_UID 0
#define USERNS_MAP_GID 1
#define USERNS_MAP_PROJID 2
// Serialises map writers, setgroups changes and children reading the flags.
struct mutex;
extern mutex userns_state_mutex;
