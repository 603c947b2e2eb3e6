#pragma once
// Futexes: threads sleep on 32-bit words of user memory and are woken by
// other threads. The kernel keeps no object per futex: a key derived from
// the word's address selects one bucket of a system-wide hash table, and
// each sleeper is a queue entry on that bucket's priority-sorted chain.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/atomic.h>
#include <ovrel/hrtimer.h>
#include <ovrel/list.h>
#include <ovrel/plist.h>
#include <ovrel/refcount.h>
#include <ovrel/rtmutex.h>
#include <ovrel/spinlock.h>
#include <ovrel/thread_safety.h>
#include <uapi/ovrel/futex.h>

struct task_struct;
struct mm_struct;
struct wake_q_head;
struct restart_block;

// Internal flags every futex operation carries.
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

// Kinds of a shared key, in the two low bits of `offset`.
#define FUTEX_KEY_INODE 1
#define FUTEX_KEY_MMSHARED 2

// Access asked of the page when a key is derived.
enum futex_access {
    FUTEX_READ = 0,
    FUTEX_WRITE = 1,
};

// Per-task futex exit state.
enum {
    FUTEX_STATE_OK = 0,
    FUTEX_STATE_EXITING = 1,
    FUTEX_STATE_DEAD = 2,
};

// The identity of a futex: (address space, page address) for private and
// anonymous shared words, (inode sequence number, page index) for words of
// file mappings; the word's page offset plus the kind in `offset`. All
// three fields are compared.
struct futex_key {
    u64 word0;
    u64 word1;
    u32 offset;
};

static inline bool futex_match(const futex_key *a, const futex_key *b)
{
    return a && b && a->word0 == b->word0 && a->word1 == b->word1 && a->offset == b->offset;
}

#define FUTEX_KEY_INIT {0, 0, 0}

// One bucket per cache line: the waiter count lets a wake on an idle futex
// return without the lock.
struct futex_hash_bucket {
    atomic_t waiters;
    spinlock lock;
    plist_head chain __guarded_by(lock);
} __attribute__((aligned(64)));
static_assert(sizeof(futex_hash_bucket) == 64);

struct futex_pi_state;
struct rt_mutex_waiter;

// Requeue hand-shake states of a waiter that waits to be moved onto a
// priority-inheritance futex.
enum {
    Q_REQUEUE_PI_NONE = 0,
    Q_REQUEUE_PI_IGNORE = 1,
    Q_REQUEUE_PI_IN_PROGRESS = 2,
    Q_REQUEUE_PI_WAIT = 3,
    Q_REQUEUE_PI_DONE = 4,
    Q_REQUEUE_PI_LOCKED = 5,
};

// One waiting thread, normally on its stack. `lock_ptr` is cleared (with
// release ordering) by the waker after the entry left its chain: null means
// "woken", and the entry may then vanish at once.
struct futex_q {
    plist_node list;
    task_struct *task;
    spinlock *lock_ptr;
    futex_key key;
    futex_pi_state *pi_state;
    rt_mutex_waiter *rt_waiter;
    futex_key *requeue_pi_key;
    u32 bitset;
    atomic_t requeue_state;
    task_struct *requeue_wait; // the waiter spinning on the hand-shake
};

