// Scalable bitmaps.
#include <ovrel/sbitmap.h>
#include <ovrel/bitmap.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/random.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>

// Hands out numbered bits from a bitmap split over several words, takes them back, and lets
// callers sleep until bits are released. A taken bit is set in its word; a deferred release marks
// it in the word's cleared mask, and a search that finds no free bit folds that mask back under
// swap_lock. Per-CPU hints choose where searches start, which spreads CPUs over the words. The
// queue functions put wait queues on top and count releases, waking sleepers once a whole batch
// has come back. Waiters must register through the functions here, because releases skip the
// wake-up work while ws_active is zero.
static int init_alloc_hint(sbitmap *sb, gfp_t flags)
{
    unsigned int depth = sb->depth;
    sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
    if (!sb->alloc_hint)
        return -ENOMEM;
    if (depth && !sb->round_robin) {
        int i;
        for_each_possible_cpu(i)
            *per_cpu_ptr(sb->alloc_hint, i) = get_random_u32_below(depth);
    }
    return 0;
}

// A stored hint can lie beyond depth, for example after a shrink. With depth 64 a hint of 90 is
// replaced by a random value from 0 to 63, and depth 0 gives 0.
static inline unsigned int update_alloc_hint_before_get(sbitmap *sb, unsigned int depth)
{
    unsigned int hint = this_cpu_read(*sb->alloc_hint);
    if (unlikely(hint >= depth)) {
        hint = depth ? get_random_u32_below(depth) : 0;
        this_cpu_write(*sb->alloc_hint, hint);
    }
    return hint;
}

static inline void update_alloc_hint_after_get(sbitmap *sb, unsigned int depth, unsigned int hint,
                                               unsigned int nr)
{
    if (nr == (unsigned int)-1) {
        // the map is full: start over from the beginning next time
        this_cpu_write(*sb->alloc_hint, 0);
    } else if (nr == hint || unlikely(sb->round_robin)) {
        hint = nr + 1;
        // With depth 64, taking bit 62 gives 63, which is not below depth - 1, so the next search
        // starts at 0.
        if (hint >= depth - 1)
            hint = 0;
        this_cpu_write(*sb->alloc_hint, hint);
    }
}

// Folds the word's cleared bits into it; answers whether the searched part
// may now have a free bit.
static bool sbitmap_deferred_clear(sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
                                   bool wrap)
{
    unsigned long mask, word_mask, flags;
    bool ret = false;

    // The lock makes the test of cleared and the fold one step for other folders. Without it a
    // second caller could find cleared empty while the bits are still set in word, and report the
    // word as full.
    spin_lock_irqsave(&map->swap_lock, flags);
    if (!map->cleared) {
        if (depth == 0)
            goto out_unlock;
        // depth is at least 1 here, so the shift stays in range. Depth 8 gives 0xff, and a hint of
        // 3 without wrapping cuts that to 0xf8.
        word_mask = (~0UL) >> (BITS_PER_LONG - depth);
        // the bits below the hint are not searched when not wrapping
        if (!wrap && alloc_hint)
            word_mask &= ~((1UL << alloc_hint) - 1);
        // Another CPU may have folded already, so a clear bit is reason to search again. A free
        // bit outside the searched part must not count, or sbitmap_find_bit_in_word would loop for
        // ever.
        ret = (READ_ONCE(map->word) & word_mask) != word_mask;
        goto out_unlock;
    }
    // The bits leave cleared before they are cleared in word. In the other order a bit could be
    // taken and released again between the steps, and the exchange would lose that release.
    mask = xchg(&map->cleared, 0UL);
    __atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
    ret = true;
out_unlock:
    spin_unlock_irqrestore(&map->swap_lock, flags);
    return ret;
}

