// The pieces of the log readers that need neither user memory nor sleeping:
// the clear point, the devkmsg setting words, the "<N>" prefix of user
// messages and the sizing of syslog reads.
#include "printk_user.h"
#include <asm/barrier.h>
#include <ovrel/compiler.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>

unsigned int devkmsg_log;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";
int dmesg_restrict = 1;

// A latch: the writer bumps the counter before each of the two copies, so
// a reader always finds one copy that is not being written (the copy at the
// counter's low bit) and retries when the counter moved under it.
static struct {
    unsigned int count;
    u64 val[2];
} clear_seq;

u64 latched_clear_seq(void)
{
    unsigned int c;
    u64 v;
    do {
        c = READ_ONCE(clear_seq.count);
        smp_rmb();
        v = READ_ONCE(clear_seq.val[c & 1]);
        smp_rmb();
    } while (READ_ONCE(clear_seq.count) != c);
    return v;
}

void latched_clear_seq_write(u64 val)
{
    WRITE_ONCE(clear_seq.count, clear_seq.count + 1);
    smp_wmb();
    WRITE_ONCE(clear_seq.val[0], val);
    smp_wmb();
    WRITE_ONCE(clear_seq.count, clear_seq.count + 1);
    smp_wmb();
    WRITE_ONCE(clear_seq.val[1], val);
}

int __control_devkmsg(const char *str)
{
    static const struct {
        const char *word;
        unsigned int mask;
    } words[] = {
        {"on", DEVKMSG_LOG_MASK_ON},
        {"off", DEVKMSG_LOG_MASK_OFF},
        {"ratelimit", 0},
    };
    if (!str)
        return -EINVAL;
    for (const auto &w : words) {
        size_t len = strlen(w.word);
        if (!strncmp(str, w.word, len)) {
            devkmsg_log = w.mask;
            return (int)len;
        }
    }
    return -EINVAL;
}

size_t devkmsg_parse_prefix(const char *text, int *level, int *facility)
{
    if (text[0] != '<')
        return 0;
    const char *p = text + 1;
    unsigned long u = 0;
    while (*p >= '0' && *p <= '9') {
        u = u * 10 + (unsigned long)(*p - '0'); // wraps like any unsigned number
        p++;
    }
    if (*p != '>')
        return 0;
    *level = (int)(u & 7);
    if (u >> 3)
        *facility = (int)((u >> 3) & 0xff);
    return (size_t)(p + 1 - text);
}
