// VM statistics counters: per-CPU differentials folded into the zone, node
// and global atomic counters when they pass a threshold, NUMA events, and
// per-CPU event counts.
#include "internal.h"
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/topology.h>
#include <ovrel/workqueue.h>
#include <ovrel/bug.h>

// Keeps zone and node page counts cheap to update by collecting small changes in signed bytes per
// CPU and moving them to shared atomics only when they pass a threshold. A spill goes to the zone
// or node counter and to the global one, so a true total is the atomic plus the outstanding
// differentials. Thresholds depend on the number of online CPUs and are recomputed on hotplug.
// Leftovers are folded by a work item per CPU, which a periodic shepherd restarts when needed.
// NUMA and VM events are plain per-CPU counts without a threshold, summed or folded on request.
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
DEFINE_PER_CPU(vm_event_state, vm_event_states);
bool numa_stat_enabled = true;

// Until a node has its own per-CPU records, all nodes share this one.
DEFINE_PER_CPU(node_cpu_stat, boot_nodestats);

// Both counters take the same amount, which keeps the global counter equal to the sum over the
// zones once the two additions are done.
static inline void zone_page_state_add(long x, zone *z, enum zone_stat_item item)
{
    atomic_long_add(x, &z->vm_stat[item]);
    atomic_long_add(x, &vm_zone_stat[item]);
}
static inline void node_page_state_add(long x, pglist_data *pgdat, enum node_stat_item item)
{
    atomic_long_add(x, &pgdat->vm_stat[item]);
    atomic_long_add(x, &vm_node_stat[item]);
}
// Two node items count bytes of slab memory; they are kept in pages.
static inline bool vmstat_item_in_bytes(int item)
{
    return item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B;
}

// More exact than the zone's atomic alone, at the cost of visiting each online CPU's record. The
// differentials move while they are being added up, so the sum can dip below zero; that is
// reported as 0 rather than wrapping to a huge unsigned value.
unsigned long zone_page_state_snapshot(zone *z, enum zone_stat_item item)
{
    long x = atomic_long_read(&z->vm_stat[item]);
    int cpu;
    for_each_online_cpu(cpu)
        x += per_cpu_ptr(z->cpu_stats, cpu)->diff[item];
    return x < 0 ? 0 : (unsigned long)x;
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
    unsigned long count = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        count += zone_page_state(&NODE_DATA(node)->node_zones[i], item);
    return count;
}

// Reads only what has already been folded. Events still in the per-CPU numa_events arrays are left
// out, so run fold_vm_numa_events first when current numbers matter.
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item)
{
    unsigned long count = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        count += (unsigned long)atomic_long_read(&NODE_DATA(node)->node_zones[i].vm_numa_event[item]);
    return count;
}

// ---- interrupts-off updates ---------------------------------------------------
void __mod_zone_page_state(zone *z, enum zone_stat_item item, long delta)
{
    zone_cpu_stat *pcp = this_cpu_ptr(z->cpu_stats);
    s8 *p = pcp->diff + item;
    // The sum is formed in a long, so a large delta cannot overflow the byte. With threshold 30, a
    // differential of 25 and a delta of 10, all 35 go to the atomics and the differential restarts
    // at 0. The plain read and write need interrupts off, or an update in between would be lost.
    long x = delta + *p;
    long t = pcp->stat_threshold;
    if (unlikely(x > t || x < -t)) {
        zone_page_state_add(x, z, item);
        x = 0;
    }
    *p = (s8)x;
}

void __mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
    node_cpu_stat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    // Callers pass bytes for these items while the differential holds pages, so a delta should be
    // a whole number of pages: with 4 KB pages, 8192 becomes 2.
    if (vmstat_item_in_bytes(item))
        delta >>= PAGE_SHIFT;
    s8 *p = pcp->diff + item;
    long x = delta + *p;
    long t = pcp->stat_threshold;
    if (unlikely(x > t || x < -t)) {
        node_page_state_add(x, pgdat, item);
        x = 0;
    }
    *p = (s8)x;
}

