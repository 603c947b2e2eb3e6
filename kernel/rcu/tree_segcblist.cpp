// Plain and segmented RCU callback lists. Pure list handling: locking and
// interrupt masking are the caller's (the per-CPU list is touched only by its
// CPU with interrupts off, or under the offloading lock).
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcutree.h>
#include <ovrel/bug.h>

// Keeps RCU callbacks on singly linked lists whose tail is the address of the last next field, so
// appending needs no walk. The segmented list is one chain cut by an array of such tails: done
// callbacks first, then segments tied to a grace period number in gp_seq, then callbacks with no
// number yet. Enqueue adds at the end, accelerate assigns a number, advance moves finished
// segments to done, and the extract functions hand callbacks out on a plain list. Extraction
// leaves the total length alone, so the caller settles it separately, as merge does.
void rcu_cblist_init(rcu_cblist *rclp)
{
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
    rclp->len = 0;
}

void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp)
{
    *rclp->tail = rhp;
    // The record's next field is not cleared here, so it must already be null: dequeue follows it
    // to find the end.
    rclp->tail = &rhp->next;
    WRITE_ONCE(rclp->len, rclp->len + 1);
}

rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp)
{
    rcu_head *rhp = rclp->head;
    if (!rhp)
        return nullptr;
    rclp->len--;
    rclp->head = rhp->next;
    // With the last record gone, tail would still point into it, and the next enqueue would write
    // to a record the list no longer owns.
    if (!rclp->head)
        rclp->tail = &rclp->head;
    return rhp;
}

void rcu_cblist_flush_enqueue(rcu_cblist *drclp, rcu_cblist *srclp, rcu_head *rhp)
{
    drclp->head = srclp->head;
    // An empty source's tail is the address of its own head field. Copying that would make later
    // enqueues on drclp write into srclp.
    drclp->tail = drclp->head ? srclp->tail : &drclp->head;
    drclp->len = srclp->len;
    if (!rhp) {
        rcu_cblist_init(srclp);
    } else {
        rhp->next = nullptr;
        srclp->head = rhp;
        srclp->tail = &rhp->next;
        WRITE_ONCE(srclp->len, 1);
    }
}

static void rcu_segcblist_set_seglen(rcu_segcblist *l, int seg, long v) { WRITE_ONCE(l->seglen[seg], v); }
static void rcu_segcblist_add_seglen(rcu_segcblist *l, int seg, long v) { WRITE_ONCE(l->seglen[seg], l->seglen[seg] + v); }
// Moves the count of segment `from` into segment `to`.
static void rcu_segcblist_move_seglen(rcu_segcblist *l, int from, int to)
{
    if (from == to)
        return;
    long len = l->seglen[from];
    if (!len)
        return;
    rcu_segcblist_add_seglen(l, to, len);
    rcu_segcblist_set_seglen(l, from, 0);
}

void rcu_segcblist_inc_len(rcu_segcblist *l) { rcu_segcblist_add_len(l, 1); }

void rcu_segcblist_add_len(rcu_segcblist *l, long v)
{
    // full ordering both sides: rcu_barrier reads other CPUs' lengths
    smp_mb__before_atomic();
    atomic_long_add(v, &l->len);
    smp_mb__after_atomic();
}

long rcu_segcblist_n_segment_cbs(const rcu_segcblist *l)
{
    long len = 0;
    for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++)
        len += READ_ONCE(l->seglen[i]);
    return len;
}

void rcu_segcblist_init(rcu_segcblist *l)
{
    l->head = nullptr;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        // Tails that all hold the address of head mean that each segment is empty; the first
        // enqueue then writes head itself.
        l->tails[i] = &l->head;
        l->gp_seq[i] = 0;
        rcu_segcblist_set_seglen(l, i, 0);
    }
    atomic_long_set(&l->len, 0);
    rcu_segcblist_set_flags(l, SEGCBLIST_ENABLED);
}

void rcu_segcblist_disable(rcu_segcblist *l)
{
    WARN_ON_ONCE(!rcu_segcblist_empty(l));
    WARN_ON_ONCE(rcu_segcblist_n_cbs(l));
    rcu_segcblist_clear_flags(l, SEGCBLIST_ENABLED);
}

