// The timer list report: every CPU's high-resolution timer queues, its
// tickless state and the tick devices, as text for the proc file or for the
// kernel log.
#include <ovrel/hrtimer.h>
#include <ovrel/clockchips.h>
#include <ovrel/cpumask.h>
#include <ovrel/jiffies.h>
#include <ovrel/ktime.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/timer_list.h>
#include <stdarg.h>
#include "tick-internal.h"

// FIXME: long reports touch the soft-lockup watchdog between items once the
// watchdog exists.

DECLARE_PER_CPU(hrtimer_cpu_context, hrtimer_contexts);

static_assert(sizeof(timer_list_iter) == 16);

// Where the report goes: a sequence file, or the kernel log when there is
// none; log output is gathered into whole lines so that each line is one
// log record.
struct tl_sink {
    seq_file *file;
    // Never passes 255, which leaves line[len] free for the terminating zero.
    size_t len;
    char line[256];
};

// One routine for every piece of output.
__printf(2, 3) static void tl_print(tl_sink *m, const char *fmt, ...)
{
    // One call yields at most 191 characters; anything beyond is cut off. vscnprintf returns the
    // count really stored, not the count wanted, so n is a valid length for both paths below.
    char buf[192];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (m->file) {
        seq_write(m->file, buf, n);
        return;
    }
    // Text without a newline waits in the sink for later calls, which is how the four calls that
    // print a timer's first line become one log record.
    for (int i = 0; i < n; i++) {
        // A line longer than 255 characters loses its tail. The newline itself may be dropped too,
        // but the flush tests buf[i] and so still happens.
        if (m->len < sizeof(m->line) - 1)
            m->line[m->len++] = buf[i];
        if (buf[i] == '\n') {
            m->line[m->len] = 0;
            printk("%s", m->line);
            m->len = 0;
        }
    }
}

static void print_name_offset(tl_sink *m, void *sym) { tl_print(m, "%ps", sym); }

// Finds the idx-th timer of a queue afresh and copies it, so that printing
// never holds the CPU context lock.
static bool copy_nth_timer(hrtimer_cpu_context *ctx, hrtimer_clock_queue *q, int idx, hrtimer *out,
                           hrtimer **addr)
{
    unsigned long flags;
    bool found = false;
    // Held across both the walk and the copy, so the tree can't change under the walk and the copy
    // is taken while the node is still queued.
    spin_lock_irqsave(&ctx->lock, flags);
    timerqueue_node *n = timerqueue_getnext(&q->timer_tree);
    for (int i = 0; n && i < idx; i++)
        n = timerqueue_iterate_next(n);
    // An idx past the end leaves n null; out and addr then stay untouched, and the false result
    // ends the caller's loop.
    if (n) {
        hrtimer *t = container_of(n, hrtimer, node);
        *out = *t;
        *addr = t;
        found = true;
    }
    spin_unlock_irqrestore(&ctx->lock, flags);
    return found;
}

static void print_active_timers(tl_sink *m, hrtimer_cpu_context *ctx, hrtimer_clock_queue *q, u64 now)
{
    hrtimer tmp;
    // Only printed, never followed: once the lock is dropped, the timer at this address may have
    // changed or gone.
    hrtimer *addr;
    // Each idx takes the lock anew and walks from the head, so the work grows with the square of
    // the queue length, and timers that come or go between two items shift the numbering. Three
    // timers take four calls, the last returning false.
    for (int idx = 0; copy_nth_timer(ctx, q, idx, &tmp, &addr); idx++) {
        tl_print(m, " #%d: <%p>, ", idx, (void *)addr);
        print_name_offset(m, (void *)tmp.function);
        tl_print(m, ", S:%02x", tmp.state);
        tl_print(m, "\n");
        // Expiry times are in the queue's own clock, so the offset moves now into that clock. With
        // now 1000, offset 500 and an expiry of 1800, the timer is due in 300; an overdue timer
        // shows a negative figure.
        s64 base = (s64)(now + (u64)q->offset);
        tl_print(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)tmp.softexpires,
                 (unsigned long long)tmp.node.expires, (long long)(tmp.softexpires - base),
                 (long long)(tmp.node.expires - base));
    }
}

