// Interim services of subsystems that do not exist yet.
//
// Every function here is called by its own subsystem's name and backed by
// the least that works on one CPU with no scheduler, no interrupts and no
// page allocator. Each block names the subsystem that replaces it; when that
// subsystem lands, its block is deleted here. Nothing else in the tree may
// define these names.
#include <ovrel/kernel.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/memblock.h>
#include <ovrel/percpu.h>
#include <ovrel/rcupdate.h>
#include <ovrel/random.h>
#include <ovrel/jiffies.h>
#include <ovrel/semaphore.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>
#include <ovrel/wait.h>
#include <ovrel/fs.h>
#include <ovrel/binfmts.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/sched.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/delay.h>
#include <ovrel/async.h>
#include <ovrel/stat.h>
#include <ovrel/blkdev.h>
#include <ovrel/device.h>
#include <ovrel/time.h>
#include <asm/neon.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <asm/setup.h>
#include <asm/cpufeature.h>
#include <ovrel/cpumask.h>
#include <ovrel/init.h>
#include <ovrel/stop_machine.h>


// --- CPU hot-plug states (synchronization) -----------------------------------------------
// Only the boot CPU exists: callbacks for CPUs going away never run.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    if (invoke && startup)
        return startup(0);
    return state;
}

// --- RCU (synchronization) ------------------------------------------------------
// One CPU, no preemption: a grace period has passed whenever the caller is
// outside a read-side section, which is where synchronize_rcu is called.
// Callbacks wait in a list until the next synchronize_rcu or rcu_barrier.
static rcu_head *rcu_pending;
void rcu_read_lock(void) { barrier(); }
void rcu_read_unlock(void) { barrier(); }
bool rcu_read_lock_held(void) { return true; }
static void rcu_run_pending(void)
{
    while (rcu_pending) {
        rcu_head *h = rcu_pending;
        rcu_pending = h->next;
        h->func(h);
    }
}
void synchronize_rcu(void) { rcu_run_pending(); }
void rcu_barrier(void) { rcu_run_pending(); }
void call_rcu(rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    head->next = rcu_pending;
    rcu_pending = head;
}
static void standin_kfree_rcu_cb(rcu_head *head) {}
void kvfree_call_rcu(rcu_head *head, void *ptr) { call_rcu(head, standin_kfree_rcu_cb); }

// --- the random-number generator (character devices) -------------------------------
// Not cryptographic: a mixing of the boot loader's seed and the counter.
static u64 rng_state = 0x9e3779b97f4a7c15ULL;
static u64 rng_next(void)
{
    rng_state ^= read_sysreg(cntvct_el0);
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state * 0x2545f4914f6cdd1dULL;
}
void add_bootloader_randomness(const void *buf, size_t len)
{
    for (size_t i = 0; i < len; i++)
        rng_state = (rng_state ^ ((const u8 *)buf)[i]) * 0x100000001b3ULL;
}
void add_device_randomness(const void *buf, size_t len) { add_bootloader_randomness(buf, len); }
void get_random_bytes(void *buf, size_t len)
{
    u8 *p = (u8 *)buf;
    while (len) {
        u64 v = rng_next();
        size_t n = min(len, sizeof(v));
        memcpy(p, &v, n);
        p += n;
        len -= n;
    }
}
bool rng_is_initialized(void) { return true; }
u32 get_random_u32(void) { return (u32)rng_next(); }
u64 get_random_u64(void) { return rng_next(); }
int random_init_early(const char *command_line) { return 0; }
int random_init(void) { return 0; }