// A negative shift asks for a word size chosen from depth. Depth 0 succeeds and allocates nothing;
// on -ENOMEM the hints are freed again.
int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
                      bool round_robin, bool alloc_hint)
{
    unsigned int bits_per_word;

    if (shift < 0) {
        shift = 6;
        // Shrinks the words until depth fills at least four. For depth 128 the shift drops from 6
        // to 5, as 4 << 6 is 256 and 4 << 5 is 128. Below depth 4 no shift would end the loop, so
        // it stays at 6.
        if (depth >= 4) {
            while ((4U << shift) > depth)
                shift--;
        }
    }
    bits_per_word = 1U << shift;
    if (bits_per_word > BITS_PER_LONG)
        return -EINVAL;

    sb->shift = shift;
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
    sb->round_robin = round_robin;

    if (depth == 0) {
        sb->map = nullptr;
        sb->alloc_hint = nullptr;
        return 0;
    }

    if (alloc_hint) {
        if (init_alloc_hint(sb, flags))
            return -ENOMEM;
    } else {
        sb->alloc_hint = nullptr;
    }

    sb->map = (sbitmap_word *)kvzalloc(sb->map_nr * sizeof(*sb->map), flags);
    if (!sb->map) {
        free_percpu(sb->alloc_hint);
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < sb->map_nr; i++)
        spin_lock_init(&sb->map[i].swap_lock);
    return 0;
}

// The map is not reallocated, so the new depth must fit the words allocated at initialisation.
// Hints that are now too large are repaired by update_alloc_hint_before_get.
void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
    unsigned int bits_per_word = 1U << sb->shift;
    // Runs before map_nr changes, so that words about to drop out are folded too.
    for (unsigned int i = 0; i < sb->map_nr; i++)
        sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
}

// Returns the position taken within the word, or -1. Finding and taking are separate steps, so
// losing a bit to another CPU in between just moves the search on.
static int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
    int nr;
    // don't wrap if starting from 0
    wrap = wrap && hint;

    for (;;) {
        nr = (int)find_next_zero_bit(word, depth, hint);
        if (unlikely(nr >= (int)depth)) {
            // a full search from the hint found nothing: try from 0 once
            if (hint && wrap) {
                hint = 0;
                continue;
            }
            return -1;
        }
        if (!test_and_set_bit_lock(nr, word))
            break;
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
    return nr;
}

// Alternates between searching and folding, since releases waiting in cleared may still yield a
// bit. It ends with a bit taken or when the fold reports the searched part full.
static int sbitmap_find_bit_in_word(sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
                                    bool wrap)
{
    int nr;
    do {
        nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
        if (nr != -1)
            break;
        if (!sbitmap_deferred_clear(map, depth, alloc_hint, wrap))
            break;
    } while (1);
    return nr;
}

// Visits each word once from index on, going round at the end. depth caps the usable low bits of a
// word: a cap of 8 with 32-bit words allows bits 0 to 7, 32 to 39 and so on.
static int sbitmap_find_bit(sbitmap *sb, unsigned int depth, unsigned int index,
                            unsigned int alloc_hint, bool wrap)
{
    int nr = -1;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        nr = sbitmap_find_bit_in_word(&sb->map[index], min(__map_depth(sb, index), depth), alloc_hint,
                                      wrap);
        if (nr != -1) {
            // Position 3 in word 2 with shift 5 becomes bit number 67.
            nr += index << sb->shift;
            break;
        }
        // jump to the next index
        alloc_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return nr;
}

static int __sbitmap_get(sbitmap *sb, unsigned int alloc_hint)
{
    unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);
    // unless round-robin, the first word is searched from its start
    if (sb->round_robin)
        alloc_hint = SB_NR_TO_BIT(sb, alloc_hint);
    else
        alloc_hint = 0;
    // Round-robin does not wrap inside a word, as that would hand out bits behind the hint before
    // those in the following words.
    return sbitmap_find_bit(sb, UINT_MAX, index, alloc_hint, !sb->round_robin);
}

// Takes a bit with get(sb, hint) from this CPU's allocation hint on, and
// moves the hint past what it got.
template <typename Get> static int sbitmap_get_hinted(sbitmap *sb, Get get)
{
    int nr;
    unsigned int hint, depth;

    // A map set up without hints, or with depth 0, has no per-CPU storage to read.
    if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
        return -1;
    depth = READ_ONCE(sb->depth);
    hint = update_alloc_hint_before_get(sb, depth);
    nr = get(sb, hint);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

int sbitmap_get(sbitmap *sb) { return sbitmap_get_hinted(sb, __sbitmap_get); }

static int __sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
    unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);
    alloc_hint = SB_NR_TO_BIT(sb, alloc_hint);
    // The limit is applied before the cast, so a large unsigned long cannot lose its upper bits
    // and turn into a small cap.
    return sbitmap_find_bit(sb, (unsigned int)min<unsigned long>(shallow_depth, UINT_MAX), index,
                            alloc_hint, true);
}

