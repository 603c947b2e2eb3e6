#pragma once
// Looking for a text in the kernel log from an in-kernel test case.
#include <ovrel/kmsg_dump.h>
#include <ovrel/printk_ringbuffer.h>
#include <ovrel/string.h>

extern printk_ringbuffer *prb;

// Sequence number of the next record to be stored.
static inline u64 ktest_log_mark(void) { return prb_next_seq(prb); }

// Whether a record stored since `mark` contains `needle`.
static inline bool ktest_log_has(u64 mark, const char *needle)
{
    static char line[1024];
    kmsg_dump_iter iter = {mark, prb_next_seq(prb)};
    size_t len;
    while (iter.cur_seq < iter.next_seq && kmsg_dump_get_line(&iter, false, line, sizeof(line), &len)) {
        line[len < sizeof(line) ? len : sizeof(line) - 1] = 0;
        if (strstr(line, needle))
            return true;
    }
    return false;
}
