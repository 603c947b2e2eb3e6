// Wake-up CPU selection for fair tasks: keep a waking task near the cache
// it shares with its waker or its previous CPU, find an idle CPU quickly,
// and spread forks, execs and wake-ups of domains that ask for it over the
// idlest groups.
#include "fair_domains.h"
#include <ovrel/bug.h>
#include <ovrel/jiffies.h>
#include <ovrel/preempt.h>
#include <ovrel/sched/clock.h>

// Picks the CPU a fair task should run on when it wakes, forks or execs. select_task_rq_fair walks
// the running CPU's domains upwards under the RCU read lock, then takes one of two paths. The fast
// path chooses between the waker's and the previous CPU, then looks for an idle CPU around that
// choice; the slow path compares groups and descends towards the least loaded CPU. Wake-ups leave
// state for later ones: flip counts, the recently used CPU, and idle and scan-cost averages. Each
// idle scan overwrites this per-CPU mask, so no second scan may start on the same CPU before it
// ends.
DEFINE_PER_CPU(cpumask, select_rq_mask);

// ---- wake-up placement ------------------------------------------------------------

static void record_wakee(task_struct *p)
{
    task_struct *cur = current;
    // The count halves at most once per call, however long the gap: a count of 8 left alone for
    // 1000 jiffies drops to 4, not to 0.
    if (time_after(jiffies, cur->wake_flip_decay_stamp + 250)) {
        cur->wake_flip_count >>= 1;
        cur->wake_flip_decay_stamp = jiffies;
    }
    // Waking the same task again adds nothing, so a fixed pair stays low, while waking A, B, A in
    // turn adds one each time the wakee changes.
    if (cur->last_woken_task != p) {
        cur->last_woken_task = p;
        cur->wake_flip_count++;
    }
}

// A waker that switches between many wakees (which do the same) should
// not pull them all onto its cache.
static bool wake_wide(task_struct *p, int cpu)
{
    unsigned int master = current->wake_flip_count;
    unsigned int slave = p->wake_flip_count;
    sched_domain *llc = llc_domain(cpu);
    // Without a cache domain the factor is 1, so two equal non-zero counts already count as wide.
    unsigned int factor = llc ? llc->span_weight : 1;
    if (master < slave) {
        unsigned int t = master;
        master = slave;
        slave = t;
    }
    // Both sides must flip often, and one much more than the other. With a factor of 8, counts of
    // 8 and 64 are wide, but 8 and 63 or 7 and 1000 are not.
    if (slave < factor || master < slave * factor)
        return false;
    return true;
}

// Returns NR_CPUS when idleness settles nothing, which lets wake_affine go on to compare loads.
static int wake_affine_idle(int this_cpu, int prev_cpu, int sync)
{
    // An idle waking CPU suggests a wake-up from an interrupt. Being idle is no reason to move p
    // within a shared cache, so an idle prev_cpu still wins.
    if (available_idle_cpu(this_cpu) && cpus_share_cache_fair(this_cpu, prev_cpu))
        return available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
    // The single running task is the waker itself, so p has the CPU to itself once the waker
    // sleeps.
    if (sync && cpu_rq(this_cpu)->nr_running == 1)
        return this_cpu;
    if (available_idle_cpu(prev_cpu))
        return prev_cpu;
    return (int)NR_CPUS;
}

static int wake_affine_weight(sched_domain *sd, task_struct *p, int this_cpu, int prev_cpu, int sync)
{
    s64 this_eff_load, prev_eff_load;
    unsigned long task_load;
    s64 this_load = (s64)cpu_load(cpu_rq(this_cpu));
    if (sync) {
        unsigned long current_load = task_h_load(current);
        // The waker's load is discounted because it is about to leave. If it exceeds the whole
        // queue's load, nothing would remain, so the CPU wins outright.
        if ((s64)current_load > this_load)
            return this_cpu;
        this_load -= (s64)current_load;
    }
    task_load = task_h_load(p);
    this_eff_load = this_load + (s64)task_load;
    if (sched_feat(WA_BIAS))
        this_eff_load *= 100;
    // Each side is multiplied by the other CPU's capacity, which compares load per capacity
    // without dividing.
    this_eff_load *= (s64)capacity_of(prev_cpu);

    // p's load is taken out of its previous CPU here and added to this one above. The result may
    // be negative, hence the signed types.
    prev_eff_load = (s64)cpu_load(cpu_rq(prev_cpu)) - (s64)task_load;
    // Half of the imbalance margin is charged to prev_cpu. With imbalance_pct 117 the factor is
    // 108 against 100, so at equal capacities a load of 1000 here beats 930 there (100000 <
    // 100440).
    if (sched_feat(WA_BIAS))
        prev_eff_load *= 100 + (sd->imbalance_pct - 100) / 2;
    prev_eff_load *= (s64)capacity_of(this_cpu);
    // A synchronous waker is about to sleep: favour its CPU on a tie.
    if (sync)
        prev_eff_load += 1;
    return this_eff_load < prev_eff_load ? this_cpu : (int)NR_CPUS;
}

