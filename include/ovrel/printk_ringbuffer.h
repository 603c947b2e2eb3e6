#pragma once
// The lockless log ring buffer (kernel/printk/printk_ringbuffer.cpp).
//
// Two rings: a descriptor ring (one descriptor plus one printk_info per
// record) and a text data ring of variable-length blocks. Any number of
// writers on any CPU and in any context reserve, fill and commit records at
// the same time; readers copy records out without locks and detect records
// that were overwritten in the meantime. Writers never wait: when space runs
// out the oldest finalized records are recycled.
//
// The layout of these records is read by crash-dump analysers (see
// log_buf_vmcoreinfo_setup), so field order and sizes are fixed.
#include <ovrel/atomic.h>
#include <ovrel/printk.h>

// Device information attached to a record; empty strings when none.
struct dev_printk_info {
    char subsystem[16];
    char device[48];
};
static_assert(sizeof(dev_printk_info) == 64);

// Record flags (low 5 bits of the flags/level byte).
enum printk_info_flags {
    LOG_NEWLINE = 2, // the text ended with a newline: the record is closed
    LOG_CONT = 8,    // the text continues the previous record
};

// The metadata of one record.
struct printk_info {
    u64 seq;      // sequence number
    u64 ts_nsec;  // local CPU clock at the time of logging
    u16 text_len; // text bytes, no terminating zero and no trailing newline
    u8 facility;  // syslog facility
    u8 flags : 5; // printk_info_flags
    u8 level : 3; // log level 0-7
    u32 caller_id; // task id, or 0x80000000 + CPU outside task context
    struct dev_printk_info dev_info;
};
static_assert(sizeof(printk_info) == 88);
static_assert(__builtin_offsetof(printk_info, text_len) == 16);
static_assert(__builtin_offsetof(printk_info, facility) == 18);
static_assert(__builtin_offsetof(printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(printk_info, dev_info) == 24);

// A caller's view of one record. Writers set text_buf_size to the text size
// they need and receive info and text_buf pointing into the ring; readers
// point all three at their own buffers (null or 0 for parts they skip).
struct printk_record {
    struct printk_info *info;
    char *text_buf;
    unsigned int text_buf_size;
};

// Logical positions of a data block and of the byte after it.
struct prb_data_blk_lpos {
    unsigned long begin;
    unsigned long next;
};

struct prb_desc {
    atomic_long_t state_var; // id (bits 0-61) and state (bits 62-63)
    struct prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(prb_desc) == 24);

struct prb_data_ring {
    unsigned int size_bits;
    char *data;
    atomic_long_t head_lpos;
    atomic_long_t tail_lpos;
};
static_assert(sizeof(prb_data_ring) == 32);

struct prb_desc_ring {
    unsigned int count_bits;
    struct prb_desc *descs;
    struct printk_info *infos;
    atomic_long_t head_id;
    atomic_long_t tail_id;
    atomic_long_t last_finalized_id;
};
static_assert(sizeof(prb_desc_ring) == 48);

struct printk_ringbuffer {
    struct prb_desc_ring desc_ring;
    struct prb_data_ring text_data_ring;
    atomic_long_t fail; // failed descriptor reservations
};
static_assert(sizeof(printk_ringbuffer) == 88);
static_assert(__builtin_offsetof(printk_ringbuffer, text_data_ring) == 48);
static_assert(__builtin_offsetof(printk_ringbuffer, fail) == 80);

// A writer's handle between reserve and commit.
struct prb_reserved_entry {
    struct printk_ringbuffer *rb;
    unsigned long irqflags;
    unsigned long id;
    unsigned int text_space;
};

// Descriptor states (bits 62-63 of the state word); desc_miss is the
// pseudo-state of a descriptor read with an id other than the stored one.
enum desc_state {
    desc_miss = -1,
    desc_reserved = 0x0,
    desc_committed = 0x1,
    desc_finalized = 0x2,
    desc_reusable = 0x3,
};

#define DESC_SV_BITS (sizeof(unsigned long) * 8)
#define DESC_FLAGS_SHIFT (DESC_SV_BITS - 2)
#define DESC_FLAGS_MASK (3UL << DESC_FLAGS_SHIFT)
#define DESC_STATE(sv) (3UL & ((sv) >> DESC_FLAGS_SHIFT))
#define DESC_SV(id, state) (((unsigned long)(state) << DESC_FLAGS_SHIFT) | ((id) & DESC_ID_MASK))
#define DESC_ID_MASK (~DESC_FLAGS_MASK)
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)
// Data-less positions: a record without text, and one whose text was lost.
#define FAILED_LPOS 0x1UL
#define NO_LPOS 0x3UL

// Bootstrap id of a freshly set-up ring: the id after it maps to index 0.
// Computed in 32 bits so that ids cross the 32-bit boundary soon after boot.
#define DESC0_ID(ct_bits) DESC_ID((unsigned long)(u32)(~0U - (1U << (ct_bits))))
#define DESC0_SV(ct_bits) DESC_SV(DESC0_ID(ct_bits), desc_reusable)

// Defines a ring with static storage: 2^descbits descriptors and 2^(avgtextbits
// + descbits) bytes of text. Everything is constant-initialised, so the ring
// is usable from the first instruction.
#define _DEFINE_PRINTKRB(name, descbits, avgtextbits, text_buf)                                  \
    static struct printk_info _##name##_infos[1UL << (descbits)] = {                             \
        [0] = {.seq = (u64)-(s64)(1UL << (descbits))},                                           \
    };                                                                                           \
    static struct prb_desc _##name##_descs[1UL << (descbits)] = {                                \
        [(1UL << (descbits)) - 1] = {.state_var = {(long)DESC0_SV(descbits)},                    \
                                     .text_blk_lpos = {FAILED_LPOS, FAILED_LPOS}},               \
    };                                                                                           \
    static struct printk_ringbuffer name = {                                                     \
        .desc_ring = {.count_bits = (descbits),                                                  \
                      .descs = &_##name##_descs[0],                                              \
                      .infos = &_##name##_infos[0],                                              \
                      .head_id = {(long)DESC0_ID(descbits)},                                     \
                      .tail_id = {(long)DESC0_ID(descbits)},                                     \
                      .last_finalized_id = {(long)DESC0_ID(descbits)}},                          \
        .text_data_ring = {.size_bits = (avgtextbits) + (descbits),                              \
                           .data = text_buf,                                                     \
                           .head_lpos = {(long)(-(1L << ((avgtextbits) + (descbits))))},         \
                           .tail_lpos = {(long)(-(1L << ((avgtextbits) + (descbits))))}},        \
        .fail = {0},                                                                             \
    }

// Fills a writer's record: `size` bytes of text wanted.
static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = text_buf_size;
}
// Fills a reader's record with its own buffers.
static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info, char *text_buf,
                                   unsigned int text_buf_size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = text_buf_size;
}

[[nodiscard]] bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
                               struct printk_record *r);
[[nodiscard]] bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
                                       struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
              struct prb_desc *descs, unsigned int descs_count_bits, struct printk_info *infos);
unsigned int prb_record_text_space(struct prb_reserved_entry *e);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
                         unsigned int *line_count);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);

// Iterates every readable record from sequence number `from`; `s` holds the
// number of the record read.
#define prb_for_each_record(from, rb, s, r) \
    for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)
#define prb_for_each_info(from, rb, s, i, lc) \
    for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)
