// User counts: one record per (user namespace, kernel uid), counting the
// namespaces and notification objects a user created and the resources
// charged against limits, checked at every level up to the initial namespace.
#include <ovrel/user_namespace.h>
#include <ovrel/cred.h>
#include <ovrel/slab.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/spinlock.h>
#include <ovrel/capability.h>
#include <ovrel/kernel.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>

// Keeps reference-counted records in a hash table and charges them level by level. A charge starts
// at a user's record in one namespace and climbs through ns->ucounts, the record charged for
// creating that namespace, until the pointer is null at the initial one. alloc_ucounts finds or
// creates a record; inc_ucount and dec_ucount pair up around one counted object, and the rlimit
// functions do the same for amounts. A record from alloc_ucounts holds a reference on its
// namespace, so holding it keeps the chain above alive. The sysctl part gives a namespace its own
// table of maxima.
constinit ucounts init_ucounts = {
    .ns = &init_user_ns,
    .uid = GLOBAL_ROOT_UID,
    .count = ATOMIC_INIT(1),
};

#define UCOUNTS_HASHTABLE_BITS 10
static hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
// Guards the table; taken with interrupts off.
static DEFINE_SPINLOCK(ucounts_lock);

static hlist_head *ucounts_hashentry(const user_namespace *ns, kuid_t uid)
{
    // The same uid in two namespaces gives different keys. The product's top 10 bits become the
    // index: shifting right by 64 - 10 = 54 leaves 0 to 1023, the bounds of the table.
    u64 key = (u64)(unsigned long)ns + __kuid_val(uid);
    return &ucounts_hashtable[(key * 0x61c8864680b583ebULL) >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

// Takes no reference, so the result may be used only until the lock is dropped, unless the caller
// raises the count first.
static ucounts *find_ucounts(const user_namespace *ns, kuid_t uid, hlist_head *hashent)
    __requires(ucounts_lock)
{
    ucounts *uc;
    hlist_for_each_entry(uc, hashent, node) {
        if (uc->ns == ns && uid_eq(uc->uid, uid))
            return uc;
    }
    return nullptr;
}

static void hlist_add_ucounts(ucounts *uc)
{
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    hlist_add_head(&uc->node, ucounts_hashentry(uc->ns, uc->uid));
    spin_unlock_irqrestore(&ucounts_lock, flags);
}

// Takes a reference under the table lock: false when the count would overflow.
static bool get_ucounts_or_wrap(ucounts *uc)
{
    return atomic_add_return(1, &uc->count) >= 0;
}

// Needs a reference already held by the caller, as no lock is taken. On overflow the count has
// gone from INT_MAX to INT_MIN; put_ucounts then takes its locked path and wraps it back to
// INT_MAX, which is not 0, so nothing is freed.
ucounts *get_ucounts(ucounts *uc)
{
    if (uc && !get_ucounts_or_wrap(uc)) {
        put_ucounts(uc);
        uc = nullptr;
    }
    return uc;
}

// Returns the record with a reference for the caller, or null when memory runs out or the count is
// full. It may sleep and turns interrupts on when unlocking, so call it with interrupts enabled
// and no spinlock held.
ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid)
{
    hlist_head *hashent = ucounts_hashentry(ns, uid);
    ucounts *uc, *n;
    bool wrapped;

    spin_lock_irq(&ucounts_lock);
    uc = find_ucounts(ns, uid, hashent);
    if (!uc) {
        spin_unlock_irq(&ucounts_lock);
        n = (ucounts *)kzalloc(sizeof(*n), GFP_KERNEL);
        if (!n)
            return nullptr;
        n->ns = ns;
        n->uid = uid;
        atomic_set(&n->count, 1);
        spin_lock_irq(&ucounts_lock);
        // The lock was dropped for the allocation, so another task may have added the same record;
        // without this second search the table could hold duplicates that split the user's counts.
        uc = find_ucounts(ns, uid, hashent);
        if (uc) {
            kfree(n);
        } else {
            get_user_ns(ns);
            hlist_add_head(&n->node, hashent);
            spin_unlock_irq(&ucounts_lock);
            return n;
        }
    }
    wrapped = !get_ucounts_or_wrap(uc);
    spin_unlock_irq(&ucounts_lock);
    if (wrapped) {
        put_ucounts(uc);
        return nullptr;
    }
    return uc;
}

void put_ucounts(ucounts *uc)
{
    unsigned long flags;
    // the last reference is dropped under the table lock, so that a lookup
    // never finds a record whose count reached 0
    int c = atomic_read(&uc->count);
    while (c > 1) {
        if (atomic_try_cmpxchg(&uc->count, &c, c - 1))
            return;
    }
    spin_lock_irqsave(&ucounts_lock, flags);
    // Another task may have found the record and raised its count before the lock was taken, so
    // the decrement is tested again here.
    if (!atomic_dec_and_test(&uc->count)) {
        spin_unlock_irqrestore(&ucounts_lock, flags);
        return;
    }
    hlist_del_init(&uc->node);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    put_user_ns(uc->ns);
    kfree(uc);
}

// Adds one unless the count is at or above max; whether it was added.
static bool atomic_long_inc_below(atomic_long_t *v, long max)
{
    long c = atomic_long_read(v);
    for (;;) {
        if (unlikely(c >= max))
            return false;
        // A failed exchange reloads c, and the limit is checked again. With max 3, a count of 2
        // becomes 3 and the next call is refused.
        if (atomic_long_try_cmpxchg(v, &c, c + 1))
            return true;
    }
}

// Charges one object at each level or at none. On success the caller keeps the record and its
// reference, and must give both back through dec_ucount with the same type.
ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type)
{
    ucounts *uc = alloc_ucounts(ns, uid);
    if (!uc)
        return nullptr;
    ucounts *iter, *bad;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        long max = READ_ONCE(iter->ns->ucount_max[type]);
        if (!atomic_long_inc_below(&iter->ucount[type], max))
            goto fail;
    }
    return uc;
