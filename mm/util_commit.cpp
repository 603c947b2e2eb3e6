// Commitment accounting: the committed-memory counter, the overcommit
// policies and their reserves.
#include <ovrel/mm.h>
#include <ovrel/percpu_counter.h>
#include <ovrel/vmstat.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/init.h>
#include "overcommit.h"
#include <ovrel/capability.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sysctl.h>
#include <ovrel/workqueue.h>

// Keeps a system-wide count of promised pages and decides whether a new promise fits.
// __vm_enough_memory charges the count first, then puts the request to the overcommit rules, and
// takes the charge back on refusal. The tunables are gathered into one overcommit_inputs record
// for a decision, so the rules never look at the global variables here. At boot mm_commit_init
// sets up the per-CPU counter and the reserves; later the sysctl handlers change the same
// variables. The locked-memory helpers stand apart and work on mm->locked_vm under the mmap write
// lock.
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
// In kilobytes: 1 << 17 is 128 MiB, and the admin reserve's 1 << 13 is 8 MiB. mm_commit_init
// replaces both from free memory.
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;

// Pages promised to private writable mappings and other charged users.
static percpu_counter vm_committed_as;
// A CPU's share is folded into the shared count once it reaches this size, so a larger batch means
// less contention but a rougher percpu_counter_read.
static s32 vm_committed_as_batch = 32;

// FIXME: swap and the huge-page pool report their sizes once they exist.
static unsigned long total_swap_pages_now(void) { return 0; }
static unsigned long hugetlb_pages_now(void) { return 0; }

// Each tunable is read once, so a sysctl write cannot change an input halfway through a decision.
// A null mm is valid and gives has_mm false and a total_vm of 0.
static overcommit_inputs overcommit_now(mm_struct *mm, int cap_sys_admin)
{
    overcommit_inputs in = {};
    in.mode = READ_ONCE(sysctl_overcommit_memory);
    in.overcommit_ratio = READ_ONCE(sysctl_overcommit_ratio);
    in.overcommit_kbytes = READ_ONCE(sysctl_overcommit_kbytes);
    in.totalram_pages = totalram_pages();
    in.hugetlb_pages = hugetlb_pages_now();
    in.total_swap_pages = total_swap_pages_now();
    in.user_reserve_kbytes = READ_ONCE(sysctl_user_reserve_kbytes);
    in.admin_reserve_kbytes = READ_ONCE(sysctl_admin_reserve_kbytes);
    in.cap_sys_admin = cap_sys_admin != 0;
    in.has_mm = mm != nullptr;
    in.mm_total_vm = mm ? mm->total_vm : 0;
    return in;
}

void vm_acct_memory(long pages)
{
    // Until the per-CPU counter is set up, or if that fails, pages go straight into the shared
    // count; mm_commit_init passes that count on as the starting value, so early charges are kept.
    if (percpu_counter_initialized(&vm_committed_as))
        percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch);
    else
        __atomic_fetch_add(&vm_committed_as.count, pages, __ATOMIC_RELAXED);
}

void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

unsigned long vm_commit_limit(void)
{
    overcommit_inputs in = overcommit_now(nullptr, 1);
    return overcommit_limit(&in);
}

unsigned long vm_memory_committed(void)
{
    // Sums every CPU's share, which is slower but closer than the read in __vm_enough_memory. A
    // negative total becomes 0 on both paths, since the result is unsigned.
    if (!percpu_counter_initialized(&vm_committed_as))
        return (unsigned long)max(READ_ONCE(vm_committed_as.count), (s64)0);
    return (unsigned long)percpu_counter_sum_positive(&vm_committed_as);
}

int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin)
{
    // Charged before the check so that concurrent callers see each other's pages; checking first
    // would let two of them claim the same last room. The total compared below therefore already
    // includes pages.
    vm_acct_memory(pages);
    overcommit_inputs in = overcommit_now(mm, cap_sys_admin);
    // On success the charge stays, and the caller has to return it with vm_unacct_memory if a
    // later step fails, as insert_vm_struct does.
    if (overcommit_allows(&in, pages, percpu_counter_read(&vm_committed_as)))
        return 0;
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        pr_warn("%s: pid: %d, comm: %s, no enough memory for the allocation\n", __func__, current->pid,
                current->comm);
    vm_unacct_memory(pages);
    return -ENOMEM;
}