// --- sleeping locks (synchronization) ------------------------------------------
// With one CPU and no scheduler a contended sleeping lock cannot be released
// by anyone else: that would be a deadlock, reported as a bug.
void sema_init(semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
void down(semaphore *sem)
{
    BUG_ON(sem->count == 0);
    sem->count--;
}
int down_interruptible(semaphore *sem)
{
    down(sem);
    return 0;
}
int down_trylock(semaphore *sem)
{
    if (sem->count == 0)
        return 1;
    sem->count--;
    return 0;
}
void up(semaphore *sem) { sem->count++; }
void mutex_init(mutex *lock)
{
    atomic_long_set(&lock->owner, 0);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
}
void mutex_lock(mutex *lock)
{
    BUG_ON(atomic_long_read(&lock->owner));
    atomic_long_set(&lock->owner, (long)current);
}
int mutex_trylock(mutex *lock)
{
    if (atomic_long_read(&lock->owner))
        return 0;
    atomic_long_set(&lock->owner, (long)current);
    return 1;
}
void mutex_unlock(mutex *lock) { atomic_long_set(&lock->owner, 0); }
bool mutex_is_locked(mutex *lock) { return atomic_long_read(&lock->owner) != 0; }

// --- threads (scheduler and processes) ---------------------------------------------
// The first user-mode thread is remembered and run when the boot CPU would
// become idle; other threads cannot run yet.
static int (*first_thread_fn)(void *);
static void *first_thread_arg;
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    if (first_thread_fn)
        return -EAGAIN;
    first_thread_fn = fn;
    first_thread_arg = arg;
    return 1;
}
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    return -EAGAIN;
}
void cpu_startup_entry(int state)
{
    if (first_thread_fn) {
        auto fn = first_thread_fn;
        first_thread_fn = nullptr;
        init_task.pid = 1;
        fn(first_thread_arg);
    }
    for (;;)
        wfi();
}

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
file *filp_open(const char *filename, int flags, umode_t mode) { return (file *)ERR_PTR(-ENOENT); }
void fput(file *f) {}
int init_dup(file *f) { return -EBADF; }
int init_eaccess(const char *filename) { return -ENOENT; }
int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
               unsigned long flags, void *data_page)
{
    return -ENODEV;
}
int init_chdir(const char *filename) { return -ENOENT; }
int init_chroot(const char *filename) { return -ENOENT; }
int init_chown(const char *filename, uid_t user, gid_t group, int flags) { return -ENOENT; }
int init_chmod(const char *filename, umode_t mode) { return -ENOENT; }
int init_stat(const char *filename, kstat *stat, int flags) { return -ENOENT; }
int init_mknod(const char *filename, umode_t mode, unsigned int dev) { return -ENOENT; }
int init_link(const char *oldname, const char *newname) { return -ENOENT; }
int init_symlink(const char *oldname, const char *newname) { return -ENOENT; }
int init_unlink(const char *pathname) { return -ENOENT; }
int init_mkdir(const char *pathname, umode_t mode) { return -ENOENT; }
int init_rmdir(const char *pathname) { return -ENOENT; }
int init_utimes(const char *filename, timespec64 *ts) { return -ENOENT; }
ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos) { return -EBADF; }
int vfs_fchown(file *f, uid_t user, gid_t group) { return -EBADF; }
int vfs_fchmod(file *f, umode_t mode) { return -EBADF; }
void flush_delayed_fput(void) {}
int list_bdev_fs_names(char *buf, size_t size)
{
    if (size)
        buf[0] = 0;
    return 0;
}
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return -ENOENT;
}

// --- file-table and buffer-head limits (VFS) -------------------------------------------
// Nothing derives limits from the amount of memory yet.
__attribute__((weak)) void files_maxfiles_init(void) {}
__attribute__((weak)) void buffer_init(void) {}

// --- write-back limits (page cache and write-back) -------------------------------
// Nothing is written back yet: no dirty limits.
__attribute__((weak)) void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    *pbackground = 0;
    *pdirty = 0;
}

// --- block devices and the driver core ------------------------------------------
// No devices are probed yet.
dev_t blk_lookup_devt(const char *name, int part) { return 0; }
void printk_all_partitions(void) {}
void wait_for_device_probe(void) {}
int driver_probe_done(void) { return 0; }
int devtmpfs_mount(void) { return 0; }

