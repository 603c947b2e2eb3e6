// Configuration messages of a file-system context: into the context's log
// ring (8 slots, read by the descriptor-based mount calls) when it has one,
// else into the kernel log.
#include <ovrel/fs_context.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>

// Stored when a message cannot be formatted for lack of memory.
static const char oom_message[] = "OOM: Can't store error string";

void logfc(fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    va_format vaf = { .fmt = fmt, .va = &va };
    const char *sep = prefix ? ": " : "";
    if (!prefix)
        prefix = "";
    if (!log) {
        switch (level) {
        case 'w':
            printk(KERN_WARNING "%s%s%pV\n", prefix, sep, &vaf);
            break;
        case 'e':
            printk(KERN_ERR "%s%s%pV\n", prefix, sep, &vaf);
            break;
        default:
            printk(KERN_NOTICE "%s%s%pV\n", prefix, sep, &vaf);
            break;
        }
    } else {
        char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix, sep, &vaf);
        unsigned int index = log->head & 7;
        // full ring: the oldest message goes
        if ((u8)(log->head - log->tail) == 8) {
            unsigned int old = log->tail & 7;
            if (log->need_free & (1 << old))
                kfree(log->buffer[old]);
            log->buffer[old] = nullptr;
            log->need_free &= ~(1 << old);
            log->tail++;
        }
        log->buffer[index] = q ? q : (char *)oom_message;
        if (q)
            log->need_free |= 1 << index;
        else
            log->need_free &= ~(1 << index);
        log->head++;
    }
    va_end(va);
}
