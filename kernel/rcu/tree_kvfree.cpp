// Batched freeing after a grace period: kvfree_call_rcu collects object
// pointers per CPU into page-sized blocks (slab and vmalloc chains), and a
// monitor hands whole batches to a work item that frees them in bulk once a
// grace period has passed. Objects whose block cannot be had are chained
// through their own rcu_head, or freed synchronously when they have none.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/moduleparam.h>
#include <ovrel/slab.h>
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>
#include <ovrel/llist.h>
#include <ovrel/irqflags.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

// Upper limit of spare pages kept per CPU, and the number a normal refill tries to get.
int rcu_min_cached_objs = 5;
module_param(rcu_min_cached_objs, int, 0444);
// Delay of a refill after the shrinker has asked for memory; kfree_rcu_batch_init limits its
// range.
int rcu_delay_page_cache_fill_msec = 5000;
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

// Normal wait of five seconds, which lets many objects share one grace period.
#define KFREE_DRAIN_JIFFIES (5 * HZ)
#define KFREE_N_BATCHES 2
#define FREE_N_CHANNELS 2
// The allocation may sleep but gives up early, keeps off the emergency reserves and prints no
// warning, because every caller can do without the page.
#define KVFREE_PAGE_GFP (GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN)

struct kvfree_batcher;

// A batch waiting for its grace period: the channels it took over.
struct kvfree_batch {
    rcu_head rcu;    // queues the work after a grace period
    work_struct work;
    rcu_head *head_taken;
    kvfree_block *blocks_taken[FREE_N_CHANNELS];
    // The work item only knows its batch, so it finds the CPU's lock and spare pages through this
    // pointer.
    kvfree_batcher *owner;
};

// Per-CPU state. New objects gather in head and chains; the monitor moves them as a whole into a
// free batch. The lock covers both sides and the spare pages.
struct kvfree_batcher {
    rcu_head *head;
    kvfree_block *chains[FREE_N_CHANNELS];
    kvfree_batch batches[KFREE_N_BATCHES];
    spinlock lock;
    delayed_work monitor_work;
    // Until this is set, objects are not put into blocks and go onto head or are freed
    // synchronously.
    bool initialized;
    // Objects gathered since the last hand-over, in blocks and on head together.
    int count;
    delayed_work page_cache_work;
    // Set by the shrinker; the next refill is then delayed and fetches a single page.
    atomic_t refill_backoff;
    // Set while a refill is queued or running, so that a second one is not queued.
    atomic_t refill_pending;
    llist_head spare_blocks;
    // Kept in step with spare_blocks under the lock, since the list itself has no length.
    int nr_spare_blocks;
};
static DEFINE_PER_CPU(kvfree_batcher, krc);

// Takes one spare page, or returns null when there is none; it does not allocate, so it can be
// used under the spinlock.
static kvfree_block *get_cached_block(kvfree_batcher *krcp) __requires(krcp->lock)
{
    if (!krcp->nr_spare_blocks)
        return nullptr;
    llist_node *n = llist_del_first(&krcp->spare_blocks);
    if (n)
        krcp->nr_spare_blocks--;
    return (kvfree_block *)n;
}

// Keeps a page for reuse. On false the page still belongs to the caller, who must free it after
// dropping the lock.
static bool put_cached_block(kvfree_batcher *krcp, kvfree_block *b) __requires(krcp->lock)
{
    if (krcp->nr_spare_blocks >= rcu_min_cached_objs)
        return false;
    // The start of the unused block serves as the list link, so its old contents, next included,
    // are lost.
    llist_add((llist_node *)b, &krcp->spare_blocks);
    krcp->nr_spare_blocks++;
    return true;
}

static bool need_offload_krc(kvfree_batcher *krcp) __requires(krcp->lock)
{
    return krcp->chains[0] || krcp->chains[1] || READ_ONCE(krcp->head);
}

static void schedule_delayed_monitor_work(kvfree_batcher *krcp) __requires(krcp->lock)
{
    // One full block's worth of objects is enough to run the monitor in the next jiffy; fewer wait
    // the normal delay.
    unsigned long delay = krcp->count >= (int)KVFREE_BLOCK_RECORDS ? 1 : KFREE_DRAIN_JIFFIES;
    if (delayed_work_pending(&krcp->monitor_work)) {
        // an armed monitor is brought forward, never pushed back
        long delay_left = (long)(READ_ONCE(krcp->monitor_work.timer.expires) - jiffies);
        // The signed difference stays right when jiffies wraps. With 900 jiffies left and a delay
        // of 1 the timer is moved; with 900 left and a delay of 1250 it stays.
        if (delay_left > (long)delay)
            (void)mod_delayed_work(system_wq, &krcp->monitor_work, delay);
        return;
    }
    (void)queue_delayed_work(system_wq, &krcp->monitor_work, delay);
}