void mm_compute_batch(int overcommit_policy)
{
    vm_committed_as_batch =
        (s32)overcommit_batch(overcommit_policy, totalram_pages(), num_present_cpus());
}

// Boot: the counter and the reserves from free memory (1/32 of it, capped).
static int __init mm_commit_init(void)
{
    // on failure the counter stays unbatched (a plain shared count)
    (void)percpu_counter_init(&vm_committed_as, READ_ONCE(vm_committed_as.count), GFP_KERNEL);
    mm_compute_batch(sysctl_overcommit_memory);
    long free = (long)global_zone_page_state(NR_FREE_PAGES);
    unsigned long free_kbytes = free > 0 ? (unsigned long)free << (PAGE_SHIFT - 10) : 0;
    // With 1 GiB free, 1048576 kB / 32 is 32768 kB: the user reserve becomes 32 MiB, while the
    // admin reserve stops at its cap of 8192 kB.
    sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
    sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
    return 0;
}
subsys_initcall(mm_commit_init);

// ---- locked-memory accounting for drivers ------------------------------------------------

int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim)
{
    mmap_assert_write_locked(mm);
    unsigned long locked_vm = mm->locked_vm;
    if (inc) {
        // The limit is in bytes and is rounded down to pages. With 4 KiB pages, 64 KiB is 16
        // pages: 12 locked plus 4 more passes, plus 5 fails and leaves locked_vm alone.
        if (!bypass_rlim && locked_vm + pages > task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT)
            return -ENOMEM;
        mm->locked_vm = locked_vm + pages;
    } else {
        // a larger decrease is the caller's error
        WARN_ON_ONCE(pages > locked_vm);
        mm->locked_vm = locked_vm - pages;
    }
    return 0;
}

int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc)
{
    if (pages == 0 || !mm)
        return 0;
    mmap_write_lock(mm);
    // The limit is the current task's, whoever owns mm, and CAP_IPC_LOCK lifts it.
    int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
    mmap_write_unlock(mm);
    return ret;
}

// ---- sysctl: vm.overcommit_{memory,ratio,kbytes}, vm.{user,admin}_reserve_kbytes ----

static void sync_overcommit_as(work_struct *dummy) { percpu_counter_sync(&vm_committed_as); }

// A change of policy re-sizes the counter's batch first; entering the strict
// mode folds every CPU's share so the strict comparison sees an exact count.
static int overcommit_policy_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Parsed into a local through a copy of the entry, so the live policy stays as it is until the
    // counter is ready. The copy keeps the 0 to 2 bounds, so -1 can only mean that nothing was
    // parsed.
    int new_policy = -1;
    ctl_table t = *table;
    t.data = &new_policy;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || new_policy == -1)
        return ret;
    mm_compute_batch(new_policy);
    if (new_policy == OVERCOMMIT_NEVER)
        (void)schedule_on_each_cpu(sync_overcommit_as); // on failure the counter stays approximate
    // Published last, so that a strict decision does not compare against shares that piled up
    // under the old batch.
    sysctl_overcommit_memory = new_policy;
    return 0;
}

// The ratio and the absolute size exclude each other: setting one clears the other.
static int overcommit_ratio_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sysctl_overcommit_kbytes = 0;
    return ret;
}

static int overcommit_kbytes_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sysctl_overcommit_ratio = 0;
    return ret;
}

static ctl_table vm_commit_table[] = {
    {.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_policy_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = overcommit_kbytes_handler},
    {.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {},
};

static int __init mm_commit_sysctls_init(void)
{
    register_sysctl_init("vm", vm_commit_table);
    return 0;
}
// Runs after the subsys_initcall above, so mm_commit_init cannot overwrite a value written through
// these entries.
late_initcall(mm_commit_sysctls_init);
// ---- end sysctl ----