// One step (+1 or -1) of a per-CPU differential. Past the threshold the
// answer is what goes to the global counter, and the differential restarts
// half a threshold the other way; otherwise the answer is 0.
static inline long stat_step(s8 *p, s8 t, int dir)
{
    // The byte cannot overflow here: thresholds are capped at 125, so one step past gives at most
    // 126.
    s8 v = (s8)(*p + dir);
    long fold = 0;
    if (unlikely(dir > 0 ? v > t : v < -t)) {
        // With threshold 30, stepping up from 30 gives 31: 46 is folded and the differential
        // becomes -15, which still sum to 31. The next fold upwards is then 46 steps away instead
        // of 31. A threshold of 0 gives no overstep and folds every step at once.
        s8 overstep = (s8)(t >> 1);
        fold = dir > 0 ? v + overstep : v - overstep;
        v = dir > 0 ? (s8)-overstep : overstep;
    }
    *p = v;
    return fold;
}

static inline void zone_state_step(zone *z, enum zone_stat_item item, int dir)
{
    zone_cpu_stat *pcp = this_cpu_ptr(z->cpu_stats);
    if (long fold = stat_step(pcp->diff + item, pcp->stat_threshold, dir))
        zone_page_state_add(fold, z, item);
}

// A step counts as one page and there is no byte conversion, so the slab items kept in bytes
// belong in __mod_node_page_state instead.
static inline void node_state_step(pglist_data *pgdat, enum node_stat_item item, int dir)
{
    node_cpu_stat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    if (long fold = stat_step(pcp->diff + item, pcp->stat_threshold, dir))
        node_page_state_add(fold, pgdat, item);
}

void __inc_zone_state(zone *z, enum zone_stat_item item) { zone_state_step(z, item, 1); }
void __dec_zone_state(zone *z, enum zone_stat_item item) { zone_state_step(z, item, -1); }
void __inc_node_state(pglist_data *pgdat, enum node_stat_item item) { node_state_step(pgdat, item, 1); }
void __dec_node_state(pglist_data *pgdat, enum node_stat_item item) { node_state_step(pgdat, item, -1); }

void __inc_zone_page_state(page *p, enum zone_stat_item item) { __inc_zone_state(page_zone(p), item); }
void __dec_zone_page_state(page *p, enum zone_stat_item item) { __dec_zone_state(page_zone(p), item); }
void __inc_node_page_state(page *p, enum node_stat_item item) { __inc_node_state(page_pgdat(p), item); }
void __dec_node_page_state(page *p, enum node_stat_item item) { __dec_node_state(page_pgdat(p), item); }

