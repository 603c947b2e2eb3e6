// Futex keys and queue entries inside the kernel, and the idle-futex wake
// from a user program (tests/kernel/user/futex_wake.c). The waiting and
// locking operations are tested by the musl programs tests/user/futex_*.c.
#include <ovrel/futex.h>
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/sched.h>
#include "ktest_user.h"

KTEST(futex_private_keys)
{
    futex_key a = FUTEX_KEY_INIT, b = FUTEX_KEY_INIT;
    u32 __user *w0 = (u32 __user *)0x10000000UL;
    u32 __user *w1 = (u32 __user *)0x10000004UL;
    u32 __user *next_page = (u32 __user *)0x10001000UL;
    // unaligned words fail before anything is touched; kernel addresses are
    // not user words
    KEXPECT(get_futex_key((u32 __user *)0x10000002UL, 0, &a, FUTEX_READ) == -EINVAL);
    KEXPECT(get_futex_key((u32 __user *)0xffff000000001000UL, 0, &a, FUTEX_READ) == -EFAULT);
    // private keys: the address space, the page and the offset
    KEXPECT(get_futex_key(w0, 0, &a, FUTEX_READ) == 0);
    KEXPECT(get_futex_key(w0, 0, &b, FUTEX_WRITE) == 0);
    KEXPECT(futex_match(&a, &b));
    KEXPECT(a.offset == 0 && a.word1 == 0x10000000UL && a.word0 == (u64)(unsigned long)current->mm);
    KEXPECT(get_futex_key(w1, 0, &b, FUTEX_READ) == 0);
    KEXPECT(!futex_match(&a, &b) && b.offset == 4 && b.word1 == a.word1);
    KEXPECT(get_futex_key(next_page, 0, &b, FUTEX_READ) == 0);
    KEXPECT(!futex_match(&a, &b) && b.offset == 0 && b.word1 == 0x10001000UL);
}

// futex_q_lock hands back the bucket it locked, which the lock analysis
// cannot see.
static void futex_queue_entries_body(ktest_state *__kt) __no_thread_safety_analysis
{
    futex_q q;
    futex_q_init(&q);
    KEXPECT(q.bitset == FUTEX_BITSET_MATCH_ANY && !q.lock_ptr && !q.pi_state);
    q.key = {0x1234, 0x5000, 8};
    futex_hash_bucket *hb = futex_q_lock(&q);
    KEXPECT(atomic_read(&hb->waiters) >= 1);
    int before = atomic_read(&hb->waiters);
    __futex_queue(&q, hb);
    KEXPECT(futex_top_waiter(hb, &q.key) == &q);
    futex_key other = q.key;
    other.offset = 12;
    KEXPECT(futex_top_waiter(hb, &other) == nullptr);
    spin_unlock(&hb->lock);
    KEXPECT(q.task == current);
    // the waiter takes itself off: counted out, and reported as not woken
    KEXPECT(futex_unqueue(&q) == 1);
    KEXPECT(atomic_read(&hb->waiters) == before - 1);

    // a waker marks it: lock_ptr cleared, the waiter sees "woken"
    futex_q_init(&q);
    q.key = {0x1234, 0x5000, 8};
    hb = futex_q_lock(&q);
    __futex_queue(&q, hb);
    DEFINE_WAKE_Q(wake_q);
    futex_wake_mark(&wake_q, &q);
    spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
    KEXPECT(q.lock_ptr == nullptr);
    KEXPECT(futex_unqueue(&q) == 0);
}

KTEST(futex_queue_entries) { futex_queue_entries_body(__kt); }

KTEST(futex_wake_user)
{
    int status = -1;
    KASSERT(ktest_user_run_named_arg("futex_wake", 10, &status) == 0);
    if (status != 0)
        pr_err("ktest: futex_wake: exit code %d, signal %d\n", ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(status == 0);
}
