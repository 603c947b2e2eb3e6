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
#include <generated/version.h>

#define PROC_UTS_INIT_INO 0xEFFFFFFEU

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

uts_namespace *current_uts_ns(void)
{
    // the caller's namespace set (pcalls); a task past its exit has none
    nsproxy *ns = current->nsproxy;
    return ns && ns->uts_ns ? ns->uts_ns : &init_uts_ns;
}

uts_namespace *copy_utsname(u64 flags, user_namespace *user_ns, uts_namespace *old)
{
    BUG_ON(!old);
    get_uts_ns(old);
    if (!(flags & CLONE_NEW_UTS))
        return old;

    uts_namespace *ns = (uts_namespace *)ERR_PTR(-ENOSPC);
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
    ns->ns.ops = &utsns_operations; // (pcalls)
    down_read(&uts_sem);
    memcpy(&ns->name, &old->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_sem);
out:
    put_uts_ns(old);
    return ns;
}

void free_uts_ns(uts_namespace *ns)
{
    BUG_ON(ns == &init_uts_ns);
    dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    kmem_cache_free(uts_ns_cache, ns);
}

void uts_proc_notify(int which)
{
    // FIXME: the "hostname" and "domainname" sysctl files can be polled
    // once the sysctl tree exists; nobody can wait on them before.
    (void)which;
}

void __init uts_ns_init(void)
{
    uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(uts_namespace), 0,
                                     SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
}
