// The optimistic-spin queue: spinners queue on per-CPU nodes and wait for
// their predecessor's hand-off; a spinner that must reschedule unqueues.
#include <ovrel/osq_lock.h>
#include <ovrel/sched.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>

struct optimistic_spin_node {
    optimistic_spin_node *next, *prev;
    int locked; // 1: the predecessor handed over
    int cpu;    // CPU number plus one
};

#ifdef VMOVREL_HOST
// Host threads stand in for CPUs: each thread takes a node of its own.
static optimistic_spin_node osq_host_nodes[256];
static std::atomic<int> osq_host_next{0};
static int osq_this_cpu(void)
{
    thread_local int id = osq_host_next++ % 256;
    return id;
}
static optimistic_spin_node *osq_node(int cpu) { return &osq_host_nodes[cpu]; }
#else
static DEFINE_PER_CPU(optimistic_spin_node, osq_node_pcpu);
static int osq_this_cpu(void) { return smp_processor_id(); }
static optimistic_spin_node *osq_node(int cpu) { return &per_cpu(osq_node_pcpu, cpu); }
#endif

static inline int encode_cpu(int cpu) { return cpu + 1; }
static inline optimistic_spin_node *decode_cpu(int val) { return osq_node(val - 1); }

// Waits for the successor of `node` (or makes `prev` the tail when there is
// none); answers the successor, or none.
static optimistic_spin_node *osq_wait_next(optimistic_spin_queue *lock, optimistic_spin_node *node,
                                           optimistic_spin_node *prev)
{
    int curr = encode_cpu(node->cpu - 1);
    int old = prev ? prev->cpu : 0;
    for (;;) {
        int expected = curr;
        if (atomic_read(&lock->tail) == curr &&
            __atomic_compare_exchange_n(&lock->tail.counter, &expected, old, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return nullptr; // this node was the tail
        if (READ_ONCE(node->next)) {
            optimistic_spin_node *next = xchg(&node->next, (optimistic_spin_node *)nullptr);
            if (next)
                return next;
        }
        cpu_relax();
    }
}

bool osq_lock(optimistic_spin_queue *lock)
{
    int cpu = osq_this_cpu();
    optimistic_spin_node *node = osq_node(cpu);
    int curr = encode_cpu(cpu);
    node->locked = 0;
    node->next = nullptr;
    node->cpu = curr;

    int old = atomic_xchg(&lock->tail, curr);
    if (old == 0)
        return true;

    optimistic_spin_node *prev = decode_cpu(old);
    node->prev = prev;
    smp_wmb();
    WRITE_ONCE(prev->next, node);

    while (!smp_load_acquire(&node->locked)) {
        if (need_resched())
            goto unqueue;
        cpu_relax();
    }
    return true;

unqueue:
    // Step 1: take ourselves off prev's next pointer.
    for (;;) {
        if (READ_ONCE(prev->next) == node) {
            optimistic_spin_node *expected = node;
            if (__atomic_compare_exchange_n(&prev->next, &expected, (optimistic_spin_node *)nullptr, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
                break;
        }
        if (smp_load_acquire(&node->locked))
            return true;
        cpu_relax();
        prev = READ_ONCE(node->prev); // a predecessor that left updated it
    }
    // Step 2: wait for our successor (or stop being the tail).
    optimistic_spin_node *next = osq_wait_next(lock, node, prev);
    if (!next)
        return false;
    // Step 3: link the successor to prev.
    WRITE_ONCE(next->prev, prev);
    WRITE_ONCE(prev->next, next);
    return false;
}

void osq_unlock(optimistic_spin_queue *lock)
{
    int curr = encode_cpu(osq_this_cpu());
    int expected = curr;
    if (__atomic_compare_exchange_n(&lock->tail.counter, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return;
    optimistic_spin_node *node = osq_node(curr - 1);
    optimistic_spin_node *next = xchg(&node->next, (optimistic_spin_node *)nullptr);
    if (next) {
        smp_store_release(&next->locked, 1);
        return;
    }
    next = osq_wait_next(lock, node, nullptr);
    if (next)
        smp_store_release(&next->locked, 1);
}