static void run_page_cache_worker(kvfree_batcher *krcp)
{
    // The scheduler test must come first: otherwise the exchange could set refill_pending with no
    // work queued to clear it, and later refills would be refused.
    if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING || atomic_xchg(&krcp->refill_pending, 1))
        return;
    if (atomic_read(&krcp->refill_backoff))
        (void)queue_delayed_work(system_wq, &krcp->page_cache_work,
                                 msecs_to_jiffies((unsigned)rcu_delay_page_cache_fill_msec));
    else
        (void)queue_delayed_work(system_wq, &krcp->page_cache_work, 0);
}

static void fill_page_cache_func(work_struct *work)
{
    kvfree_batcher *krcp = container_of(to_delayed_work(work), kvfree_batcher, page_cache_work);
    // After memory pressure one page is fetched instead of the full quota.
    int n = atomic_read(&krcp->refill_backoff) ? 1 : rcu_min_cached_objs;
    for (int i = 0; i < n; i++) {
        auto *b = (kvfree_block *)__get_free_page(KVFREE_PAGE_GFP);
        if (!b)
            break;
        unsigned long flags;
        // The lock is taken for each page separately, because the allocation above may sleep.
        spin_lock_irqsave(&krcp->lock, flags);
        bool pushed = put_cached_block(krcp, b);
        spin_unlock_irqrestore(&krcp->lock, flags);
        // The store filled up meanwhile, for instance from recycled blocks, so the surplus page is
        // given back and the refill ends.
        if (!pushed) {
            free_page((unsigned long)b);
            break;
        }
    }
    atomic_set(&krcp->refill_pending, 0);
    atomic_set(&krcp->refill_backoff, 0);
}

// Frees what a batch took over; the grace period has passed.
static void kvfree_free_channels(kvfree_batcher *krcp, kvfree_block **blocks, rcu_head *head)
{
    // Channel 0 holds slab objects and channel 1 vmalloc ones, as chosen by idx in
    // kvfree_call_rcu.
    for (int i = 0; i < FREE_N_CHANNELS; i++) {
        for (kvfree_block *b = blocks[i], *next; b; b = next) {
            // Read before the block is recycled or freed, as both destroy the link.
            next = b->next;
            if (i == 0) {
                // With a null cache the bulk free finds each object's cache by itself, so a block
                // may mix objects of different sizes.
                kmem_cache_free_bulk(nullptr, b->nr_used, b->records);
            } else {
                for (unsigned long j = 0; j < b->nr_used; j++)
                    vfree(b->records[j]);
            }
            unsigned long flags;
            spin_lock_irqsave(&krcp->lock, flags);
            bool cached = put_cached_block(krcp, b);
            spin_unlock_irqrestore(&krcp->lock, flags);
            if (!cached)
                free_page((unsigned long)b);
            (void)__cond_resched();
        }
    }
    for (rcu_head *h = head, *next; h; h = next) {
        // The rcu_head lies inside the object, so the link must be read before the object is
        // freed.
        next = h->next;
        // func holds a distance, not a function: with the rcu_head 16 bytes into the object, 16 is
        // stored and the object starts at h - 16.
        unsigned long offset = (unsigned long)h->func;
        if (WARN_ON_ONCE(offset >= KVFREE_MAX_OFFSET))
            continue; // a corrupted offset: the object is leaked
        kvfree((char *)h - offset);
        (void)__cond_resched();
    }
}

// Empties the batch under the lock and frees outside it. Once its fields are null the monitor may
// fill the batch again, even while this work is still freeing.
static void kfree_rcu_work(work_struct *work)
{
    kvfree_batch *krwp = container_of(work, kvfree_batch, work);
    kvfree_batcher *krcp = krwp->owner;
    kvfree_block *blocks[FREE_N_CHANNELS];
    unsigned long flags;
    spin_lock_irqsave(&krcp->lock, flags);
    for (int i = 0; i < FREE_N_CHANNELS; i++) {
        blocks[i] = krwp->blocks_taken[i];
        krwp->blocks_taken[i] = nullptr;
    }
    rcu_head *head = krwp->head_taken;
    krwp->head_taken = nullptr;
    spin_unlock_irqrestore(&krcp->lock, flags);
    kvfree_free_channels(krcp, blocks, head);
}

// Queues the batch's work once a grace period has passed.
static void kvfree_batch_gp_done(rcu_head *rhp)
{
    // Runs as an RCU callback, where sleeping is not allowed, so the freeing is passed to a work
    // item.
    kvfree_batch *krwp = container_of(rhp, kvfree_batch, rcu);
    (void)queue_work(system_wq, &krwp->work);
}