int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth)
{
    return sbitmap_get_hinted(sb, [shallow_depth](sbitmap *map, unsigned int hint) {
        return __sbitmap_get_shallow(map, hint, shallow_depth);
    });
}

bool sbitmap_any_bit_set(const sbitmap *sb)
{
    for (unsigned int i = 0; i < sb->map_nr; i++)
        if (sb->map[i].word & ~sb->map[i].cleared)
            return true;
    return false;
}

unsigned int __sbitmap_weight(const sbitmap *sb, bool set)
{
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        const sbitmap_word *word = &sb->map[i];
        unsigned int word_depth = __map_depth(sb, i);
        if (set)
            weight += bitmap_weight(&word->word, word_depth);
        else
            weight += bitmap_weight(&word->cleared, word_depth);
    }
    return weight;
}

// Bits waiting in cleared are still set in word, so 10 set with 3 cleared means 7 in use. The
// counts are taken without a lock and can be slightly off while bits move.
unsigned int sbitmap_weight(const sbitmap *sb)
{
    return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

__printf(2, 3) static void seq_fmt(seq_file *m, const char *fmt, ...)
{
    char buf[64];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    // vsnprintf returns the length of the uncut text, so it is capped at the 63 characters the
    // buffer can hold.
    seq_write(m, buf, min<size_t>(n, sizeof(buf) - 1));
}

void sbitmap_show(sbitmap *sb, seq_file *m)
{
    seq_fmt(m, "depth=%u\n", sb->depth);
    seq_fmt(m, "busy=%u\n", sbitmap_weight(sb));
    seq_fmt(m, "cleared=%u\n", __sbitmap_weight(sb, false));
    seq_fmt(m, "bits_per_word=%u\n", 1U << sb->shift);
    seq_fmt(m, "map_nr=%u\n", sb->map_nr);
}

static inline void emit_byte(seq_file *m, unsigned int offset, u8 byte)
{
    if ((offset & 0xf) == 0) {
        if (offset != 0)
            seq_write(m, "\n", 1);
        seq_fmt(m, "%08x:", offset);
    }
    if ((offset & 0x1) == 0)
        seq_write(m, " ", 1);
    seq_fmt(m, "%02x", byte);
}

// Packs the words into one byte stream, lowest bit first, because a word need not hold a multiple
// of 8 bits. Two 4-bit words 0x3 and 0x5 print as the byte 53.
void sbitmap_bitmap_show(sbitmap *sb, seq_file *m)
{
    u8 byte = 0;
    unsigned int byte_bits = 0;
    unsigned int offset = 0;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned long word = READ_ONCE(sb->map[i].word);
        unsigned long cleared = READ_ONCE(sb->map[i].cleared);
        unsigned int word_bits = __map_depth(sb, i);

        word &= ~cleared;
        while (word_bits > 0) {
            unsigned int bits = min(8 - byte_bits, word_bits);
            byte |= (word & ((1UL << bits) - 1)) << byte_bits;
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset, byte);
                byte = 0;
                byte_bits = 0;
                offset++;
            }
            word >>= bits;
            word_bits -= bits;
        }
    }
    if (byte_bits) {
        emit_byte(m, offset, byte);
        offset++;
    }
    if (offset)
        seq_write(m, "\n", 1);
}

// --- bitmap queues ------------------------------------------------------------

static unsigned int sbq_calc_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    // With depth 100, shift 5 and a shallow limit of 8, three full words offer 24 bits and the
    // last offers its 4, so 28 are counted.
    unsigned int shallow_depth;
    // the bits a fully shallow-limited map offers
    shallow_depth = min(1U << sbq->sb.shift, sbq->min_shallow_depth);
    depth = ((depth >> sbq->sb.shift) * shallow_depth + min(depth & ((1U << sbq->sb.shift) - 1), shallow_depth));
    return clamp(depth / SBQ_WAIT_QUEUES, 1U, (unsigned int)SBQ_WAKE_BATCH);
}

