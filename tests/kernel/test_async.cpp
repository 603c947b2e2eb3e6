// Asynchronous calls in the image: every call runs, cookies come in
// scheduling order and a wait by cookie covers every earlier call.
#include <ovrel/async.h>
#include <ovrel/ktest.h>

static volatile int async_ktest_runs[4];

static void async_ktest_fn(void *data, async_cookie_t cookie)
{
    async_ktest_runs[(long)data]++;
}

KTEST(async_calls_run_in_cookie_order)
{
    async_cookie_t c[4];
    for (long i = 0; i < 4; i++) {
        async_ktest_runs[i] = 0;
        c[i] = async_schedule_node(async_ktest_fn, (void *)i, -1);
    }
    for (int i = 1; i < 4; i++)
        KEXPECT(c[i] == c[i - 1] + 1);
    async_synchronize_cookie(c[3]);
    for (int i = 0; i < 3; i++)
        KEXPECT(async_ktest_runs[i] == 1);
    async_synchronize_full();
    KEXPECT(async_ktest_runs[3] == 1);
}

KTEST(async_exclusive_domain_waits_on_its_own)
{
    static ASYNC_DOMAIN_EXCLUSIVE(dom);
    async_ktest_runs[0] = 0;
    (void)async_schedule_node_domain(async_ktest_fn, (void *)0L, -1, &dom);
    async_synchronize_full_domain(&dom);
    KEXPECT(async_ktest_runs[0] == 1);
    KEXPECT(!current_is_async());
}
