// Contended paths of the queued spinlock and the reader-writer spinlock.
//
// A second contender waits on the lock word itself as the pending waiter;
// every further contender queues a node of its own (one per interrupt nesting
// level of its CPU) and spins on that node, so the lock is handed over in
// arrival order and each waiter spins on its own cache line.
#include <ovrel/spinlock.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>

struct spin_queue_node {
    spin_queue_node *next;
    u32 locked;
    u32 count;
};

#define MAX_NODES 4
static DEFINE_PER_CPU_ALIGNED(spin_queue_node[MAX_NODES], spin_queue_nodes);

// The contended paths form the lock text range that in_lock_functions knows.
#ifdef VMOVREL_HOST
#define __lock_text
#else
#define __lock_text __section(".spinlock.text")
extern "C" char __lock_text_start[], __lock_text_end[];
#endif
// These are the lock primitives: they take locks by atomics on the lock word,
// which the lock analysis cannot follow, so each is exempt from it and only
// its declaration's annotation counts.

// Contention tracepoints; the tracing subsystem attaches to these.
static inline void trace_contention_begin(void *lock, unsigned flags) {}
static inline void trace_contention_end(void *lock, int ret) {}
#define LCB_F_SPIN 0x1
#define LCB_F_READ 0x2
#define LCB_F_WRITE 0x4

static inline u32 encode_tail(int cpu, int idx)
{
    return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}
static inline spin_queue_node *decode_tail(u32 tail)
{
    int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
    int idx = (tail >> _Q_TAIL_IDX_OFFSET) & 3;
    return &per_cpu_ptr(&spin_queue_nodes, cpu)[0][idx];
}
static inline u32 load_acquire(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

__lock_text noinline void queued_spin_lock_slowpath(spinlock *lock, u32 val) __no_thread_safety_analysis
{
    if (val == _Q_PENDING_VAL) {
        // a pending-to-locked hand-over may be in flight: let it finish
        int cnt = 1;
        while ((val = READ_ONCE(lock->val)) == _Q_PENDING_VAL && cnt--)
            cpu_relax();
    }
    if (!(val & ~0xffU)) {
        // only the locked byte (or nothing) is set: become the pending waiter
        u32 old = __atomic_fetch_or(&lock->val, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
        if (!(old & ~0xffU)) {
            if (old & 0xff)
                while (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE))
                    cpu_relax();
            __atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
            return;
        }
        if (!(old & _Q_PENDING_VAL))
            __atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
    }

    // queue
    spin_queue_node *nodes = this_cpu_ptr(&spin_queue_nodes)[0];
    int idx = (int)nodes[0].count++;
    u32 tail = encode_tail(smp_processor_id(), idx);
    trace_contention_begin(lock, LCB_F_SPIN);

    if (unlikely(idx >= MAX_NODES)) {
        for (;;) {
            u32 zero = 0;
            if (READ_ONCE(lock->val) == 0 &&
                __atomic_compare_exchange_n(&lock->val, &zero, _Q_LOCKED_VAL, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            cpu_relax();
        }
        goto release;
    }

    {
        spin_queue_node *node = &nodes[idx];
        // The nesting count must be stored before this node is set up: an
        // interrupt taking a contended lock in between would otherwise pick
        // the same node and overwrite it.
        barrier();
        node->locked = 0;
        node->next = nullptr;

        u32 zero = 0;
        if (READ_ONCE(lock->val) == 0 &&
            __atomic_compare_exchange_n(&lock->val, &zero, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            goto release;

        smp_wmb();
        u32 old_tail = (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_IDX_OFFSET),
                                                __ATOMIC_RELAXED)
                       << _Q_TAIL_IDX_OFFSET;
        spin_queue_node *next = nullptr;
        if (old_tail) {
            spin_queue_node *prev = decode_tail(old_tail);
            WRITE_ONCE(prev->next, node);
            while (!load_acquire(&node->locked))
                cpu_relax();
            next = READ_ONCE(node->next);
            if (next)
                __builtin_prefetch(next, 1);
        }

        // head of the queue: wait for the holder and the pending waiter
        while ((val = load_acquire(&lock->val)) & _Q_LOCKED_PENDING_MASK)
            cpu_relax();

        if ((val & _Q_TAIL_MASK) == tail) {
            if (__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                goto release;
        }
        __atomic_store_n(&lock->locked, 1, __ATOMIC_RELAXED);
        if (!next)
            while (!(next = READ_ONCE(node->next)))
                cpu_relax();
        __atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
    }
release:
    trace_contention_end(lock, 0);
    nodes[0].count--;
}

__lock_text noinline void queued_write_lock_slowpath(rwlock *lock) __no_thread_safety_analysis
{
    trace_contention_begin(lock, LCB_F_SPIN | LCB_F_WRITE);
    spin_lock(&lock->wait_lock);
    u32 cnts = 0;
    if (READ_ONCE(lock->cnts) != 0 ||
        !__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        __atomic_fetch_or(&lock->cnts, _QW_WAITING, __ATOMIC_RELAXED);
        for (;;) {
            cnts = _QW_WAITING;
            while (load_acquire(&lock->cnts) != _QW_WAITING)
                cpu_relax();
            if (__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
        }
    }
    spin_unlock(&lock->wait_lock);
    trace_contention_end(lock, 0);
}

// Whether the CPU serves an interrupt (hard, soft or NMI): the interrupt
// subsystem owns the nesting count and supplies this.
bool in_interrupt_context(void);

__lock_text noinline void queued_read_lock_slowpath(rwlock *lock) __no_thread_safety_analysis
{
    if (in_interrupt_context()) {
        // interrupt-context readers overtake a waiting writer
        while (load_acquire(&lock->cnts) & _QW_LOCKED)
            cpu_relax();
        return;
    }
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
    trace_contention_begin(lock, LCB_F_SPIN | LCB_F_READ);
    spin_lock(&lock->wait_lock);
    __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
    while (load_acquire(&lock->cnts) & _QW_LOCKED)
        cpu_relax();
    spin_unlock(&lock->wait_lock);
    trace_contention_end(lock, 0);
}

__lock_text noinline int _raw_read_trylock(rwlock *lock) __no_thread_safety_analysis
{
    if (READ_ONCE(lock->cnts) & _QW_WMASK)
        return 0;
    u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
    if (cnts & _QW_WMASK) {
        __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
        return 0;
    }
    return 1;
}

__lock_text noinline int _raw_write_trylock(rwlock *lock) __no_thread_safety_analysis
{
    u32 cnts = READ_ONCE(lock->cnts);
    if (cnts)
        return 0;
    return __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

bool in_lock_functions(unsigned long addr)
{
#ifdef VMOVREL_HOST
    return false;
#else
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
#endif
}
