// Host stand-in of the running task: every host thread is a task of its own
// with a distinct id. Tests may point host_current at another task record.
#include <ovrel/sched.h>
#include <atomic>

static std::atomic<int> next_host_pid{1};

static task_struct *host_thread_task()
{
    thread_local task_struct task = [] {
        task_struct t{};
        t.pid = t.tgid = next_host_pid++;
        return t;
    }();
    return &task;
}

thread_local task_struct *host_current = host_thread_task();

// The timer tick's call into the scheduler: no scheduler runs on the host.
void scheduler_tick(void) {}
