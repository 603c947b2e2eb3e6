// UTS namespaces: the initial identification and private copies of it.
#include <ovrel/utsname.h>
#include <ovrel/nsproxy.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>
#include <ovrel/init.h>
#include <ovrel/random.h>
#include <ovrel/rwsem.h>
#include <ovrel/sysctl.h>
#include <generated/version.h>

// Keeps the system's identification strings per namespace and shows them through sysctl entries. A
// task reaches its strings through its nsproxy, with init_uts_ns as the fallback. copy_utsname
// either shares the old namespace or makes a charged private copy, which free_uts_ns later undoes.
// The sysctl table is written once against init_uts_ns, and get_uts redirects each access to the
// caller's namespace. One semaphore, uts_sem, guards the names of all namespaces here, and
// uts_ns_init has to create the cache before the first private copy.
#define PROC_UTS_INIT_INO 0xEFFFFFFEU

// Not charged to a user, hence the null ucounts; free_uts_ns stops on this object before it would
// use that field.
uts_namespace init_uts_ns = {
    .name =
        {
            .sysname = "Ovrel",
            .nodename = "(none)",
            .release = VMOVREL_RELEASE,
            .version = "#1 SMP " VMOVREL_BUILD_DATE,
            .machine = "aarch64",
            .domainname = "(none)",
        },
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = {.stashed = nullptr, .ops = &utsns_operations, .inum = PROC_UTS_INIT_INO, .count = REFCOUNT_INIT(2)},
};
DECLARE_RWSEM(uts_sem);

static kmem_cache *uts_ns_cache;

// Takes no reference, so a caller that keeps the pointer must take its own.
uts_namespace *current_uts_ns(void)
{
    // the caller's namespace set; a task past its exit has none
    nsproxy *ns = current->nsproxy;
    return ns && ns->uts_ns ? ns->uts_ns : &init_uts_ns;
}

// On success the caller owns one reference, either to old or to a new namespace whose count is 1.
// Failures come back as ERR_PTR values, not null: -ENOSPC when the charge is refused, -ENOMEM when
// the allocation fails.
uts_namespace *copy_utsname(u64 flags, user_namespace *user_ns, uts_namespace *old)
{
    BUG_ON(!old);
    get_uts_ns(old);
    if (!(flags & CLONE_NEW_UTS))
        return old;

    uts_namespace *ns = (uts_namespace *)ERR_PTR(-ENOSPC);
    // Charged before allocating, so every failure after this point has to give the charge back.
    ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!uc)
        goto out;
    ns = (uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL);
    if (!ns) {
        dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
        ns = (uts_namespace *)ERR_PTR(-ENOMEM);
        goto out;
    }
    refcount_set(&ns->ns.count, 1);
    ns->ucounts = uc;
    // FIXME: a /proc inode number of its own comes with the namespace
    // files; the initial number stands in.
    ns->ns.inum = PROC_UTS_INIT_INO;
    ns->ns.ops = &utsns_operations;
    // Held for reading so that a rename in progress can't leave a half-changed name in the copy.
    down_read(&uts_sem);
    memcpy(&ns->name, &old->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_sem);
out:
    // Drops the reference taken on entry; only the path that returns old keeps it.
    put_uts_ns(old);
    return ns;
}

// Uses the ucounts recorded at creation, so the right user is credited whichever task drops the
// namespace. The object goes last because both calls before it read its fields.
void free_uts_ns(uts_namespace *ns)
{
    BUG_ON(ns == &init_uts_ns);
    dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    kmem_cache_free(uts_ns_cache, ns);
}

// ---- sysctl: kernel.{arch,ostype,osrelease,version,hostname,domainname} ----

// The same field in the caller's namespace: `data` of the entries points
// into the initial namespace.
static char *get_uts(ctl_table *table)
{
    // The distance from the start of init_uts_ns is the field's offset, which is the same in every
    // uts_namespace. This works only for entries whose data points inside init_uts_ns.
    char *which = (char *)table->data;
    return (which - (char *)&init_uts_ns) + (char *)current_uts_ns();
}

// Reads and writes work on a copy, so the handler never sees a field that
// changes under it.
static int proc_do_uts_string(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char tmp_data[__NEW_UTS_LEN + 1];
    // The table entry is shared by all callers, so data is redirected in a private copy. maxlen
    // still comes from the real field while memcpy moves the whole buffer, so each entry's field
    // has to be exactly __NEW_UTS_LEN + 1 bytes.
    ctl_table uts_table = *table;
    uts_table.data = tmp_data;
    down_read(&uts_sem);
    memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
    up_read(&uts_sem);
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    if (write) {
        add_device_randomness(tmp_data, sizeof(tmp_data));
        down_write(&uts_sem);
        memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
        up_write(&uts_sem);
        // Notified after the new value is stored and the lock released, so a woken poller can read
        // it at once.
        proc_sys_poll_notify(table->poll);
    }
    return r;
}

// One poll object per name, not per namespace: a change in one namespace also wakes pollers in the
// others.
static DEFINE_CTL_TABLE_POLL(hostname_poll);
static DEFINE_CTL_TABLE_POLL(domainname_poll);

// uts_proc_notify finds hostname and domainname by position, 4 and 5, so adding or moving entries
// means changing those indexes too.
static ctl_table uts_kern_table[] = {
    {.procname = "arch", .data = init_uts_ns.name.machine, .maxlen = sizeof(init_uts_ns.name.machine),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
     .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
    {.procname = "domainname", .data = init_uts_ns.name.domainname,
     .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644, .proc_handler = proc_do_uts_string,
     .poll = &domainname_poll},
    {},
};

// Wakes the pollers of "hostname" or "domainname" after sethostname/setdomainname.
void uts_proc_notify(int which)
{
    // Any value other than UTS_PROC_HOSTNAME selects domainname.
    proc_sys_poll_notify(uts_kern_table[which == UTS_PROC_HOSTNAME ? 4 : 5].poll);
}

static int __init utsname_sysctl_init(void)
{
    register_sysctl_init("kernel", uts_kern_table);
    return 0;
}
device_initcall(utsname_sysctl_init);
// ---- end sysctl ----

void __init uts_ns_init(void)
{
    // Only the name member is declared for copying to and from user space, which leaves the
    // counters and pointers outside that window.
    uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(uts_namespace), 0,
                                              SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                              offsetof(uts_namespace, name), sizeof(uts_namespace::name), nullptr);
}
