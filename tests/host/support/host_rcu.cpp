// Host RCU: read-side sections and grace periods come from the userspace RCU
// library (memory-barrier flavour); callbacks queued with call_rcu or
// kvfree_call_rcu run on one background thread after a grace period.
//
// The library's own headers define rcu_read_lock and friends as macros, so
// the few entry points used here are declared by hand.
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/cpumask.h>
#include <host/support.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
void urcu_memb_read_lock(void);
void urcu_memb_read_unlock(void);
int urcu_memb_read_ongoing(void);
void urcu_memb_register_thread(void);
void urcu_memb_unregister_thread(void);
void urcu_memb_synchronize_rcu(void);
}

namespace {

// Registers the calling thread with the library on its first read-side
// section and unregisters it when the thread ends.
struct reader_registration {
    bool registered = false;
    void ensure()
    {
        if (!registered) {
            urcu_memb_register_thread();
            registered = true;
        }
    }
    ~reader_registration()
    {
        if (registered)
            urcu_memb_unregister_thread();
    }
};
thread_local reader_registration this_reader;

struct callback {
    rcu_head *head;
    rcu_callback_t func; // null: kvfree(ptr)
    void *ptr;
};

// The callback thread: takes every queued callback, waits for one grace
// period, runs them, and counts them as done for rcu_barrier.
struct callback_worker {
    std::mutex lock;
    std::condition_variable work_cv, done_cv;
    std::deque<callback> queue;
    unsigned long queued = 0, done = 0;
    bool stopping = false;
    std::thread thread;

    callback_worker() { thread = std::thread([this] { run(); }); }
    ~callback_worker()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        work_cv.notify_all();
        thread.join();
    }
    void run()
    {
        // Callbacks run as on a CPU of their own (the last one), so that
        // per-CPU data they touch is not shared with a test's thread.
        host_set_cpu((int)nr_cpu_ids - 1);
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            work_cv.wait(g, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return; // stopping with nothing left
            std::deque<callback> batch;
            batch.swap(queue);
            g.unlock();
            urcu_memb_synchronize_rcu();
            for (const callback &cb : batch) {
                if (cb.func)
                    cb.func(cb.head);
                else
                    kvfree(cb.ptr);
            }
            g.lock();
            done += batch.size();
            done_cv.notify_all();
        }
    }
    void enqueue(const callback &cb)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(cb);
            queued++;
        }
        work_cv.notify_one();
    }
    void wait_all()
    {
        std::unique_lock<std::mutex> g(lock);
        unsigned long target = queued;
        done_cv.wait(g, [&] { return done >= target; });
    }
};

callback_worker &worker()
{
    static callback_worker w;
    return w;
}

} // namespace

void rcu_read_lock(void)
{
    this_reader.ensure();
    urcu_memb_read_lock();
}

void rcu_read_unlock(void) { urcu_memb_read_unlock(); }

bool rcu_read_lock_held(void) { return this_reader.registered && urcu_memb_read_ongoing(); }

void synchronize_rcu(void) { urcu_memb_synchronize_rcu(); }

void call_rcu(rcu_head *head, rcu_callback_t func) { worker().enqueue({head, func, nullptr}); }

void kvfree_call_rcu(rcu_head *head, void *ptr) { worker().enqueue({head, nullptr, ptr}); }

void rcu_barrier(void) { worker().wait_all(); }

// The library finds its grace periods by itself: the tick has nothing to tell it.
void rcu_sched_clock_irq(int user) {}
