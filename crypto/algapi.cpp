// The registry's write side: registering algorithms behind their self-test,
// templates and the instances they build, and tearing down instances when
// what they are built on goes away or is bettered.
#include <ovrel/bug.h>
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/module.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

#include "internal.h"

// Registering puts an algorithm on crypto_alg_list together with a test larval; the result comes
// back through crypto_alg_tested, which marks the algorithm tested, serves waiting larvals and
// collects the instances it supersedes. Instances depend on algorithms through spawns, linked on
// the alg_users list of what they use, so a removal can walk from an algorithm to whatever is
// built on it. The lists change under crypto_alg_sem held for writing, while references to doomed
// instances are dropped after its release. Spawns are grabbed before their instance is registered,
// and one that died in between makes registration answer -EAGAIN.
LIST_HEAD(crypto_tmpl_list);

// Limits every implementation must respect: buffers are bounced through
// stack copies of these sizes.
static constexpr u32 MAX_ALIGNMASK = 63;
static constexpr u32 MAX_BLOCKSIZE = 160;
static constexpr u32 MAX_CIPHER_ALIGNMASK = 15;
static constexpr u32 MAX_CIPHER_BLOCKSIZE = 16;

// Besides checking, this resets the reference count, so it must not run on an algorithm already in
// use.
static int crypto_check_alg(crypto_alg *alg)
{
    // Every implementation is built into the image (there are no loadable
    // modules), so there is no module signature to check in FIPS mode.
    if (!alg->alg_name[0] || !alg->alg_driver_name[0])
        return -EINVAL;
    // The mask must be a power of two minus one: 15 & 16 is 0 and passes, 12 & 13 is 12 and is
    // refused. Zero passes too.
    if (alg->alg_alignmask & (alg->alg_alignmask + 1))
        return -EINVAL;
    if (alg->alg_alignmask > MAX_ALIGNMASK || alg->alg_blocksize > MAX_BLOCKSIZE)
        return -EINVAL;
    if (!alg->alg_type && (alg->alg_flags & ALGT_MASK) == ALGT_CIPHER) {
        if (alg->alg_alignmask > MAX_CIPHER_ALIGNMASK || alg->alg_blocksize > MAX_CIPHER_BLOCKSIZE)
            return -EINVAL;
    }
    if (alg->alg_priority < 0)
        return -EINVAL;
    // This reference belongs to the registration itself; the unregister functions expect the count
    // to be back at 1 before they free anything.
    refcount_set(&alg->alg_refcnt, 1);
    return 0;
}

static void crypto_free_instance(crypto_instance *inst)
{
    if (inst->inst_alg.alg_type && inst->inst_alg.alg_type->free)
        inst->inst_alg.alg_type->free(inst);
}

static void crypto_destroy_instance_workfn(work_struct *w)
{
    auto *inst = container_of(w, crypto_instance, inst_free_work);
    // Read before the free, because inst may be gone afterwards.
    crypto_template *tmpl = inst->inst_tmpl;
    crypto_free_instance(inst);
    // Gives back the reference crypto_remove_instance took to keep the template's module in place
    // until now.
    module_put(tmpl->tmpl_module);
}

// The last reference may go in contexts that cannot run the front end's
// free, so it runs from the system work queue.
static void crypto_destroy_instance(crypto_alg *alg)
{
    auto *inst = container_of(alg, crypto_instance, inst_alg);
    INIT_WORK(&inst->inst_free_work, crypto_destroy_instance_workfn);
    schedule_work(&inst->inst_free_work);
}

// Moves one instance from the registry onto list, where crypto_remove_final later drops its
// reference. Needs crypto_alg_sem held for writing.
static void crypto_remove_instance(crypto_instance *inst, list_head *list)
{
    crypto_template *tmpl = inst->inst_tmpl;
    // An instance with two doomed spawns is reached twice; the second visit ends here.
    if (crypto_is_dead(&inst->inst_alg))
        return;
    inst->inst_alg.alg_flags |= ALGF_DEAD;
    // inst_tmpl is set only once the instance is on the lists, so without it there is nothing to
    // unlink. The module reference is for the deferred free.
    if (!tmpl || !try_module_get(tmpl->tmpl_module))
        return;
    list_move(&inst->inst_alg.alg_list, list);
    hlist_del_init(&inst->inst_node);
    inst->inst_alg.alg_destroy = crypto_destroy_instance;
    BUG_ON(!list_empty(&inst->inst_alg.alg_users));
}