fail:
    bad = iter;
    // Only the levels below the refusing one were raised, so the walk stops before it.
    for (iter = uc; iter != bad; iter = iter->ns->ucounts)
        atomic_long_dec(&iter->ucount[type]);
    put_ucounts(uc);
    return nullptr;
}

void dec_ucount(ucounts *uc, ucount_type type)
{
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long dec = atomic_long_dec_return(&iter->ucount[type]);
        if (WARN_ON_ONCE(dec < 0))
            atomic_long_inc(&iter->ucount[type]);
    }
    put_ucounts(uc);
}

// Adds v at each level even when a limit is passed, so a caller that gets LONG_MAX must still take
// the charge back with dec_rlimit_ucounts. Otherwise the result is the first level's new total.
long inc_rlimit_ucounts(ucounts *uc, rlimit_type type, long v)
{
    long ret = 0;
    long max = __LONG_MAX__; // the first level's limit is the caller's resource limit
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long n = atomic_long_add_return(v, &iter->rlimit[type]);
        if (n < 0 || n > max)
            ret = __LONG_MAX__;
        else if (iter == uc)
            ret = n;
        // A namespace's limit binds its creator's record one level up: if iter->ns allows 5 and
        // the next record reaches 6, the result is LONG_MAX.
        max = get_userns_rlimit_max(iter->ns, type);
    }
    return ret;
}

bool dec_rlimit_ucounts(ucounts *uc, rlimit_type type, long v)
{
    long new_count = 0;
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long dec = atomic_long_sub_return(v, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
        if (iter == uc)
            new_count = dec;
    }
    return new_count == 0;
}

static void do_dec_rlimit_put_ucounts(ucounts *uc, ucounts *last, rlimit_type type)
{
    ucounts *iter, *next;
    for (iter = uc; iter != last; iter = next) {
        long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
        // Read before the put below, which may free iter.
        next = iter->ns->ucounts;
        if (dec == 0)
            put_ucounts(iter);
    }
}

void dec_rlimit_put_ucounts(ucounts *uc, rlimit_type type)
{
    do_dec_rlimit_put_ucounts(uc, nullptr, type);
}

// Charges one unit and, where a level goes from 0 to 1, also takes a reference on that level's
// record; dec_rlimit_put_ucounts drops it when the level returns to 0. With override_rlimit set,
// max stays at LONG_MAX and just overflow fails. Failure returns 0 with the charges undone.
long inc_rlimit_get_ucounts(ucounts *uc, rlimit_type type, bool override_rlimit)
{
    long max = __LONG_MAX__;
    long ret = 0;
    ucounts *iter;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        long n = atomic_long_add_return(1, &iter->rlimit[type]);
        if (n < 0 || n > max)
            goto dec_unwind;
        if (iter == uc)
            ret = n;
        if (!override_rlimit)
            max = get_userns_rlimit_max(iter->ns, type);
        // the first charge of a level holds that level's record
        if (n == 1 && !get_ucounts(iter))
            goto dec_unwind;
    }
    return ret;