// --- asynchronous calls and task work (synchronization, processes) ------------------
// Without worker threads an asynchronous call runs at once in its caller.
static async_cookie_t next_async_cookie = 1;
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
                                          async_domain *domain)
{
    async_cookie_t cookie = next_async_cookie++;
    func(data, cookie);
    return cookie;
}
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain) {}
void async_synchronize_full(void) {}
void task_work_run(void) {}
int __usermodehelper_set_disable_depth(int depth) { return 0; }



// --- CPU masks and stop-machine (SMP bring-up, synchronization) --------------------
// Only the boot CPU runs: it is the one possible, present, online and active
// CPU, and "stopping the machine" is running the function here with
// interrupts masked.
cpumask __cpu_possible_mask = {{1}}, __cpu_online_mask = {{1}}, __cpu_present_mask = {{1}},
        __cpu_active_mask = {{1}};
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const cpumask *cpus)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = fn(data);
    local_irq_restore(flags);
    return ret;
}

// --- global mitigation switch (kernel services: log, parameters) --------------------
// "mitigations=off" turns every optional speculation mitigation off.
static bool standin_mitigations_off;
static int __init standin_mitigations_parse(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off"))
        standin_mitigations_off = true;
    else if (!strcmp(arg, "auto") || !strcmp(arg, "auto,nosmt"))
        standin_mitigations_off = false;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", standin_mitigations_parse);
bool cpu_mitigations_disabled(void) { return standin_mitigations_off; }

// --- CPU-feature hooks of other parts (crash dump, KVM, signals, page tables, SVE) -----
// No crash-dump kernel, no protected hypervisor, a fixed signal-stack minimum,
// the boot page tables (CnP waits for the kernel page tables), and SVE at the
// vector length the hardware gives.
bool cpu_in_kdump_kernel(void) { return false; }
bool cpu_kvm_protected_mode(void) { return false; }
void update_elf_minsigstksz(void) {}
void cpu_enable_cnp(const cpu_capability *cap) {}
void sve_setup_from_zcr(void) {}
#define STANDIN_CPACR_EL1_ZEN_EL1EN (1UL << 16)
void sve_kernel_enable(const cpu_capability *cap)
{
    write_sysreg(read_sysreg(cpacr_el1) | STANDIN_CPACR_EL1_ZEN_EL1EN, cpacr_el1);
    isb();
}
u64 read_zcr_features(void)
{
    sve_kernel_enable(nullptr);
    write_sysreg(0xfUL, S3_0_C1_C2_0); // ZCR_EL1: ask for the largest length
    isb();
    u64 vl;
    __asm__ __volatile__(".inst 0x04bf5020\n\t" // rdvl x0, #1
                         "mov %0, x0" : "=r"(vl) :: "x0");
    return vl / 16 - 1;
}

// --- exception entry: services of other subsystems ---------------------------------
// The exception entry and trap code calls these by their owners' names. All
// are weak, so each owner's real definition replaces its line here; delete
// the lines (and this block when empty) as the owners land.
#include <ovrel/console.h>
#include <ovrel/extable.h>
#include <ovrel/preempt.h>
#include <ovrel/sched/signal.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/traps.h>
#include <asm/sdei.h>
#include <asm/fpsimd.h>
#include <ovrel/cpu_pm.h>
#define STANDIN __attribute__((weak))

// context tracking: never enabled for busy CPUs; idle entries need nothing
// while RCU has no grace periods
STANDIN void ct_irq_enter(void) {}
STANDIN void ct_irq_exit(void) {}
STANDIN void ct_nmi_enter(void) {}
STANDIN void ct_nmi_exit(void) {}
// system calls and return work: no user tasks exist yet
STANDIN void do_el0_svc(pt_regs *regs) { regs->regs[0] = (u64)-ENOSYS; }
STANDIN void do_el0_svc_compat(pt_regs *regs) { regs->regs[0] = (u64)-ENOSYS; }
// of the return work only the FP/SIMD reload exists; it is done with DAIF
// still masked, which it does not mind
STANDIN void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
    if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
        fpsimd_restore_current_state();
}
// SVE state (FP/SIMD state management): SVE instructions stay undefined at EL0
STANDIN void do_sve_acc(unsigned long esr, pt_regs *regs) { bad_el0_sync(regs, 0, esr); }
// CPU power management: no CPU is ever powered down
// task ids, as dynamic debug's prefixes read them
STANDIN pid_t task_pid_vnr(task_struct *tsk) { return tsk->pid; }
// scheduler
extern "C" STANDIN void schedule_tail(task_struct *prev) {}
STANDIN bool in_sched_functions(unsigned long addr) { return false; }
// signals and processes: there is one task, which cannot be ended
STANDIN int force_sig_fault(int sig, int code, void __user *addr) { return 0; }
STANDIN int force_sig(int sig) { return 0; }
STANDIN int force_sig_mceerr(int code, void __user *addr, short lsb) { return 0; }
STANDIN int force_sig_ptrace_errno_trap(int errno_val, void __user *addr) { return 0; }
STANDIN int send_sig_fault(int sig, int code, void __user *addr, task_struct *t) { return 0; }
STANDIN bool unhandled_signal(task_struct *tsk, int sig) { return true; }
STANDIN void make_task_dead(int signr)
{
    if (current->pid == 0)
        panic("Attempted to kill the idle task!");
    panic("Attempted to kill init! exitcode=0x%08x\n", signr);
}
// log, modules, kexec
STANDIN void print_modules(void) {}
// Nothing is loaded as a module: every owner is built in and stays.
STANDIN bool try_module_get(struct module *mod) { return true; }
STANDIN void module_put(struct module *mod) {}
// No task holds a capability until credentials come with processes.
STANDIN bool capable(int cap) { return false; }
STANDIN void bust_spinlocks(int yes)
{
    if (yes)
        ++oops_in_progress;
    else if (--oops_in_progress == 0)
        console_unblank();
}
STANDIN bool kexec_should_crash(task_struct *p) { return false; }
STANDIN void crash_kexec(pt_regs *regs) {}
STANDIN bool kexec_crash_loaded(void) { return false; }
// timer driver: the architected counter as it is
// hardware breakpoints: none suspended
STANDIN int reinstall_suspended_bps(pt_regs *regs) { return 1; }
// BPF: no program tables
STANDIN bool ex_handler_bpf(const exception_table_entry *ex, pt_regs *regs) { return false; }
// memory management: no user address spaces, no memory limit
STANDIN void print_vma_addr(const char *prefix, unsigned long ip) {}
STANDIN int arm64_user_addr_is_mapped(unsigned long addr) { return 0; }
STANDIN void dump_mem_limit(void) {}
extern "C" STANDIN s64 memstart_addr = 0;