// Backtracks one step of the walk below: answers the next list of spawns
// to descend into, or null when the walk is over.
static list_head *crypto_more_spawns(list_head *stack, list_head *top, list_head *secondary)
{
    // The stack holds the path from a direct user of the algorithm to the last spawn visited,
    // deepest first.
    crypto_spawn *spawn = list_first_entry_or_null(stack, crypto_spawn, spawn_list);
    if (!spawn)
        return nullptr;
    list_move(&spawn->spawn_list, secondary);
    crypto_spawn *n = list_first_entry_or_null(stack, crypto_spawn, spawn_list);
    // An empty stack means one direct user is finished, so the walk goes on with the next one on
    // top.
    if (!n)
        return top;
    // a path that leads to the replacement keeps every instance on it
    if (!spawn->spawn_dead)
        n->spawn_dead = false;
    // Siblings of the finished spawn are still on this list; once it is empty, the next call pops
    // n in turn.
    return &n->spawn_inst->inst_alg.alg_users;
}

// Collects on `list` every instance built (directly or through other
// instances) on `alg` that `nalg` can replace; with nalg null, everything
// built on alg. Caller holds crypto_alg_sem for writing.
static void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg)
{
    u32 new_type = (nalg ? nalg : alg)->alg_flags;
    LIST_HEAD(top);
    LIST_HEAD(stack);
    LIST_HEAD(secondary);
    crypto_spawn *spawn, *n;

    list_for_each_entry_safe(spawn, n, &alg->alg_users, spawn_list) {
        // A spawn whose mask covers a flag in which the replacement differs stays with the old
        // algorithm. With nalg null the flags are compared with themselves, so every spawn is
        // taken.
        if ((spawn->spawn_alg->alg_flags ^ new_type) & spawn->spawn_mask)
            continue;
        list_move(&spawn->spawn_list, &top);
    }

    list_head *spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, crypto_spawn, spawn_list);
            crypto_instance *inst = spawn->spawn_inst;
            list_move(&spawn->spawn_list, &stack);
            spawn->spawn_dead = !spawn->spawn_registered || &inst->inst_alg != nalg;
            // Before registration spawn_inst is not set to the instance, so the spawn is only
            // marked dead; registering its instance then fails with -EAGAIN.
            if (!spawn->spawn_registered)
                break;
            BUG_ON(&inst->inst_alg == alg);
            if (&inst->inst_alg == nalg)
                break;
            spawns = &inst->inst_alg.alg_users;
            // an instance not registered yet has no users
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(&stack, &top, &secondary)));

    // The dead marks are final only after the whole walk. Dead spawns stay linked to lists local
    // to this function, which is why crypto_drop_spawn must not unlink them.
    list_for_each_entry_safe(spawn, n, &secondary, spawn_list) {
        if (!spawn->spawn_dead)
            list_move(&spawn->spawn_list, &spawn->spawn_alg->alg_users);
        else if (spawn->spawn_registered)
            crypto_remove_instance(spawn->spawn_inst, list);
    }
}

static void crypto_remove_final(list_head *list)
{
    crypto_alg *alg, *n;
    // The safe iterator is needed because dropping the reference may free alg.
    list_for_each_entry_safe(alg, n, list, alg_list) {
        list_del_init(&alg->alg_list);
        crypto_alg_put(alg);
    }
}

