#pragma once
// Asynchronous function calls: start-up and device probing run independent
// slow steps in parallel. Each call gets a cookie in scheduling order; a
// caller can later wait until every call scheduled before a cookie has
// finished, globally or within one domain.
#include <ovrel/types.h>
#include <ovrel/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// The cookie that is above every real one: waiting for it waits for all.
#define ASYNC_COOKIE_MAX ((async_cookie_t)~0ULL)

// A set of calls that can be waited for apart from the others. Entries of a
// registered domain are also on the global list, so async_synchronize_full
// waits for them; an exclusive (unregistered) domain is waited for only on
// its own.
struct async_domain {
    list_head pending; // this domain's running entries in cookie order; guarded by async_lock
    unsigned registered : 1;
};

#define ASYNC_DOMAIN(_name) async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 1}
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
    async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 0}

struct device;

// Runs func(data, cookie) on an unbound worker, or at once in the caller when
// no entry can be had (no memory, too many outstanding calls, no workqueues
// yet). Never sleeps. Answers the call's cookie either way.
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
                                          async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
// Queues func(dev, cookie) in the default domain near the device's node;
// false (and func not called) when no entry can be had. May sleep.
[[nodiscard]] bool async_schedule_dev_nocall(async_func_t func, struct device *dev);

// Waits until every call with a cookie below `cookie` has finished: in the
// domain, or among all registered domains for a null domain.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_full_domain(async_domain *domain);
void async_synchronize_full(void);
// Whether the running task is an async call's worker.
bool current_is_async(void);