// ---- any-context updates: a compare-and-exchange on the differential -------------
// Adds delta to one per-CPU differential with a compare-and-exchange; when
// the result would leave [-threshold, threshold] the differential is reset
// and the answer is the amount the global counter must take instead (0 when
// nothing spills). overstep_mode: 0 plain modify, 1 increment, -1
// decrement (the reset value oversteps by half a threshold against the
// direction of travel).
static long mod_cpu_diff(s8 *p, const s8 *threshold, long delta, int overstep_mode)
{
    long o, n, t, spill;
    do {
        // Cleared on each attempt, since a spill worked out in a failed attempt was based on an
        // outdated differential.
        spill = 0;
        t = __atomic_load_n(threshold, __ATOMIC_RELAXED);
        o = __atomic_load_n(p, __ATOMIC_RELAXED);
        n = delta + o;
        if (n > t || n < -t) {
            // Stepping down from -30 with threshold 30 gives n = -31 and os = -15, so -46 spills
            // and the differential restarts at 15. In mode 0, os is 0 and the whole sum spills.
            long os = overstep_mode * (t >> 1);
            spill = n + os;
            n = -os;
        }
        // A failed exchange writes the value it found into its expected argument, so it gets a
        // copy. The loop then reloads both differential and threshold.
        s8 expected = (s8)o;
        if (__atomic_compare_exchange_n(p, &expected, (s8)n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return spill;
    } while (1);
}

static void mod_zone_state(zone *z, enum zone_stat_item item, long delta, int overstep_mode)
{
    zone_cpu_stat *pcp = this_cpu_ptr(z->cpu_stats);
    // The differential is already reset when this returns. The spill must therefore be added
    // exactly once, and until then a reader misses that amount.
    long spill = mod_cpu_diff(pcp->diff + item, &pcp->stat_threshold, delta, overstep_mode);
    if (spill)
        zone_page_state_add(spill, z, item);
}

static void mod_node_state(pglist_data *pgdat, enum node_stat_item item, long delta, int overstep_mode)
{
    node_cpu_stat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    if (vmstat_item_in_bytes(item))
        delta >>= PAGE_SHIFT;
    long spill = mod_cpu_diff(pcp->diff + item, &pcp->stat_threshold, delta, overstep_mode);
    if (spill)
        node_page_state_add(spill, pgdat, item);
}

void mod_zone_page_state(zone *z, enum zone_stat_item item, long delta) { mod_zone_state(z, item, delta, 0); }
void inc_zone_page_state(page *p, enum zone_stat_item item) { mod_zone_state(page_zone(p), item, 1, 1); }
void dec_zone_page_state(page *p, enum zone_stat_item item) { mod_zone_state(page_zone(p), item, -1, -1); }
void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
    mod_node_state(pgdat, item, delta, 0);
}
void inc_node_page_state(page *p, enum node_stat_item item) { mod_node_state(page_pgdat(p), item, 1, 1); }
void dec_node_page_state(page *p, enum node_stat_item item) { mod_node_state(page_pgdat(p), item, -1, -1); }
void inc_node_state(pglist_data *pgdat, enum node_stat_item item) { mod_node_state(pgdat, item, 1, 1); }

// ---- NUMA events ------------------------------------------------------------------
void __count_numa_events(zone *z, enum numa_stat_item item, long delta)
{
    // There is no threshold check: counts build up here until one of the fold functions collects
    // them.
    this_cpu_ptr(z->cpu_stats)->numa_events[item] += (unsigned long)delta;
}
void __count_numa_event(zone *z, enum numa_stat_item item) { __count_numa_events(z, item, 1); }

void fold_vm_zone_numa_events(zone *z)
{
    // Sums over the CPUs are gathered locally first, so each shared atomic is touched once per
    // item instead of once per CPU.
    unsigned long sums[NR_VM_NUMA_EVENT_ITEMS] = {};
    int cpu;
    for_each_online_cpu(cpu) {
        zone_cpu_stat *pzstats = per_cpu_ptr(z->cpu_stats, cpu);
        for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
            sums[item] += __atomic_exchange_n(&pzstats->numa_events[item], 0UL, __ATOMIC_RELAXED);
    }
    for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++) {
        atomic_long_add((long)sums[item], &z->vm_numa_event[item]);
        atomic_long_add((long)sums[item], &vm_numa_event[item]);
    }
}

void fold_vm_numa_events(void)
{
    zone *z;
    for_each_populated_zone(z)
        fold_vm_zone_numa_events(z);
}

// ---- thresholds ---------------------------------------------------------------------
int calculate_normal_threshold(zone *z)
{
    unsigned int cpus = num_online_cpus();
    if (!cpus)
        return 0;
    // Zone size in units of 128 MB (2^27 bytes). Four CPUs and a 1 GB zone give mem = 8 and a
    // threshold of 2 * 3 * (1 + 4) = 30. Both inputs count only by their logarithm.
    unsigned long mem = zone_managed_pages(z) >> (27 - PAGE_SHIFT);
    int threshold = 2 * fls((int)cpus) * (1 + fls((int)mem));
    // The cap keeps a differential, plus the one step taken before the check, inside a signed
    // byte.
    return min(125, threshold);
}

