#pragma once
// Log dumpers: components that save the end of the kernel log when the
// system dies or stops (kernel/printk/kmsg_dump.cpp). The panic, oops,
// restart, halt and power-off paths call kmsg_dump with a reason.
#include <ovrel/list.h>
#include <ovrel/types.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF,
    KMSG_DUMP_PANIC,
    KMSG_DUMP_OOPS,
    KMSG_DUMP_EMERG,
    KMSG_DUMP_SHUTDOWN,
    KMSG_DUMP_MAX,
};

// The records from cur_seq up to, not including, next_seq remain to be read.
struct kmsg_dump_iter {
    u64 cur_seq;
    u64 next_seq;
};

// Owned by the registering component.
struct kmsg_dumper {
    list_head list;
    void (*dump)(kmsg_dumper *dumper, enum kmsg_dump_reason reason);
    enum kmsg_dump_reason max_reason; // 0: oops and panic (all with printk.always_kmsg_dump)
    bool registered;
};

void kmsg_dump(enum kmsg_dump_reason reason);
[[nodiscard]] int kmsg_dump_register(kmsg_dumper *dumper);
int kmsg_dump_unregister(kmsg_dumper *dumper);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);

void kmsg_dump_rewind(kmsg_dump_iter *iter);
// The oldest remaining record, formatted as on the consoles (length only
// when line is null).
bool kmsg_dump_get_line(kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
// The newest block of remaining records that fits in buf; repeated calls
// walk towards older records.
bool kmsg_dump_get_buffer(kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out);
