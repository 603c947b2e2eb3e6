// Klists: lists whose nodes are reference-counted, so that iterators can
// stand on a node while another thread removes it. A removed node is only
// marked dead; it leaves the list when its last reference goes.
#include <ovrel/klist.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/atomic.h>

// Bit 0 of a node's owner word marks it dead.
#define KNODE_DEAD 1UL
#define KNODE_KLIST_MASK ~KNODE_DEAD

static klist *knode_klist(klist_node *knode)
{
    return (klist *)((unsigned long)READ_ONCE(knode->n_klist) & KNODE_KLIST_MASK);
}

static bool knode_dead(klist_node *knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

static void knode_set_klist(klist_node *knode, klist *klist)
{
    knode->n_klist = klist;
    WARN_ON(knode_dead(knode)); // a node is never added dead
}

static void knode_kill(klist_node *knode)
{
    WARN_ON(knode_dead(knode)); // deleted twice
    knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

static void add_head(klist *k, klist_node *n)
{
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

static void add_tail(klist *k, klist_node *n)
{
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

static void klist_node_init(klist *k, klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

void klist_add_head(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    add_head(k, n);
}

void klist_add_tail(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    add_tail(k, n);
}

void klist_add_behind(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

void klist_add_before(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

// A task waiting in klist_remove for its node to leave the list.
struct klist_waiter {
    list_head list;
    klist_node *node;
    task_struct *process;
    int woken;
};

static DEFINE_SPINLOCK(klist_remove_lock);
static LIST_HEAD(klist_remove_waiters);

static void klist_release(kref *kref)
{
    klist_node *n = container_of(kref, klist_node, n_ref);
    WARN_ON(!knode_dead(n));
    list_del(&n->n_node);
    spin_lock(&klist_remove_lock);
    list_head *pos, *tmp;
    list_for_each_safe(pos, tmp, &klist_remove_waiters) {
        klist_waiter *waiter = container_of(pos, klist_waiter, list);
        if (waiter->node != n)
            continue;
        list_del(&waiter->list);
        waiter->woken = 1;
        smp_mb();
        wake_up_process(waiter->process);
    }
    spin_unlock(&klist_remove_lock);
    knode_set_klist(n, nullptr);
}

// Drops one node reference under the list lock (the unlink in the release
// needs it); answers whether it was the last.
static bool klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

static void klist_put(klist_node *n, bool kill)
{
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;
    spin_lock(&k->k_lock);
    if (kill)
        knode_kill(n);
    if (!klist_dec_and_del(n))
        put = nullptr;
    spin_unlock(&k->k_lock);
    if (put)
        put(n);
}

void klist_del(klist_node *n) { klist_put(n, true); }

void klist_remove(klist_node *n)
{
    klist_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    spin_lock(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
    spin_unlock(&klist_remove_lock);

    klist_del(n);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

int klist_node_attached(klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (n && kref_get_unless_zero(&n->n_ref))
        i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

static klist_node *to_klist_node(list_head *n) { return container_of(n, klist_node, n_node); }

// One step of an iteration in either direction: leave the current node
// (dropping its reference), skip dead nodes, take a reference on the next
// live one.
static klist_node *klist_step(klist_iter *i, bool forward)
{
    void (*put)(klist_node *) = i->i_klist->put;
    klist_node *last = i->i_cur;
    klist_node *next;
    unsigned long flags;

    spin_lock_irqsave(&i->i_klist->k_lock, flags);
    if (last) {
        next = to_klist_node(forward ? last->n_node.next : last->n_node.prev);
        if (!klist_dec_and_del(last))
            put = nullptr;
    } else {
        next = to_klist_node(forward ? i->i_klist->k_list.next : i->i_klist->k_list.prev);
    }

    i->i_cur = nullptr;
    while (&next->n_node != &i->i_klist->k_list) {
        if (likely(!knode_dead(next))) {
            kref_get(&next->n_ref);
            i->i_cur = next;
            break;
        }
        next = to_klist_node(forward ? next->n_node.next : next->n_node.prev);
    }
    spin_unlock_irqrestore(&i->i_klist->k_lock, flags);

    if (put && last)
        put(last);
    return i->i_cur;
}

klist_node *klist_next(klist_iter *i) { return klist_step(i, true); }
klist_node *klist_prev(klist_iter *i) { return klist_step(i, false); }
