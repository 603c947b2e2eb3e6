// The lockless log ring buffer.
//
// A record is a descriptor (state word + text block positions), its
// printk_info and a text block in the data ring. Descriptor ids and logical
// positions (lpos) count up without end; the array index is the low bits.
//
// Descriptor life cycle:
//   reusable (or never used) -> reserved -> committed -> finalized -> reusable
// A writer owns a descriptor while it is reserved; a committed record may be
// reopened by the same caller while it is the newest one; only finalized
// records are handed to readers; reusable ones may be recycled.
//
// Locking: none. Coordination is by compare-and-exchange on head_id, tail_id,
// head_lpos, tail_lpos and the descriptor state words. The memory ordering
// each step needs is spelled out where it happens; all of it is required.
#include <ovrel/printk_ringbuffer.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>

#define DATA_SIZE(dr) (1UL << (dr)->size_bits)
#define DATA_SIZE_MASK(dr) (DATA_SIZE(dr) - 1)
#define DATA_INDEX(dr, lpos) ((lpos) & DATA_SIZE_MASK(dr))
#define DATA_WRAPS(dr, lpos) ((lpos) >> (dr)->size_bits)
#define DATA_THIS_WRAP_START_LPOS(dr, lpos) ((lpos) & ~DATA_SIZE_MASK(dr))
#define DESCS_COUNT(desc_ring) (1UL << (desc_ring)->count_bits)
#define DESCS_COUNT_MASK(desc_ring) (DESCS_COUNT(desc_ring) - 1)
#define DESC_INDEX(desc_ring, n) ((n) & DESCS_COUNT_MASK(desc_ring))
#define DESC_ID_PREV_WRAP(desc_ring, id) DESC_ID((id) - DESCS_COUNT(desc_ring))
#define LPOS_DATALESS(lpos) ((lpos) & 1UL)
#define BLK_DATALESS(blk) (LPOS_DATALESS((blk)->begin) && LPOS_DATALESS((blk)->next))

// A data block starts with the id of the descriptor that owns it.
#define BLK_ID_SIZE sizeof(unsigned long)