static int wake_affine(sched_domain *sd, task_struct *p, int this_cpu, int prev_cpu, int sync)
{
    int target = (int)NR_CPUS;
    if (sched_feat(WA_IDLE))
        target = wake_affine_idle(this_cpu, prev_cpu, sync);
    if (sched_feat(WA_WEIGHT) && target == (int)NR_CPUS)
        target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
    // Both an explicit prev_cpu and the undecided NR_CPUS end up as prev_cpu: moving p needs a
    // positive answer.
    if (target != this_cpu)
        return prev_cpu;
    return target;
}

// The idle CPU of a cache domain to wake on, within the scan budget.
static int select_idle_cpu(task_struct *p, sched_domain *sd, int target)
{
    cpumask *cpus = this_cpu_ptr(&select_rq_mask);
    cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
    int nr = INT32_MAX;
    rq *this_rq = this_rq();
    u64 time = 0;
    sched_domain *this_sd = nullptr;

    if (sched_feat(SIS_PROP)) {
        this_sd = llc_domain(smp_processor_id());
        if (!this_sd)
            return -1;
        unsigned long now = jiffies;
        // The idle average halves for each jiffy since the last stamp. Stopping at zero keeps the
        // loop short after a long quiet period.
        while (time_before(this_rq->wake_stamp, now) && this_rq->wake_avg_idle) {
            this_rq->wake_stamp++;
            this_rq->wake_avg_idle >>= 1;
        }
        u64 avg_cost = this_sd->scan_cost_avg + 1;
        u64 span_avg = (u64)sd->span_weight * this_rq->wake_avg_idle;
        // The scan is sized by the idle time it may use up. With 16 CPUs and an average cost of
        // 1000, an idle average of 2000 gives 32, while 200 gives only 3200, not above 4000, and
        // so the floor of 4.
        nr = span_avg > 4 * avg_cost ? (int)(span_avg / avg_cost) : 4;
        time = sched_clock_cpu(smp_processor_id());
    }
    if (sched_feat(SIS_UTIL) && sd->shared) {
        int budget = READ_ONCE(sd->shared->idle_scan_budget);
        if (!budget)
            return -1;
        // Replaces any limit computed above. The loop decrements before it tests, so one is added:
        // a budget of 3 becomes 4 and three CPUs are examined.
        nr = budget + 1;
    }

    int idle_cpu_found = -1;
    unsigned int cpu = (unsigned int)target;
    unsigned int weight = cpumask_weight(cpus);
    for (unsigned int i = 0; i < weight; i++) {
        cpu = next_cpu_wrap((int)cpu, cpus);
        if (cpu >= NR_CPUS)
            break;
        if (!--nr)
            break;
        if (idle_like((int)cpu)) {
            idle_cpu_found = (int)cpu;
            break;
        }
    }

    if (sched_feat(SIS_PROP) && this_sd) {
        s64 elapsed = (s64)(sched_clock_cpu(smp_processor_id()) - time);
        // The time spent is charged to the idle average, stopping at zero because an unsigned
        // value would wrap and allow huge scans.
        this_rq->wake_avg_idle = this_rq->wake_avg_idle > (u64)elapsed ? this_rq->wake_avg_idle - elapsed : 0;
        s64 diff = elapsed - (s64)this_sd->scan_cost_avg;
        // Moves the average an eighth of the way to the new sample: 800 followed by a scan of 1600
        // gives 900.
        this_sd->scan_cost_avg += diff / 8;
    }
    return idle_cpu_found;
}

static int select_idle_sibling(task_struct *p, int prev, int target)
{
    if (idle_like(target))
        return target;
    if (prev != target && cpus_share_cache_fair(prev, target) && idle_like(prev))
        return prev;
    // A per-CPU kernel thread that woke its client: the client likely
    // queued work for it and goes to sleep.
    if ((current->flags & PF_KTHREAD) && current->nr_cpus_allowed == 1 && in_task() &&
        prev == smp_processor_id() && this_rq()->nr_running <= 1)
        return prev;
    // Read the old value before it is overwritten with prev. The update happens only when none of
    // the checks above has returned.
    int recent = p->recent_used_cpu;
    p->recent_used_cpu = prev;
    if (recent != prev && recent != target && recent >= 0 && cpus_share_cache_fair(recent, target) &&
        idle_like(recent) && task_allows(p, recent))
        return recent;
    sched_domain *sd = llc_domain(target);
    if (!sd)
        return target;
    // Target itself was already found busy, and it remains the answer when the scan finds nothing.
    int i = select_idle_cpu(p, sd, target);
    if (i >= 0 && i < (int)NR_CPUS)
        return i;
    return target;
}

