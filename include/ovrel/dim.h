#pragma once
// Dynamic interrupt moderation: per queue, a hill climber over a few
// moderation profiles (how long and how many packets to wait before a
// completion interrupt), fed with counters at interrupt time. Every 64
// events it compares the rates of the interval with the previous one and
// walks the profile index; a changed profile is applied by the driver's
// work item, which sets `state` back to DIM_START_MEASURE.
//
// Each queue's state is used from its own interrupt or completion context.
#include <ovrel/ktime.h>
#include <ovrel/workqueue.h>

#define DIM_NEVENTS 64 // events per measurement

// One moderation profile.
struct dim_moderation {
    u16 usecs;
    u16 packets;
    u16 completions;
    u8 period_mode;
};

// A sample of the driver's counters.
struct dim_mark {
    ktime_t stamp; // monotonic, ns
    u32 packets;
    u32 bytes;
    u16 events; // interrupt events
    u32 completions;
};

// Rates over one measurement interval.
struct dim_rates {
    int pkts_per_ms;
    int bytes_per_ms;
    int events_per_ms;
    int comps_per_ms;
    int comps_per_event_pct;
};

// Per-queue state.
struct dim_ctx {
    u8 phase; // DIM_START_MEASURE, DIM_MEASURE_IN_PROGRESS or DIM_APPLY_NEW_PROFILE
    dim_rates prev_rates;
    dim_mark start_mark;
    dim_mark current_mark; // RDMA flavour
    work_struct work;      // the driver's: applies the profile
    void *priv;            // the driver's data
    u8 profile_index;
    u8 period_mode; // DIM_CQ_PERIOD_MODE_*
    u8 tuning;      // enum dim_tune_state
    u8 right_steps;
    u8 left_steps;
    u8 fatigue;
};

enum dim_cq_period_mode {
    DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0x0,
    DIM_CQ_PERIOD_MODE_START_FROM_CQE = 0x1,
    DIM_CQ_PERIOD_NUM_MODES
};

enum dim_state {
    DIM_START_MEASURE,
    DIM_MEASURE_IN_PROGRESS,
    DIM_APPLY_NEW_PROFILE,
};

enum dim_tune_state {
    DIM_PARKING_ON_TOP,
    DIM_PARKING_TIRED,
    DIM_GOING_RIGHT,
    DIM_GOING_LEFT,
};

enum dim_stats_state {
    DIM_STATS_WORSE,
    DIM_STATS_SAME,
    DIM_STATS_BETTER,
};

enum dim_step_result {
    DIM_STEPPED,
    DIM_TOO_TIRED,
    DIM_ON_EDGE,
};

bool dim_on_top(dim_ctx *dim);
void dim_turn(dim_ctx *dim);
void dim_park_on_top(dim_ctx *dim);
void dim_park_tired(dim_ctx *dim);
bool dim_calc_stats(const dim_mark *start, const dim_mark *end, dim_rates *curr);


// Network flavour.
#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEF_PROFILE 1

dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode);
int net_dim_stats_compare(const dim_rates *curr, const dim_rates *prev);
int net_dim_step(dim_ctx *dim);
void net_dim(dim_ctx *dim, dim_mark end_sample);

// RDMA flavour.
#define RDMA_DIM_PARAMS_NUM_PROFILES 9
void rdma_dim(dim_ctx *dim, u64 completions);