static inline unsigned long lread(const atomic_long_t *v) { return (unsigned long)atomic_long_read(v); }
static inline void lset(atomic_long_t *v, unsigned long val) { atomic_long_set(v, (long)val); }
// Fully ordered compare-and-exchange; *old receives the value found on failure.
static inline bool lcmpxchg(atomic_long_t *v, unsigned long *old, unsigned long n)
{
    return atomic_long_try_cmpxchg(v, (long *)old, (long)n);
}
static inline bool lcmpxchg_relaxed(atomic_long_t *v, unsigned long *old, unsigned long n)
{
    return __atomic_compare_exchange_n(&v->counter, (long *)old, (long)n, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

static prb_desc *to_desc(prb_desc_ring *desc_ring, u64 n) { return &desc_ring->descs[DESC_INDEX(desc_ring, n)]; }
static printk_info *to_info(prb_desc_ring *desc_ring, u64 n) { return &desc_ring->infos[DESC_INDEX(desc_ring, n)]; }
static char *to_block(prb_data_ring *data_ring, unsigned long lpos) { return &data_ring->data[DATA_INDEX(data_ring, lpos)]; }
static unsigned long blk_read_id(const char *blk) { return __atomic_load_n((const unsigned long *)blk, __ATOMIC_RELAXED); }
static void blk_write_id(char *blk, unsigned long id) { __atomic_store_n((unsigned long *)blk, id, __ATOMIC_RELAXED); }

// Bytes a block of `size` text bytes occupies: the text rounded up to the id
// size, plus the id.
static unsigned long to_blk_size(unsigned long size)
{
    return ALIGN(size, BLK_ID_SIZE) + BLK_ID_SIZE;
}

// The largest block must leave room for the id of the next one, or a full
// ring could not be told from an empty one.
static bool data_check_size(prb_data_ring *data_ring, unsigned long size)
{
    if (size == 0)
        return true;
    return to_blk_size(size) <= DATA_SIZE(data_ring) - BLK_ID_SIZE;
}

static enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
    if (id != DESC_ID(state_val))
        return desc_miss;
    return (enum desc_state)DESC_STATE(state_val);
}

// Reads a consistent copy of a descriptor (positions, and the info's seq and
// caller id when asked). The copy is valid only for the state returned; the
// state word read last is stored in desc_out.
static enum desc_state desc_read(prb_desc_ring *desc_ring, unsigned long id, prb_desc *desc_out,
                                 u64 *seq_out, u32 *caller_id_out)
{
    prb_desc *desc = to_desc(desc_ring, id);
    printk_info *info = to_info(desc_ring, id);
    unsigned long state_val = lread(&desc->state_var);
    enum desc_state d_state = get_desc_state(id, state_val);

    if (d_state == desc_miss || d_state == desc_reserved)
        goto out;
    // The state read above happens before the copy (pairs with the fully
    // ordered exchange to reserved, which precedes every write of a writer).
    smp_rmb();
    if (desc_out) {
        desc_out->text_blk_lpos.begin = READ_ONCE(desc->text_blk_lpos.begin);
        desc_out->text_blk_lpos.next = READ_ONCE(desc->text_blk_lpos.next);
    }
    if (seq_out)
        *seq_out = READ_ONCE(info->seq);
    if (caller_id_out)
        *caller_id_out = READ_ONCE(info->caller_id);
    // The copy happens before the second state read: if the state did not
    // change, no writer touched the descriptor in between.
    smp_rmb();
    state_val = lread(&desc->state_var);
    d_state = get_desc_state(id, state_val);
out:
    if (desc_out)
        lset(&desc_out->state_var, state_val);
    return d_state;
}

static void desc_make_reusable(prb_desc_ring *desc_ring, unsigned long id)
{
    unsigned long val_finalized = DESC_SV(id, desc_finalized);
    lcmpxchg_relaxed(&to_desc(desc_ring, id)->state_var, &val_finalized, DESC_SV(id, desc_reusable));
}

// Makes every block from lpos_begin up to lpos_end reusable; fails if one of
// them belongs to a record that is still being written or was recycled.
static bool data_make_reusable(printk_ringbuffer *rb, unsigned long lpos_begin,
                               unsigned long lpos_end, unsigned long *lpos_out)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;

    while ((lpos_end - lpos_begin) - 1 < DATA_SIZE(data_ring)) {
        unsigned long id = blk_read_id(to_block(data_ring, lpos_begin));
        switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
        case desc_miss:
        case desc_reserved:
        case desc_committed:
            return false;
        case desc_finalized:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            desc_make_reusable(desc_ring, id);
            break;
        case desc_reusable:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            break;
        }
        lpos_begin = desc.text_blk_lpos.next;
    }
    *lpos_out = lpos_begin;
    return true;
}

// Moves the data tail up to lpos (if it is behind it).
static bool data_push_tail(printk_ringbuffer *rb, unsigned long lpos)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned long tail_lpos, next_lpos;

    if (LPOS_DATALESS(lpos))
        return true;
    tail_lpos = lread(&data_ring->tail_lpos);
    for (;;) {
        if ((lpos - tail_lpos) - 1 >= DATA_SIZE(data_ring))
            return true; // already at or beyond lpos
        if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
            // The failed walk happens before the re-read of the tail: if
            // another CPU moved it meanwhile, its blocks were recycled and
            // the walk is retried from there.
            smp_rmb();
            unsigned long tail_lpos_new = lread(&data_ring->tail_lpos);
            if (tail_lpos_new == tail_lpos)
                return false;
            tail_lpos = tail_lpos_new;
            continue;
        }
        if (lcmpxchg(&data_ring->tail_lpos, &tail_lpos, next_lpos))
            return true;
    }
}

// Moves the descriptor tail past tail_id, recycling its data first.
static bool desc_push_tail(printk_ringbuffer *rb, unsigned long tail_id)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;

    switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
    case desc_miss:
        // The id one wrap earlier means it is being reserved right now;
        // anything else means another writer already recycled it.
        if (DESC_ID(lread(&desc.state_var)) == DESC_ID_PREV_WRAP(desc_ring, tail_id))
            return false;
        return true;
    case desc_reserved:
    case desc_committed:
        return false;
    case desc_finalized:
        desc_make_reusable(desc_ring, tail_id);
        break;
    case desc_reusable:
        break;
    }

    if (!data_push_tail(rb, desc.text_blk_lpos.next))
        return false;

    enum desc_state d_state = desc_read(desc_ring, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
    if (d_state == desc_finalized || d_state == desc_reusable) {
        unsigned long old = tail_id;
        lcmpxchg(&desc_ring->tail_id, &old, DESC_ID(tail_id + 1)); // a lost race is fine
    } else {
        // The check of the next descriptor happens before the re-read of
        // the tail: an unchanged tail means the ring really is full.
        smp_rmb();
        if (lread(&desc_ring->tail_id) == tail_id)
            return false;
    }
    return true;
}

