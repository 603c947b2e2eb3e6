// Host workqueues: one worker thread runs every queued work item in order.
#include <ovrel/workqueue.h>
#include <host/containers.h>
#include <host/support.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>
#include <thread>

struct workqueue {
    std::mutex lock;
    std::condition_variable cv, idle_cv;
    std::deque<work_struct *> queue;
    work_struct *running = nullptr;
    bool stopping = false;
    std::thread thread;

    workqueue() { thread = std::thread([this] { run(); }); }
    ~workqueue()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        cv.notify_all();
        thread.join();
    }
    void run()
    {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            cv.wait(g, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            work_struct *w = queue.front();
            queue.pop_front();
            running = w;
            // cleared before the run: queuing again from inside runs it again
            atomic_long_and(~(long)WORK_PENDING, &w->data);
            g.unlock();
            w->func(w);
            g.lock();
            running = nullptr;
            idle_cv.notify_all();
        }
    }
};

static workqueue_struct *host_system_wq()
{
    static workqueue_struct wq;
    return &wq;
}
workqueue_struct *system_wq = host_system_wq();
workqueue_struct *system_unbound_wq = system_wq;

bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
    if (atomic_long_fetch_or((long)WORK_PENDING, &work->data) & WORK_PENDING)
        return false;
    {
        std::lock_guard<std::mutex> g(wq->lock);
        wq->queue.push_back(work);
    }
    wq->cv.notify_all();
    return true;
}

// Every workqueue there is: an item may sit on any of them.
static std::mutex all_wqs_lock;
static std::vector<workqueue_struct *> &all_wqs()
{
    static std::vector<workqueue_struct *> wqs{host_system_wq()};
    return wqs;
}
static std::vector<workqueue_struct *> snapshot_wqs()
{
    std::lock_guard<std::mutex> g(all_wqs_lock);
    return all_wqs();
}

static bool cancel_work_on(workqueue_struct *wq, work_struct *work)
{
    std::unique_lock<std::mutex> g(wq->lock);
    bool pending = false;
    for (auto it = wq->queue.begin(); it != wq->queue.end(); ++it)
        if (*it == work) {
            wq->queue.erase(it);
            atomic_long_and(~(long)WORK_PENDING, &work->data);
            pending = true;
            break;
        }
    wq->idle_cv.wait(g, [&] { return wq->running != work; });
    return pending;
}

bool cancel_work_sync(work_struct *work)
{
    bool pending = false;
    for (auto *wq : snapshot_wqs())
        pending |= cancel_work_on(wq, work);
    return pending;
}

static bool flush_work_on(workqueue_struct *wq, work_struct *work)
{
    std::unique_lock<std::mutex> g(wq->lock);
    bool busy = false;
    wq->idle_cv.wait(g, [&] {
        bool queued = false;
        for (auto *w : wq->queue)
            queued |= w == work;
        busy |= queued || wq->running == work;
        return !queued && wq->running != work;
    });
    return busy;
}

// Waits for the item wherever it was queued.
bool flush_work(work_struct *work)
{
    bool busy = false;
    for (auto *wq : snapshot_wqs())
        busy |= flush_work_on(wq, work);
    return busy;
}

bool queue_work_node(int node, workqueue_struct *wq, work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

// The item the calling thread runs, when it is a worker thread.
work_struct *current_work(void)
{
    workqueue_struct *wq = system_wq;
    if (std::this_thread::get_id() != wq->thread.get_id())
        return nullptr;
    std::lock_guard<std::mutex> g(wq->lock);
    return wq->running;
}

void host_flush_workqueue()
{
    workqueue_struct *wq = system_wq;
    std::unique_lock<std::mutex> g(wq->lock);
    wq->idle_cv.wait(g, [&] { return wq->queue.empty() && !wq->running; });
}

// Delayed work: there is no timer on the host; queued delayed work stays
// pending with its CPU and workqueue recorded and the requested delay kept
// in the (never armed) timer's expiry, and tests run it by hand.
// No timer runs here: the timer is only cleared (and never armed).
void init_delayed_work_timer(delayed_work *dwork, unsigned int tflags)
{
    dwork->timer = {};
    dwork->timer.flags = tflags;
}
void delayed_work_timer_fn(timer_list *t) {}

bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
    if (atomic_long_fetch_or((long)WORK_PENDING, &dwork->work.data) & WORK_PENDING)
        return false;
    dwork->cpu = cpu;
    dwork->wq = wq;
    dwork->timer.expires = delay;
    return true;
}

bool cancel_delayed_work_sync(delayed_work *dwork)
{
    return atomic_long_fetch_and(~(long)WORK_PENDING, &dwork->work.data) & WORK_PENDING;
}

workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    auto *wq = new workqueue_struct;
    std::lock_guard<std::mutex> g(all_wqs_lock);
    all_wqs().push_back(wq);
    return wq;
}

// Runs the function as each online CPU in turn, on the calling thread.
int schedule_on_each_cpu(work_func_t func)
{
    int self = smp_processor_id();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        host_set_cpu((int)cpu);
        work_struct work;
        INIT_WORK(&work, func);
        func(&work);
    }
    host_set_cpu(self);
    return 0;
}
