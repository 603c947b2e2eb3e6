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

// --- segmented callback lists (RCU callbacks) ---------------------------------------
// Enough of the list operations for the other RCU flavours until the tree's
// own land: the same segments, advanced and accelerated by grace period.
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcutree.h>
STANDIN void rcu_cblist_init(rcu_cblist *rclp)
{
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
    rclp->len = 0;
}
STANDIN rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp)
{
    rcu_head *rhp = rclp->head;
    if (!rhp)
        return nullptr;
    rclp->len--;
    rclp->head = rhp->next;
    if (!rclp->head)
        rclp->tail = &rclp->head;
    return rhp;
}
STANDIN void rcu_segcblist_init(rcu_segcblist *l)
{
    l->head = nullptr;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        l->tails[i] = &l->head;
        l->gp_seq[i] = 0;
        l->seglen[i] = 0;
    }
    atomic_long_set(&l->len, 0);
    l->flags |= SEGCBLIST_ENABLED;
}
STANDIN void rcu_segcblist_add_len(rcu_segcblist *l, long v)
{
    smp_mb();
    atomic_long_add(v, &l->len);
    smp_mb();
}
STANDIN bool rcu_segcblist_ready_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && &l->head != READ_ONCE(l->tails[RCU_DONE_TAIL]);
}
STANDIN bool rcu_segcblist_pend_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && READ_ONCE(*READ_ONCE(l->tails[RCU_DONE_TAIL]));
}
STANDIN void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *rhp)
{
    rcu_segcblist_add_len(l, 1);
    l->seglen[RCU_NEXT_TAIL]++;
    rhp->next = nullptr;
    WRITE_ONCE(*l->tails[RCU_NEXT_TAIL], rhp);
    WRITE_ONCE(l->tails[RCU_NEXT_TAIL], &rhp->next);
}
STANDIN bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_head *rhp)
{
    if (rcu_segcblist_n_cbs(l) == 0)
        return false;
    rcu_segcblist_add_len(l, 1);
    rhp->next = nullptr;
    int i;
    for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
        if (l->tails[i] != l->tails[i - 1])
            break;
    l->seglen[i]++;
    WRITE_ONCE(*l->tails[i], rhp);
    for (; i <= RCU_NEXT_TAIL; i++)
        WRITE_ONCE(l->tails[i], &rhp->next);
    return true;
}
STANDIN void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
    if (!rcu_segcblist_ready_cbs(l))
        return;
    rclp->len = l->seglen[RCU_DONE_TAIL];
    l->seglen[RCU_DONE_TAIL] = 0;
    *rclp->tail = l->head;
    WRITE_ONCE(l->head, *l->tails[RCU_DONE_TAIL]);
    WRITE_ONCE(*l->tails[RCU_DONE_TAIL], nullptr);
    rclp->tail = l->tails[RCU_DONE_TAIL];
    for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
        if (l->tails[i] == l->tails[RCU_DONE_TAIL])
            WRITE_ONCE(l->tails[i], &l->head);
}
STANDIN void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq)
{
    if (!*l->tails[RCU_DONE_TAIL])
        return;
    int i, j;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (ULONG_CMP_LT(seq, l->gp_seq[i]))
            break;
        WRITE_ONCE(l->tails[RCU_DONE_TAIL], l->tails[i]);
        l->seglen[RCU_DONE_TAIL] += l->seglen[i];
        l->seglen[i] = 0;
    }
    if (i == RCU_WAIT_TAIL)
        return;
    for (j = RCU_WAIT_TAIL; j < i; j++)
        WRITE_ONCE(l->tails[j], l->tails[RCU_DONE_TAIL]);
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        if (l->tails[j] == l->tails[RCU_NEXT_TAIL])
            break;
        WRITE_ONCE(l->tails[j], l->tails[i]);
        l->seglen[j] = l->seglen[i];
        l->seglen[i] = 0;
        l->gp_seq[j] = l->gp_seq[i];
    }
}
STANDIN bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq)
{
    if (!*l->tails[RCU_DONE_TAIL])
        return false;
    // the highest non-empty waiting segment already early enough (done if none)
    int i;
    for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
        if (l->tails[i] != l->tails[i - 1] && ULONG_CMP_LT(l->gp_seq[i], seq))
            break;
    if (!*l->tails[i] || ++i >= RCU_NEXT_TAIL)
        return false;
    for (int k = i + 1; k <= RCU_NEXT_TAIL; k++) {
        l->seglen[i] += l->seglen[k];
        l->seglen[k] = 0;
    }
    for (; i < RCU_NEXT_TAIL; i++) {
        WRITE_ONCE(l->tails[i], l->tails[RCU_NEXT_TAIL]);
        l->gp_seq[i] = seq;
    }
    return true;
}
// Batched freeing has no deferred work to start.
STANDIN void kfree_rcu_scheduler_running(void) {}
STANDIN unsigned long get_state_synchronize_rcu(void) { return 0; }
// With the stand-in's synchronize_rcu the caller is always past a grace period.
STANDIN bool poll_state_synchronize_rcu(unsigned long oldstate) { return true; }
// No workqueue of RCU's own yet.
STANDIN workqueue_struct *rcu_gp_wq;
// --- the scheduler's RCU hooks (RCU): no grace periods to report to ----------------------
STANDIN void rcu_note_context_switch(bool preempt) {}
STANDIN void rcu_all_qs(void) {}
STANDIN void ct_idle_enter(void) {}
STANDIN void ct_idle_exit(void) {}