void rcu_segcblist_offload(rcu_segcblist *l, bool offload)
{
    if (offload)
        rcu_segcblist_set_flags(l, SEGCBLIST_LOCKING | SEGCBLIST_OFFLOADED);
    else
        rcu_segcblist_clear_flags(l, SEGCBLIST_OFFLOADED);
}

bool rcu_segcblist_ready_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && &l->head != READ_ONCE(l->tails[RCU_DONE_TAIL]);
}

bool rcu_segcblist_pend_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && !rcu_segcblist_restempty(l, RCU_DONE_TAIL);
}

rcu_head *rcu_segcblist_first_cb(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) ? l->head : nullptr;
}

rcu_head *rcu_segcblist_first_pend_cb(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) ? *l->tails[RCU_DONE_TAIL] : nullptr;
}

bool rcu_segcblist_nextgp(const rcu_segcblist *l, unsigned long *lp)
{
    if (!rcu_segcblist_pend_cbs(l))
        return false;
    *lp = l->gp_seq[RCU_WAIT_TAIL];
    return true;
}

void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *rhp)
{
    rcu_segcblist_inc_len(l);
    rcu_segcblist_add_seglen(l, RCU_NEXT_TAIL, 1);
    rhp->next = nullptr;
    WRITE_ONCE(*l->tails[RCU_NEXT_TAIL], rhp);
    WRITE_ONCE(l->tails[RCU_NEXT_TAIL], &rhp->next);
}

bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_head *rhp)
{
    if (!rcu_segcblist_n_cbs(l))
        return false;
    rcu_segcblist_inc_len(l);
    smp_mb(); // length before the record becomes visible
    rhp->next = nullptr;
    int i;
    // Finds the last non-empty segment, so that rhp becomes ready together with the callbacks
    // before it. The done segment takes it if the later ones are empty, even when the chain is
    // empty because its callbacks were extracted but are still counted.
    for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
        if (l->tails[i] != l->tails[i - 1])
            break;
    rcu_segcblist_add_seglen(l, i, 1);
    WRITE_ONCE(*l->tails[i], rhp);
    for (; i <= RCU_NEXT_TAIL; i++)
        WRITE_ONCE(l->tails[i], &rhp->next);
    return true;
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
    if (!rcu_segcblist_ready_cbs(l))
        return;
    rclp->len = l->seglen[RCU_DONE_TAIL];
    *rclp->tail = l->head;
    // Head has to pick up the first pending callback before the next line cuts the chain, or the
    // rest would be lost.
    WRITE_ONCE(l->head, *l->tails[RCU_DONE_TAIL]);
    WRITE_ONCE(*l->tails[RCU_DONE_TAIL], nullptr);
    rclp->tail = l->tails[RCU_DONE_TAIL];
    // Runs downward so that the done tail, the value compared against, changes last. Tails A, A,
    // B, B become head, head, B, B.
    for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
        if (l->tails[i] == l->tails[RCU_DONE_TAIL])
            WRITE_ONCE(l->tails[i], &l->head);
    rcu_segcblist_set_seglen(l, RCU_DONE_TAIL, 0);
}

// Segment borders and grace period numbers are lost on the plain list, so insert_pend_cbs can only
// put these callbacks into the next segment, to wait for a new number.
void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
    if (!rcu_segcblist_pend_cbs(l))
        return;
    rclp->len = 0;
    *rclp->tail = *l->tails[RCU_DONE_TAIL];
    rclp->tail = l->tails[RCU_NEXT_TAIL];
    WRITE_ONCE(*l->tails[RCU_DONE_TAIL], nullptr);
    for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++) {
        rclp->len += l->seglen[i];
        WRITE_ONCE(l->tails[i], l->tails[RCU_DONE_TAIL]);
        rcu_segcblist_set_seglen(l, i, 0);
    }
}

void rcu_segcblist_insert_count(rcu_segcblist *l, rcu_cblist *rclp)
{
    rcu_segcblist_add_len(l, rclp->len);
}

