#pragma once
// Low-resolution timers: callbacks due at or after a jiffies value, kept on
// per-CPU timer wheels and run from the TIMER softirq.
#include <ovrel/compiler.h>
#include <ovrel/ktime.h>
#include <ovrel/types.h>

struct timer_list {
    // Next timer of the bucket, and the slot that points at this timer (null
    // while not pending).
    struct {
        timer_list *next;
        timer_list **pprev;
    } bucket_link;
    unsigned long expires;
    void (*function)(timer_list *);
    u32 flags;
};

// Flag bits of timer_list.flags.
#define TIMER_CPUMASK 0x0003FFFFU
#define TIMER_MIGRATING 0x00040000U
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000U
#define TIMER_PINNED 0x00100000U
#define TIMER_IRQSAFE 0x00200000U
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000U

// The value a removed timer's next pointer is poisoned with.
#define TIMER_ENTRY_POISON ((timer_list *)0xdead000000000122ULL)

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name,
                    void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), nullptr, nullptr)
#define from_timer(var, callback_timer, timer_fieldname) container_of(callback_timer, __typeof__(*var), timer_fieldname)

static inline bool timer_pending(const timer_list *timer) { return READ_ONCE(timer->bucket_link.pprev) != nullptr; }

void add_timer(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
int mod_timer(timer_list *timer, unsigned long expires);
int mod_timer_pending(timer_list *timer, unsigned long expires);
int timer_reduce(timer_list *timer, unsigned long expires);
int timer_delete(timer_list *timer);
int timer_shutdown(timer_list *timer);
[[nodiscard]] int try_to_del_timer_sync(timer_list *timer);
int timer_delete_sync(timer_list *timer);
int timer_shutdown_sync(timer_list *timer);
#define del_timer(t) timer_delete(t)
#define del_timer_sync(t) timer_delete_sync(t)

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void update_process_times(int user_tick);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
// The first CPU that goes tickless turns the idle-CPU kick (and timer
// migration) on.
void timers_update_nohz(void);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);
