// Run-once blocks. The static key is switched off from a work item: the
// patching it implies may sleep and must not happen under the spin lock.
#include <ovrel/once.h>
#include <ovrel/bug.h>
#include <ovrel/mutex.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/workqueue.h>

struct once_work {
    work_struct work;
    static_key_true *key;
    struct module *module;
};

static void once_deferred(work_struct *w)
{
    once_work *work = container_of(w, once_work, work);

    BUG_ON(!static_key_enabled(&work->key->key));
    static_key_disable(&work->key->key);
    module_put(work->module);
    kfree(work);
}

static void once_disable_jump(static_key_true *key, struct module *mod)
{
    once_work *w = (once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
    // Without the record the key stays on; done still keeps the block
    // from running again.
    if (!w)
        return;

    INIT_WORK(&w->work, once_deferred);
    w->key = key;
    w->module = mod;
    __module_get(mod);
    schedule_work(&w->work);
}

static DEFINE_SPINLOCK(once_lock);

bool __do_once_start(bool *done, unsigned long *flags) __try_acquires(true, once_lock)
{
    spin_lock_irqsave(&once_lock, *flags);
    if (*done) {
        spin_unlock_irqrestore(&once_lock, *flags);
        return false;
    }
    // Keep the lock: the caller runs its block and then __do_once_done.
    return true;
}

void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, struct module *mod)
    __releases(once_lock)
{
    *done = true;
    spin_unlock_irqrestore(&once_lock, *flags);
    once_disable_jump(once_key, mod);
}

static DEFINE_MUTEX(once_mutex);

bool __do_once_sleepable_start(bool *done) __try_acquires(true, once_mutex)
{
    mutex_lock(&once_mutex);
    if (*done) {
        mutex_unlock(&once_mutex);
        return false;
    }
    return true;
}

void __do_once_sleepable_done(bool *done, static_key_true *once_key, struct module *mod)
    __releases(once_mutex)
{
    *done = true;
    mutex_unlock(&once_mutex);
    once_disable_jump(once_key, mod);
}
