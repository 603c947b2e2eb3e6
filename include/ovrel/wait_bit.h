/*
 * Lets tasks sleep on a single bit or on a variable's address without a queue head in the object
 * itself. The inline helpers try the bit first and go out of line, to a queue picked from the
 * shared table, only when it is set. Because unrelated words can land on the same queue, the wake
 * functions compare keys, and a woken waiter checks its bit or condition again. A waker must
 * change the bit or variable before it looks for waiters, with a full barrier between the two.
 */
#pragma once
// Bit and variable waits: one shared table of 256 wait queues; a waiter's
// entry carries the (word, bit) identity so that a wake-up of one bit wakes
// only that bit's waiters. Also a sleeping bit lock.
#include <ovrel/wait.h>
#include <ovrel/bitops.h>

struct wait_bit_key {
    void *flags; // the word holding the bit, or the variable's address
    int bit_nr;  // -1 for a variable wait
    unsigned long timeout; // tick deadline of the timed waits
};
typedef wait_bit_key bit_key;

// A wake function is handed only the inner wq_entry and gets from there to the key in the
// enclosing structure. An entry that uses the bit or variable wake functions must therefore be
// embedded here, and since the key comes first, a plain cast of the pointer would not find it.
struct wait_bit_queue_entry {
    wait_bit_key key;
    wait_queue_entry wq_entry;
};
typedef wait_bit_queue_entry bit_waiter;

// Leaves timeout at 0, so a timed wait has to store its deadline before its action runs.
#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { word, bit, 0 }
#define WAIT_BIT_TABLE_BITS 8

// Called while the bit is still set, normally to sleep. A result of 0 lets the wait go on and test
// the bit again; any other value ends it and becomes its result.
typedef int wait_bit_action_f(wait_bit_key *key, int mode);

void wait_bit_init(void);
// Waiter and waker must pass the same word and bit, since both select the queue; two bits of one
// word may use different queues.
wait_queue_head *bit_waitqueue(void *word, int bit);
wait_queue_head *__var_waitqueue(void *p);
int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags);
void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit);
// The caller clears the bit and issues a full barrier first.
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                  unsigned int mode);
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                       unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);
int bit_wait_io_timeout(wait_bit_key *key, int mode);

// Waits until the bit is clear; 0, or the action's error.
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode, unsigned long timeout)
{
    if (!test_bit(bit, word))
        return 0;
    // The deadline counts only with an action that looks at the key's timeout, hence
    // bit_wait_timeout here instead of bit_wait.
    return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
// Waits until the bit is clear and sets it; 0 when the caller owns it.
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
    // The old value decides ownership. With bit 3 and a word of 0, the first caller gets 0 back,
    // leaves the word at 8 and owns the lock; a second caller gets 1, changes nothing and has to
    // wait. An owner that calls this again would wait for itself.
    if (!test_and_set_bit(bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned mode)
{
    if (!test_and_set_bit(bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}
// For the bit's owner only. The bit comes first and the word second, the reverse of wake_up_bit().
static inline void clear_and_wake_up_bit(int bit, void *word)
{
    // Release ordering makes the owner's writes visible to whoever takes the bit next.
    clear_bit_unlock(bit, (unsigned long *)word);
    // Release ordering does not hold back later reads, so without this fence the check for waiters
    // could run before the clear is visible, and a task just queueing itself could sleep on a bit
    // already clear.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(word, bit);
}

// Sleeps (in `state`) until `condition` holds, on the variable's queue.
#define ___wait_var_event(var, condition, state, exclusive, ret, cmd)             \
    ({                                                                            \
        long __ret = ret;                                                         \
        wait_queue_head *__wq_head = __var_waitqueue(var);                        \
        wait_bit_queue_entry __wbq_entry;                                         \
        init_wait_var_entry(&__wbq_entry, var, exclusive ? WAIT_EXCLUSIVE : 0);   \
        for (;;) {                                                                \
            long __int = prepare_to_wait_event(__wq_head, &__wbq_entry.wq_entry, state); \
            if (condition)                                                        \
                break;                                                            \
            if (___wait_is_interruptible(state) && __int) {                       \
                __ret = __int;                                                    \
                break;                                                            \
            }                                                                     \
            cmd;                                                                  \
        }                                                                         \
        finish_wait(__wq_head, &__wbq_entry.wq_entry);                            \
        __ret;                                                                    \
    })
// The condition is evaluated anew on each round, so it must bear repetition. Whoever makes it true
// has to call wake_up_var() with the same address afterwards. The result is dropped because an
// uninterruptible wait has no error to report.
#define wait_var_event(var, condition)                                            \
    do {                                                                          \
        if (condition)                                                            \
            break;                                                                \
        (void)___wait_var_event(var, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
    } while (0)
// Gives 0 once the condition holds, or the error from queueing when a fatal signal ends the wait.
// The condition is tested before that error, so if both apply the result is 0.
#define wait_var_event_killable(var, condition)                                   \
    ({                                                                            \
        int __r = 0;                                                              \
        if (!(condition))                                                         \
            __r = ___wait_var_event(var, condition, TASK_KILLABLE, 0, 0, schedule()); \
        __r;                                                                      \
    })
// Each sleep stores the ticks left back into __ret: with a timeout of 100 and a wake-up after 30
// that makes the condition true, the result is 70. It is 0 when time ran out with the condition
// still false. The timeout argument is expanded twice, so it must have no side effects.
#define wait_var_event_timeout(var, condition, timeout)                           \
    ({                                                                            \
        long __ret = timeout;                                                     \
        if (!___wait_cond_timeout(condition))                                     \
            __ret = ___wait_var_event(var, ___wait_cond_timeout(condition),       \
                                      TASK_UNINTERRUPTIBLE, 0, timeout,           \
                                      __ret = schedule_timeout(__ret));           \
        __ret;                                                                    \
    })
