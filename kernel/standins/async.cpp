// Stand-ins of asynchronous calls, task work and user-mode helpers (synchronization, processes).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- asynchronous calls and task work (synchronization, processes) ------------------
// Without worker threads an asynchronous call runs at once in its caller.
static async_cookie_t next_async_cookie = 1;
STANDIN async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
                                          async_domain *domain)
{
    async_cookie_t cookie = next_async_cookie++;
    func(data, cookie);
    return cookie;
}
STANDIN void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain) {}
STANDIN void async_synchronize_full(void) {}
STANDIN void task_work_run(void) {}
STANDIN int __usermodehelper_set_disable_depth(int depth) { return 0; }
