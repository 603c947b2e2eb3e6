#pragma once
// Asynchronous function calls: work that start-up runs in parallel and
// waits for by cookie.
#include <ovrel/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);
struct async_domain;

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
                                          struct async_domain *domain);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_synchronize_full(void);