static bool desc_reserve(printk_ringbuffer *rb, unsigned long *id_out)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    unsigned long head_id = lread(&desc_ring->head_id);
    unsigned long id, id_prev_wrap, prev_state_val;

    do {
        id = DESC_ID(head_id + 1);
        id_prev_wrap = DESC_ID_PREV_WRAP(desc_ring, id);
        // The head read happens before the tail read, so the wrap check
        // never sees a tail newer than the head.
        smp_rmb();
        if (id_prev_wrap == lread(&desc_ring->tail_id)) {
            if (!desc_push_tail(rb, id_prev_wrap))
                return false;
        }
        // Fully ordered: publishes the tail changes made above and orders
        // the state read below.
    } while (!lcmpxchg(&desc_ring->head_id, &head_id, id));

    prb_desc *desc = to_desc(desc_ring, id);
    prev_state_val = lread(&desc->state_var);
    if (prev_state_val && get_desc_state(id_prev_wrap, prev_state_val) != desc_reusable) {
        WARN_ON_ONCE(1);
        return false;
    }
    // Fully ordered: precedes every write to the info and the text.
    if (!lcmpxchg(&desc->state_var, &prev_state_val, DESC_SV(id, desc_reserved))) {
        WARN_ON_ONCE(1);
        return false;
    }
    *id_out = id;
    return true;
}

// Next position after a block of `size` bytes starting at lpos. Blocks never
// straddle the end of the array: one that would is placed at index 0.
static unsigned long get_next_lpos(prb_data_ring *data_ring, unsigned long lpos, unsigned long size)
{
    unsigned long next_lpos = lpos + size;
    if (DATA_WRAPS(data_ring, lpos) == DATA_WRAPS(data_ring, next_lpos))
        return next_lpos;
    return DATA_THIS_WRAP_START_LPOS(data_ring, next_lpos) + size;
}

static char *data_alloc(printk_ringbuffer *rb, unsigned long size, prb_data_blk_lpos *blk_lpos,
                        unsigned long id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned long begin_lpos, next_lpos;

    if (size == 0) {
        blk_lpos->begin = NO_LPOS;
        blk_lpos->next = NO_LPOS;
        return nullptr;
    }
    size = to_blk_size(size);
    begin_lpos = lread(&data_ring->head_lpos);
    do {
        next_lpos = get_next_lpos(data_ring, begin_lpos, size);
        // A wrapping block larger than the space left before its own begin
        // would have to recycle itself. Refuse it here: the tail walk would
        // run past the head and leave every record in the ring reusable
        // (lost) although the tail never moves.
        if (next_lpos - begin_lpos > DATA_SIZE(data_ring) ||
            !data_push_tail(rb, next_lpos - DATA_SIZE(data_ring))) {
            blk_lpos->begin = FAILED_LPOS;
            blk_lpos->next = FAILED_LPOS;
            return nullptr;
        }
        // Fully ordered; the id is written only once the block is ours.
    } while (!lcmpxchg(&data_ring->head_lpos, &begin_lpos, next_lpos));

    char *blk = to_block(data_ring, begin_lpos);
    blk_write_id(blk, id);
    if (DATA_WRAPS(data_ring, begin_lpos) != DATA_WRAPS(data_ring, next_lpos)) {
        // Wrapping block: the text goes to index 0, which carries the id too.
        blk = to_block(data_ring, 0);
        blk_write_id(blk, id);
    }
    blk_lpos->begin = begin_lpos;
    blk_lpos->next = next_lpos;
    return blk + BLK_ID_SIZE;
}