dec_unwind:
    {
        // The failing level has its count raised but holds no new record reference, so it is
        // undone apart from the levels below it.
        long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
    }
    do_dec_rlimit_put_ucounts(uc, iter, type);
    return 0;
}

bool is_rlimit_overlimit(ucounts *uc, rlimit_type type, unsigned long rlimit)
{
    // Clamped because the counters are signed: an unlimited value would turn negative and make
    // each count look too high.
    long max = rlimit > (unsigned long)__LONG_MAX__ ? __LONG_MAX__ : (long)rlimit;
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long val = get_rlimit_value(iter, type);
        if (val < 0 || val > max)
            return true;
        max = get_userns_rlimit_max(iter->ns, type);
    }
    return false;
}

// ---- sysctl: the per-namespace "user" set (max_user_namespaces, ...) ----

// A task sees the set of its own user namespace.
static ctl_table_set *set_lookup(ctl_table_root *root) { return &current_user_ns()->set; }

static int set_is_seen(ctl_table_set *set) { return &current_user_ns()->set == set; }

// Writable (owner bits for everyone) with CAP_SYS_RESOURCE in the set's
// namespace; otherwise at most readable.
static int set_permissions(ctl_table_header *head, ctl_table *table)
{
    user_namespace *user_ns = container_of(head->set, user_namespace, set);
    int mode;
    if (ns_capable_noaudit(user_ns, CAP_SYS_RESOURCE))
        mode = (table->mode & S_IRWXU) >> 6;
    else
        mode = table->mode & S_IROTH;
    // One mode is copied to owner, group and others. For a 0644 entry, a capable task sees 0666
    // and another task 0444.
    return (mode << 6) | (mode << 3) | mode;
}

static ctl_table_root set_root = {
    {},
    set_lookup,
    nullptr,
    set_permissions,
};

static unsigned long ue_zero = 0;
static unsigned long ue_int_max = __INT_MAX__;

#define UCOUNT_ENTRY(name)                                                                            \
    {                                                                                                 \
        .procname = name, .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_doulongvec_minmax, \
        .extra1 = &ue_zero, .extra2 = &ue_int_max,                                                      \
    }
// In the order of enum ucount_type: entry i shows ucount_max[i].
static ctl_table user_table[] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
    UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
    UCOUNT_ENTRY("max_fanotify_groups"),   UCOUNT_ENTRY("max_fanotify_marks"),
    {},
};
// Adding a ucount_type without its row, or a row without its type, stops the build; the extra 1 is
// the empty terminator.
static_assert(ARRAY_SIZE(user_table) == UCOUNT_COUNTS + 1);

bool setup_userns_sysctls(user_namespace *ns)
{
    setup_sysctl_set(&ns->set, &set_root, set_is_seen);
    // Each namespace needs its own copy, since the data pointers lead into that namespace's
    // ucount_max.
    ctl_table *tbl = (ctl_table *)kmemdup(user_table, sizeof(user_table), GFP_KERNEL);
    ns->sysctls = nullptr;
    if (tbl) {
        for (int i = 0; i < UCOUNT_COUNTS; i++)
            tbl[i].data = &ns->ucount_max[i];
        ns->sysctls = __register_sysctl_table(&ns->set, "user", tbl);
    }
    if (!ns->sysctls) {
        kfree(tbl);
        retire_sysctl_set(&ns->set);
        return false;
    }
    return true;
}

void retire_userns_sysctls(user_namespace *ns)
{
    // The table is reached through the header, so its address is saved before unregistering and
    // freed last.
    ctl_table *tbl = ns->sysctls->ctl_table_arg;
    unregister_sysctl_table(ns->sysctls);
    retire_sysctl_set(&ns->set);
    kfree(tbl);
}

static int __init user_namespace_sysctl_init(void)
{
    static ctl_table empty[] = {{}};
    // the "user" directory of the main tree, where the sets' links live
    BUG_ON(!register_sysctl("user", empty));
    BUG_ON(!setup_userns_sysctls(&init_user_ns));
    return 0;
}
subsys_initcall(user_namespace_sysctl_init);
// ---- end sysctl ----

static int __init ucounts_init(void)
{
    hlist_add_ucounts(&init_ucounts);
    inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
    return 0;
}
core_initcall(ucounts_init);
