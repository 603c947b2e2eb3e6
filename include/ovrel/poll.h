#pragma once
// Readiness of files: the event bits every poll method answers, the poll
// table through which a method registers the caller on its wait queues, the
// waiting engine of select and poll, and their system-call layers.
#include <ovrel/types.h>
#include <ovrel/wait.h>
#include <ovrel/time.h>
#include <ovrel/ktime.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/poll.h>

typedef unsigned int __poll_t;

#define EPOLLIN ((__poll_t)0x00000001)
#define EPOLLPRI ((__poll_t)0x00000002)
#define EPOLLOUT ((__poll_t)0x00000004)
#define EPOLLERR ((__poll_t)0x00000008)
#define EPOLLHUP ((__poll_t)0x00000010)
#define EPOLLNVAL ((__poll_t)0x00000020)
#define EPOLLRDNORM ((__poll_t)0x00000040)
#define EPOLLRDBAND ((__poll_t)0x00000080)
#define EPOLLWRNORM ((__poll_t)0x00000100)
#define EPOLLWRBAND ((__poll_t)0x00000200)
#define EPOLLMSG ((__poll_t)0x00000400)
#define EPOLLRDHUP ((__poll_t)0x00002000)
// Asked by a caller that may busy-poll; answered by sockets that support it.
#define POLL_BUSY_LOOP ((__poll_t)0x00008000)

// The answer for a file without a poll method: always ready.
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

// What select counts as ready in each of its three sets. Each holds
// EPOLLNVAL, so a descriptor closed during the call shows in every set.
#define POLLIN_SET (EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLNVAL)
#define POLLOUT_SET (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL)
#define POLLEX_SET (EPOLLPRI | EPOLLNVAL)
// The user events poll takes (all defined 16-bit events).
#define POLL_USER_EVENTS 0x27ffU

struct file;
struct poll_table;

// Registers the caller of a poll method on one of the file's wait queues.
typedef void (*poll_queue_proc)(struct file *file, wait_queue_head *head, struct poll_table *pt);

// Passed to every poll method: queue procedure (null: register nothing) and
// the events the caller is interested in (all ones when not known).
struct poll_table {
    poll_queue_proc _qproc;
    __poll_t _key;
};

// The call a poll method makes for each wait queue that can signal a change.
static inline void poll_wait(struct file *filp, wait_queue_head *head, poll_table *p)
{
    if (p && p->_qproc && head)
        p->_qproc(filp, head, p);
}
// True when the method need not register (a second pass, or no table).
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }
// The events the caller asked for; everything without a table.
static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~(__poll_t)0; }
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~(__poll_t)0;
}

// The file's poll method's answer, or DEFAULT_POLLMASK without one.
__poll_t vfs_poll(struct file *file, poll_table *pt);

// One registration of a select or poll call on a wait queue.
struct poll_table_entry {
    struct file *filp;
    __poll_t key;
    wait_queue_entry wait;
    wait_queue_head *wait_address;
};

struct poll_table_page;

// Registrations that fit on the stack before a page is allocated.
#define N_INLINE_POLL_ENTRIES 9

// The waiting engine of one select or poll call (on the caller's stack).
struct poll_wqueues {
    poll_table pt;
    struct poll_table_page *table; // pages of further entries, newest first
    struct task_struct *polling_task;
    int triggered; // set by a wake-up
    int error;     // -ENOMEM when an entry could not be had
    int inline_index;
    struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// Sleeps until a registration fires, the absolute monotonic expiry passes
// (none: no limit) or a signal arrives; 0 when the time ran out.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, u64 slack);

// Timeout forms and write-back formats.
enum poll_time_type {
    PT_TIMEVAL = 0,
    PT_OLD_TIMEVAL = 1,
    PT_TIMESPEC = 2,
    PT_OLD_TIMESPEC = 3,
};

// The largest slack of a sleep, and the stack budgets of the calls.
#define MAX_SLACK (100 * NSEC_PER_MSEC)
#define SELECT_STACK_ALLOC 256
#define POLL_STACK_ALLOC 256
#define FDS_BITPERLONG (8 * sizeof(long))
#define FDS_LONGS(nr) (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr) (FDS_LONGS(nr) * sizeof(long))

// end = now (monotonic) + (sec, nsec), saturating; (0, 0) stays (0, 0):
// do not wait. -EINVAL (-22) for a negative or unnormalised time.
[[nodiscard]] int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
// The slack for a sleep until the absolute time end.
u64 select_estimate_accuracy(const struct timespec64 *end);
// The pure rule behind it: given the remaining time, the task's own slack
// and whether the task is niced.
u64 poll_slack_for(const struct timespec64 *remaining, u64 task_slack, bool niced);

[[nodiscard]] int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
                                  unsigned long __user *exp, struct timespec64 *end_time);
[[nodiscard]] int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds,
                              struct timespec64 *end_time);
// Finishes a select or poll call: restores a saved signal mask and writes
// the remaining time back in the call's format.
[[nodiscard]] int poll_select_finish(struct timespec64 *end_time, void __user *p,
                                     enum poll_time_type pt_type, int ret);

// What a pollfd entry reports for the mask a file answered: the events
// asked for plus the error and hang-up events that are always reported.
static inline __poll_t poll_filter(short events) { return ((u16)events & POLL_USER_EVENTS) | EPOLLERR | EPOLLHUP; }