void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    rcu_segcblist_add_seglen(l, RCU_DONE_TAIL, rclp->len);
    *rclp->tail = l->head;
    WRITE_ONCE(l->head, rclp->head);
    // Leading empty segments have their tails at head and must now end at the last inserted
    // record. The first tail that points elsewhere ends the loop, since no later one can point
    // back to head.
    for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++) {
        if (&l->head == l->tails[i])
            WRITE_ONCE(l->tails[i], rclp->tail);
        else
            break;
    }
    // The length stays in rclp, so insert_count can still be called after the splice.
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
}

void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    rcu_segcblist_add_seglen(l, RCU_NEXT_TAIL, rclp->len);
    WRITE_ONCE(*l->tails[RCU_NEXT_TAIL], rclp->head);
    WRITE_ONCE(l->tails[RCU_NEXT_TAIL], rclp->tail);
}

void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
    if (rcu_segcblist_restempty(l, RCU_DONE_TAIL))
        return;
    // Every segment whose grace period has ended joins the done segment.
    int i, j;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        // The comparison allows for counter wrap. With segments numbered 8 and 12 and seq 8, the
        // first one joins done and the loop stops at the second.
        if (ULONG_CMP_LT(seq, l->gp_seq[i]))
            break;
        WRITE_ONCE(l->tails[RCU_DONE_TAIL], l->tails[i]);
        rcu_segcblist_move_seglen(l, i, RCU_DONE_TAIL);
    }
    if (i == RCU_WAIT_TAIL)
        return;
    for (j = RCU_WAIT_TAIL; j < i; j++)
        WRITE_ONCE(l->tails[j], l->tails[RCU_DONE_TAIL]);
    // Compact the waiting segments down into the freed slots.
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        // This freed slot already ends where the whole list ends, so no waiting callbacks are left
        // to move down.
        if (l->tails[j] == l->tails[RCU_NEXT_TAIL])
            break;
        WRITE_ONCE(l->tails[j], l->tails[i]);
        rcu_segcblist_move_seglen(l, i, j);
        l->gp_seq[j] = l->gp_seq[i];
    }
}

bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
    if (rcu_segcblist_restempty(l, RCU_DONE_TAIL))
        return false;
    // The highest non-empty waiting segment whose grace period comes before
    // seq: everything after it can share grace period seq.
    int i;
    for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
        if (!rcu_segcblist_segempty(l, i) && ULONG_CMP_LT(l->gp_seq[i], seq))
            break;
    // Gives up if nothing follows segment i, or if i is the next-ready segment, because then no
    // slot is left to hold another number.
    if (rcu_segcblist_restempty(l, i) || ++i >= RCU_NEXT_TAIL)
        return false;
    for (int j = i + 1; j <= RCU_NEXT_TAIL; j++)
        rcu_segcblist_move_seglen(l, j, i);
    // With the wait segment at 8, next-ready empty and seq 12, i is next-ready here: it takes over
    // the callbacks of the next segment with number 12, and the next segment becomes empty.
    for (; i < RCU_NEXT_TAIL; i++) {
        WRITE_ONCE(l->tails[i], l->tails[RCU_NEXT_TAIL]);
        l->gp_seq[i] = seq;
    }
    return true;
}

// Source must still be enabled. On a disabled list both extractions return at once, and the final
// init would drop its callbacks.
void rcu_segcblist_merge(rcu_segcblist *dst, rcu_segcblist *src)
{
    rcu_cblist donecbs, pendcbs;
    rcu_cblist_init(&donecbs);
    rcu_cblist_init(&pendcbs);
    rcu_segcblist_extract_done_cbs(src, &donecbs);
    rcu_segcblist_extract_pend_cbs(src, &pendcbs);
    // Extraction did not lower this total, so it still covers the callbacks now on the two local
    // lists. It is added to dst before they are linked there.
    long src_len = rcu_segcblist_n_cbs(src);
    atomic_long_set(&src->len, 0);
    rcu_segcblist_add_len(dst, src_len);
    rcu_segcblist_insert_done_cbs(dst, &donecbs);
    rcu_segcblist_insert_pend_cbs(dst, &pendcbs);
    rcu_segcblist_init(src);
}
