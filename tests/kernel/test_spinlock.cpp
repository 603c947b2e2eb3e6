// Spinlocks on the real CPU: the uncontended paths never touch the queue.
#include <ovrel/ktest.h>
#include <ovrel/spinlock.h>

// Both tests try locks they already hold, on purpose; the lock analysis
// rightly rejects that, so their bodies are exempt from it.
static void spinlock_uncontended(ktest_state *__kt) __no_thread_safety_analysis
{
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    KEXPECT(lock.val == 1);
    KEXPECT(!spin_trylock(&lock));
    spin_unlock(&lock);
    KEXPECT(lock.val == 0);
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    KEXPECT(irqs_disabled());
    spin_unlock_irqrestore(&lock, flags);
    KEXPECT(lock.val == 0);
}

KTEST(spinlock_uncontended) { spinlock_uncontended(__kt); }

static void rwlock_trylock_leaves_no_reader(ktest_state *__kt) __no_thread_safety_analysis
{
    DEFINE_RWLOCK(l);
    write_lock(&l);
    KEXPECT(!read_trylock(&l));
    write_unlock(&l);
    KEXPECT(l.cnts == 0);
    read_lock(&l);
    read_lock(&l);
    KEXPECT(l.cnts == 2 * _QR_BIAS);
    KEXPECT(!write_trylock(&l));
    read_unlock(&l);
    read_unlock(&l);
    KEXPECT(l.cnts == 0);
}
KTEST(rwlock_trylock_leaves_no_reader) { rwlock_trylock_leaves_no_reader(__kt); }