// Hands everything gathered to the first free batch. That empties the gathering side, so one run
// fills at most one batch.
static void kfree_rcu_monitor(work_struct *work)
{
    kvfree_batcher *krcp = container_of(to_delayed_work(work), kvfree_batcher, monitor_work);
    unsigned long flags;
    spin_lock_irqsave(&krcp->lock, flags);
    for (int i = 0; i < KFREE_N_BATCHES && need_offload_krc(krcp); i++) {
        kvfree_batch *krwp = &krcp->batches[i];
        // Objects must not join a batch whose grace period may have started before they were
        // handed in, so a batch in use is skipped.
        if (krwp->blocks_taken[0] || krwp->blocks_taken[1] || krwp->head_taken)
            continue;
        for (int j = 0; j < FREE_N_CHANNELS; j++) {
            krwp->blocks_taken[j] = krcp->chains[j];
            krcp->chains[j] = nullptr;
        }
        krwp->head_taken = krcp->head;
        WRITE_ONCE(krcp->head, nullptr);
        WRITE_ONCE(krcp->count, 0);
        // Asked for only after the objects are in the batch, so the grace period covers the last
        // one added.
        call_rcu(&krwp->rcu, kvfree_batch_gp_done);
    }
    // Objects remain only if both batches were busy; the monitor tries again later.
    if (need_offload_krc(krcp))
        schedule_delayed_monitor_work(krcp);
    spin_unlock_irqrestore(&krcp->lock, flags);
}

// Queues ptr for freeing after a grace period. A null head means the object has no rcu_head, and
// the caller must then be able to sleep.
void kvfree_call_rcu(rcu_head *head, void *ptr)
{
    if (!head)
        (void)__cond_resched();
    unsigned long flags;
    local_irq_save(flags);
    kvfree_batcher *krcp = this_cpu_ptr(&krc);
    spin_lock(&krcp->lock);
    bool success = false;
    if (krcp->initialized) {
        int idx = is_vmalloc_addr(ptr) ? 1 : 0;
        if (kvfree_block_full(krcp->chains[idx])) {
            kvfree_block *b = get_cached_block(krcp);
            // Without an rcu_head there is no chain to fall back on, so it is worth allocating a
            // page. The lock is dropped for that because the allocation can sleep.
            if (!b && !head) {
                spin_unlock(&krcp->lock);
                local_irq_restore(flags);
                b = (kvfree_block *)__get_free_page(KVFREE_PAGE_GFP);
                local_irq_save(flags);
                // The task may have moved to another CPU while it slept, so the record is looked
                // up again. idx depends on ptr alone and stays valid.
                krcp = this_cpu_ptr(&krc);
                spin_lock(&krcp->lock);
            }
            // Tested again because the lock was dropped: the chain may have gained room, and then
            // the new page is not needed.
            if (b && kvfree_block_full(krcp->chains[idx]))
                kvfree_chain_push(&krcp->chains[idx], b);
            else if (b) // another CPU's record, which still had room
                free_page((unsigned long)b);
        }
        success = kvfree_chain_add(&krcp->chains[idx], ptr);
    }
    if (!success) {
        run_page_cache_worker(krcp);
        // The last resort waits for the grace period on the spot. The object is neither counted
        // nor left for the monitor.
        if (!head) {
            spin_unlock(&krcp->lock);
            local_irq_restore(flags);
            synchronize_rcu();
            kvfree(ptr);
            return;
        }
        // Stores the distance from the object's start to its rcu_head, which kvfree_free_channels
        // subtracts again.
        head->func = (rcu_callback_t)(uintptr_t)((char *)head - (char *)ptr);
        head->next = krcp->head;
        WRITE_ONCE(krcp->head, head);
    }
    WRITE_ONCE(krcp->count, krcp->count + 1);
    // Before the scheduler runs, objects only gather; kfree_rcu_scheduler_running or
    // kvfree_rcu_early_drain deals with them.
    if (rcu_scheduler_active == RCU_SCHEDULER_RUNNING)
        schedule_delayed_monitor_work(krcp);
    spin_unlock(&krcp->lock);
    local_irq_restore(flags);
}

// Arms the monitor for CPUs that gathered objects before work could be scheduled; later calls of
// kvfree_call_rcu arm it themselves.
void kfree_rcu_scheduler_running(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        unsigned long flags;
        spin_lock_irqsave(&krcp->lock, flags);
        if (need_offload_krc(krcp))
            schedule_delayed_monitor_work(krcp);
        spin_unlock_irqrestore(&krcp->lock, flags);
    }
}

