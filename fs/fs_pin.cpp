// File-system pins: objects hung on a mount and its super block that are
// told to let go before the mount is destroyed or the super block turns
// read-only. Killers and the pin's own remover meet through `done` and the
// pin's wait queue.
#include <ovrel/fs_pin.h>
#include <ovrel/fs.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include "mount.h"

// Guards the membership of every s_pins and mnt_pins list.
static DEFINE_SPINLOCK(pin_lock);

void pin_remove(fs_pin *pin)
{
    spin_lock(&pin_lock);
    hlist_del_init_rcu(&pin->m_list);
    hlist_del_init_rcu(&pin->s_list);
    spin_unlock(&pin_lock);
    spin_lock_irq(&pin->wait.lock);
    pin->done = 1;
    wake_up_locked(&pin->wait);
    spin_unlock_irq(&pin->wait.lock);
}

void pin_insert(fs_pin *pin, vfsmount *m)
{
    spin_lock(&pin_lock);
    hlist_add_head_rcu(&pin->s_list, &m->mnt_sb->s_pins);
    hlist_add_head_rcu(&pin->m_list, &real_mount(m)->mnt_pins);
    spin_unlock(&pin_lock);
}

// The lock is taken and dropped on different branches of one loop.
void pin_kill(fs_pin *p) __no_thread_safety_analysis
{
    if (!p) {
        rcu_read_unlock();
        return;
    }
    DEFINE_WAIT(wait);
    spin_lock_irq(&p->wait.lock);
    if (likely(!p->done)) {
        p->done = -1;
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        p->kill(p);
        return;
    }
    if (p->done > 0) {
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        return;
    }
    // another task is killing it: wait for its pin_remove
    __add_wait_queue(&p->wait, &wait);
    while (true) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        if (likely(list_empty(&wait.entry)))
            break;
        // still queued: a wake-up for something else
        spin_lock_irq(&p->wait.lock);
        if (p->done > 0) {
            spin_unlock_irq(&p->wait.lock);
            break;
        }
    }
    rcu_read_unlock();
}

// Both kill the first pin of their list until none is left; each kill
// unlinks its pin through pin_remove.
void mnt_pin_kill(mount *m)
{
    while (true) {
        rcu_read_lock();
        hlist_node *q = READ_ONCE(m->mnt_pins.first);
        if (!q) {
            rcu_read_unlock();
            return;
        }
        pin_kill(hlist_entry(q, fs_pin, m_list));
    }
}

void group_pin_kill(hlist_head *p)
{
    while (true) {
        rcu_read_lock();
        hlist_node *q = READ_ONCE(p->first);
        if (!q) {
            rcu_read_unlock();
            return;
        }
        pin_kill(hlist_entry(q, fs_pin, s_list));
    }
}