// address spaces (memory management): no task has user memory yet, so no
// area is ever found and every user fault is a segmentation fault
#include <ovrel/mm.h>
#include <asm/pgtable.h>
mm_struct init_mm = {.pgd = swapper_pg_dir, .context = {}};
STANDIN vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long addr, pt_regs *regs)
{
    return nullptr;
}
STANDIN vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
                                   pt_regs *regs)
{
    return VM_FAULT_SIGSEGV;
}
STANDIN void mmap_read_unlock(mm_struct *mm) {}
STANDIN folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                               bool hugepage)
{
    return folio_alloc(gfp, order);
}
// OOM killer: nothing to kill
STANDIN void pagefault_out_of_memory(void) {}
// firmware error handling and runtime services, 32-bit tasks: none
STANDIN int apei_claim_sea(pt_regs *regs) { return -ENOENT; }
STANDIN bool efi_runtime_fixup_exception(pt_regs *regs, const char *msg) { return false; }
STANDIN int do_compat_alignment_fixup(unsigned long addr, pt_regs *regs) { return 1; }

// --- reclaim, compaction and the OOM killer (memory management) -----------------
// Nothing can be reclaimed, compacted or killed yet: every attempt answers
// "no progress", so the page allocator fails requests cleanly.
#include "../mm/internal.h"
STANDIN void wakeup_kswapd(zone *zone, gfp_t gfp, int order, int highest_zoneidx) {}
STANDIN unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
    return 0;
}
STANDIN unsigned long zone_reclaimable_pages(zone *zone) { return 0; }
STANDIN int node_reclaim(pglist_data *pgdat, gfp_t gfp, unsigned int order) { return -2; }
STANDIN bool out_of_memory(oom_control *oc) { return false; }
STANDIN enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                                 const alloc_context *ac, enum compact_priority prio,
                                                 page **capture)
{
    return COMPACT_SKIPPED;
}
STANDIN bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags) { return false; }
STANDIN void lru_add_drain_cpu(int cpu) {}
STANDIN void mlock_page_drain_remote(int cpu) {}
STANDIN void dump_page(page *page, const char *reason)
{
    pr_alert("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page,
             atomic_read(&page->_refcount), atomic_read(&page->_mapcount) + 1, page->mapping, page->index,
             page_to_pfn(page));
    pr_alert("flags: %#lx\n", page->flags);
    pr_alert("page dumped because: %s\n", reason);
}
// huge pages: none are made yet
STANDIN void free_huge_page(page *page) {}
STANDIN void free_transhuge_page(page *page) { free_compound_page(page); }
STANDIN void prep_transhuge_page(page *page) { page[1].compound_dtor = TRANSHUGE_PAGE_DTOR; }
// block devices: no buffer pages
STANDIN long nr_blockdev_pages(void) { return 0; }
// scheduler and task state: one task, never a victim, nothing to reschedule
STANDIN int __cond_resched(void) { return 0; }
STANDIN long schedule_timeout_uninterruptible(long timeout) { return 0; }
STANDIN bool tsk_is_oom_victim(task_struct *tsk) { return false; }
STANDIN bool fatal_signal_pending(task_struct *tsk) { return false; }

