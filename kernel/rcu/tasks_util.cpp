// Tasks RCU computations without state: the state names of the report and
// the queue geometry.
#include "tasks.h"
#include <ovrel/kernel.h>
#include <ovrel/log2.h>

static const char *const rcu_tasks_gp_state_names[] = {
    "RTGS_INIT",           "RTGS_WAIT_WAIT_CBS",      "RTGS_WAIT_GP",        "RTGS_PRE_WAIT_GP",
    "RTGS_SCAN_TASKLIST",  "RTGS_POST_SCAN_TASKLIST", "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS",
    "RTGS_POST_GP",        "RTGS_WAIT_READERS",       "RTGS_INVOKE_CBS",     "RTGS_WAIT_CBS",
};

const char *tasks_gp_state_name(int state)
{
    if (state < 0 || state >= (int)ARRAY_SIZE(rcu_tasks_gp_state_names))
        return "???";
    return rcu_tasks_gp_state_names[state];
}

// floor(log2(ids / lim)), one more if the highest CPU id would still map
// to a queue at or beyond lim.
int rcu_tasks_enqueue_shift(int lim, int nr_ids)
{
    int shift = ilog2(nr_ids / lim);
    if (((nr_ids - 1) >> shift) >= lim)
        shift++;
    return shift;
}