// Splits the gap between the low and min watermarks among the CPUs, so that their combined drift
// stays within it: 400 pages and 8 CPUs give 50 each. The floor of 1 takes over when there are
// more CPUs than pages in the gap.
int calculate_pressure_threshold(zone *z)
{
    int watermark_distance = (int)(low_wmark_pages(z) - min_wmark_pages(z));
    // the raw watermarks: the boost raises both alike
    int threshold = max(1, watermark_distance / (int)max(1U, num_online_cpus()));
    return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
    int cpu, nid;
    zone *z;
    // Node thresholds are cleared first because the zone loop below only raises them, leaving each
    // node with the largest threshold among its populated zones. Without this, a smaller new value
    // could never take effect.
    for_each_online_node(nid)
        for_each_online_cpu(cpu)
            per_cpu_ptr(NODE_DATA(nid)->per_cpu_nodestats, cpu)->stat_threshold = 0;
    for_each_populated_zone(z) {
        pglist_data *pgdat = z->zone_pgdat;
        int threshold = calculate_normal_threshold(z);
        for_each_online_cpu(cpu) {
            per_cpu_ptr(z->cpu_stats, cpu)->stat_threshold = (s8)threshold;
            node_cpu_stat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
            if (ns->stat_threshold < threshold)
                ns->stat_threshold = (s8)threshold;
        }
        // Each CPU may hold back up to its threshold, so the shared count can be off by max_drift.
        // With 8 CPUs at threshold 60 that is 480 pages; if low and min are only 300 apart, the
        // zone gets a mark 480 above its high watermark.
        unsigned long tolerate_drift = low_wmark_pages(z) - min_wmark_pages(z);
        unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
        if (max_drift > tolerate_drift)
            z->drift_mark = high_wmark_pages(z) + max_drift;
    }
}

// Switches the zones that have a drift mark to another threshold formula; node thresholds stay as
// they are. The result of calculate must fit a signed byte, as both formulas here ensure. A
// differential already beyond a lowered threshold is not folded here but waits for a later update.
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *))
{
    for (int i = 0; i < pgdat->nr_zones; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!z->drift_mark)
            continue;
        int threshold = calculate(z);
        int cpu;
        for_each_online_cpu(cpu)
            per_cpu_ptr(z->cpu_stats, cpu)->stat_threshold = (s8)threshold;
    }
}

// ---- folding ----------------------------------------------------------------------------
// Adds the non-zero differentials to the global counters; answers how many
// counters changed.
static int fold_global(const long *diff, atomic_long_t *stat, int n)
{
    int changes = 0;
    for (int i = 0; i < n; i++)
        if (diff[i]) {
            atomic_long_add(diff[i], &stat[i]);
            changes++;
        }
    return changes;
}

static int fold_diff(long *zone_diff, long *node_diff)
{
    return fold_global(zone_diff, vm_zone_stat, NR_VM_ZONE_STAT_ITEMS) +
           fold_global(node_diff, vm_node_stat, NR_VM_NODE_STAT_ITEMS);
}

// Takes a CPU's differentials (zeroing them) into a zone's or node's
// counters and into the pending global differentials; answers whether any
// was non-zero.
static bool take_cpu_diffs(s8 *diff, atomic_long_t *stat, long *global_diff, int n)
{
    bool any = false;
    for (int i = 0; i < n; i++) {
        // Reading and clearing are one operation; done separately, an update from an interrupt
        // between them would be wiped out.
        s8 v = __atomic_exchange_n(&diff[i], (s8)0, __ATOMIC_RELAXED);
        if (v) {
            atomic_long_add(v, &stat[i]);
            global_diff[i] += v;
            any = true;
        }
    }
    return any;
}

// Moves a CPU's NUMA event counts of a zone into the zone's and the global counts.
static void fold_numa_events(zone *z, zone_cpu_stat *pzstats)
{
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        if (pzstats->numa_events[i]) {
            unsigned long v = pzstats->numa_events[i];
            pzstats->numa_events[i] = 0;
            atomic_long_add((long)v, &z->vm_numa_event[i]);
            atomic_long_add((long)v, &vm_numa_event[i]);
        }
}