// --- kobjects (driver core) and sysfs (pseudo file systems) ---------------------------
// No file system shows them: a kobject keeps only its type and reference
// count, so that its release still runs on the last put.
#include <ovrel/sysfs.h>
static kobject standin_kernel_kobj;
STANDIN kobject *kernel_kobj = &standin_kernel_kobj;
STANDIN void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    kobj->ktype = ktype;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_initialized = 1;
}
STANDIN int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    kobj->parent = parent;
    kobj->state_in_sysfs = 1;
    return 0;
}
STANDIN void kobject_del(kobject *kobj) { kobj->state_in_sysfs = 0; }
STANDIN kobject *kobject_get(kobject *kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}
static void standin_kobject_release(kref *k)
{
    kobject *kobj = container_of(k, kobject, kref);
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}
STANDIN void kobject_put(kobject *kobj)
{
    if (kobj)
        kref_put(&kobj->kref, standin_kobject_release);
}
STANDIN kset *kset_create_and_add(const char *name, const void *uevent_ops, kobject *parent_kobj)
{
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    INIT_LIST_HEAD(&k->list);
    k->uevent_ops = uevent_ops;
    kobject_init(&k->kobj, nullptr);
    k->kobj.parent = parent_kobj;
    return k;
}
STANDIN int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return 0; }
STANDIN int sysfs_create_link(kobject *kobj, kobject *target, const char *name) { return 0; }
STANDIN void sysfs_remove_link(kobject *kobj, const char *name) {}

// --- wait queues (scheduler) -----------------------------------------------------
// One task and no scheduler: a task that would sleep could never be woken
// by anyone, so sleeping is reported as the deadlock it would be.
#include <ovrel/wait.h>
STANDIN void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
STANDIN void schedule(void) { BUG(); }

