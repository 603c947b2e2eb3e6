// Host service: high-resolution sleeps end at once on the host (no host
// test sleeps through them; the kernel's own are tested in the image).
// A file of its own, so that only programs with the nanosleep calls link
// the timer code.
#include <ovrel/hrtimer.h>
#include <ovrel/sched.h>
#include <ovrel/errno.h>
#include <ovrel/restart_block.h>

void hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
    hrtimer_init(&sl->timer, clock_id, mode);
    sl->task = current;
}

int do_nanosleep(hrtimer_sleeper *t, enum hrtimer_mode mode) { return 0; }
long hrtimer_nanosleep(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid) { return 0; }
// The nanosleep calls reset the restart record to this one first.
long do_no_restart_syscall(restart_block *) { return -EINTR; }
