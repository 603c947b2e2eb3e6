// The texts of /proc/interrupts and of the /proc/irq/<n> files, and the
// parsing of what is written to the affinity files (published under
// /proc/irq by proc_dirs.cpp).
#include "internals.h"
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/bitmap.h>
#include <ovrel/jiffies.h>
#include <ovrel/string.h>
#include <stdarg.h>

// Architectures that cannot route interrupts refuse affinity writes.
bool irq_no_affinity_changes;

// Formats one piece of a row on the stack and hands it to the seq_file. vscnprintf returns the
// length actually stored, so a piece longer than 159 characters is cut and seq_write never reads
// past buf.
__printf(2, 3) static void seq_out(seq_file *p, const char *fmt, ...)
{
    char buf[160];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    seq_write(p, buf, n);
}

// The architecture's lines at the end of the table (IPIs and errors).
int arch_show_interrupts(seq_file *p, int prec);

// Produces one row per position: 0 to nr_irqs - 1 are lines, nr_irqs is the architecture's tail,
// and anything above prints nothing. A skipped line also returns 0, so gaps do not end the table.
int show_interrupts(seq_file *p, long long pos)
{
    // Set at position 0 and reused by later calls, so the table has to start there for its columns
    // to line up.
    static int prec;
    long long i = pos;
    int j;
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);
    if (i == 0) {
        int x;
        // Finds the digits needed for the number column, at least 3: nr_irqs of 999 keeps 3, while
        // 1000 gives 4.
        for (prec = 3, x = 1000; prec < 10 && x <= nr_irqs; ++prec)
            x *= 10;
        // With prec 3 this is 11 blanks, so "CPU0" ends in column 15, where the first count ends
        // too (3 digits, colon and space, 10 wide).
        seq_out(p, "%*s", prec + 8, "");
        for_each_online_cpu(j)
            seq_out(p, "CPU%-8d", j);
        seq_out(p, "\n");
    }
    rcu_read_lock();
    irq_desc *desc = irq_to_desc(i);
    if (!desc || irq_settings_has(desc, IRQ_HIDDEN))
        goto outsparse;
    {
        // The counts are ORed, not added: only zero or non-zero matters, and a sum could wrap to
        // zero.
        unsigned int any_count = 0;
        if (desc->kstat_irqs)
            for_each_online_cpu(j)
                any_count |= *per_cpu_ptr(desc->kstat_irqs, j);
        irqaction *action = desc->action;
        // A line without an ordinary action still gets a row once it has counted an interrupt.
        if ((!action || action == &chained_action) && !any_count)
            goto outsparse;
        seq_out(p, "%*d: ", prec, (int)i);
        for_each_online_cpu(j)
            seq_out(p, "%10u ", desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, j) : 0);
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        irq_chip *chip = desc->irq_data.chip;
        if (chip) {
            if (chip->irq_print_chip)
                chip->irq_print_chip(&desc->irq_data, p);
            else
                seq_out(p, " %8s", chip->name ? chip->name : "-");
        } else {
            seq_out(p, " %8s", "None");
        }
        if (desc->irq_data.domain)
            seq_out(p, " %*lu", prec, desc->irq_data.hwirq);
        else
            seq_out(p, " %*s", prec, "");
        seq_out(p, " %-8s", irqd_is_level_type(&desc->irq_data) ? "Level" : "Edge");
        if (desc->name)
            seq_out(p, "-%-8s", desc->name);
        // Read again because the earlier look was made without the lock; the chain must hold still
        // while the names are walked.
        action = desc->action;
        if (action) {
            seq_out(p, "  %s", action->name);
            while ((action = action->next) != nullptr)
                seq_out(p, ", %s", action->name);
        }
        seq_out(p, "\n");
        spin_unlock_irqrestore(&desc->lock, flags);
    }
outsparse:
    rcu_read_unlock();
    return 0;
}