// Folds the running CPU's differentials and, with do_pagesets, also ages its page lists for remote
// zones. NUMA events are not touched. The answer counts changed global counters plus drained
// lists, so +2 in one zone and -2 in another cancel out and add nothing to it.
int refresh_cpu_vm_stats(bool do_pagesets)
{
    long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
    int changes = 0, nid;
    zone *z;
    for_each_populated_zone(z) {
        zone_cpu_stat *pzstats = this_cpu_ptr(z->cpu_stats);
        pcp_set *pcp = this_cpu_ptr(z->pagesets);
        // Activity in the zone restarts the countdown. This same pass already lowers it to 2 for a
        // remote zone with listed pages, the next quiet pass to 1, and the one after reaches 0 and
        // drains them.
        if (take_cpu_diffs(pzstats->diff, z->vm_stat, global_zone_diff, NR_VM_ZONE_STAT_ITEMS))
            pcp->expire = 3;
        if (do_pagesets) {
            if (!pcp->expire || !pcp_count_peek(pcp))
                continue;
            // Pages of the CPU's own node are worth keeping at hand, so their countdown is
            // cancelled.
            if (zone_to_nid(z) == numa_node_id()) {
                pcp->expire = 0;
                continue;
            }
            if (--pcp->expire)
                continue;
            if (pcp_count_peek(pcp)) {
                drain_zone_pages(z, pcp);
                changes++;
            }
        }
    }
    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        node_cpu_stat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
        take_cpu_diffs(p->diff, pgdat->vm_stat, global_node_diff, NR_VM_NODE_STAT_ITEMS);
    }
    changes += fold_diff(global_zone_diff, global_node_diff);
    return changes;
}

// Empties the records of a given CPU, NUMA events included, since the other NUMA fold visits
// online CPUs only. The events are read and cleared in separate steps, so that CPU must no longer
// be counting.
void cpu_vm_stats_fold(int cpu)
{
    long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
    zone *z;
    int nid;
    for_each_populated_zone(z) {
        zone_cpu_stat *pzstats = per_cpu_ptr(z->cpu_stats, cpu);
        take_cpu_diffs(pzstats->diff, z->vm_stat, global_zone_diff, NR_VM_ZONE_STAT_ITEMS);
        fold_numa_events(z, pzstats);
    }
    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        node_cpu_stat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
        take_cpu_diffs(p->diff, pgdat->vm_stat, global_node_diff, NR_VM_NODE_STAT_ITEMS);
    }
    fold_diff(global_zone_diff, global_node_diff);
}

// Unlike take_cpu_diffs, this reads and clears with plain accesses, so nothing else may be
// updating pzstats meanwhile.
void drain_zonestat(zone *z, zone_cpu_stat *pzstats)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (pzstats->diff[i]) {
            long v = pzstats->diff[i];
            pzstats->diff[i] = 0;
            zone_page_state_add(v, z, (zone_stat_item)i);
        }
    fold_numa_events(z, pzstats);
}

void refresh_vm_stats(work_struct *work) { refresh_cpu_vm_stats(true); }

// ---- periodic folding -------------------------------------------------------------------
// Each CPU folds its own differentials from its `vmstat_work`, which requeues
// itself only while there was something to fold; the shepherd looks at every
// CPU once an interval and restarts the work of those that have
// differentials again. Both are deferrable: an idle CPU is not woken for them.
int sysctl_stat_interval = HZ;
workqueue_struct *mm_percpu_wq;
DEFINE_PER_CPU(delayed_work, vmstat_work);
delayed_work shepherd_work;

