// The small system-wide files of /proc: command line, version, uptime, load,
// memory, CPU and interrupt statistics, devices and file-system types.
#include "internal.h"

#include <asm/cpufeature.h>
#include <ovrel/cdev.h>
#include <ovrel/delay.h>
#include <ovrel/mutex.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/fs_super.h>
#include <ovrel/idr.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/ktime.h>
#include <ovrel/mm.h>
#include <ovrel/percpu.h>
#include <ovrel/personality.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_buf.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/utsname.h>
#include <ovrel/vmalloc.h>
#include <ovrel/vmstat.h>
#include <uapi/ovrel/sysinfo.h>

// May be null, which cmdline_proc_show turns into an empty line.
extern char *saved_cmdline_text;
int show_interrupts(seq_file *p, long long pos);

// ---- cmdline ----

static int cmdline_proc_show(seq_file *m, void *v)
{
    // A null text is replaced by an empty string, so a reader gets at least the newline written
    // below.
    seq_puts(m, saved_cmdline_text ? saved_cmdline_text : "");
    seq_putc(m, '\n');
    return 0;
}

// ---- version ----

static int version_proc_show(seq_file *m, void *v)
{
    // utsname() gives the names of the current task's UTS namespace, so two readers in different
    // namespaces can see different text here.
    new_utsname *u = utsname();
    seq_printf(m, "%s version %s (%s) (%s) %s\n", u->sysname, u->release, "builder@vmovrel",
               "clang, ld.lld", u->version);
    return 0;
}

// ---- uptime ----

// FIXME: the reader's time-namespace boot offset comes with time namespaces.
static int uptime_proc_show(seq_file *m, void *v)
{
    // The boot-time clock also counts time spent suspended, unlike the monotonic clock.
    timespec64 uptime = ktime_to_timespec64(ktime_get_boottime());
    // Idle time is summed over all possible CPUs, so the second figure can exceed the first: four
    // CPUs idle for 10 s each add up to 40 s.
    u64 idle_nsec = 0;
    int i;
    for_each_possible_cpu(i)
    {
        idle_nsec += kcpustat_cpu(i).cpustat[CPUTIME_IDLE];
    }
    // Both figures are cut, not rounded, to hundredths of a second. An idle sum of 12345678901 ns
    // gives 12 s with 345678901 ns left over; divided by 10000000 that is 34, printed as "12.34".
    // The %02lu keeps a leading zero, so 5 hundredths print as ".05".
    u64 idle_sec = idle_nsec / NSEC_PER_SEC;
    u64 rem = idle_nsec % NSEC_PER_SEC;
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
               (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
               (unsigned long)(rem / (NSEC_PER_SEC / 100)));
    return 0;
}

// ---- loadavg ----

static int loadavg_proc_show(seq_file *m, void *v)
{
    // The last field depends on the reader: it comes from the id allocator of the reader's own pid
    // namespace. The cursor stands at the next id to try, so one less is the latest one handed
    // out; a cursor of 501 prints 500.
    pid_namespace *ns = task_active_pid_ns(current);
    int threads = 0;
    task_struct *g, *t;
    // Threads can be created and exit during the walk. The RCU read lock keeps the visited task
    // structures from being freed under it, but the count is still only a snapshot. Nothing inside
    // the loop may sleep.
    rcu_read_lock();
    for_each_process_thread(g, t) threads++;
    rcu_read_unlock();
    char buf[96];
    (void)loadavg_text(buf, sizeof(buf), nr_running(), threads, (int)idr_get_cursor(&ns->idr) - 1);
    seq_puts(m, buf);
    return 0;
}

// ---- meminfo ----

static void show_val_kb(seq_file *m, const char *s, long num)
{
    // The amount is signed because statistics and differences of them can dip below zero for a
    // moment. Without the clamp, the cast to unsigned long would print a huge number.
    if (num < 0)
        num = 0;
    // Takes pages and prints kilobytes: with 4 KiB pages PAGE_SHIFT is 12, so the shift is 2 and 3
    // pages print as 12 kB. Values that are already in kilobytes must not come through here.
    seq_printf(m, "%s%8lu kB\n", s, (unsigned long)num << (PAGE_SHIFT - 10));
}