// Adds the algorithm behind a new test larval. Caller holds crypto_alg_sem
// for writing.
static crypto_larval *__crypto_register_alg(crypto_alg *alg)
{
    if (crypto_is_dead(alg))
        return (crypto_larval *)ERR_PTR(-EAGAIN);
    INIT_LIST_HEAD(&alg->alg_users);
    // only the self-test may mark an implementation tested
    alg->alg_flags &= ~ALGF_TESTED;

    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (q == alg)
            return (crypto_larval *)ERR_PTR(-EEXIST);
        if (crypto_is_moribund(q))
            continue;
        // A larval conflicts only by driver name, as when that driver is still under test. One
        // sharing just alg_name may be waiting for this very algorithm.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->alg_driver_name, q->alg_driver_name))
                return (crypto_larval *)ERR_PTR(-EEXIST);
            continue;
        }
        // Implementations may share an alg_name, but one's alg_name may not be another's driver
        // name, or a lookup could mean either.
        if (!strcmp(q->alg_driver_name, alg->alg_name) || !strcmp(q->alg_name, alg->alg_driver_name))
            return (crypto_larval *)ERR_PTR(-EEXIST);
    }

    crypto_larval *larval = crypto_larval_alloc(alg->alg_name, alg->alg_flags | ALGF_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    // The larval holds its own reference, so alg outlives a running test.
    larval->finished_alg = crypto_mod_get(alg);
    if (!larval->finished_alg) {
        kfree(larval);
        return (crypto_larval *)ERR_PTR(-ENOENT);
    }
    refcount_set(&larval->alg.alg_refcnt, 1);
    // crypto_alg_tested finds the larval by this driver name; the priority tells
    // crypto_alg_finish_registration that a better implementation is still under test.
    memcpy(larval->alg.alg_driver_name, alg->alg_driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.alg_priority = alg->alg_priority;

    list_add(&alg->alg_list, &crypto_alg_list);
    list_add(&larval->alg.alg_list, &crypto_alg_list);
    return larval;
}

// Must be called without crypto_alg_sem: crypto_alg_tested takes it for writing before completing
// the larval, so a caller holding it would wait forever.
void crypto_wait_for_test(crypto_larval *larval)
{
    int err = crypto_probing_notify(MSG_ALG_REGISTER, larval->finished_alg);
    // Any other answer means no test thread was started, so nothing would complete the larval.
    if (WARN_ON_ONCE(err != NOTIFY_STOP))
        goto out;
    err = wait_for_completion_killable(&larval->completion);
    WARN_ON(err);
    if (!err)
        blocking_notifier_call_chain(&crypto_chain, MSG_ALG_LOADED, larval);
out:
    crypto_larval_kill(&larval->alg);
}

// A return of 0 means registered, not that the self-test passed: a failed test leaves the
// algorithm listed without ALGF_TESTED.
int crypto_register_alg(crypto_alg *alg)
{
    // Lets an algorithm that was unregistered earlier come back; __crypto_register_alg turns dead
    // ones away.
    alg->alg_flags &= ~ALGF_DEAD;
    int err = crypto_check_alg(alg);
    if (err)
        return err;

    down_write(&crypto_alg_sem);
    crypto_larval *larval = __crypto_register_alg(alg);
    // While this is false the larval stays marked as not started, which is how
    // crypto_run_pending_tests finds it.
    bool test_started = crypto_boot_test_finished;
    if (!IS_ERR(larval))
        larval->test_started = test_started;
    up_write(&crypto_alg_sem);

    if (IS_ERR(larval))
        return (int)PTR_ERR(larval);
    if (test_started)
        crypto_wait_for_test(larval);
    return 0;
}

void crypto_unregister_alg(crypto_alg *alg)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    bool registered = crypto_alg_listed(alg);
    // The flag goes up under the lock that crypto_grab_spawn holds for its own check, so no new
    // spawn attaches once the users are collected.
    if (registered) {
        alg->alg_flags |= ALGF_DEAD;
        list_del_init(&alg->alg_list);
        crypto_remove_spawns(alg, &list, nullptr);
    }
    up_write(&crypto_alg_sem);

    if (WARN(!registered, "Algorithm %s is not registered", alg->alg_driver_name))
        return;
    if (WARN_ON(refcount_read(&alg->alg_refcnt) != 1))
        return;
    if (alg->alg_destroy)
        alg->alg_destroy(alg);
    crypto_remove_final(&list);
}

// All or nothing: if entry 2 fails, entries 1 and 0 are unregistered in that order and the error
// is returned.
int crypto_register_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++)
        crypto_unregister_alg(&algs[i]);
}