// Wake-up statistics of a group for p: as if p were not there.
static void update_sg_wakeup_stats(sched_domain *sd, sched_group *group, sg_lb_stats *sgs, task_struct *p)
{
    *sgs = sg_lb_stats{};
    sgs->group_type = class_spare;
    int i;
    for_each_cpu(i, sched_group_span(group)) {
        if (!task_allows(p, i))
            continue;
        rq *rq = cpu_rq(i);
        bool own = (int)task_cpu(p) == i;
        unsigned long load = cpu_load(rq);
        if (own && p->se.avg.last_update_time)
            load = sub_positive_ul(load, task_h_load(p));
        sgs->group_load += load;
        sgs->group_util += own ? cpu_util_next(i, p, -1) : cpu_util_cfs(i);
        unsigned long runnable = cpu_runnable(rq);
        if (own && p->se.avg.last_update_time)
            runnable = sub_positive_ul(runnable, p->se.avg.runnable_avg);
        sgs->group_runnable += runnable;
        unsigned int nr = rq->nr_running;
        unsigned int hnr = rq->cfs.h_nr_running;
        if (own && p->on_rq) {
            // Leaves p out of the counts, held at zero so that the unsigned values cannot wrap.
            nr = nr ? nr - 1 : 0;
            hnr = hnr ? hnr - 1 : 0;
        }
        sgs->sum_nr_running += nr;
        sgs->sum_h_nr_running += hnr;
        // A CPU running only p counts as idle, since p is treated as absent. A pending wake-up
        // rules it out because a task is about to arrive there.
        if (!nr && (rq->curr == rq->idle || rq->curr == p) && !rq->ttwu_pending)
            sgs->idle_cpus++;
        sgs->group_weight++;
    }
    if (sd->flags & SD_ASYM_CPUCAPACITY) {
        bool fits = false;
        for_each_cpu(i, sched_group_span(group)) {
            if (task_allows(p, i) && task_fits_cpu(p, i)) {
                fits = true;
                break;
            }
        }
        if (!fits)
            sgs->group_misfit_task_load = 1;
    }
    sgs->group_capacity = group->sgc->capacity;
    sgs->max_capacity = group->sgc->max_capacity;
    sgs->group_type = group_classify(sd->imbalance_pct, sgs, group->sgc->imbalance != 0);
    // Load is scaled by capacity so that groups of different size compare: 3072 on a capacity of
    // 2048 gives 1536 when SCHED_CAPACITY_SCALE is 1024.
    if (sgs->group_type == class_busy || sgs->group_type == class_overload)
        sgs->avg_load = sgs->group_capacity ? sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity : 0;
}

static bool group_allows(sched_group *g, task_struct *p)
{
    int i;
    for_each_cpu(i, sched_group_span(g)) {
        if (task_allows(p, i))
            return true;
    }
    return false;
}

// Returns null when p should stay in the local group, which find_idlest_cpu takes as a cue to try
// the child domain.
sched_group *find_idlest_group(sched_domain *sd, task_struct *p, int this_cpu)
{
    sched_group *idlest = nullptr, *local = nullptr, *group = sd->groups;
    sg_lb_stats local_sgs{}, idlest_sgs, tmp;
    idlest_group_init(&idlest_sgs);
    do {
        // In a do-while loop, continue jumps to the condition, so the step to the next group still
        // happens.
        if (!group_allows(group, p))
            continue;
        bool is_local = cpumask_test_cpu(this_cpu, sched_group_span(group));
        sg_lb_stats *sgs = is_local ? &local_sgs : &tmp;
        update_sg_wakeup_stats(sd, group, sgs, p);
        if (is_local) {
            local = group;
            continue;
        }
        if (idlest_group_better(&idlest_sgs, sgs)) {
            idlest = group;
            idlest_sgs = *sgs;
        }
    } while ((group = group->next) != sd->groups);

    if (!idlest)
        return nullptr;
    // p may not run on any CPU of the local group, so there is nothing to weigh the winner
    // against.
    if (!local)
        return idlest;
    unsigned int allowance = sd->numa_imbalance_allowance;
    if ((sd->flags & SD_NUMA) && local_sgs.group_type == class_spare &&
        local_sgs.group_type == idlest_sgs.group_type) {
        // FIXME: the preferred-node tests come with NUMA balancing; and a
        // task not allowed everywhere narrows the allowance to its local CPUs.
        if (p->nr_cpus_allowed < (int)NR_CPUS) {
            unsigned int n = 0;
            int i;
            for_each_cpu(i, sched_group_span(local)) n += task_allows(p, i);
            // With an allowance of 4 and only 2 local CPUs open to p, the allowance becomes 2.
            if (n < allowance)
                allowance = n;
        }
    }
    return idlest_group_wins(&local_sgs, &idlest_sgs, (unsigned int)sd->flags, sd->imbalance_pct, allowance)
               ? idlest
               : nullptr;
}

