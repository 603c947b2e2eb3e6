// Stand-ins of RCU and context tracking (synchronization).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- RCU (synchronization) ------------------------------------------------------
// One CPU, no preemption: a grace period has passed whenever the caller is
// outside a read-side section, which is where synchronize_rcu is called.
// Callbacks wait in a list until the next synchronize_rcu or rcu_barrier.
// kvfree_call_rcu records wait in their own list, the head's offset in its
// record kept in place of the callback.
static rcu_head *rcu_pending, *kvfree_pending;
STANDIN void rcu_read_lock(void) { barrier(); }
STANDIN void rcu_read_unlock(void) { barrier(); }
STANDIN bool rcu_read_lock_held(void) { return true; }
static void rcu_run_pending(void)
{
    while (rcu_pending) {
        rcu_head *h = rcu_pending;
        rcu_pending = h->next;
        h->func(h);
    }
    while (kvfree_pending) {
        rcu_head *h = kvfree_pending;
        kvfree_pending = h->next;
        kvfree((char *)h - reinterpret_cast<uintptr_t>(h->func));
    }
}
STANDIN void synchronize_rcu(void) { rcu_run_pending(); }
STANDIN void rcu_barrier(void) { rcu_run_pending(); }
STANDIN void call_rcu(rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    head->next = rcu_pending;
    rcu_pending = head;
}
STANDIN void kvfree_call_rcu(rcu_head *head, void *ptr)
{
    head->func = reinterpret_cast<rcu_callback_t>((uintptr_t)((char *)head - (char *)ptr));
    head->next = kvfree_pending;
    kvfree_pending = head;
}

// context tracking: never enabled for busy CPUs; idle entries need nothing
// while RCU has no grace periods
STANDIN void ct_irq_enter(void) {}
STANDIN void ct_irq_exit(void) {}
STANDIN void ct_nmi_enter(void) {}
STANDIN void ct_nmi_exit(void) {}

// --- the scheduler's RCU hooks (RCU): no grace periods to report to ----------------------
STANDIN void rcu_note_context_switch(bool preempt) {}
STANDIN void rcu_all_qs(void) {}
STANDIN void ct_idle_enter(void) {}
STANDIN void ct_idle_exit(void) {}