// A fresh entry: all zero, match any bit.
static inline void futex_q_init(futex_q *q)
{
    __builtin_memset((void *)q, 0, sizeof(*q));
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// The kernel side of a contended priority-inheritance futex.
struct futex_pi_state {
    list_head list;           // in the owner's pi_state_list
    rt_mutex_base pi_mutex;   // the real-time mutex the waiters block on
    task_struct *owner;       // null after the owner died
    refcount_t refcount;
    futex_key key;
};

// One record of a vector wait with its queue entry.
struct futex_vector {
    futex_waitv w;
    futex_q q;
};

// ---- keys, buckets and queue entries (core.cpp) ----
[[nodiscard]] int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, enum futex_access rw);
futex_hash_bucket *futex_hash(const futex_key *key);
// The portable part of the hash: the bucket index of a key in a table of
// `size` (a power of two) buckets.
u32 futex_hash_index(const futex_key *key, u32 size);
// The table size for a number of possible CPUs (before the allocator's say).
unsigned long futex_hash_size_for(unsigned int cpus);
futex_hash_bucket *futex_q_lock(futex_q *q) __no_thread_safety_analysis;
void futex_q_unlock(futex_hash_bucket *hb) __no_thread_safety_analysis;
void __futex_queue(futex_q *q, futex_hash_bucket *hb) __requires(hb->lock);
void __futex_unqueue(futex_q *q) __no_thread_safety_analysis;
[[nodiscard]] int futex_unqueue(futex_q *q);
void futex_unqueue_pi(futex_q *q) __no_thread_safety_analysis;
futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key) __requires(hb->lock);
[[nodiscard]] int futex_get_value_locked(u32 *dest, u32 __user *from);
[[nodiscard]] int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
[[nodiscard]] int fault_in_user_writeable(u32 __user *uaddr);
hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns);
void futex_hb_waiters_inc(futex_hash_bucket *hb);
void futex_hb_waiters_dec(futex_hash_bucket *hb);
int futex_hb_waiters_pending(futex_hash_bucket *hb);
void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2) __no_thread_safety_analysis;
void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2) __no_thread_safety_analysis;

// ---- wait and wake (waitwake.cpp) ----
[[nodiscard]] int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
[[nodiscard]] int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_q *q,
                                   futex_hash_bucket **hb);
void futex_wait_queue(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout) __no_thread_safety_analysis;
long futex_wait_restart(restart_block *restart);
[[nodiscard]] int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
void futex_wake_mark(wake_q_head *wake_q, futex_q *q) __no_thread_safety_analysis;
[[nodiscard]] int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                                int nr_wake2, int op);
[[nodiscard]] int futex_wait_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to);

// Wake-op decoding (portable): the operation applied to the old value, and
// the comparison of the old value. -ENOSYS for codes outside the table.
struct futex_wake_op_decoded {
    unsigned int op;    // 0..4
    bool shift;         // operand is 1 << operand
    int oparg;          // sign-extended 12 bits
    unsigned int cmp;   // 0..5
    int cmparg;         // sign-extended 12 bits
};
futex_wake_op_decoded futex_wake_op_decode(u32 encoded);
// The new value of the word for `op` applied to `oldval`; -ENOSYS in *err
// for an unknown operation.
u32 futex_wake_op_apply(const futex_wake_op_decoded *d, u32 oldval, int *err);
// 1 or 0 for the comparison, -ENOSYS for an unknown comparison code.
int futex_wake_op_compare(const futex_wake_op_decoded *d, u32 oldval);

// ---- priority inheritance (pi.cpp) ----
[[nodiscard]] int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
[[nodiscard]] int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
[[nodiscard]] int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, futex_key *key,
                                       futex_pi_state **ps, task_struct *task, task_struct **exiting,
                                       int set_waiters) __requires(hb->lock);
[[nodiscard]] int fixup_pi_owner(u32 __user *uaddr, futex_q *q, int locked) __no_thread_safety_analysis;
void wait_for_owner_exiting(int ret, task_struct *exiting);
[[nodiscard]] int refill_pi_state_cache(void);
void get_pi_state(futex_pi_state *pi_state);
void put_pi_state(futex_pi_state *pi_state);
void pi_state_update_owner(futex_pi_state *pi_state, task_struct *new_owner);
void exit_pi_state_list(task_struct *curr);

// ---- requeue (requeue.cpp) ----
[[nodiscard]] int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
                                int nr_requeue, u32 *cmpval, int requeue_pi);
[[nodiscard]] int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
                                        u32 bitset, u32 __user *uaddr2);

// ---- robust lists and exit (robust.cpp) ----
// A new task: running normally, no robust lists, no owned states.
void futex_init_task(task_struct *tsk);
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
void futex_exit_recursive(task_struct *tsk);

// ---- system calls (syscalls.cpp) ----
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