static int find_idlest_group_cpu(sched_group *group, task_struct *p, int this_cpu)
{
    if (group->group_weight == 1)
        return (int)cpumask_first(sched_group_span(group));
    unsigned long min_load = ULONG_MAX;
    u64 latest_idle = 0;
    int least_loaded = this_cpu, shallowest_idle = -1;
    int i;
    for_each_cpu(i, sched_group_span(group)) {
        if (!task_allows(p, i))
            continue;
        // Ends the search at once, even if an idle CPU was already found.
        if (sched_idle_cpu(i))
            return i;
        if (available_idle_cpu(i)) {
            // FIXME: without CPU-idle states every idle CPU has the same
            // exit latency; the one idle most recently wins.
            rq *rq = cpu_rq(i);
            if (shallowest_idle < 0 || rq->idle_since > latest_idle) {
                latest_idle = rq->idle_since;
                shallowest_idle = i;
            }
        } else if (shallowest_idle < 0) {
            // Load matters only until the first idle CPU turns up; after that busy CPUs are
            // skipped.
            unsigned long load = cpu_load(cpu_rq(i));
            if (load < min_load) {
                min_load = load;
                least_loaded = i;
            }
        }
    }
    return shallowest_idle >= 0 ? shallowest_idle : least_loaded;
}

static int find_idlest_cpu(sched_domain *sd, task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
    if (!cpumask_intersects(sched_domain_span(sd), p->cpus_ptr))
        return prev_cpu;
    // Not a fork: bring p's averages to its queue's last update.
    if (!(sd_flag & SD_BALANCE_FORK) && p->se.avg.last_update_time)
        (void)__update_load_avg_blocked_se(READ_ONCE(task_rq(p)->cfs.avg.last_update_time), &p->se);
    int new_cpu = cpu;
    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        sched_group *group = find_idlest_group(sd, p, cpu);
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_group_cpu(group, p, cpu);
        // The choice did not move, so the same CPU's next smaller domain is searched.
        if (new_cpu == cpu) {
            sd = sd->child;
            continue;
        }
        // Go down into the domains of the chosen CPU, below this size.
        cpu = new_cpu;
        // The old domain belongs to the previous CPU's hierarchy, so the descent restarts in the
        // new one. Taking only strictly smaller domains guarantees that the loop ends.
        unsigned int weight = sd->span_weight;
        sd = nullptr;
        sched_domain *tmp;
        for_each_domain(cpu, tmp) {
            if (weight <= tmp->span_weight)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
    return new_cpu;
}

int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags)
{
    int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
    // These low bits are tested directly against domain flags, so the wake-flag and domain-flag
    // values must stay aligned.
    int sd_flag = wake_flags & 0xF;
    int cpu = smp_processor_id();
    int new_cpu = prev_cpu;
    bool want_affine = false;

    if (wake_flags & WF_TTWU) {
        // Must precede wake_wide, which reads the flip count updated here.
        record_wakee(p);
        // FIXME: energy-aware placement needs an energy model and
        // performance domains; none exist, so it never answers.
        want_affine = !wake_wide(p, cpu) && task_allows(p, cpu);
    }

    // Keeps the domains alive through the walk and through the helpers below, which go on
    // following their pointers.
    rcu_read_lock();
    sched_domain *sd = nullptr, *tmp;
    for_each_domain(cpu, tmp) {
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
            if (cpu != prev_cpu)
                new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
            // Dropping any domain remembered from a lower level forces the fast path.
            sd = nullptr;
            break;
        }
        // Keeps the largest matching domain so far. Without an affine candidate, the first level
        // lacking the flag ends the walk.
        if (tmp->flags & sd_flag)
            sd = tmp;
        else if (!want_affine)
            break;
    }
    if (sd)
        new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
    else if (wake_flags & WF_TTWU)
        new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
    rcu_read_unlock();
    return new_cpu;
}

void __update_idle_core(rq *rq)
{
    // FIXME: SMT sibling masks come with the topology code; without them
    // no core has siblings to be idle with.
    (void)rq;
}