void vmstat_update(work_struct *work)
{
    // The work runs on the CPU it was queued for, so it folds and requeues for that same CPU. An
    // answer of 0 ends the chain until the shepherd starts it again.
    if (refresh_cpu_vm_stats(true))
        queue_delayed_work_on(smp_processor_id(), mm_percpu_wq, this_cpu_ptr(&vmstat_work),
                              round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static bool diffs_pending(const s8 *diff, int n)
{
    for (int i = 0; i < n; i++)
        if (diff[i])
            return true;
    return false;
}

// A peek without locks that changes nothing. A differential that appears just after it is found in
// a later shepherd round. Pending NUMA events do not count as a reason to update.
bool need_update(int cpu)
{
    pglist_data *last_pgdat = nullptr;
    zone *z;
    for_each_populated_zone(z) {
        if (diffs_pending(per_cpu_ptr(z->cpu_stats, cpu)->diff, NR_VM_ZONE_STAT_ITEMS))
            return true;
        // the node's differentials once, at its first populated zone
        if (last_pgdat == z->zone_pgdat)
            continue;
        last_pgdat = z->zone_pgdat;
        if (diffs_pending(per_cpu_ptr(last_pgdat->per_cpu_nodestats, cpu)->diff, NR_VM_NODE_STAT_ITEMS))
            return true;
    }
    return false;
}

void quiet_vmstat(void)
{
    if (system_state != SYSTEM_RUNNING)
        return;
    // Without pending work there is nothing to do early: the shepherd picks up any new
    // differentials.
    if (!delayed_work_pending(this_cpu_ptr(&vmstat_work)))
        return;
    if (!need_update(smp_processor_id()))
        return;
    // the tick stops: fold now, the pages on remote lists can wait; the
    // pending work stays for when the CPU is busy again
    refresh_cpu_vm_stats(false);
}

void vmstat_shepherd(work_struct *work)
{
    unsigned int cpu;
    // Keeps CPUs from going away during the walk; otherwise work could be queued on one whose work
    // vmstat_cpu_down_prep had just cancelled.
    cpus_read_lock();
    for_each_online_cpu(cpu) {
        delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
        // Pending work will fold by itself, so only idle items are started, with no delay.
        if (!delayed_work_pending(dw) && need_update((int)cpu))
            queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
        __cond_resched();
    }
    cpus_read_unlock();
    // Requeued whatever was found, unlike the per-CPU work, because this is what restarts the
    // others.
    queue_delayed_work(system_wq, &shepherd_work,
                       round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static void start_shepherd_timer(void)
{
    int cpu;
    // Covers possible CPUs, not just online ones, so that a CPU brought up later finds its work
    // initialised. None is queued here; the first shepherd round does that.
    for_each_possible_cpu(cpu)
        INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
    INIT_DEFERRABLE_WORK(&shepherd_work, vmstat_shepherd);
    queue_delayed_work(system_wq, &shepherd_work,
                       round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static void init_cpu_node_state(void)
{
    int nid;
    // Records the nodes that have CPUs at boot; the hotplug callbacks keep the map current
    // afterwards. One bit per node in a 64-bit word means node numbers must stay below 64.
    for_each_online_node(nid)
        if (nr_cpus_node(nid))
            node_cpu_map.bits |= 1ULL << nid;
}

// The online count has changed, and thresholds depend on it. The CPU's folding work is not started
// here but left to the shepherd.
int vmstat_cpu_online(unsigned int cpu)
{
    refresh_zone_stat_thresholds();
    int nid = cpu_to_node((int)cpu);
    if (!node_isset(nid, node_cpu_map))
        node_cpu_map.bits |= 1ULL << nid;
    return 0;
}

int vmstat_cpu_down_prep(unsigned int cpu)
{
    // Also waits for a running instance, so the work cannot fold or requeue itself on this CPU
    // once this returns.
    cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
    return 0;
}

int vmstat_cpu_dead(unsigned int cpu)
{
    refresh_zone_stat_thresholds();
    int nid = cpu_to_node((int)cpu);
    // The node leaves the map only with its last CPU.
    if (!nr_cpus_node(nid))
        node_cpu_map.bits &= ~(1ULL << nid);
    return 0;
}

void __init init_mm_internals(void)
{
    // WQ_MEM_RECLAIM guarantees a rescuer thread, so folding can go on when memory is too short to
    // create workers.
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
    if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr,
                                  vmstat_cpu_dead) < 0)
        pr_err("vmstat: failed to register 'dead' hotplug state\n");
    // A dynamic state returns its allotted positive number on success, hence the test for below 0.
    // The nocalls form skips CPUs that are already up, which is why their nodes are entered by
    // hand below.
    if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
                                  vmstat_cpu_down_prep) < 0)
        pr_err("vmstat: failed to register 'online' hotplug state\n");
    cpus_read_lock();
    init_cpu_node_state();
    cpus_read_unlock();
    start_shepherd_timer();
    // The proc files "buddyinfo", "pagetypeinfo", "vmstat" and "zoneinfo"
    // are registered by the proc file system's boot set-up over these texts.
}

// ---- events ------------------------------------------------------------------------------
void all_vm_events(unsigned long *ret)
{
    int cpu;
    // ret must have room for NR_VM_EVENT_ITEMS entries. Only online CPUs are added up, so the
    // counts of a departed CPU disappear from the totals unless vm_events_fold_cpu has passed them
    // on.
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    for_each_online_cpu(cpu) {
        vm_event_state *this_ = per_cpu_ptr(&vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += this_->event[i];
    }
}

void vm_events_fold_cpu(int cpu)
{
    vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, cpu);
    // Each count is passed on and then cleared, so a repeated call adds nothing. The two steps are
    // separate, so that CPU must not be counting events any more.
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events((vm_event_item)i, (long)fold_state->event[i]);
        fold_state->event[i] = 0;
    }
}

// ---- fragmentation -----------------------------------------------------------------------
struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    // How many blocks of the wanted order the free memory could supply, with larger blocks counted
    // as split.
    unsigned long free_blocks_suitable;
};