// What /proc/irq/<n>/<file> reads; the answer is the text length, or -22
// for an unknown file or number.
enum irq_proc_file { IRQ_PROC_AFFINITY, IRQ_PROC_AFFINITY_LIST, IRQ_PROC_HINT, IRQ_PROC_NODE,
                     // proc_dirs.cpp repeats this order and packs the value into four bits, so
                     // change both together and stay below 16.
                     IRQ_PROC_EFFECTIVE, IRQ_PROC_EFFECTIVE_LIST, IRQ_PROC_SPURIOUS };

int irq_proc_read(unsigned int irq, int file, char *buf, size_t size)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    const cpumask *mask;
    cpumask hint;
    switch (file) {
    case IRQ_PROC_AFFINITY:
    case IRQ_PROC_AFFINITY_LIST:
        mask = &desc->irq_common_data.affinity;
        break;
    case IRQ_PROC_EFFECTIVE:
    case IRQ_PROC_EFFECTIVE_LIST:
        mask = &desc->irq_common_data.effective_affinity;
        break;
    case IRQ_PROC_HINT: {
        unsigned long flags;
        // Without a hint the file shows an empty mask. The local copy lets the text be formatted
        // after the lock is dropped.
        cpumask_clear(&hint);
        spin_lock_irqsave(&desc->lock, flags);
        if (desc->affinity_hint)
            cpumask_copy(&hint, desc->affinity_hint);
        spin_unlock_irqrestore(&desc->lock, flags);
        mask = &hint;
        break;
    }
    case IRQ_PROC_NODE:
        return scnprintf(buf, size, "%d\n", (int)desc->irq_common_data.node);
    case IRQ_PROC_SPURIOUS:
        // Ticks become milliseconds: with HZ at 250 each counts 4, so 500 prints as 2000.
        return scnprintf(buf, size, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->count, desc->unhandled,
                         (unsigned int)(desc->last_unhandled * (1000 / HZ)));
    default:
        return -EINVAL;
    }
    bool list = file == IRQ_PROC_AFFINITY_LIST || file == IRQ_PROC_EFFECTIVE_LIST;
    return scnprintf(buf, size, list ? "%*pbl\n" : "%*pb\n", cpumask_pr_args(mask));
}

static int parse_mask(const char *buf, size_t count, bool list, cpumask *out)
{
    char text[256];
    // One byte is kept for the terminator: 255 bytes pass, 256 are refused.
    if (count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    // The caller passes a length, not a terminated string, and bitmap_parselist gets no length.
    text[count] = 0;
    cpumask_clear(out);
    if (list)
        return bitmap_parselist(text, cpumask_bits(out), nr_cpumask_bits);
    return bitmap_parse(text, count, cpumask_bits(out), nr_cpumask_bits);
}

// Writes of "smp_affinity" (hexadecimal mask) and "smp_affinity_list".
long irq_proc_write_affinity(unsigned int irq, const char *buf, size_t count, bool list)
{
    if (!irq_can_set_affinity_usr(irq) || irq_no_affinity_changes)
        return -EIO;
    cpumask new_value;
    int err = parse_mask(buf, count, list, &new_value);
    if (err)
        return err;
    // a line cannot be switched off this way
    if (!cpumask_intersects(&new_value, cpu_online_mask))
        return -EINVAL;
    err = irq_set_affinity(irq, &new_value);
    return err ? err : (long)count;
}

// Changes only the default mask; no line is rerouted here.
long irq_proc_write_default_affinity(const char *buf, size_t count)
{
    cpumask new_value;
    int err = parse_mask(buf, count, false, &new_value);
    if (err)
        return err;
    // One online CPU is enough: with CPUs 0 to 3 online, f0 is refused but 18 (CPUs 3 and 4) is
    // stored whole.
    if (!cpumask_intersects(&new_value, cpu_online_mask))
        return -EINVAL;
    cpumask_copy(&irq_default_affinity, &new_value);
    return count;
}