static void sbitmap_queue_update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (sbq->wake_batch != wake_batch)
        WRITE_ONCE(sbq->wake_batch, wake_batch);
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret)
        return ret;

    // Must be set before the wake batch is computed from it; UINT_MAX stands for no shallow limit.
    sbq->min_shallow_depth = UINT_MAX;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);

    sbq->ws = (sbq_wait_state *)kzalloc(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags);
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
        init_waitqueue_head(&sbq->ws[i].wait);
    return 0;
}

// Sizes the batch for bits shared among users, as one user's share may be too small to fill a
// batch based on the full depth. Depth 100 with 3 users counts as 34 bits, which are then divided
// among the wait queues.
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users)
{
    unsigned int wake_batch, depth = sbq->sb.depth;
    if (!users)
        wake_batch = 1;
    else
        wake_batch = clamp(DIV_ROUND_UP(depth, users) / SBQ_WAIT_QUEUES, 1U, (unsigned int)SBQ_WAKE_BATCH);
    WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
    sbitmap_queue_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue *sbq) { return sbitmap_get(&sbq->sb); }

// Tries to take nr_tags adjacent bits of one word in a single atomic step. Bit i of the result
// stands for bit number *offset + i, and gaps are possible. A result of 0 means nothing was taken
// and *offset was not written.
unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
    sbitmap *sb = &sbq->sb;
    unsigned int hint, depth;
    unsigned long index, nr;

    if (unlikely(sb->round_robin))
        return 0;

    depth = READ_ONCE(sb->depth);
    hint = update_alloc_hint_before_get(sb, depth);
    index = SB_NR_TO_INDEX(sb, hint);

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        sbitmap_word *map = &sb->map[index];
        unsigned long get_mask;
        unsigned int map_depth = __map_depth(sb, (int)index);
        unsigned long val;

        sbitmap_deferred_clear(map, 0, 0, false);
        val = READ_ONCE(map->word);
        unsigned long full = map_depth >= BITS_PER_LONG ? ~0UL : (1UL << map_depth) - 1;
        if ((val & full) == full)
            goto next;

        nr = find_first_zero_bit(&val, map_depth);
        if (nr + nr_tags <= map_depth) {
            unsigned long *addr = &map->word;
            get_mask = (nr_tags >= BITS_PER_LONG ? ~0UL : (1UL << nr_tags) - 1) << nr;
            // A failed exchange reloads val, so at the end val is the word as it was just before
            // these bits went in.
            while (!__atomic_compare_exchange_n(addr, &val, val | get_mask, false, __ATOMIC_ACQUIRE,
                                                __ATOMIC_RELAXED))
                ;
            // Bits already set belong to others and are dropped. With nr 2 and four tags the mask
            // is 0x3c; if bit 3 was set, 0x34 remains and the result is 0xd.
            get_mask = (get_mask & ~val) >> nr;
            if (get_mask) {
                *offset = (unsigned int)(nr + (index << sb->shift));
                update_alloc_hint_after_get(sb, depth, hint, *offset + nr_tags - 1);
                return get_mask;
            }
        }
    next:
        // jump to the next word
        if (++index >= sb->map_nr)
            index = 0;
    }
    return 0;
}

int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
    // The wake batch was computed from min_shallow_depth. A smaller limit could leave too few bits
    // in flight to fill a batch, and sleepers would go on waiting.
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

static void __sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    int i, wake_index, woken;

    if (!atomic_read(&sbq->ws_active))
        return;

    // The masking of the index in the loop relies on SBQ_WAIT_QUEUES being a power of two.
    wake_index = atomic_read(&sbq->wake_index);
    for (i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state *ws = &sbq->ws[wake_index];
        // advance the index before looking, so that wake-ups spread
        wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
        if (waitqueue_active(&ws->wait)) {
            woken = wake_up_nr(&ws->wait, nr);
            if (woken)
                break;
        }
    }
    if (wake_index != atomic_read(&sbq->wake_index))
        atomic_set(&sbq->wake_index, wake_index);
}

