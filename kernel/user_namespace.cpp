// User namespaces: the initial one, creating and freeing children, id
// translation through their maps, and the map and setgroups writes.
#include <ovrel/user_namespace.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/security.h>
#include <ovrel/resource.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/mutex.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/sched/task.h>
#include <ovrel/err.h>
#include <ovrel/sprintf.h>
#include <ovrel/sysctl.h>

// Builds a tree of user namespaces and translates ids between each of them and the kernel's own
// ids. create_user_ns charges the creator, links the child to its parent and moves the new
// credential into it; the last put queues free_user_ns, which undoes this and may climb to the
// parents. A child starts with empty maps, and each can be written once, stored in kernel ids by
// going through the parent's map. userns_state_mutex orders map writes against changes of the
// setgroups flag, as each depends on the other.
int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

DEFINE_MUTEX(userns_state_mutex);

// The initial namespace: every id maps onto itself.
#define INIT_IDMAP {.nr_extents = 1, .extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}}
#define PROC_USER_INIT_INO 0xEFFFFFFDU

// The maps cover ids 0 to 4294967294 and leave out 4294967295, which as (uid_t)-1 means "no
// mapping". The null parent and level 0 end the walks up the tree.
constinit user_namespace init_user_ns = {
    .uid_map = INIT_IDMAP,
    .gid_map = INIT_IDMAP,
    .projid_map = INIT_IDMAP,
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns = {.stashed = nullptr, .ops = nullptr, .inum = PROC_USER_INIT_INO, .count = REFCOUNT_INIT(3)},
    .flags = USERNS_INIT_FLAGS,
    .keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    .keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
};

static kmem_cache *user_ns_cachep;

// ---- translation ----