// --- SDEI events (firmware interfaces, SDEI glue) -------------------------------
// No SDEI firmware driver: no event is ever registered, so none is handled
// and no interrupted register can be fetched.
extern "C" STANDIN bool sdei_exit_with_hvc = false;
STANDIN int sdei_api_event_context(u32 query, u64 *result) { return -EOPNOTSUPP; }
STANDIN int sdei_event_handler(pt_regs *regs, sdei_registered_event *arg) { return 0; }

// UEFI boot parameters, ESRT and machine-owner-key tables (firmware interfaces):
// no "efi=noruntime"/"noefi" yet, and neither table is read
#include <ovrel/efi.h>
STANDIN bool efi_runtime_disabled(void) { return false; }
STANDIN void efi_esrt_init(void) {}
STANDIN void efi_mokvar_table_init(void) {}
// kexec (kernel services): no other kernel is ever started
#include <ovrel/kexec.h>
STANDIN bool kexec_in_progress;

// --- workqueues (workqueues) ---------------------------------------------------------
// No worker threads yet: a queued item stays pending and never runs (the
// vmalloc drain and deferred frees then wait for the next purge / forever,
// the per-CPU balance work for good: chunks are populated on demand only).
#include <ovrel/workqueue.h>
STANDIN workqueue_struct *system_wq;
STANDIN workqueue_struct *system_unbound_wq;
STANDIN bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
    return !(atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING);
}

// wait queues (scheduler): one task never sleeps, but queues and wake-ups
// keep their bookkeeping
STANDIN void init_waitqueue_head(wait_queue_head *wq)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}
STANDIN void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    unsigned long flags;
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq->lock, flags);
    if (list_empty(&e->entry))
        list_add(&e->entry, &wq->head);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN void finish_wait(wait_queue_head *wq, wait_queue_entry *e)
{
    unsigned long flags;
    if (list_empty(&e->entry))
        return;
    spin_lock_irqsave(&wq->lock, flags);
    list_del_init(&e->entry);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN int autoremove_wake_function(wait_queue_entry *e, unsigned mode, int sync, void *key)
{
    list_del_init(&e->entry);
    return 1;
}
STANDIN int __wake_up(wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    int woken = 0;
    list_head *pos, *n;
    spin_lock_irqsave(&wq->lock, flags);
    list_for_each_safe(pos, n, &wq->head) {
        wait_queue_entry *e = list_entry(pos, wait_queue_entry, entry);
        unsigned int eflags = e->flags;
        int ret = e->func(e, mode, 0, key);
        woken += ret != 0;
        if (ret && (eflags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
    spin_unlock_irqrestore(&wq->lock, flags);
    return woken;
}
STANDIN long io_schedule_timeout(long timeout) { return 0; }
// driver core: device names are their initial names, messages go to the
// log prefixed with the name, there is no sysfs to hold device files and
// no device is freed
STANDIN const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : ""; }
#define STANDIN_DEV_MESSAGE(fn, level)                                \
    STANDIN void fn(const device *dev, const char *fmt, ...)          \
    {                                                                 \
        char text[256];                                               \
        va_list ap;                                                   \
        va_start(ap, fmt);                                            \
        vscnprintf(text, sizeof(text), fmt, ap);                      \
        va_end(ap);                                                   \
        printk(level "%s: %s", dev_name(dev), text);                  \
    }
// no drivers are bound yet: the driver string is the bus-less empty name
STANDIN const char *dev_driver_string(const device *dev) { return ""; }
STANDIN int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_emit(0, level, nullptr, fmt, ap);
    va_end(ap);
    return n;
}
STANDIN_DEV_MESSAGE(_dev_err, KERN_ERR)
STANDIN_DEV_MESSAGE(_dev_warn, KERN_WARNING)
STANDIN_DEV_MESSAGE(_dev_info, KERN_INFO)
STANDIN device *get_device(device *dev) { return dev; }
STANDIN void put_device(device *dev) {}
STANDIN int device_create_file(device *dev, const device_attribute *attr) { return 0; }
STANDIN void device_remove_file(device *dev, const device_attribute *attr) {}
// device tree: no live tree is built yet, so no phandle resolves
#include <ovrel/of.h>
#include <ovrel/platform_device.h>
STANDIN int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                         int cell_count, int index, phandle_args *out_args)
{
    return -ENOENT;
}
STANDIN device_node *of_get_parent(const device_node *node) { return nullptr; }
STANDIN void of_node_put(device_node *node) {}
STANDIN int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    return -EINVAL;
}
STANDIN platform_device *of_find_device_by_node(device_node *np) { return nullptr; }

