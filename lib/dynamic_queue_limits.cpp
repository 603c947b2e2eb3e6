// Dynamic queue limits. The limit grows when the queue ran dry while more
// was waiting (starvation), and shrinks by the smallest slack (queued but
// not needed to keep the device busy) seen over a hold time.
#include <ovrel/dynamic_queue_limits.h>
#include <ovrel/bug.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>

#define POSDIFF(a, b) ((int)((a) - (b)) > 0 ? (a) - (b) : 0)
#define AFTER_EQ(a, b) ((int)((a) - (b)) >= 0)

void dql_completed(dql_state *dql, unsigned int count)
{
    unsigned int inprogress, prev_inprogress, limit;
    unsigned int ovlimit, completed, num_queued;
    bool all_prev_completed;

    num_queued = READ_ONCE(dql->queued_total);

    // Can't complete more than what's in the queue.
    BUG_ON(count > num_queued - dql->completed_total);

    completed = dql->completed_total + count;
    limit = dql->current_limit;
    ovlimit = POSDIFF(num_queued - dql->completed_total, limit);
    inprogress = num_queued - completed;
    prev_inprogress = dql->prev_queued_total - dql->completed_total;
    all_prev_completed = AFTER_EQ(completed, dql->prev_queued_total);

    if ((ovlimit && !inprogress) || (dql->prev_over_limit && all_prev_completed)) {
        // Starved: the queue emptied while over the limit, or everything
        // of the previous interval completed although it was over. Grow
        // by what completed beyond the previous interval plus the previous
        // over-limit amount.
        limit += POSDIFF(completed, dql->prev_queued_total) + dql->prev_over_limit;
        dql->slack_window_start = jiffies;
        dql->min_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Not starved: the slack is what was queued beyond what kept the
        // device busy; shrink by the smallest slack of the hold window.
        unsigned int slack, slack_last_objs;

        slack = POSDIFF(limit + dql->prev_over_limit, 2 * (completed - dql->completed_total));
        slack_last_objs = dql->prev_over_limit
                              ? POSDIFF(dql->prev_last_enqueue, dql->prev_over_limit)
                              : 0;
        slack = max(slack, slack_last_objs);

        if (slack < dql->min_slack)
            dql->min_slack = slack;

        if (time_after(jiffies, dql->slack_window_start + dql->slack_window)) {
            limit = POSDIFF(limit, dql->min_slack);
            dql->slack_window_start = jiffies;
            dql->min_slack = UINT_MAX;
        }
    }

    limit = clamp(limit, dql->limit_floor, dql->limit_ceiling);
    if (limit != dql->current_limit) {
        dql->current_limit = limit;
        ovlimit = 0;
    }

    dql->adjusted_limit = limit + completed;
    dql->prev_over_limit = ovlimit;
    dql->prev_last_enqueue = dql->last_enqueue_count;
    dql->completed_total = completed;
    dql->prev_queued_total = num_queued;
}

void dql_reset(dql_state *dql)
{
    dql->current_limit = dql->limit_floor;
    dql->completed_total = 0;
    dql->prev_over_limit = 0;
    dql->prev_queued_total = 0;
    dql->prev_last_enqueue = 0;
    dql->queued_total = 0;
    dql->adjusted_limit = 0;
    dql->last_enqueue_count = 0;
    dql->min_slack = UINT_MAX;
    dql->slack_window_start = jiffies;
}

void dql_init(dql_state *dql, unsigned int hold_time)
{
    dql->limit_ceiling = DQL_MAX_LIMIT;
    dql->limit_floor = 0;
    dql->slack_window = hold_time;
    dql_reset(dql);
}