// Wakes once releases run a full batch ahead of wakeup_cnt. With a batch of 8, counts of 23 and 16
// return early; one more release makes the difference 8 and moves wakeup_cnt to 24.
void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
    unsigned int wakeups;

    if (!atomic_read(&sbq->ws_active))
        return;

    atomic_add(nr, &sbq->completion_cnt);
    wakeups = (unsigned int)atomic_read(&sbq->wakeup_cnt);
    do {
        // Unsigned subtraction stays right when the counters overflow. The exchange lets one CPU
        // claim each batch; a loser gets the new count in wakeups and tests again.
        if ((unsigned int)atomic_read(&sbq->completion_cnt) - wakeups < wake_batch)
            return;
    } while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, (int *)&wakeups, (int)(wakeups + wake_batch)));

    __sbitmap_queue_wake_up(sbq, (int)wake_batch);
}

// Points the hint at the bit just freed. Round-robin maps are left out because their hint must
// keep moving forward, and a tag beyond a shrunken depth is ignored.
static inline void sbitmap_update_cpu_hint(sbitmap *sb, int cpu, int tag)
{
    if (likely(!sb->round_robin && tag < (int)sb->depth))
        *per_cpu_ptr(sb->alloc_hint, cpu) = tag;
}

// Clears the bits directly in word, without using cleared. tags needs at least one entry, since
// the last one sets the hint. With shift 5 and offset 0, tags 33, 34 and 70 clear 0x6 in word 1,
// then 0x40 in word 2.
void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
    sbitmap *sb = &sbq->sb;
    unsigned long *addr = nullptr;
    unsigned long mask = 0;

    smp_mb__before_atomic();
    for (int i = 0; i < nr_tags; i++) {
        const int tag = tags[i] - offset;
        unsigned long *this_addr;
        // gather consecutive tags of one word into one mask
        this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;
        if (!addr) {
            addr = this_addr;
        } else if (addr != this_addr) {
            __atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
            mask = 0;
            addr = this_addr;
        }
        mask |= 1UL << SB_NR_TO_BIT(sb, tag);
    }
    if (mask)
        __atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);

    // The bits must be seen as free before ws_active is read, or a waiter registering at that
    // moment could miss both the bit and the wake-up.
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, nr_tags);
    sbitmap_update_cpu_hint(&sbq->sb, raw_smp_processor_id(), tags[nr_tags - 1] - offset);
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
    // the caller's writes are published before the bit is free
    smp_mb__before_atomic();
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    // and the release is ordered before the check for waiters
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, 1);
    sbitmap_update_cpu_hint(&sbq->sb, (int)cpu, (int)nr);
}

// Visits every wait queue without regard to the batch, and leaves the counters and wake_index
// unchanged.
void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
    int i, wake_index;
    smp_mb();
    wake_index = atomic_read(&sbq->wake_index);
    for (i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state *ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait))
            wake_up(&ws->wait);
        wake_index = (wake_index + 1) & (SBQ_WAIT_QUEUES - 1);
    }
}

void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m)
{
    bool first;
    int i;

    sbitmap_show(&sbq->sb, m);
    seq_write(m, "alloc_hint={", 12);
    first = true;
    for_each_possible_cpu(i) {
        if (!first)
            seq_write(m, ", ", 2);
        first = false;
        seq_fmt(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, i));
    }
    seq_write(m, "}\n", 2);
    seq_fmt(m, "wake_batch=%u\n", sbq->wake_batch);
    seq_fmt(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
    seq_fmt(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
    seq_write(m, "ws={\n", 5);
    for (i = 0; i < SBQ_WAIT_QUEUES; i++)
        seq_fmt(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
    seq_write(m, "}\n", 2);
    seq_fmt(m, "round_robin=%d\n", sbq->sb.round_robin);
    seq_fmt(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

// A non-null sbq marks a waiter already counted in ws_active, so a second call changes nothing.
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait)
{
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

// May be called again: the entry is left pointing to itself, and the sbq test keeps ws_active from
// dropping twice. No lock is taken here, so the caller has to keep others off the wait list.
void sbitmap_del_wait_queue(sbq_wait *sbq_wait)
{
    list_del_init(&sbq_wait->wait.entry);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

// Can be called on each turn of a wait loop and counts the waiter once. The caller must try for a
// bit again between this and sleeping, or a release in that gap goes unnoticed.
// sbitmap_finish_wait undoes the count.
void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait, int state)
{
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait)
{
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}
