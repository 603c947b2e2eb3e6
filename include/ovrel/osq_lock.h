#pragma once
// The optimistic-spin queue: an MCS-style queue of per-CPU nodes that lets
// one spinner per lock spin on its owner while the others wait their turn.
#include <ovrel/atomic.h>

struct optimistic_spin_queue {
    atomic_t tail; // CPU number plus one of the last queued spinner; 0 empty
};
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(0) }
static inline void osq_lock_init(optimistic_spin_queue *lock) { atomic_set(&lock->tail, 0); }
static inline bool osq_is_locked(optimistic_spin_queue *lock) { return atomic_read(&lock->tail) != 0; }
// False when the caller gave up its place (it must reschedule).
[[nodiscard]] bool osq_lock(optimistic_spin_queue *lock);
void osq_unlock(optimistic_spin_queue *lock);
