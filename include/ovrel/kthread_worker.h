#pragma once
// Kernel-thread workers: one dedicated kernel thread that runs queued work
// items one at a time, in queueing order; delayed items wait on a timer
// first. For subsystems that need their own thread (its own policy,
// priority or CPU) instead of a shared workqueue.
#include <ovrel/compiler.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/timer.h>

struct task_struct;
struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work *work);

enum { KTW_FREEZABLE = 1 << 0 };

struct kthread_worker {
    unsigned int flags;
    spinlock lock; // taken with interrupts disabled
    list_head work_list;
    list_head delayed_work_list;
    task_struct *task;
    kthread_work *current_work;
};

struct kthread_work {
    list_head node; // empty while neither queued nor waiting on the timer
    kthread_work_func_t func;
    kthread_worker *worker; // the worker it was last queued on
    int canceling;          // cancel or modify operations in progress
};

struct kthread_delayed_work {
    kthread_work work;
    timer_list timer;
};

void kthread_delayed_work_timer_fn(timer_list *t);

static inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn)
{
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    work->canceling = 0;
}
static inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}
#define KTHREAD_WORK_INIT(work, fn) { LIST_HEAD_INIT((work).node), (fn), nullptr, 0 }

void __kthread_init_worker(kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), "(worker)->lock", nullptr)

// The thread function of a worker; usable for a thread the caller creates.
int kthread_worker_fn(void *worker_ptr);

// A worker with its thread, or an error pointer.
__printf(2, 3) kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...);

// False when the item is already queued, waiting on its timer or being cancelled.
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
// Re-arms the item; answers whether it was pending before.
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);

void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork);
void kthread_destroy_worker(kthread_worker *worker);