// The newly tested algorithm serves the placeholders waiting for its name
// and replaces what instances were built on worse implementations of it.
static void crypto_alg_finish_registration(crypto_alg *alg, list_head *list)
{
    // Stays true unless a larval of the same name has a higher priority. With 100 here and 300
    // still under test, waiters get -EAGAIN instead of the weaker algorithm.
    bool best = true;
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        if (strcmp(alg->alg_name, q->alg_name))
            continue;
        if (q->alg_priority > alg->alg_priority) {
            best = false;
            break;
        }
    }

    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (q == alg || crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            auto *larval = (crypto_larval *)q;
            // A larval may ask for the general name or for one driver, so either match counts.
            if (strcmp(alg->alg_name, q->alg_name) && strcmp(alg->alg_driver_name, q->alg_name))
                continue;
            // Test larvals have finished_alg from the start, so they are passed over like those
            // already served.
            if (larval->finished_alg)
                continue;
            if ((q->alg_flags ^ alg->alg_flags) & larval->mask)
                continue;
            // The reference taken here now belongs to the larval.
            if (best && crypto_mod_get(alg))
                larval->finished_alg = alg;
            else
                larval->finished_alg = (crypto_alg *)ERR_PTR(-EAGAIN);
            continue;
        }
        if (strcmp(alg->alg_name, q->alg_name))
            continue;
        // Instances on q are dropped if q has the same driver name, whatever its priority, or a
        // priority no higher than alg's. A strictly better q keeps them.
        if (strcmp(alg->alg_driver_name, q->alg_driver_name) && q->alg_priority > alg->alg_priority)
            continue;
        crypto_remove_spawns(q, list, alg);
    }
}

void crypto_alg_tested(const char *name, int err)
{
    LIST_HEAD(list);
    crypto_larval *test = nullptr;
    crypto_alg *q;

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        if (!strcmp(q->alg_driver_name, name)) {
            test = (crypto_larval *)q;
            break;
        }
    }
    if (!test) {
        up_write(&crypto_alg_sem);
        pr_err("alg: Unexpected test result for %s: %d\n", name, err);
        return;
    }

    // Takes the larval out of later searches by driver name.
    q->alg_flags |= ALGF_DEAD;
    crypto_alg *alg = test->finished_alg;
    // The algorithm may have been unregistered during its test; the result is then ignored.
    if (!crypto_is_dead(alg)) {
        bool passed = true;
        // -ECANCELED counts as a pass, but reserves the algorithm for internal use. Other errors
        // leave it untested.
        if (err == -ECANCELED)
            alg->alg_flags |= ALGF_FIPS_INTERNAL;
        else if (err)
            passed = false;
        else
            alg->alg_flags &= ~ALGF_FIPS_INTERNAL;
        if (passed) {
            alg->alg_flags |= ALGF_TESTED;
            crypto_alg_finish_registration(alg, &list);
        }
    }
    // Done after a failure as well, or crypto_wait_for_test would sleep on.
    complete_all(&test->completion);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

int crypto_register_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

int crypto_register_template(crypto_template *tmpl)
{
    crypto_template *q;
    int err = 0;
    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_tmpl_list, tmpl_list) {
        // Only the same object is a duplicate; names are not compared.
        if (q == tmpl) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        list_add(&tmpl->tmpl_list, &crypto_tmpl_list);
    up_write(&crypto_alg_sem);
    return err;
}