static void print_base(tl_sink *m, hrtimer_cpu_context *ctx, hrtimer_clock_queue *q, u64 now)
{
    tl_print(m, "  .base:       %p\n", (void *)q);
    tl_print(m, "  .index:      %d\n", (int)q->index);
    tl_print(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
    tl_print(m, "  .get_time:   ");
    print_name_offset(m, (void *)q->get_time);
    tl_print(m, "\n");
    tl_print(m, "  .offset:     %Lu nsecs\n", (unsigned long long)q->offset);
    tl_print(m, "active timers:\n");
    print_active_timers(m, ctx, q, now);
}

// Both macros expect a sink named m in the calling function. The cast lets one format serve
// integer fields of different widths.
#define P_NS(name, val) tl_print(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)(val))
#define P_VAL(name, val) tl_print(m, "  .%-15s: %Lu\n", name, (unsigned long long)(val))

static void print_cpu(tl_sink *m, int cpu, u64 now)
{
    hrtimer_cpu_context *ctx = per_cpu_ptr(&hrtimer_contexts, cpu);
    tl_print(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        tl_print(m, " clock %d:\n", i);
        print_base(m, ctx, &ctx->clock_base[i], now);
    }
    P_NS("expires_next", ctx->expires_next);
    // Reduced to 0 or 1, since the masked value would depend on the flag's bit position.
    P_VAL("hres_active", (ctx->flags & HRTIMER_HRES_ACTIVE) ? 1 : 0);
    P_VAL("nr_events", ctx->nr_events);
    P_VAL("nr_retries", ctx->nr_retries);
    P_VAL("nr_hangs", ctx->nr_hangs);
    P_VAL("max_hang_time", ctx->max_hang_time);

    // Zeroed first, so a field that the callee leaves alone prints as 0.
    tick_sched_report ts{};
    tick_sched_get_report(cpu, &ts);
    P_VAL("nohz_mode", ts.nohz_mode);
    P_NS("last_tick", ts.last_tick);
    P_VAL("tick_stopped", ts.tick_stopped);
    P_VAL("idle_jiffies", ts.idle_jiffies);
    P_VAL("idle_calls", ts.idle_calls);
    P_VAL("idle_sleeps", ts.idle_sleeps);
    P_NS("idle_entrytime", ts.idle_entrytime);
    P_NS("idle_waketime", ts.idle_waketime);
    P_NS("idle_exittime", ts.idle_exittime);
    P_NS("idle_sleeptime", ts.idle_sleeptime);
    P_NS("iowait_sleeptime", ts.iowait_sleeptime);
    P_VAL("last_jiffies", ts.last_jiffies);
    P_VAL("next_timer", ts.next_timer);
    P_NS("idle_expires", ts.idle_expires);
    // Read afresh for each CPU, unlike now, which is fixed for the whole report.
    tl_print(m, "jiffies: %Lu\n", (unsigned long long)get_jiffies_64());
    tl_print(m, "\n");
}

// A negative cpu stands for the broadcast device, which belongs to no single CPU.
static void print_tickdevice(tl_sink *m, tick_device *td, int cpu)
{
    // A missing tick device and one without a clock event device both take the early return below.
    clock_event_device *dev = td ? td->device : nullptr;
    tl_print(m, "Tick Device: mode:     %d\n", td ? (int)td->mode : 0);
    if (cpu < 0)
        tl_print(m, "Broadcast device\n");
    else
        tl_print(m, "Per CPU device: %d\n", cpu);
    tl_print(m, "Clock Event Device: ");
    if (!dev) {
        tl_print(m, "<NULL>\n");
        return;
    }
    tl_print(m, "%s\n", dev->name);
    tl_print(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    tl_print(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    tl_print(m, " mult:           %u\n", dev->mult);
    tl_print(m, " shift:          %u\n", dev->shift);
    tl_print(m, " mode:           %d\n", (int)dev->state);
    tl_print(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
    tl_print(m, " set_next_event: ");
    print_name_offset(m, (void *)dev->set_next_event);
    tl_print(m, "\n");
    // Callbacks that may be null, gathered in a table so that one loop can leave out the unset
    // ones.
    struct {
        const char *label;
        void *op;
    } const ops[] = {
        {" shutdown:       ", (void *)dev->shutdown},
        {" periodic:       ", (void *)dev->periodic},
        {" oneshot:        ", (void *)dev->oneshot},
        {" oneshot stopped: ", (void *)dev->oneshot_stopped},
        {" resume:         ", (void *)dev->resume},
    };
    for (const auto &op : ops) {
        if (!op.op)
            continue;
        tl_print(m, "%s", op.label);
        print_name_offset(m, op.op);
        tl_print(m, "\n");
    }
    tl_print(m, " event_handler:  ");
    print_name_offset(m, (void *)dev->event_handler);
    tl_print(m, "\n");
    tl_print(m, "\n");
    tl_print(m, " retries:        %lu\n", (unsigned long)dev->retries);
    // The lookup is by CPU number, so the broadcast call with -1 must not reach it.
    if (cpu >= 0) {
        clock_event_device *wd = tick_get_wakeup_device(cpu);
        tl_print(m, "Wakeup Device: %s\n", wd ? wd->name : "<NULL>");
    }
    tl_print(m, "\n");
}

static void timer_list_show_tickdevices_header(tl_sink *m)
{
    print_tickdevice(m, tick_get_broadcast_device(), -1);
    // %*pb takes the number of bits first, then the bitmap pointer.
    tl_print(m, "tick_broadcast_mask: %*pb\n", (int)nr_cpu_ids, cpumask_bits(tick_get_broadcast_mask()));
    tl_print(m, "tick_broadcast_oneshot_mask: %*pb\n", (int)nr_cpu_ids,
             cpumask_bits(tick_get_broadcast_oneshot_mask()));
    tl_print(m, "\n");
}

static void timer_list_header(tl_sink *m, u64 now)
{
    tl_print(m, "Timer List Version: v0.9\n");
    tl_print(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    tl_print(m, "now at %Ld nsecs\n", (unsigned long long)now);
    tl_print(m, "\n");
}

// second_pass and cpu together select the piece. With CPUs 0 and 1 online, positions 0 to 5 give
// the header, CPU 0, CPU 1, the broadcast part, then the tick devices of CPU 0 and CPU 1.
int timer_list_show(seq_file *file, timer_list_iter *iter)
{
    tl_sink sink{file, 0, {}};
    tl_sink *m = &sink;
    if (iter->cpu == -1 && !iter->second_pass)
        timer_list_header(m, iter->now);
    else if (!iter->second_pass)
        print_cpu(m, iter->cpu, iter->now);
    else if (iter->cpu == -1)
        timer_list_show_tickdevices_header(m);
    else
        print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
    return 0;
}

// Prints the same pieces in the same order as the file walk, but in one go and without an
// iterator.
void sysrq_timer_list_show(void)
{
    u64 now = (u64)ktime_get();
    int cpu;
    // The null file selects the log. One sink serves the whole report, because an unfinished line
    // has to carry over between calls.
    tl_sink sink{nullptr, 0, {}};
    tl_sink *m = &sink;
    timer_list_header(m, now);
    for_each_online_cpu(cpu)
        print_cpu(m, cpu, now);
    timer_list_show_tickdevices_header(m);
    for_each_online_cpu(cpu)
        print_tickdevice(m, tick_get_device(cpu), cpu);
}

static timer_list_iter *move_iter(timer_list_iter *iter, long long offset)
{
    for (; offset; offset--) {
        // cpumask_next looks strictly after its argument, so starting from -1 finds the first
        // online CPU.
        iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
        if (iter->cpu >= (int)nr_cpu_ids) {
            // Running out of CPUs in the first pass still uses up a step: -1 in the second pass is
            // a position of its own, the broadcast part. Running out in the second pass ends the
            // walk with null.
            if (!iter->second_pass) {
                iter->cpu = -1;
                iter->second_pass = true;
            } else {
                return nullptr;
            }
        }
    }
    return iter;
}

timer_list_iter *timer_list_start(timer_list_iter *iter, long long *pos)
{
    // The time is taken only at position 0 and kept in the iterator, so a report read in several
    // chunks measures its expiries against one moment.
    if (!*pos)
        iter->now = (u64)ktime_get();
    // The place is rebuilt from *pos alone by replaying the steps from the top. With CPUs 0 and 1
    // online, position 3 goes through 0 and 1, then to -1 in the second pass.
    iter->cpu = -1;
    iter->second_pass = false;
    return move_iter(iter, *pos);
}

timer_list_iter *timer_list_next(timer_list_iter *iter, long long *pos)
{
    // Has to advance along with the iterator, since a later start replays exactly this many steps.
    ++*pos;
    return move_iter(iter, 1);
}

// Start takes no lock or reference, so there is nothing to release.
void timer_list_stop(timer_list_iter *iter) { (void)iter; }

#ifndef VMOVREL_HOST
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/proc_fs.h>

// The proc file: each open gets its own iterator as the private data.
static void *timer_list_seq_start(seq_file *m, loff_t *pos)
{
    return timer_list_start((timer_list_iter *)m->private_data, pos);
}
static void *timer_list_seq_next(seq_file *m, void *v, loff_t *pos)
{
    // v is the iterator that start returned, moved on in place.
    return timer_list_next((timer_list_iter *)v, pos);
}
static void timer_list_seq_stop(seq_file *m, void *v) { (void)m; (void)v; }
static int timer_list_seq_show(seq_file *m, void *v) { return timer_list_show(m, (timer_list_iter *)v); }

static const seq_operations timer_list_sops = {
    .start = timer_list_seq_start,
    .stop = timer_list_seq_stop,
    .next = timer_list_seq_next,
    .show = timer_list_seq_show,
};

static int init_timer_list_procfs(void)
{
    // Mode 0400 lets only the owner read the file. The size passed here is what gives an open file
    // room for its iterator.
    if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops, sizeof(timer_list_iter),
                                 nullptr))
        return -ENOMEM;
    return 0;
}
// after the /proc root exists
device_initcall(init_timer_list_procfs);
#endif
