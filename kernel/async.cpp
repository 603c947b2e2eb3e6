// Asynchronous function calls. Every call takes the next cookie and joins
// its domain's pending list (and the global one for registered domains) in
// cookie order, so the first entry of a list is the lowest cookie still in
// progress; waiting for a cookie is waiting until that first entry is at or
// beyond it.
//
// Locking: async_lock (interrupts saved: calls may be scheduled with
// interrupts off) guards next_cookie and both kinds of pending lists.
#include <ovrel/async.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/gfp.h>
#include <ovrel/memblock.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/workqueue.h>

// Beyond this many outstanding calls new ones run in their caller.
#define MAX_WORK 32768

struct async_entry {
    list_head domain_list;
    list_head global_list;
    work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    async_domain *domain;
};

static DEFINE_SPINLOCK(async_lock);
static async_cookie_t next_cookie __guarded_by(async_lock) = 1;
static LIST_HEAD(async_global_pending); // guarded by async_lock
static atomic_t entry_count;
static DECLARE_WAIT_QUEUE_HEAD(async_done);

ASYNC_DOMAIN(async_dfl_domain);

static async_cookie_t lowest_in_progress(async_domain *domain)
{
    list_head *pending = domain ? &domain->pending : &async_global_pending;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;

    spin_lock_irqsave(&async_lock, flags);
    if (!list_empty(pending)) {
        async_entry *first;
        if (domain)
            first = list_first_entry(pending, async_entry, domain_list);
        else
            first = list_first_entry(pending, async_entry, global_list);
        ret = first->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

static void async_run_entry_fn(work_struct *work)
{
    async_entry *entry = container_of(work, async_entry, work);
    unsigned long flags;

    entry->func(entry->data, entry->cookie);

    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    wake_up(&async_done);
}

// Takes a cookie for a call that runs in its caller: it still counts in the
// order, but nobody can wait for it since it has finished on return.
static async_cookie_t async_run_now(async_func_t func, void *data)
{
    unsigned long flags;
    async_cookie_t cookie;

    spin_lock_irqsave(&async_lock, flags);
    cookie = next_cookie++;
    spin_unlock_irqrestore(&async_lock, flags);
    func(data, cookie);
    return cookie;
}

static async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node,
                                                   async_domain *domain, async_entry *entry)
{
    async_cookie_t newcookie;
    unsigned long flags;

    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    spin_lock_irqsave(&async_lock, flags);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    (void)queue_work_node(node, system_unbound_wq, &entry->work);
    return newcookie;
}

// Calls run on workers only once the workqueues exist: before that the
// unbound queue is not set up and a queued call would wait for good, so the
// call runs in its caller like any other that cannot be queued.
static bool async_can_queue(void) { return READ_ONCE(system_unbound_wq) != nullptr; }

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
                                          async_domain *domain)
{
    if (!domain)
        domain = &async_dfl_domain;
    async_entry *entry = nullptr;
    if (async_can_queue())
        entry = (async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        return async_run_now(func, data);
    }
    return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, device *dev)
{
    if (!async_can_queue())
        return false;
    async_entry *entry = (async_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        return false;
    }
    (void)__async_schedule_node_domain(func, dev, dev_to_node(dev), &async_dfl_domain, entry);
    return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain)
{
    (void)__cond_resched();
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full_domain(async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

bool current_is_async(void)
{
    work_struct *work = current_work();
    return work && work->func == async_run_entry_fn;
}