// Grows the newest block to `size` text bytes; only possible while nothing
// was allocated after it.
static char *data_realloc(printk_ringbuffer *rb, unsigned long size, prb_data_blk_lpos *blk_lpos,
                          unsigned long id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned long head_lpos = lread(&data_ring->head_lpos);
    unsigned long next_lpos;
    char *blk;

    if (head_lpos != blk_lpos->next)
        return nullptr;
    size = to_blk_size(size);
    next_lpos = get_next_lpos(data_ring, blk_lpos->begin, size);

    // The block is already big enough.
    if (head_lpos - next_lpos < DATA_SIZE(data_ring)) {
        if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next))
            blk = to_block(data_ring, blk_lpos->begin);
        else
            blk = to_block(data_ring, 0);
        return blk + BLK_ID_SIZE;
    }

    // Growing past its own begin (see data_alloc) is impossible.
    if (next_lpos - blk_lpos->begin > DATA_SIZE(data_ring))
        return nullptr;
    if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring)))
        return nullptr;
    if (!lcmpxchg(&data_ring->head_lpos, &head_lpos, next_lpos))
        return nullptr;

    blk = to_block(data_ring, blk_lpos->begin);
    if (DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, next_lpos)) {
        char *old_blk = blk;
        blk = to_block(data_ring, 0);
        blk_write_id(blk, id);
        // The old block did not wrap: move its text to the new place.
        if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next))
            memcpy(blk + BLK_ID_SIZE, old_blk + BLK_ID_SIZE,
                   (blk_lpos->next - blk_lpos->begin) - BLK_ID_SIZE);
    }
    blk_lpos->next = next_lpos;
    return blk + BLK_ID_SIZE;
}

// Text-ring bytes a block occupies, including the skipped end of the array
// for a wrapping block.
static unsigned int space_used(prb_data_ring *data_ring, prb_data_blk_lpos *blk_lpos)
{
    if (BLK_DATALESS(blk_lpos))
        return 0;
    if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next))
        return DATA_INDEX(data_ring, blk_lpos->next) - DATA_INDEX(data_ring, blk_lpos->begin);
    return DATA_INDEX(data_ring, blk_lpos->next) + DATA_SIZE(data_ring) -
           DATA_INDEX(data_ring, blk_lpos->begin);
}

// The text of a block and its size (without the id), or null when the
// positions are data-less-failed or illegal.
static const char *get_data(prb_data_ring *data_ring, prb_data_blk_lpos *blk_lpos,
                            unsigned int *data_size)
{
    const char *db;
    unsigned long size;

    if (BLK_DATALESS(blk_lpos)) {
        if (blk_lpos->begin == NO_LPOS && blk_lpos->next == NO_LPOS) {
            *data_size = 0;
            return "";
        }
        return nullptr;
    }
    if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next) &&
        blk_lpos->begin < blk_lpos->next) {
        db = to_block(data_ring, blk_lpos->begin);
        size = blk_lpos->next - blk_lpos->begin;
    } else if (DATA_WRAPS(data_ring, blk_lpos->begin + DATA_SIZE(data_ring)) ==
               DATA_WRAPS(data_ring, blk_lpos->next)) {
        db = to_block(data_ring, 0);
        size = DATA_INDEX(data_ring, blk_lpos->next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    if (WARN_ON_ONCE(!IS_ALIGNED(blk_lpos->begin, BLK_ID_SIZE) ||
                     !IS_ALIGNED(blk_lpos->next, BLK_ID_SIZE) || size < BLK_ID_SIZE))
        return nullptr;
    *data_size = size - BLK_ID_SIZE;
    return db + BLK_ID_SIZE;
}

static void desc_make_final(printk_ringbuffer *rb, unsigned long id)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    unsigned long prev = DESC_SV(id, desc_committed);

    if (lcmpxchg_relaxed(&to_desc(desc_ring, id)->state_var, &prev, DESC_SV(id, desc_finalized)))
        lset(&desc_ring->last_finalized_id, id);
}

bool prb_reserve(prb_reserved_entry *e, printk_ringbuffer *rb, printk_record *r)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    unsigned long id;

    if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
        goto fail;

    local_irq_save(e->irqflags);
    if (!desc_reserve(rb, &id)) {
        atomic_long_inc(&rb->fail);
        local_irq_restore(e->irqflags);
        goto fail;
    }
    {
        prb_desc *d = to_desc(desc_ring, id);
        printk_info *info = to_info(desc_ring, id);
        u64 seq = info->seq;

        memset(info, 0, sizeof(*info));
        e->rb = rb;
        e->id = id;
        // The first use of a slot takes its index; later uses add a wrap.
        // Slot 0 starts at -DESCS_COUNT, so the very first record gets 0.
        if (seq == 0 && DESC_INDEX(desc_ring, id) != 0)
            info->seq = DESC_INDEX(desc_ring, id);
        else
            info->seq = seq + DESCS_COUNT(desc_ring);

        // The previous record can no longer be extended.
        if (info->seq > 0)
            desc_make_final(rb, DESC_ID(id - 1));

        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        if (r->text_buf_size && !r->text_buf) {
            // Keep the sequence gap-free: readers see a lost record.
            prb_commit(e);
            goto fail;
        }
        r->info = info;
        e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
    }
    return true;
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

