// A fake scheduler for host tests of the sleeping primitives: every host
// thread is a task; schedule() blocks the thread until a wake-up sets its
// task running; a tick is one millisecond of real time.
#pragma once
#include <ovrel/sched.h>
#include <ovrel/wait.h>
#include <functional>
#include <thread>

// Marks a signal pending for the task (fatal: a SIGKILL) or clears it.
void fake_set_signal(task_struct *t, bool pending, bool fatal = false);
// Whether the task sleeps in schedule() now.
bool fake_sleeping(task_struct *t);
// Waits (up to 5 s) until the task sleeps in schedule(); false if it did not.
bool fake_wait_sleeping(task_struct *t);
// Counters of the fake's services.
extern std::atomic<int> fake_schedule_calls;
extern std::atomic<int> fake_wakeups;
// The number of tasks rt_mutex_setprio was last given, as prio values.
extern std::atomic<int> fake_setprio_calls;

// A task of its own running `fn` on a new host thread; the record lives
// as long as the object.
struct fake_task {
    task_struct task{};
    std::thread thread;
    std::atomic<bool> started{false};
    explicit fake_task(std::function<void()> fn, int prio = 120);
    fake_task(const fake_task &) = delete;
    ~fake_task() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
};