kuid_t make_kuid(user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
kprojid_t make_kprojid(user_namespace *ns, projid_t projid)
{
    return KPROJIDT_INIT(map_id_down(&ns->projid_map, projid));
}
// Gives (uid_t)-1 when the namespace has no id for kuid; callers that need a presentable id use
// from_kuid_munged, which puts overflowuid in its place.
uid_t from_kuid(user_namespace *targ, kuid_t kuid) { return map_id_up(&targ->uid_map, __kuid_val(kuid)); }
gid_t from_kgid(user_namespace *targ, kgid_t kgid) { return map_id_up(&targ->gid_map, __kgid_val(kgid)); }
projid_t from_kprojid(user_namespace *targ, kprojid_t kprojid)
{
    return map_id_up(&targ->projid_map, __kprojid_val(kprojid));
}
uid_t from_kuid_munged(user_namespace *targ, kuid_t kuid)
{
    uid_t uid = from_kuid(targ, kuid);
    return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
gid_t from_kgid_munged(user_namespace *targ, kgid_t kgid)
{
    gid_t gid = from_kgid(targ, kgid);
    return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
projid_t from_kprojid_munged(user_namespace *targ, kprojid_t kprojid)
{
    projid_t projid = from_kprojid(targ, kprojid);
    return projid == (projid_t)-1 ? OVERFLOW_PROJID : projid;
}

// Climbs from child to the ancestor's level, then compares. From level 3 to an ancestor at level 1
// that is two steps. A namespace counts as inside itself, and a child above the ancestor's level
// gives false at once.
bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
    const user_namespace *ns;
    for (ns = child; ns->level > ancestor->level; ns = ns->parent)
        ;
    return ns == ancestor;
}

bool current_in_userns(const user_namespace *target_ns) { return in_userns(target_ns, current_user_ns()); }

// ---- creation and freeing ----

// The capabilities of a credential entering a namespace: everything in it.
static void set_cred_user_ns(cred *c, user_namespace *user_ns)
{
    c->securebits = 0;
    c->cap_inheritable = CAP_EMPTY_SET;
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_ambient = CAP_EMPTY_SET;
    c->cap_bset = CAP_FULL_SET;
    // FIXME: the key service drops the request-key authorisation key here.
    key_put(c->request_key_auth);
    c->request_key_auth = nullptr;
    // The old namespace is not put here: create_user_ns has already handed that reference to
    // ns->parent.
    c->user_ns = user_ns;
}

// The process limit a new namespace inherits: none for root of the
// initial namespace, else the caller's own.
static unsigned long enforced_nproc_rlimit(void)
{
    if (uid_eq(current_uid(), GLOBAL_ROOT_UID) && current_user_ns() == &init_user_ns)
        return RLIM_INFINITY;
    return rlimit(RLIMIT_NPROC);
}

static void free_user_ns(work_struct *work);

// On success new_cred belongs to the new namespace with full capabilities there. On failure it is
// unchanged and still holds its reference on the parent, so the caller just drops it.
int create_user_ns(cred *new_cred)
{
    user_namespace *ns, *parent_ns = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    ucounts *uc;
    int ret;

    // The initial namespace has level 0, so a parent at level 32 may still have a child at 33,
    // which can have none.
    if (parent_ns->level > 32)
        return -ENOSPC;
    uc = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
    if (!uc)
        return -ENOSPC;
    // FIXME: a chrooted caller (current_chrooted) is refused with -EPERM once
    // mount namespaces exist.
    ret = -EPERM;
    // The creator must have ids in the parent, or the owner and group could not be expressed
    // there.
    if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
        goto fail_dec;
    ret = security_create_user_ns(new_cred);
    if (ret < 0)
        goto fail_dec;
    ret = -ENOMEM;
    ns = (user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
    if (!ns)
        goto fail_dec;
    // Recorded now because set_cred_user_ns replaces the capabilities below; verify_root_map needs
    // the creator's former right later.
    ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
    // FIXME: the /proc inode number (proc_alloc_inum) and the "user"
    // namespace operations come with the namespace files.
    refcount_set(&ns->ns.count, 1);
    ns->parent = parent_ns; // the reference new_cred held moves here
    ns->level = parent_ns->level + 1;
    ns->owner = owner;
    ns->group = group;
    INIT_WORK(&ns->work, free_user_ns);
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        ns->ucount_max[i] = __INT_MAX__;
    // These limits come from the calling task and cap what the whole new namespace may charge to
    // its creator's record.
    set_userns_rlimit_max(ns, UCOUNT_RLIMIT_NPROC, enforced_nproc_rlimit());
    set_userns_rlimit_max(ns, UCOUNT_RLIMIT_MSGQUEUE, rlimit(RLIMIT_MSGQUEUE));
    set_userns_rlimit_max(ns, UCOUNT_RLIMIT_SIGPENDING, rlimit(RLIMIT_SIGPENDING));
    set_userns_rlimit_max(ns, UCOUNT_RLIMIT_MEMLOCK, rlimit(RLIMIT_MEMLOCK));
    // The namespace keeps the record and its reference until free_user_ns; through this pointer
    // charges made inside it reach the parent level.
    ns->ucounts = uc;

    mutex_lock(&userns_state_mutex);
    // Copied under the mutex so that a parent which has denied setgroups passes the denial on to
    // its children.
    ns->flags = parent_ns->flags;
    mutex_unlock(&userns_state_mutex);
    INIT_LIST_HEAD(&ns->keyring_name_list);
    init_rwsem(&ns->keyring_sem);
    if (!setup_userns_sysctls(ns)) {
        ret = -ENOMEM;
        // Freed directly, without a put on the parent, as new_cred still owns that reference.
        kmem_cache_free(user_ns_cachep, ns);
        goto fail_dec;
    }
    set_cred_user_ns(new_cred, ns);
    return 0;
fail_dec:
    dec_ucount(uc, UCOUNT_USER_NAMESPACES);
    return ret;
}

// Leaves *new_cred untouched when the flag is absent or creation fails, so a 0 return alone does
// not mean that a credential was stored.
int unshare_userns(unsigned long unshare_flags, cred **new_cred)
{
    if (!(unshare_flags & CLONE_NEW_USER))
        return 0;
    cred *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    int err = create_user_ns(c);
    if (err)
        put_cred(c);
    else
        *new_cred = c;
    return err;
}

// Frees a namespace and then each ancestor whose last reference was the child just freed. The loop
// takes the place of recursion, so a deep chain uses no extra stack.
static void free_user_ns(work_struct *work)
{
    user_namespace *parent, *ns = container_of(work, user_namespace, work);
    do {
        ucounts *uc = ns->ucounts;
        parent = ns->parent;
        uid_gid_map_free(&ns->gid_map);
        uid_gid_map_free(&ns->uid_map);
        uid_gid_map_free(&ns->projid_map);
        // The sysctl table points into ns->ucount_max, so it has to go before the memory of ns.
        retire_userns_sysctls(ns);
        // FIXME: the namespace's keyrings and /proc inode number are freed
        // here with the key service and the namespace files.
        kmem_cache_free(user_ns_cachep, ns);
        // uc was saved because ns is gone. The child's reference on the parent is dropped only in
        // the loop condition, so the put inside dec_ucount cannot be the parent's last.
        dec_ucount(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (refcount_dec_and_test(&parent->ns.count));
}

void __put_user_ns(user_namespace *ns)
{
    // the last put may come from a context that cannot sleep
    schedule_work(&ns->work);
}

// RCU keeps the task's credential in place until the namespace has its own reference, which the
// caller must put.
user_namespace *userns_get_task(task_struct *task)
{
    rcu_read_lock();
    user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return ns;
}

bool userns_may_setgroups(const user_namespace *ns)
{
    mutex_lock(&userns_state_mutex);
    // a gid map must exist first, so that setgroups cannot add unmapped groups
    bool allowed = ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
    mutex_unlock(&userns_state_mutex);
    return allowed;
}

// ---- map writes ----

static bool cred_has_cap(const cred *c, user_namespace *ns, int cap)
{
    return security_capable(c, ns, cap, CAP_OPT_NONE) == 0;
}

// A map that maps the parent's root needs the right to set file capabilities.
static bool verify_root_map(const cred *opener, user_namespace *map_ns, const uid_gid_map *new_map)
{
    // This runs before map_write translates the extents, so lower_first is still an id of the
    // parent and 0 is the parent's root.
    bool maps_root = false;
    for (u32 idx = 0; idx < new_map->nr_extents; idx++) {
        if (uid_gid_map_extent(new_map, idx)->lower_first == 0) {
            maps_root = true;
            break;
        }
    }
    if (!maps_root)
        return true;
    // An opener inside the new namespace has full capabilities there, which say nothing about the
    // parent; what counts is what the creator held before entering.
    if (map_ns == opener->user_ns)
        return map_ns->parent_could_setfcap;
    return cred_has_cap(opener, map_ns->parent, CAP_SETFCAP);
}

// Decides in parent ids whether the opener may install the map. Example: an owner with euid 1000
// under the initial namespace writes "0 1000 1"; make_kuid gives 1000, equal to its euid, and the
// uid map is allowed without CAP_SETUID.
static bool new_idmap_permitted(const cred *opener, user_namespace *ns, int cap_setid,
                                const uid_gid_map *new_map)
{
    if (cap_setid == CAP_SETUID && !verify_root_map(opener, ns, new_map))
        return false;
    // the owner may map its own id, and nothing else, without privilege
    if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, opener->euid)) {
        u32 id = new_map->extent[0].lower_first;
        if (cap_setid == CAP_SETUID) {
            if (uid_eq(make_kuid(ns->parent, id), opener->euid))
                return true;
        } else if (cap_setid == CAP_SETGID) {
            // A single gid map also needs setgroups denied first, as otherwise the owner could
            // drop a group that is used to withhold access.
            if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(make_kgid(ns->parent, id), opener->egid))
                return true;
        }
    }
    if (cap_setid < 0)
        return true; // project ids
    // Both the writing task and the opener of the file need the capability in the parent, so
    // passing an open descriptor to a more privileged task is not enough.
    return ns_capable(ns->parent, cap_setid) && cred_has_cap(opener, ns->parent, cap_setid);
}

// Parses, checks, translates and sorts into a local map, and touches the real one only after all
// steps have succeeded. A failed write therefore leaves the map empty and can be tried again.
static long map_write(user_namespace *map_ns, const cred *opener, const char *kbuf, size_t count,
                      int cap_setid, uid_gid_map *map, const uid_gid_map *parent_map)
{
    uid_gid_map new_map;
    long ret;

    mutex_lock(&userns_state_mutex);
    memset(&new_map, 0, sizeof(new_map));
    ret = -EPERM;
    // A map is written once; changing it later would alter the meaning of ids already in use.
    if (map->nr_extents != 0)
        goto out;
    if (cap_setid >= 0 && !cred_has_cap(opener, map_ns, CAP_SYS_ADMIN))
        goto out;
    ret = uid_gid_map_parse(kbuf, count, &new_map);
    if (ret < 0)
        goto out;
    ret = -EPERM;
    if (!new_idmap_permitted(opener, map_ns, cap_setid, &new_map))
        goto out_free;
    // the map is stored in kernel ids: translate through the parent's map
    for (u32 idx = 0; idx < new_map.nr_extents; idx++) {
        uid_gid_extent *e = new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map.extent[idx]
                                                                              : &new_map.forward[idx];
        // The whole range must be mapped in the parent. If the parent maps 0 to kernel id 100000
        // for 65536 ids, "0 1000 1" is stored with lower_first 101000, while a range that runs
        // past the parent's map fails with -EPERM.
        u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);
        if (lower == (u32)-1)
            goto out_free;
        e->lower_first = lower;
    }
    // Sorting comes after translation, because lower_first changes in between and lookups from
    // kernel ids depend on its final values.
    ret = uid_gid_map_sort(&new_map);
    if (ret < 0)
        goto out_free;
    if (new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
    } else {
        // Large maps hand over their arrays by pointer. The success path skips out_free, which
        // would free what the namespace now uses.
        map->forward = new_map.forward;
        map->reverse = new_map.reverse;
    }
    // readers see the extents complete before the count
    smp_store_release(&map->nr_extents, new_map.nr_extents);
    ret = (long)count;
    goto out;
out_free:
    uid_gid_map_free(&new_map);
out:
    mutex_unlock(&userns_state_mutex);
    return ret;
}

// The writer and the opener must be the target namespace or its parent;
// the initial namespace's maps are fixed.
static long check_map_writer(user_namespace *ns, const cred *opener)
{
    if (!ns->parent)
        return -EPERM;
    if (opener->user_ns != ns && opener->user_ns != ns->parent)
        return -EPERM;
    return 0;
}

long userns_map_write(user_namespace *ns, const cred *opener, int kind, const char *text, size_t count)
{
    long ret = check_map_writer(ns, opener);
    if (ret)
        return ret;
    switch (kind) {
    case USERNS_MAP_UID:
        return map_write(ns, opener, text, count, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
    case USERNS_MAP_GID:
        return map_write(ns, opener, text, count, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
    case USERNS_MAP_PROJID:
        // The -1 stands for "no capability": map_write then skips its CAP_SYS_ADMIN check, and
        // new_idmap_permitted accepts the map.
        return map_write(ns, opener, text, count, -1, &ns->projid_map, &ns->parent->projid_map);
    }
    return -EINVAL;
}

// A write of a map file: at offset 0 and shorter than a page.
static long proc_map_write(user_namespace *ns, const cred *opener, int kind, const char __user *buf,
                           size_t count, long long *ppos)
{
    // A map has to arrive in one write, since a second one is refused. At most 4095 bytes are
    // accepted, so the copy with its final NUL fits in 4096.
    if (*ppos != 0 || count >= 4096)
        return -EINVAL;
    char *kbuf = (char *)memdup_user_nul(buf, count);
    if (IS_ERR(kbuf))
        return PTR_ERR(kbuf);
    long ret = userns_map_write(ns, opener, kind, kbuf, count);
    kfree(kbuf);
    if (ret > 0)
        *ppos = ret;
    return ret;
}

long proc_uid_map_write(user_namespace *ns, const cred *opener, const char __user *buf, size_t size,
                        long long *ppos)
{
    return proc_map_write(ns, opener, USERNS_MAP_UID, buf, size, ppos);
}

long proc_gid_map_write(user_namespace *ns, const cred *opener, const char __user *buf, size_t size,
                        long long *ppos)
{
    return proc_map_write(ns, opener, USERNS_MAP_GID, buf, size, ppos);
}

long proc_projid_map_write(user_namespace *ns, const cred *opener, const char __user *buf, size_t size,
                           long long *ppos)
{
    return proc_map_write(ns, opener, USERNS_MAP_PROJID, buf, size, ppos);
}

int userns_map_show(char *buf, size_t size, const user_namespace *ns, const uid_gid_map *map,
                    const user_namespace *reader_ns, int kind)
{
    // a reader inside the namespace sees the parent's ids
    user_namespace *lower_ns = const_cast<user_namespace *>(reader_ns);
    // With kernel id 101000 stored and a parent that maps 0 to 100000, a reader inside sees 1000,
    // while one in the initial namespace sees 101000.
    if (lower_ns == ns && lower_ns->parent)
        lower_ns = lower_ns->parent;
    // Pairs with the release store in map_write: a nonzero count means that the extents can be
    // read without the mutex.
    u32 extents = smp_load_acquire(&map->nr_extents);
    size_t len = 0;
    for (u32 i = 0; i < extents; i++) {
        const uid_gid_extent *e = uid_gid_map_extent(map, i);
        u32 lower = kind == USERNS_MAP_UID   ? from_kuid(lower_ns, KUIDT_INIT(e->lower_first))
                    : kind == USERNS_MAP_GID ? from_kgid(lower_ns, KGIDT_INIT(e->lower_first))
                                             : from_kprojid(lower_ns, KPROJIDT_INIT(e->lower_first));
        int n = uid_gid_map_format(buf + len, size > len ? size - len : 0, e, lower);
        len += n;
    }
    return (int)len;
}

int proc_setgroups_show(char *buf, size_t size, const user_namespace *ns)
{
    unsigned long userns_flags = READ_ONCE(ns->flags);
    return snprintf(buf, size, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
}

// Expects NUL-terminated text. Writing "allow" changes nothing and succeeds only while setgroups
// is still allowed; "deny" may be repeated until a gid map exists.
long userns_setgroups_write(user_namespace *ns, const char *kbuf, size_t count)
{
    const char *pos = kbuf;
    bool setgroups_allowed;
    long ret;

    if (strncmp(pos, "allow", 5) == 0) {
        pos += 5;
        setgroups_allowed = true;
    } else if (strncmp(pos, "deny", 4) == 0) {
        pos += 4;
        setgroups_allowed = false;
    } else {
        return -EINVAL;
    }
    while (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r' || *pos == '\v' || *pos == '\f')
        pos++;
    // Just whitespace may follow the word: "allow\n" passes, but "allowed" stops at "ed" and is
    // refused.
    if (*pos != '\0')
        return -EINVAL;

    ret = -EPERM;
    mutex_lock(&userns_state_mutex);
    if (setgroups_allowed) {
        // once denied, never allowed again
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
            goto out_unlock;
    } else {
        // no turning it off once a gid map allowed setgroups
        if (ns->gid_map.nr_extents != 0)
            goto out_unlock;
        ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    ret = (long)count;
out_unlock:
    mutex_unlock(&userns_state_mutex);
    return ret;
}

long proc_setgroups_write(user_namespace *ns, const char __user *buf, size_t count, long long *ppos)
{
    char kbuf[8];
    // At most 7 bytes are taken, leaving room for the NUL; "allow" with a newline needs 6.
    if (*ppos != 0 || count >= sizeof(kbuf))
        return -EINVAL;
    if (copy_from_user(kbuf, buf, count))
        return -EFAULT;
    kbuf[count] = '\0';
    long ret = userns_setgroups_write(ns, kbuf, count);
    if (ret > 0)
        *ppos = ret;
    return ret;
}

static int __init user_namespaces_init(void)
{
    // The panic flag means start-up stops if the cache cannot be made, so create_user_ns can use
    // it without a check.
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(user_namespace), 0,
                                       SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
    return 0;
}
subsys_initcall(user_namespaces_init);

// ---- sysctl: kernel.overflowuid, kernel.overflowgid ----
static int overflowid_min = 0;
// Keeps both overflow ids within 16 bits, so they also fit interfaces with 16-bit ids.
static int overflowid_max = 65535;

static ctl_table overflowid_table[] = {
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &overflowid_min, .extra2 = &overflowid_max},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &overflowid_min, .extra2 = &overflowid_max},
    {},
};

static int __init overflowid_sysctls_init(void)
{
    register_sysctl_init("kernel", overflowid_table);
    return 0;
}
late_initcall(overflowid_sysctls_init);
// ---- end sysctl ----
