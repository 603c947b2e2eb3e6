#pragma once
// Scalable bitmaps: free/busy slots spread over words that sit on cache
// lines of their own. Freed bits collect in a per-word `cleared` mask that
// an allocator folds back when it finds the word full; each CPU keeps a hint
// of where to look next.
#include <ovrel/bitops.h>
#include <ovrel/gfp.h>
#include <ovrel/percpu.h>
#include <ovrel/spinlock.h>
#include <ovrel/slab.h>
#include <ovrel/wait.h>

#define SMP_CACHE_BYTES 64

struct seq_file;

struct sbitmap_word {
    unsigned long word __aligned(SMP_CACHE_BYTES); // bit set = busy
    unsigned long cleared __aligned(SMP_CACHE_BYTES); // freed, not yet folded
    spinlock swap_lock; // serialises folding
} __aligned(SMP_CACHE_BYTES);

struct sbitmap {
    unsigned int depth;
    unsigned int shift; // log2 of the bits per word
    unsigned int map_nr;
    bool round_robin;
    sbitmap_word *map;
    unsigned int *alloc_hint; // per-CPU
};

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
                      bool round_robin, bool alloc_hint);
void sbitmap_resize(sbitmap *sb, unsigned int depth);
int sbitmap_get(sbitmap *sb);
int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);
unsigned int __sbitmap_weight(const sbitmap *sb, bool set);
void sbitmap_show(sbitmap *sb, seq_file *m);
void sbitmap_bitmap_show(sbitmap *sb, seq_file *m);

static inline unsigned int __map_depth(const sbitmap *sb, int index)
{
    if (index == (int)sb->map_nr - 1)
        return sb->depth - (index << sb->shift);
    return 1U << sb->shift;
}
#define SB_NR_TO_INDEX(sb, bitnr) ((bitnr) >> (sb)->shift)
#define SB_NR_TO_BIT(sb, bitnr) ((bitnr) & ((1U << (sb)->shift) - 1U))

static inline void sbitmap_free(sbitmap *sb)
{
    free_percpu(sb->alloc_hint);
    kvfree(sb->map);
    sb->map = nullptr;
}
static inline void sbitmap_set_bit(sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}
static inline void sbitmap_clear_bit(sbitmap *sb, unsigned int bitnr)
{
    clear_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}
// Frees a bit into the word's cleared mask; an allocator folds it back.
static inline void sbitmap_deferred_clear_bit(sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}
static inline bool sbitmap_test_bit(sbitmap *sb, unsigned int bitnr)
{
    return test_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

// --- bitmap queues ------------------------------------------------------------

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
    wait_queue_head wait;
} __aligned(SMP_CACHE_BYTES);

struct sbitmap_queue {
    sbitmap sb;
    unsigned int wake_batch; // frees per wake-up, 1..8
    atomic_t wake_index;     // the wait queue to try first
    sbq_wait_state *ws;
    atomic_t ws_active;      // registered waiters
    unsigned int min_shallow_depth;
    atomic_t completion_cnt; // frees counted while waiters exist
    atomic_t wakeup_cnt;     // frees already turned into wake-ups
};

struct sbq_wait {
    sbitmap_queue *sbq; // registered with, or null
    wait_queue_entry wait;
};
#define DEFINE_SBQ_WAIT(name) \
    sbq_wait name = {nullptr, {0, nullptr, autoremove_wake_function, LIST_HEAD_INIT((name).wait.entry)}}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node);
static inline void sbitmap_queue_free(sbitmap_queue *sbq)
{
    kfree(sbq->ws);
    sbitmap_free(&sbq->sb);
}
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(sbitmap_queue *sbq);
unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(sbq_wait *sbq_wait);
void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait);