// --- kernel memory access without faults (address spaces) ---------------------------
// A fault ends the copy with -14 through the exception table. Copies go in
// the largest unit both addresses are aligned to, so that an aligned word
// (an instruction being patched) is written with one single-copy-atomic store.
#include <ovrel/uaccess.h>
#include <asm/asm-extable.h>

#define NOFAULT_LOAD(insn, reg, addr, val, err)                                                \
    __asm__ __volatile__("1:   " insn " %" reg "1, [%2]\n"                                      \
                         "2:\n" _ASM_EXTABLE_KACCESS_ERR_ZERO(1b, 2b, %w0, %w1)         \
                         : "+r"(err), "=&r"(val)                                               \
                         : "r"(addr)                                                           \
                         : "memory")
#define NOFAULT_STORE(insn, reg, addr, val, err)                                               \
    __asm__ __volatile__("1:   " insn " %" reg "1, [%2]\n"                                      \
                         "2:\n" _ASM_EXTABLE_KACCESS_ERR_ZERO(1b, 2b, %w0, wzr)               \
                         : "+r"(err)                                                           \
                         : "r"(val), "r"(addr)                                                 \
                         : "memory")

// The unit for the next step: the largest of 8, 4, 2, 1 that both addresses
// are aligned to and that the remaining size holds.
static size_t nofault_unit(const void *dst, const void *src, size_t left)
{
    unsigned long both = (unsigned long)dst | (unsigned long)src;
    for (size_t unit = 8; unit > 1; unit >>= 1)
        if (left >= unit && !(both & (unit - 1)))
            return unit;
    return 1;
}

STANDIN long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    for (size_t off = 0, unit; off < size; off += unit) {
        const u8 *from = (const u8 *)src + off;
        u8 *to = (u8 *)dst + off;
        int err = 0;
        u64 v;
        unit = nofault_unit(to, from, size - off);
        switch (unit) {
        case 8: NOFAULT_LOAD("ldr", "x", from, v, err); break;
        case 4: NOFAULT_LOAD("ldr", "w", from, v, err); break;
        case 2: NOFAULT_LOAD("ldrh", "w", from, v, err); break;
        default: NOFAULT_LOAD("ldrb", "w", from, v, err); break;
        }
        if (err)
            return -EFAULT;
        memcpy(to, &v, unit); // little-endian: the low bytes hold the value
    }
    return 0;
}
STANDIN long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
    for (size_t off = 0, unit; off < size; off += unit) {
        const u8 *from = (const u8 *)src + off;
        u8 *to = (u8 *)dst + off;
        int err = 0;
        u64 v = 0;
        unit = nofault_unit(to, from, size - off);
        memcpy(&v, from, unit);
        switch (unit) {
        case 8: NOFAULT_STORE("str", "x", to, v, err); break;
        case 4: NOFAULT_STORE("str", "w", to, v, err); break;
        case 2: NOFAULT_STORE("strh", "w", to, v, err); break;
        default: NOFAULT_STORE("strb", "w", to, v, err); break;
        }
        if (err)
            return -EFAULT;
    }
    return 0;
}
#undef NOFAULT_LOAD
#undef NOFAULT_STORE

// --- cache information (driver core) ----------------------------------------------------
// No firmware cache description is read yet: no coherency size recorded, so
// the cache-line size comes from CTR_EL0.
STANDIN unsigned int coherency_max_size;
