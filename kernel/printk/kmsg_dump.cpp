// Log dumpers and the iterator they read the log with.
//
// Dumpers run in the dying context (often with the other CPUs stopped and
// interrupts off): the list is walked under RCU only, and changes to it take
// a spin lock and wait for a grace period before the dumper may go away.
#define pr_fmt(fmt) "printk: " fmt
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

#include "internal.h"
#include "printk_user.h"
#include <ovrel/errno.h>
#include <ovrel/kmsg_dump.h>
#include <ovrel/moduleparam.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>

static DEFINE_SPINLOCK(dump_list_lock);
static LIST_HEAD(dump_list);

// Dumpers without their own limit get every reason, not only oops and panic.
bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

int kmsg_dump_register(kmsg_dumper *dumper)
{
    unsigned long flags;
    int err = -EBUSY;

    if (!dumper->dump)
        return -EINVAL;
    spin_lock_irqsave(&dump_list_lock, flags);
    if (!dumper->registered) {
        dumper->registered = true;
        // Walkers see a complete entry: its links are set before it is
        // published.
        dumper->list.next = &dump_list;
        dumper->list.prev = dump_list.prev;
        __atomic_store_n(&dump_list.prev->next, &dumper->list, __ATOMIC_RELEASE);
        dump_list.prev = &dumper->list;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(kmsg_dumper *dumper)
{
    unsigned long flags;
    int err = -EINVAL;

    spin_lock_irqsave(&dump_list_lock, flags);
    if (dumper->registered) {
        dumper->registered = false;
        // The entry keeps its next link for walkers still on it.
        WRITE_ONCE(dumper->list.prev->next, dumper->list.next);
        dumper->list.next->prev = dumper->list.prev;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    synchronize_rcu();
    return err;
}

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC:
        return "Panic";
    case KMSG_DUMP_OOPS:
        return "Oops";
    case KMSG_DUMP_EMERG:
        return "Emergency";
    case KMSG_DUMP_SHUTDOWN:
        return "Shutdown";
    default:
        return "Unknown";
    }
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
    rcu_read_lock();
    for (list_head *p = rcu_dereference(dump_list.next); p != &dump_list;
         p = rcu_dereference(p->next)) {
        kmsg_dumper *dumper = container_of(p, kmsg_dumper, list);
        enum kmsg_dump_reason max_reason = dumper->max_reason;

        if (max_reason == KMSG_DUMP_UNDEF)
            max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
        if (reason > max_reason)
            continue;
        dumper->dump(dumper, reason);
    }
    rcu_read_unlock();
}

void kmsg_dump_rewind(kmsg_dump_iter *iter)
{
    iter->cur_seq = latched_clear_seq();
    iter->next_seq = prb_next_seq(prb);
}

// Bytes a record takes when formatted as on the consoles: every line gets
// the prefix, the last one a newline.
size_t record_print_text_size(const printk_info *info, unsigned int line_count, bool syslog,
                              bool time)
{
    char prefix[PRINTK_PREFIX_MAX];
    size_t prefix_len = info_print_prefix(info, syslog, time, prefix);
    return prefix_len * line_count + info->text_len + 1;
}

bool kmsg_dump_get_line(kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
    u64 min_seq = latched_clear_seq();
    printk_info info;
    unsigned int line_count;
    printk_record r;
    size_t l = 0;
    bool ret = false;

    if (iter->cur_seq < min_seq)
        iter->cur_seq = min_seq;
    prb_rec_init_rd(&r, &info, line, (unsigned int)size);
    if (line) {
        if (!prb_read_valid(prb, iter->cur_seq, &r))
            goto out;
        l = record_print_text(&r, syslog, printk_time);
    } else {
        if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
            goto out;
        l = record_print_text_size(&info, line_count, syslog, printk_time);
    }
    iter->cur_seq = info.seq + 1;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

// The oldest record from which all records before max_seq fit into size
// bytes.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
    printk_info info;
    unsigned int line_count;
    size_t len = 0;
    u64 seq;

    prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
        if (info.seq >= max_seq)
            break;
        len += record_print_text_size(&info, line_count, syslog, time);
    }
    // Records stored meanwhile are not part of this dump.
    if (seq < max_seq)
        max_seq = seq;
    // Drop the oldest records until the rest fits.
    prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
        if (len <= size || info.seq >= max_seq)
            break;
        len -= record_print_text_size(&info, line_count, syslog, time);
    }
    return seq;
}

bool kmsg_dump_get_buffer(kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
    u64 min_seq = latched_clear_seq();
    bool time = printk_time;
    printk_info info;
    printk_record r;
    size_t len = 0;
    bool ret = false;
    u64 seq, start;

    if (!buf || !size)
        goto out;
    if (iter->cur_seq < min_seq)
        iter->cur_seq = min_seq;
    // A lost record: start at the first one still there.
    if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr) && info.seq != iter->cur_seq)
        iter->cur_seq = info.seq;
    if (iter->cur_seq >= iter->next_seq)
        goto out;

    start = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
    prb_rec_init_rd(&r, &info, buf, (unsigned int)size);
    prb_for_each_record(start, prb, seq, &r) {
        if (r.info->seq >= iter->next_seq)
            break;
        len += record_print_text(&r, syslog, time);
        prb_rec_init_rd(&r, &info, buf + len, (unsigned int)(size - len));
    }
    iter->next_seq = start;
    ret = true;
out:
    if (len_out)
        *len_out = len;
    return ret;
}
