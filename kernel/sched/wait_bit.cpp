// Bit and variable waits over one shared, hashed table of wait queues.
#include <ovrel/wait_bit.h>
#include <ovrel/jiffies.h>
#include <ovrel/init.h>
#include <ovrel/errno.h>

// Waiters on a bit or a variable hash its address to one of a fixed set of shared queues, so no
// object needs a queue head of its own. Unrelated waiters can land on the same queue, so each
// entry carries a key and its wake function turns away wake-ups for other keys. A bit waiter
// queues itself, tests the bit, sleeps through an action callback and repeats. The waking side
// must change the bit or variable before it calls in here.
#define WAIT_TABLE_SIZE (1 << WAIT_BIT_TABLE_BITS)
// The table is usable before wait_bit_init runs: each head is initialised
// statically (self-linked), one initialiser per index.
template <typename T, T... I> struct wait_bit_table_of {
    static wait_queue_head table[sizeof...(I)];
};
// The pack expands to one initialiser per index because each head must hold its own element's
// address to be self-linked.
template <typename T, T... I>
wait_queue_head wait_bit_table_of<T, I...>::table[sizeof...(I)] = {__WAIT_QUEUE_HEAD_INITIALIZER(table[I])...};
static wait_queue_head (&bit_wait_table)[WAIT_TABLE_SIZE] =
    __make_integer_seq<wait_bit_table_of, unsigned int, WAIT_TABLE_SIZE>::table;

// The top 8 bits of a multiplicative hash of the identity.
static unsigned int wait_bit_hash(u64 val) { return (unsigned int)((val * 0x61C8864680B583EBULL) >> (64 - WAIT_BIT_TABLE_BITS)); }

wait_queue_head *bit_waitqueue(void *word, int bit)
{
    // Bits 0 to 63 fit in the six vacated low bits: address 0x1000 with bit 3 gives 0x40003. A
    // hash collision costs only extra key comparisons.
    u64 val = ((u64)(unsigned long)word << 6) | (u64)(s64)bit;
    return &bit_wait_table[wait_bit_hash(val)];
}

wait_queue_head *__var_waitqueue(void *p) { return &bit_wait_table[wait_bit_hash((u64)(unsigned long)p)]; }

// Answering 0 leaves the entry queued and the exclusive budget unspent, so the walk goes on to the
// next waiter. That also happens when the bit has been set again, since waking would only send the
// task back to sleep.
int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    auto *key = (wait_bit_key *)arg;
    auto *wait_bit = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, (unsigned long *)key->flags))
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

// Unlike wake_bit_function there is no state to test here, so a woken task must check its own
// condition again.
int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    auto *key = (wait_bit_key *)arg;
    auto *wbq_entry = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
    wbq_entry->key.flags = var;
    // The same -1 is passed by wake_up_var, which keeps variable waiters apart from waiters on a
    // real bit at that address.
    wbq_entry->key.bit_nr = -1;
    wbq_entry->key.timeout = 0;
    wbq_entry->wq_entry.flags = flags;
    wbq_entry->wq_entry.private_ = current;
    wbq_entry->wq_entry.func = var_wake_function;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit)
{
    // The budget of 1 wakes at most one matching exclusive waiter, while non-exclusive ones met
    // before it do not count.
    wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
    // no lock when nobody waits: the caller's barrier after clearing the bit
    // pairs with the waiters' barrier after queueing
    if (waitqueue_active(wq_head))
        (void)__wake_up(wq_head, TASK_NORMAL, 1, &key); // the count is of no use here
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                  unsigned int mode)
{
    int ret = 0;
    do {
        // Queueing and setting the task state come before the test, so a bit cleared after the
        // test still finds this waiter. Each pass queues the entry again if a wake-up removed it.
        prepare_to_wait(wq_head, &wbq_entry->wq_entry, mode);
        if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags))
            ret = (*action)(&wbq_entry->key, mode);
    } while (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags) && !ret);
    finish_wait(wq_head, &wbq_entry->wq_entry);
    // A failed action is reported even if the bit has cleared meanwhile, unlike in
    // __wait_on_bit_lock.
    return ret;
}

int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                       unsigned int mode)
{
    int ret = 0;
    for (;;) {
        (void)prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, mode); // queue emptiness is of no use here
        if (test_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
            ret = action(&wbq_entry->key, mode);
            // an interrupted waiter still takes the bit if it is clear below
            if (ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
        }
        // A failing waiter has already left the queue here. If it had used up the single exclusive
        // wake-up, this attempt still takes the free bit and returns 0, so the wake-up is not
        // lost.
        if (!test_and_set_bit(wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
            if (!ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
            return 0;
        } else if (ret) {
            return ret;
        }
    }
}

static void init_bit_waiter(wait_bit_queue_entry *w, void *word, int bit)
{
    w->key.flags = word;
    w->key.bit_nr = bit;
    w->key.timeout = 0;
    w->wq_entry.flags = 0;
    w->wq_entry.private_ = current;
    w->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&w->wq_entry.entry);
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    // The entry lives on this stack, so the wait loop must unlink it before returning.
    wait_bit_queue_entry w;
    init_bit_waiter(&w, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
                                    unsigned long timeout)
{
    wait_bit_queue_entry w;
    init_bit_waiter(&w, word, bit);
    // An absolute deadline, set after the initialiser zeroed the field, keeps repeated wake-ups
    // from extending the wait: start 1000 plus 50 gives 1050, and a wake-up at 1020 leaves 30.
    w.key.timeout = jiffies + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    wait_bit_queue_entry w;
    init_bit_waiter(&w, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &w, action, mode);
}

static int bit_wait_signal(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

int bit_wait(wait_bit_key *key, int mode)
{
    schedule();
    return bit_wait_signal(mode);
}

int bit_wait_io(wait_bit_key *key, int mode)
{
    io_schedule();
    return bit_wait_signal(mode);
}

int bit_wait_timeout(wait_bit_key *key, int mode)
{
    unsigned long now = READ_ONCE(jiffies);
    // Testing first keeps the unsigned subtraction below from wrapping to a huge timeout once the
    // deadline has passed.
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    (void)schedule_timeout(key->timeout - now); // the deadline is re-read on the next pass
    return bit_wait_signal(mode);
}

int bit_wait_io_timeout(wait_bit_key *key, int mode)
{
    unsigned long now = READ_ONCE(jiffies);
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    (void)io_schedule_timeout(key->timeout - now); // the deadline is re-read on the next pass
    return bit_wait_signal(mode);
}

void __init wait_bit_init(void)
{
    // Initialising a head empties its list, so this must run while nobody is queued.
    for (int i = 0; i < WAIT_TABLE_SIZE; i++)
        init_waitqueue_head(bit_wait_table + i);
}