int crypto_register_templates(crypto_template *tmpls, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

// Takes two passes: under the lock the instances and whatever is built on them leave the registry,
// then the instances are freed directly. They must be out of use by then, as a count other than 1
// is a BUG.
void crypto_unregister_template(crypto_template *tmpl)
{
    LIST_HEAD(users);
    crypto_instance *inst;

    down_write(&crypto_alg_sem);
    BUG_ON(!tmpl->tmpl_list.next || list_empty(&tmpl->tmpl_list));
    list_del_init(&tmpl->tmpl_list);
    hlist_for_each_entry(inst, &tmpl->tmpl_instances, inst_node) {
        crypto_alg *alg = &inst->inst_alg;
        // One instance of this template may be built on another. The flag makes
        // crypto_remove_instance pass over those already handled, so they stay on tmpl_instances
        // for the second pass.
        alg->alg_flags |= ALGF_DEAD;
        BUG_ON(!crypto_alg_listed(alg));
        list_del_init(&alg->alg_list);
        crypto_remove_spawns(alg, &users, nullptr);
    }
    up_write(&crypto_alg_sem);

    hlist_node *next;
    for (hlist_node *pos = tmpl->tmpl_instances.first; pos; pos = next) {
        // The node lies inside the instance being freed, so its successor is read first.
        next = pos->next;
        inst = container_of(pos, crypto_instance, inst_node);
        BUG_ON(refcount_read(&inst->inst_alg.alg_refcnt) != 1);
        crypto_free_instance(inst);
    }
    tmpl->tmpl_instances.first = nullptr;
    crypto_remove_final(&users);
}

void crypto_unregister_templates(crypto_template *tmpls, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_template(&tmpls[i]);
}

// The result carries a module reference that the caller must drop, as cryptomgr_probe does. A
// match whose module cannot be held is skipped.
static crypto_template *__crypto_lookup_template(const char *name)
{
    crypto_template *q, *tmpl = nullptr;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_tmpl_list, tmpl_list) {
        if (strcmp(q->tmpl_name, name))
            continue;
        if (try_module_get(q->tmpl_module)) {
            tmpl = q;
            break;
        }
    }
    up_read(&crypto_alg_sem);
    return tmpl;
}

crypto_template *crypto_lookup_template(const char *name)
{
    crypto_template *tmpl = __crypto_lookup_template(name);
    if (!tmpl) {
        request_module("crypto-%s", name);
        tmpl = __crypto_lookup_template(name);
    }
    return tmpl;
}

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
    int err = crypto_check_alg(&inst->inst_alg);
    if (err)
        return err;
    inst->inst_alg.alg_module = tmpl->tmpl_module;
    inst->inst_alg.alg_flags |= ALGF_INSTANCE;

    u32 fips_internal = 0;
    down_write(&crypto_alg_sem);
    for (crypto_spawn *spawn = inst->inst_spawns, *next; spawn; spawn = next) {
        // What the spawn uses was removed since the grab. Spawns handled earlier in the loop have
        // given up their references, which spawn_registered tells crypto_drop_spawn.
        if (spawn->spawn_dead) {
            up_write(&crypto_alg_sem);
            return -EAGAIN;
        }
        next = spawn->spawn_next;
        spawn->spawn_inst = inst;
        spawn->spawn_registered = true;
        fips_internal |= spawn->spawn_alg->alg_flags;
        // from now on the users list ties the instance to the algorithm
        crypto_mod_put(spawn->spawn_alg);
    }
    inst->inst_alg.alg_flags |= fips_internal & ALGF_FIPS_INTERNAL;

    crypto_larval *larval = __crypto_register_alg(&inst->inst_alg);
    if (IS_ERR(larval)) {
        up_write(&crypto_alg_sem);
        return (int)PTR_ERR(larval);
    }
    // Instances are tested at once, even during boot, so crypto_run_pending_tests must not pick
    // this larval up.
    larval->test_started = true;
    hlist_add_head(&inst->inst_node, &tmpl->tmpl_instances);
    inst->inst_tmpl = tmpl;
    up_write(&crypto_alg_sem);

    crypto_wait_for_test(larval);
    return 0;
}

void crypto_unregister_instance(crypto_instance *inst)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    // Users go first, because crypto_remove_instance insists that alg_users is empty.
    crypto_remove_spawns(&inst->inst_alg, &list, nullptr);
    crypto_remove_instance(inst, &list);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