static void fill_contig_page_info(zone *z, unsigned int suitable_order, contig_page_info *info)
{
    info->free_pages = 0;
    info->free_blocks_total = 0;
    info->free_blocks_suitable = 0;
    for (unsigned int order = 0; order <= MAX_ORDER; order++) {
        // Read once without the zone lock, and all three totals use this same value. They may be
        // slightly stale, but the suitable pages never exceed free_pages, so the subtractions in
        // the index functions cannot wrap.
        unsigned long blocks = READ_ONCE(z->free_area[order].nr_free);
        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        // For a wanted order of 2, one free block of order 4 counts as 4.
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

static int __fragmentation_index(unsigned int order, contig_page_info *info)
{
    unsigned long requested = 1UL << order;
    if (WARN_ON_ONCE(order > MAX_ORDER))
        return 0;
    if (!info->free_blocks_total)
        return 0;
    // A large enough block exists, so fragmentation is not an obstacle.
    if (info->free_blocks_suitable)
        return -1000;
    // Near 1000 the free memory is there but scattered; lower values point to too little of it.
    // For order 3, 16 single pages give 1000 - (1000 + 2000) / 16 = 813, and 2 single pages give
    // 375. A lone block of order 2 gives -500, so -1000 is not the only negative answer.
    return (int)(1000 - ((1000 + (info->free_pages * 1000 / requested)) / info->free_blocks_total));
}

// Share, in thousandths, of free memory lying in blocks too small for the order. With one block of
// order 2 and 6 single pages, order 2 gives (10 - 4) * 1000 / 10 = 600. With nothing free, all
// counts as unusable.
int unusable_index(zone *z, unsigned int order)
{
    contig_page_info info;
    fill_contig_page_info(z, order, &info);
    if (info.free_pages == 0)
        return 1000;
    return (int)((info.free_pages - (info.free_blocks_suitable << order)) * 1000 / info.free_pages);
}

int fragmentation_index(zone *z, unsigned int order)
{
    contig_page_info info;
    fill_contig_page_info(z, order, &info);
    return __fragmentation_index(order, &info);
}

// The same share as unusable_index but in percent, so that example gives 60. A zone with nothing
// free answers 0 here, not the maximum.
int extfrag_for_order(zone *z, unsigned int order)
{
    contig_page_info info;
    fill_contig_page_info(z, order, &info);
    if (info.free_pages == 0)
        return 0;
    return (int)((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}