// Prints one "Name: value kB" line per figure. The counters are read one after another with no
// lock around them, so the lines describe slightly different moments and related figures need not
// add up exactly. Readers look the lines up by name, so the label texts are part of the interface;
// their padding keeps the numbers aligned.
static int meminfo_proc_show(seq_file *m, void *v)
{
    sysinfo i;
    long pages[5];
    si_meminfo(&i);
    long available = si_mem_available();
    // The slots are inactive anon, active anon, inactive file, active file, unevictable. The
    // Active and Inactive totals below add the odd slots 1 and 3 and the even slots 0 and 2, so a
    // change of order here must be carried over there.
    pages[0] = (long)global_node_page_state(NR_INACTIVE_ANON);
    pages[1] = (long)global_node_page_state(NR_ACTIVE_ANON);
    pages[2] = (long)global_node_page_state(NR_INACTIVE_FILE);
    pages[3] = (long)global_node_page_state(NR_ACTIVE_FILE);
    pages[4] = (long)global_node_page_state(NR_UNEVICTABLE);
    long swapcache = (long)global_node_page_state(NR_SWAPCACHE);
    // The file page count also includes swap cache and buffer pages, which have lines of their
    // own, so both are taken out. With 1000 file pages, 50 in the swap cache and 100 buffers, 850
    // remain. The three values are read at different times, so the difference can come out
    // negative and is then set to zero.
    long cached = (long)global_node_page_state(NR_FILE_PAGES) - swapcache - (long)i.bufferram;
    if (cached < 0)
        cached = 0;
    long sreclaimable = (long)global_node_page_state(NR_SLAB_RECLAIMABLE_B);
    long sunreclaim = (long)global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);

    show_val_kb(m, "MemTotal:       ", (long)i.totalram);
    show_val_kb(m, "MemFree:        ", (long)i.freeram);
    show_val_kb(m, "MemAvailable:   ", available);
    show_val_kb(m, "Buffers:        ", (long)i.bufferram);
    show_val_kb(m, "Cached:         ", cached);
    show_val_kb(m, "SwapCached:     ", swapcache);
    show_val_kb(m, "Active:         ", pages[1] + pages[3]);
    show_val_kb(m, "Inactive:       ", pages[0] + pages[2]);
    show_val_kb(m, "Active(anon):   ", pages[1]);
    show_val_kb(m, "Inactive(anon): ", pages[0]);
    show_val_kb(m, "Active(file):   ", pages[3]);
    show_val_kb(m, "Inactive(file): ", pages[2]);
    show_val_kb(m, "Unevictable:    ", pages[4]);
    show_val_kb(m, "Mlocked:        ", (long)global_zone_page_state(NR_MLOCK));
    show_val_kb(m, "SwapTotal:      ", (long)i.totalswap);
    show_val_kb(m, "SwapFree:       ", (long)i.freeswap);
    // FIXME: the compressed swap pool comes with the swap subsystem.
    seq_printf(m, "Zswap:          %8lu kB\n", 0UL);
    seq_printf(m, "Zswapped:       %8lu kB\n", 0UL);
    show_val_kb(m, "Dirty:          ", (long)global_node_page_state(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:      ", (long)global_node_page_state(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:      ", (long)global_node_page_state(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:         ", (long)global_node_page_state(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:          ", (long)i.sharedram);
    show_val_kb(m, "KReclaimable:   ",
                sreclaimable + (long)global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
    show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
    show_val_kb(m, "SReclaimable:   ", sreclaimable);
    show_val_kb(m, "SUnreclaim:     ", sunreclaim);
    // This counter is kept in kilobytes, not pages, so it is printed directly; show_val_kb would
    // shift it a second time.
    seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:     ", (long)global_node_page_state(NR_PAGETABLE));
    show_val_kb(m, "SecPageTables:  ", (long)global_node_page_state(NR_SECONDARY_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:   ", 0);
    show_val_kb(m, "Bounce:         ", (long)global_zone_page_state(NR_BOUNCE));
    show_val_kb(m, "WritebackTmp:   ", (long)global_node_page_state(NR_WRITEBACK_TEMP));
    show_val_kb(m, "CommitLimit:    ", (long)vm_commit_limit());
    show_val_kb(m, "Committed_AS:   ", (long)vm_memory_committed());
    // A fixed figure already in kilobytes, hence no page conversion.
    seq_printf(m, "VmallocTotal:   %8lu kB\n", 133143592960UL);
    show_val_kb(m, "VmallocUsed:    ", (long)vmalloc_nr_pages());
    show_val_kb(m, "VmallocChunk:   ", 0);
    show_val_kb(m, "Percpu:         ", (long)pcpu_nr_pages());
    // FIXME: poisoned pages come with memory-failure handling.
    seq_printf(m, "HardwareCorrupted: %5lu kB\n", 0UL);
    show_val_kb(m, "AnonHugePages:  ", (long)global_node_page_state(NR_ANON_THPS));
    show_val_kb(m, "ShmemHugePages: ", (long)global_node_page_state(NR_SHMEM_THPS));
    show_val_kb(m, "ShmemPmdMapped: ", (long)global_node_page_state(NR_SHMEM_PMDMAPPED));
    show_val_kb(m, "FileHugePages:  ", (long)global_node_page_state(NR_FILE_THPS));
    show_val_kb(m, "FilePmdMapped:  ", (long)global_node_page_state(NR_FILE_PMDMAPPED));
    // FIXME: the contiguous-memory pool and the huge-page pool lines come with
    // their allocators.
    show_val_kb(m, "CmaTotal:       ", 0);
    show_val_kb(m, "CmaFree:        ", (long)global_zone_page_state(NR_FREE_CMA_PAGES));
    return 0;
}

// ---- stat ----

static void show_cpu_times(seq_file *p, const u64 *v)
{
    // The columns of a cpu line are told apart by position only, so this table sets their order
    // independently of how the CPUTIME_ constants are numbered. New columns belong at the end, or
    // existing readers would pick up the wrong value.
    static const int order[10] = {CPUTIME_USER,    CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,
                                  CPUTIME_IOWAIT,  CPUTIME_IRQ,   CPUTIME_SOFTIRQ, CPUTIME_STEAL,
                                  CPUTIME_GUEST,   CPUTIME_GUEST_NICE};
    // The times are stored in nanoseconds and shown in clock ticks; at 100 ticks a second,
    // 1500000000 ns print as 150. Each value brings its own leading space, so the caller writes
    // just the label.
    for (int k : order)
        seq_printf(p, " %llu", (unsigned long long)nsec_to_clock_t(v[k]));
    seq_putc(p, '\n');
}

// Builds the whole text in one pass: the summed cpu line, a line per online CPU, the interrupt
// counts and then the single counters. If the text outgrows the buffer, seq_file throws it away
// and calls this again with a larger one, so it must stay free of side effects.
static int show_stat(seq_file *p, void *v)
{
    // The totals cover every possible CPU, so time gathered by a CPU that has since gone offline
    // stays in the sum. The per-CPU lines further down list online CPUs only and may therefore add
    // up to less.
    u64 sum[NR_STATS] = {};
    u64 sum_irq = 0;
    int i;
    for_each_possible_cpu(i)
    {
        kernel_cpustat kcs;
        kcpustat_cpu_fetch(&kcs, i);
        for (int k = 0; k < NR_STATS; k++)
            sum[k] += kcs.cpustat[k];
        sum_irq += kstat_cpu_irqs_sum((unsigned int)i);
    }
    // The label ends in a space and show_cpu_times adds another, so the summary line has two
    // spaces after "cpu" where the "cpu0" lines have one.
    seq_puts(p, "cpu ");
    show_cpu_times(p, sum);
    for_each_online_cpu(i)
    {
        kernel_cpustat kcs;
        kcpustat_cpu_fetch(&kcs, i);
        seq_printf(p, "cpu%d", i);
        show_cpu_times(p, kcs.cpustat);
    }
    seq_printf(p, "intr %llu", (unsigned long long)sum_irq);
    // Every number below nr_irqs gets a column, unused ones included, because a reader finds an
    // interrupt by counting columns. The line is ended by the newline that opens the next format
    // string.
    for (int j = 0; j < nr_irqs; j++)
        seq_printf(p, " %u", kstat_irqs_usr((unsigned int)j));

    timespec64 boottime;
    getboottime64(&boottime);
    seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
               nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(),
               nr_iowait());
    // FIXME: per-kind soft-interrupt counts come with the softirq statistics.
    seq_puts(p, "softirq 0");
    // One zero per softirq kind after the zero total, so the line has its full number of columns.
    for (int j = 0; j < NR_SOFTIRQS; j++)
        seq_puts(p, " 0");
    seq_putc(p, '\n');
    return 0;
}

// Sizes the first buffer so that show_stat seldom has to run twice: a fixed part, 128 bytes per
// online CPU, and 2 bytes per interrupt, the length of " 0". With 4 CPUs and 256 interrupts that
// is 1024 + 512 + 512 = 2048 bytes. It is an estimate, not a limit, since seq_file enlarges the
// buffer when needed.
static int stat_open(inode *inode, file *file)
{
    unsigned int size = 1024 + 128 * num_online_cpus() + 2 * (unsigned int)nr_irqs;
    return single_open_size(file, show_stat, nullptr, size);
}

// A table of its own is needed for the sized open; single_release is the counterpart that frees
// what single_open_size allocated.
static const proc_ops stat_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = stat_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// ---- cpuinfo ----

// The architecture formats every online processor's paragraph at once; the
// text is taken at open and served from the seq_file.
struct cpuinfo_text {
    // Owned by the open file: allocated in cpuinfo_open, freed in cpuinfo_release.
    char *buf;
    // Length of the text without its terminating null byte.
    int len;
};

// Copies the text made at open, so however often seq_file calls this, one open file keeps showing
// the same state.
static int cpuinfo_show(seq_file *m, void *v)
{
    cpuinfo_text *t = (cpuinfo_text *)m->private_data;
    return seq_write(m, t->buf, (size_t)t->len);
}

// Formats the text in two passes, first to measure it and then to fill a buffer of that size, and
// attaches it to the seq_file. If a step fails, whatever was allocated is freed here, because
// release does not run for a failed open.
static int cpuinfo_open(inode *inode, file *file)
{
    // Static because NR_CPUS entries could be too much for the kernel stack. That makes the array
    // shared by all openers, so cpuinfo_lock must be held from filling it until the second
    // formatting pass is done.
    static int cpus[NR_CPUS];
    static DEFINE_MUTEX(cpuinfo_lock);
    cpuinfo_text *t = (cpuinfo_text *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    mutex_lock(&cpuinfo_lock);
    cpuinfo_view view = {};
    int n = 0, cpu;
    for_each_online_cpu(cpu) cpus[n++] = cpu;
    view.cpus = cpus;
    view.nr_cpus = n;
    // A reader with the 32-bit personality may get a different text, which is one reason the text
    // belongs to the open file and is not shared.
    view.compat_reader = (current->personality & PER_MASK) == PER_LINUX32;
    view.loops_per_jiffy = loops_per_jiffy;
    // With no buffer and size 0 the call only reports the length. Both passes use the same view,
    // so a CPU going on or offline between them does not change the list; the extra byte is for
    // the terminator.
    int len = cpuinfo_format(nullptr, 0, &view);
    t->buf = (char *)kvmalloc((size_t)len + 1, GFP_KERNEL);
    if (t->buf)
        t->len = cpuinfo_format(t->buf, (size_t)len + 1, &view);
    mutex_unlock(&cpuinfo_lock);
    if (!t->buf) {
        kfree(t);
        return -ENOMEM;
    }
    // Sized for the text plus one byte, as seq_file treats a completely full buffer as overflowed
    // and would start over.
    int ret = single_open_size(file, cpuinfo_show, t, (size_t)t->len + 1);
    if (ret) {
        kvfree(t->buf);
        kfree(t);
    }
    return ret;
}

static int cpuinfo_release(inode *inode, file *file)
{
    // The text must be fetched before single_release, which frees the seq_file that points to it.
    cpuinfo_text *t = (cpuinfo_text *)((seq_file *)file->private_data)->private_data;
    kvfree(t->buf);
    kfree(t);
    return single_release(inode, file);
}

static const proc_ops cpuinfo_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = cpuinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = cpuinfo_release,
};

// ---- memory statistics ----

// The memory subsystem renders these texts into a bounded buffer: render
// into a growing one until it fits, then hand the text to the seq_file.
static int seq_buf_text_show(seq_file *m, int (*render)(seq_buf *))
{
    // Doubles from one page to 64, seven attempts in all; with 4 KiB pages that is 4 KiB up to 256
    // KiB. Each attempt renders from scratch into a fresh buffer, so the renderer may run several
    // times. A text that does not fit the last size ends in -EFBIG, never in a shortened file.
    for (size_t size = PAGE_SIZE; size <= 64 * PAGE_SIZE; size *= 2) {
        char *buf = (char *)kvmalloc(size, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        seq_buf sb;
        seq_buf_init(&sb, buf, size);
        int err = render(&sb);
        if (err < 0) {
            kvfree(buf);
            return err;
        }
        if (!seq_buf_has_overflowed(&sb)) {
            int ret = seq_write(m, buf, seq_buf_used(&sb));
            kvfree(buf);
            return ret;
        }
        kvfree(buf);
    }
    return -EFBIG;
}

// Gives renderers that return nothing the int result seq_buf_text_show expects. The renderer is a
// template argument, so each one yields a plain function that can be passed as a pointer.
template <void (*render)(seq_buf *)> static int render_void(seq_buf *sb)
{
    render(sb);
    return 0;
}
static int vmstat_proc_show(seq_file *m, void *v) { return seq_buf_text_show(m, vmstat_show); }
static int buddyinfo_proc_show(seq_file *m, void *v) { return seq_buf_text_show(m, render_void<buddyinfo_show>); }
static int pagetypeinfo_proc_show(seq_file *m, void *v)
{
    return seq_buf_text_show(m, render_void<pagetypeinfo_show>);
}
static int zoneinfo_proc_show(seq_file *m, void *v) { return seq_buf_text_show(m, render_void<zoneinfo_show>); }

// ---- interrupts ----

static void *int_seq_start(seq_file *f, loff_t *pos)
{
    // Position nr_irqs itself is accepted, one past the last interrupt number, so show_interrupts
    // gets one additional call with that value: 64 interrupts make 65 calls. The iterator is the
    // position pointer itself, which int_seq_show reads back.
    return (*pos <= nr_irqs) ? pos : nullptr;
}

static void *int_seq_next(seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    // The position moves on even at the end, so a later read starts beyond nr_irqs and finds
    // nothing, rather than repeating the last record.
    if (*pos > nr_irqs)
        return nullptr;
    return pos;
}

// Nothing to undo, as int_seq_start takes no lock and allocates nothing.
static void int_seq_stop(seq_file *f, void *v) {}

static int int_seq_show(seq_file *f, void *v) { return show_interrupts(f, *(loff_t *)v); }

static const seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = int_seq_show,
};

// ---- devices ----

#define CHRDEV_MAJOR_MAX 512
// Both ranges share one run of positions: 0 to 511 are character majors, 512 to 1023 block majors.
#define BLKDEV_MAJOR_MAX 512

// Each heading is printed with the first position of its range, so it appears even if no device
// follows. Position 512 becomes block major 0 and prints the second heading; position 600 becomes
// 88 and prints nothing.
static int devinfo_show(seq_file *f, void *v)
{
    int i = (int)*(loff_t *)v;
    if (i < CHRDEV_MAJOR_MAX) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, (unsigned int)i);
    } else {
        i -= CHRDEV_MAJOR_MAX;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        // FIXME: block-device majors come with the block layer.
    }
    return 0;
}

static void *devinfo_start(seq_file *f, loff_t *pos)
{
    if (*pos < (CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX))
        return pos;
    return nullptr;
}

static void *devinfo_next(seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos >= (CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX))
        return nullptr;
    return pos;
}