static void _prb_commit(prb_reserved_entry *e, enum desc_state state)
{
    prb_desc_ring *desc_ring = &e->rb->desc_ring;
    unsigned long prev = DESC_SV(e->id, desc_reserved);

    // Fully ordered: follows every write of the info and the text.
    if (!lcmpxchg(&to_desc(desc_ring, e->id)->state_var, &prev, DESC_SV(e->id, state)))
        WARN_ON_ONCE(1);
    local_irq_restore(e->irqflags);
}

void prb_commit(prb_reserved_entry *e)
{
    prb_desc_ring *desc_ring = &e->rb->desc_ring;

    _prb_commit(e, desc_committed);
    // A newer record was reserved meanwhile: it could not finalize this
    // one (it was reserved then), so do it here.
    if (lread(&desc_ring->head_id) != e->id)
        desc_make_final(e->rb, e->id);
}

void prb_final_commit(prb_reserved_entry *e)
{
    _prb_commit(e, desc_finalized);
    lset(&e->rb->desc_ring.last_finalized_id, e->id);
}

// Reopens the newest record if it is committed and was written by caller_id.
static bool desc_reopen_last(prb_desc_ring *desc_ring, u32 caller_id, unsigned long *id_out)
{
    unsigned long id = lread(&desc_ring->head_id);
    u32 cid = 0;

    if (desc_read(desc_ring, id, nullptr, nullptr, &cid) != desc_committed || cid != caller_id)
        return false;
    unsigned long prev = DESC_SV(id, desc_committed);
    if (!lcmpxchg(&to_desc(desc_ring, id)->state_var, &prev, DESC_SV(id, desc_reserved)))
        return false;
    *id_out = id;
    return true;
}

bool prb_reserve_in_last(prb_reserved_entry *e, printk_ringbuffer *rb, printk_record *r,
                         u32 caller_id, unsigned int max_size)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned int data_size;
    unsigned long id;
    prb_desc *d;
    printk_info *info;

    local_irq_save(e->irqflags);
    if (!desc_reopen_last(desc_ring, caller_id, &id)) {
        local_irq_restore(e->irqflags);
        goto fail;
    }
    d = to_desc(desc_ring, id);
    info = to_info(desc_ring, id);
    e->rb = rb;
    e->id = id;

    // The caller id may have changed before the exchange took the record.
    if (caller_id != info->caller_id)
        goto fail_reopened;

    if (BLK_DATALESS(&d->text_blk_lpos)) {
        if (WARN_ON_ONCE(info->text_len != 0)) {
            pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
            info->text_len = 0;
        }
        if (!data_check_size(data_ring, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail_reopened;
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    } else {
        if (!get_data(data_ring, &d->text_blk_lpos, &data_size))
            goto fail_reopened;
        if (WARN_ON_ONCE(info->text_len > data_size)) {
            pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, data_size);
            info->text_len = data_size;
        }
        r->text_buf_size += info->text_len;
        if (!data_check_size(data_ring, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail_reopened;
        r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    }
    if (r->text_buf_size && !r->text_buf)
        goto fail_reopened;

    r->info = info;
    e->text_space = space_used(data_ring, &d->text_blk_lpos);
    return true;
fail_reopened:
    prb_commit(e);
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

unsigned int prb_record_text_space(prb_reserved_entry *e) { return e->text_space; }

// 0 when the descriptor holds the finalized (or reusable) record `seq` with
// its text; -ENOENT when the record exists but its text is lost; -EINVAL when
// the record is not (or no longer, or not yet) there.
static int desc_read_finalized_seq(prb_desc_ring *desc_ring, unsigned long id, u64 seq,
                                   prb_desc *desc_out)
{
    u64 s = 0;
    enum desc_state d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);

    if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed || s != seq)
        return -EINVAL;
    if (d_state == desc_reusable ||
        (desc_out->text_blk_lpos.begin == FAILED_LPOS && desc_out->text_blk_lpos.next == FAILED_LPOS))
        return -ENOENT;
    return 0;
}

static unsigned int count_lines(const char *text, unsigned int len)
{
    unsigned int n = 1;
    for (unsigned int i = 0; i < len; i++)
        if (text[i] == '\n')
            n++;
    return n;
}

static bool copy_data(prb_data_ring *data_ring, prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
                      unsigned int buf_size, unsigned int *line_count)
{
    unsigned int data_size;

    if ((!buf || !buf_size) && !line_count)
        return true;
    const char *data = get_data(data_ring, blk_lpos, &data_size);
    if (!data || data_size < len)
        return false;
    if (buf && buf_size)
        memcpy(buf, data, min<unsigned int>(buf_size, len));
    if (line_count)
        *line_count = count_lines(data, len);
    return true;
}

static int prb_read(printk_ringbuffer *rb, u64 seq, printk_record *r, unsigned int *line_count)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    printk_info local_info;
    prb_desc desc;
    int err;

    unsigned long id = DESC_ID(lread(&to_desc(desc_ring, seq)->state_var));
    err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
    if (err || !r)
        return err;

    printk_info *info = r->info ? r->info : &local_info;
    memcpy(info, to_info(desc_ring, id), sizeof(*info));
    if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, info->text_len, r->text_buf,
                   r->text_buf_size, line_count))
        return -ENOENT;
    // Only a second successful check proves that nothing was overwritten
    // while it was copied.
    return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