// The "rcu-kfree" shrinker: what could be given back, and giving it back.
// FIXME: registered once reclaim offers shrinkers.
unsigned long kfree_rcu_shrink_count(void)
{
    unsigned long count = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        // Waiting objects and spare pages are added up as equal units. The lock is not taken, so
        // the sum is an estimate.
        count += (unsigned long)READ_ONCE(krcp->count) + (unsigned long)READ_ONCE(krcp->nr_spare_blocks);
        // Asks the next refill to hold back, so that pages given up are not fetched again at once.
        atomic_set(&krcp->refill_backoff, 1);
    }
    return count == 0 ? ~0UL - 1 : count; // 0 is reported as "empty"
}

// Goes through the CPUs until the target is met. With a target of 100, a CPU giving 60 leaves 40,
// and a next one giving 50 ends the walk with 110.
unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan)
{
    unsigned long freed = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        unsigned long count = (unsigned long)READ_ONCE(krcp->count);
        unsigned long flags;
        spin_lock_irqsave(&krcp->lock, flags);
        // The whole list is detached under the lock and its pages are freed after it is dropped.
        llist_node *n = llist_del_all(&krcp->spare_blocks);
        krcp->nr_spare_blocks = 0;
        spin_unlock_irqrestore(&krcp->lock, flags);
        for (llist_node *next; n; n = next) {
            next = n->next;
            free_page((unsigned long)n);
            count++;
        }
        // Called directly instead of waiting for the timer. The counted objects are only handed to
        // a batch here and are freed after their grace period.
        kfree_rcu_monitor(&krcp->monitor_work.work);
        if (count >= nr_to_scan) {
            freed += count;
            break;
        }
        nr_to_scan -= count;
        freed += count;
    }
    return freed == 0 ? ~0UL : freed; // nothing freed: "stop"
}

// Whether no object waits anywhere: in a filling chain, on the rcu_head
// chain, or in a batch waiting for its grace period or its work.
bool kvfree_rcu_idle(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        unsigned long flags;
        spin_lock_irqsave(&krcp->lock, flags);
        bool busy = need_offload_krc(krcp);
        // The work clears these fields before it frees, so objects being freed at this moment no
        // longer count as waiting.
        for (auto &b : krcp->batches)
            busy = busy || b.blocks_taken[0] || b.blocks_taken[1] || b.head_taken;
        spin_unlock_irqrestore(&krcp->lock, flags);
        if (busy)
            return false;
    }
    return true;
}

// Before the scheduler runs fully nothing starts the monitor: take every
// CPU's waiting objects, let a grace period pass and free them.
void kvfree_rcu_early_drain(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        kvfree_block *blocks[FREE_N_CHANNELS];
        unsigned long flags;
        spin_lock_irqsave(&krcp->lock, flags);
        for (int i = 0; i < FREE_N_CHANNELS; i++) {
            blocks[i] = krcp->chains[i];
            krcp->chains[i] = nullptr;
        }
        rcu_head *head = krcp->head;
        krcp->head = nullptr;
        krcp->count = 0;
        spin_unlock_irqrestore(&krcp->lock, flags);
        // A CPU without objects costs no grace period.
        if (!blocks[0] && !blocks[1] && !head)
            continue;
        // The objects are already detached, so the wait covers every one of them, and the lock is
        // not held while sleeping.
        synchronize_rcu();
        kvfree_free_channels(krcp, blocks, head);
    }
}

// Prepares each possible CPU's record. head is left alone, so objects chained there earlier are
// kept.
void kfree_rcu_batch_init(void)
{
    if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > 100 * MSEC_PER_SEC) {
        // The delay is held between 0 and 100 seconds: -1 becomes 0 and 250000 becomes 100000.
        rcu_delay_page_cache_fill_msec = clamp(rcu_delay_page_cache_fill_msec, 0, (int)(100 * MSEC_PER_SEC));
        pr_info("Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n", rcu_delay_page_cache_fill_msec);
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        kvfree_batcher *krcp = per_cpu_ptr(&krc, cpu);
        spin_lock_init(&krcp->lock);
        for (auto &b : krcp->batches) {
            INIT_WORK(&b.work, kfree_rcu_work);
            b.owner = krcp;
        }
        INIT_DELAYED_WORK(&krcp->monitor_work, kfree_rcu_monitor);
        INIT_DELAYED_WORK(&krcp->page_cache_work, fill_page_cache_func);
        init_llist_head(&krcp->spare_blocks);
        // Set last, since it lets kvfree_call_rcu use the spare pages and blocks prepared above.
        krcp->initialized = true;
    }
}