// Name cbc over aes with driver aes-generic gives cbc(aes) and cbc(aes-generic). snprintf returns
// the length the whole text needs, so a result of the buffer size or more means it was cut.
int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg)
{
    if (snprintf(inst->inst_alg.alg_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->alg_name) >=
        (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (snprintf(inst->inst_alg.alg_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->alg_driver_name) >=
        (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    if (WARN_ON_ONCE(!inst))
        return -EINVAL;
    // Lets callers pass the result of crypto_attr_alg_name unchecked.
    if (IS_ERR(name))
        return (int)PTR_ERR(name);

    // instances may be built on algorithms reserved for internal use
    crypto_alg *alg = crypto_find_alg(name, spawn->spawn_frontend, type | ALGF_FIPS_INTERNAL, mask);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);

    int err = -EAGAIN;
    down_write(&crypto_alg_sem);
    // The algorithm may have begun to die between the lookup and the lock. If not, the spawn keeps
    // the lookup's reference until registration or crypto_drop_spawn returns it.
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->spawn_list, &alg->alg_users);
        spawn->spawn_alg = alg;
        spawn->spawn_mask = mask;
        spawn->spawn_next = inst->inst_spawns;
        inst->inst_spawns = spawn;
        inst->inst_alg.alg_flags |= alg->alg_flags & ALGF_INHERITED;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    if (err)
        crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(crypto_spawn *spawn)
{
    if (!spawn->spawn_alg)
        return;
    down_write(&crypto_alg_sem);
    if (!spawn->spawn_dead)
        list_del(&spawn->spawn_list);
    up_write(&crypto_alg_sem);
    if (!spawn->spawn_registered)
        crypto_mod_put(spawn->spawn_alg);
}

// Answers the algorithm with a reference held, or -EAGAIN once the spawn is dead.
static crypto_alg *crypto_spawn_alg(crypto_spawn *spawn)
{
    crypto_alg *alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    crypto_alg *target = nullptr;

    down_read(&crypto_alg_sem);
    if (!spawn->spawn_dead) {
        alg = spawn->spawn_alg;
        if (!crypto_mod_get(alg)) {
            // its module is going away: hide it so the instance is rebuilt
            target = crypto_alg_get(alg);
            alg = (crypto_alg *)ERR_PTR(-EAGAIN);
        }
    }
    up_read(&crypto_alg_sem);

    if (target) {
        crypto_shoot_alg(target);
        crypto_alg_put(target);
    }
    return alg;
}

// On success the reference from crypto_spawn_alg goes with the new transform; otherwise it is
// given back here.
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return ERR_CAST<crypto_tfm>(alg);
    crypto_tfm *tfm = (crypto_tfm *)ERR_PTR(-EINVAL);
    if (!((alg->alg_flags ^ type) & mask)) {
        tfm = __crypto_alloc_tfm(alg, type, mask);
        if (!IS_ERR(tfm))
            return tfm;
    }
    crypto_mod_put(alg);
    return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *mem = crypto_create_tfm_node(alg, spawn->spawn_frontend, -1);
    if (IS_ERR(mem))
        crypto_mod_put(alg);
    return mem;
}

void crypto_report_strcpy(char (&field)[64], const char *s)
{
    // Clearing the whole field leaves no stale bytes behind a short string.
    memset(field, 0, sizeof(field));
    strscpy(field, s, sizeof(field));
}

// Late start-up: the self-tests of everything registered during boot, then
// every later registration tests before it returns. (Host builds have no
// start-up levels and call crypto_run_pending_tests themselves.)
[[maybe_unused]] static int crypto_algapi_init(void)
{
    crypto_init_proc();
    crypto_run_pending_tests();
    return 0;
}
// cryptomgr_init runs at the earlier arch_initcall level, so the listener that starts the tests is
// already there.
late_initcall(crypto_algapi_init);

void crypto_run_pending_tests(void)
{
    // The lock is released for each test, so the scan restarts from the head. Setting test_started
    // under the lock keeps a larval from being picked twice.
    for (;;) {
        crypto_larval *found = nullptr;
        crypto_alg *q;
        down_write(&crypto_alg_sem);
        list_for_each_entry(q, &crypto_alg_list, alg_list) {
            if (!crypto_is_larval(q) || crypto_is_moribund(q))
                continue;
            auto *larval = (crypto_larval *)q;
            if (!crypto_is_test_larval(larval) || larval->test_started)
                continue;
            larval->test_started = true;
            found = larval;
            break;
        }
        up_write(&crypto_alg_sem);
        if (!found)
            break;
        crypto_wait_for_test(found);
    }
    WRITE_ONCE(crypto_boot_test_finished, true);
}