static void devinfo_stop(seq_file *f, void *v) {}

static const seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

// The files are independent of each other: if one cannot be created, its name is missing and the
// rest are still registered. Creation returns null then, hence the test before an entry is marked
// permanent. The stat and cpuinfo entries carry that mark in their operation tables instead.
void __init proc_misc_init(void)
{
    proc_dir_entry *pde;
    (void)proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
    pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
    if (pde)
        pde_make_permanent(pde);
    (void)proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
    pde = proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
    if (pde)
        pde_make_permanent(pde);
    pde = proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
    if (pde)
        pde_make_permanent(pde);
    (void)proc_create("stat", 0, nullptr, &stat_proc_ops);
    pde = proc_create_single("uptime", 0, nullptr, uptime_proc_show);
    if (pde)
        pde_make_permanent(pde);
    pde = proc_create_single("version", 0, nullptr, version_proc_show);
    if (pde)
        pde_make_permanent(pde);
    // texts other subsystems already build
    (void)proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
    (void)proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
    (void)proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    (void)proc_create_single("buddyinfo", 0444, nullptr, buddyinfo_proc_show);
    (void)proc_create_single("pagetypeinfo", 0400, nullptr, pagetypeinfo_proc_show);
    (void)proc_create_single("vmstat", 0444, nullptr, vmstat_proc_show);
    (void)proc_create_single("zoneinfo", 0444, nullptr, zoneinfo_proc_show);
    // FIXME: "consoles" and "softirqs" come with the console list walk and
    // the softirq statistics.
}
