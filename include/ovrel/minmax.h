#pragma once
// Windowed min/max filter: the best (largest or smallest) measurement seen
// within a sliding time window, kept as three samples so that the answer
// ages smoothly. The owner serialises updates.
#include <ovrel/types.h>

struct minmax_sample {
    u32 t; // time of the measurement
    u32 v; // value
};

// s[0] is the best in the window, s[1] the best after it, s[2] the best after that.
struct minmax {
    minmax_sample s[3];
};

// Forgets everything and starts over from one measurement.
static inline u32 minmax_reset(minmax *m, u32 t, u32 meas)
{
    minmax_sample val = { t, meas };
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val);
u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);
