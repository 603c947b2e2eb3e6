// Windowed min/max with three samples: when the best sample leaves the
// window the next best takes over, and fresh second and third choices are
// taken from later quarters of the window so that a replacement is ready.
#include <ovrel/minmax.h>

u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val)
{
    u32 dt = val->t - m->s[0].t;

    if (dt > win) {
        // The best left the window: shift down, possibly twice.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // A quarter of the window passed with no second choice: take one.
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas)
{
    minmax_sample val = { t, meas };

    if (val.v >= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v >= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v >= m->s[2].v)
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas)
{
    minmax_sample val = { t, meas };

    if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);

    if (val.v <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v <= m->s[2].v)
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}