// Sequence number of the oldest record (the tail descriptor's).
static u64 prb_first_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;
    u64 seq = 0;

    for (;;) {
        unsigned long id = lread(&desc_ring->tail_id);
        enum desc_state d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);
        if (d_state == desc_finalized || d_state == desc_reusable)
            break;
        // The tail moved on while it was read: re-read it.
        smp_rmb();
    }
    return seq;
}

static bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, printk_record *r,
                            unsigned int *line_count)
{
    int err;

    while ((err = prb_read(rb, *seq, r, line_count))) {
        u64 tail_seq = prb_first_seq(rb);
        if (*seq < tail_seq)
            *seq = tail_seq; // fell behind: resume at the oldest record
        else if (err == -ENOENT)
            (*seq)++; // record lost: skip it
        else
            return false; // not written yet
    }
    return true;
}

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, printk_record *r)
{
    return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info, unsigned int *line_count)
{
    printk_record r;
    prb_rec_init_rd(&r, info, nullptr, 0);
    return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(printk_ringbuffer *rb)
{
    u64 seq = 0;
    if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
        return 0;
    return seq;
}

u64 prb_next_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    unsigned long id = lread(&desc_ring->last_finalized_id);
    u64 seq = 0;

    enum desc_state d_state = desc_read(desc_ring, id, nullptr, &seq, nullptr);
    if (d_state == desc_finalized || d_state == desc_reusable)
        seq = seq == 0 ? 0 : seq + 1;
    else
        seq = 0;
    // last_finalized_id is a hint: walk forward to the real end.
    while (_prb_read_valid(rb, &seq, nullptr, nullptr))
        seq++;
    return seq;
}

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int textbits, prb_desc *descs,
              unsigned int descbits, printk_info *infos)
{
    unsigned long count = 1UL << descbits;

    memset(descs, 0, count * sizeof(descs[0]));
    memset(infos, 0, count * sizeof(infos[0]));

    rb->desc_ring.count_bits = descbits;
    rb->desc_ring.descs = descs;
    rb->desc_ring.infos = infos;
    lset(&rb->desc_ring.head_id, DESC0_ID(descbits));
    lset(&rb->desc_ring.tail_id, DESC0_ID(descbits));
    lset(&rb->desc_ring.last_finalized_id, DESC0_ID(descbits));

    rb->text_data_ring.size_bits = textbits;
    rb->text_data_ring.data = text_buf;
    lset(&rb->text_data_ring.head_lpos, -(1UL << textbits));
    lset(&rb->text_data_ring.tail_lpos, -(1UL << textbits));

    atomic_long_set(&rb->fail, 0);

    lset(&descs[count - 1].state_var, DESC0_SV(descbits));
    descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
    descs[count - 1].text_blk_lpos.next = FAILED_LPOS;
    infos[0].seq = -(u64)count;
    infos[count - 1].seq = 0;
}
