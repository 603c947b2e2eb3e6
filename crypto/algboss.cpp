// The algorithm manager: the one listener of crypto_chain. A name nobody
// implements is built by its template in a "cryptomgr_probe" thread; a new
// registration is self-tested in a "cryptomgr_test" thread.
#include <ovrel/crypto/algapi.h>
#include <ovrel/err.h>
#include <ovrel/init.h>
#include <ovrel/kthread.h>
#include <ovrel/module.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Turns the two requests sent over the notifier chain into kernel threads. For a missing name, the
// larval's name is split into a template and parameters, packed as attributes, and the probe
// thread calls the template with them; for a new registration, the test thread passes the result
// to crypto_alg_tested. Each thread owns its parameter block and a module reference and releases
// both at its end, while the scheduling function does so if the thread cannot start. NOTIFY_STOP
// tells the sender that a thread is on its way.
struct crypto_attr_alg_slot {
    rtattr attr;
    crypto_attr_alg data;
};
struct crypto_attr_type_slot {
    rtattr attr;
    crypto_attr_type data;
};
static_assert(sizeof(crypto_attr_type_slot) == 12 && sizeof(crypto_attr_alg_slot) == 132);

struct probe_params {
    // Slot 0 holds the type, the parameters follow, and a null ends the array, hence two more
    // slots than parameters.
    rtattr *attr_slots[CRYPTOMGR_MAX_ATTRS + 2];
    crypto_attr_type_slot type_attr;
    crypto_attr_alg_slot attrs[CRYPTOMGR_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval *larval;
    u32 orig_type;
    u32 orig_mask;
};

struct test_params {
    char test_driver[CRYPTO_MAX_ALG_NAME];
    char test_alg[CRYPTO_MAX_ALG_NAME];
    u32 test_type;
};

// Passes every algorithm until the self-test manager with its table of
// known answers takes this over.
int cryptomgr_alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
    return 0;
}

static int cryptomgr_probe(void *data)
{
    auto *param = (probe_params *)data;
    crypto_template *tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        // -EAGAIN means something the instance builds on went away during creation, so the
        // template is run again with the same attributes. A pending signal ends the retries.
        do {
            err = tmpl->tmpl_create(tmpl, param->attr_slots);
        } while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->tmpl_module);
    }
    // waiters find the new instance through finished_alg, or get -ENOENT
    complete_all(&param->larval->completion);
    // Drops the reference taken when the probe was scheduled; the larval must not be touched after
    // this.
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

static int cryptomgr_schedule_probe(crypto_larval *larval)
{
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;
    auto *param = (probe_params *)kzalloc(sizeof(probe_params), GFP_KERNEL);
    if (!param)
        goto err_put_module;

    {
        // 4 KiB of names: too much for the caller's stack
        auto *names = (char(*)[CRYPTO_MAX_ALG_NAME])kmalloc(CRYPTOMGR_MAX_ATTRS * CRYPTO_MAX_ALG_NAME, GFP_KERNEL);
        if (!names)
            goto err_free_param;
        int n = cryptomgr_parse_name(larval->alg.alg_name, param->template_name, names, CRYPTOMGR_MAX_ATTRS);
        // On a parse error n is negative, so the loop does nothing and names is freed before the
        // error is acted on.
        for (int i = 0; i < n; i++) {
            param->attrs[i].attr.rta_len = sizeof(crypto_attr_alg_slot);
            param->attrs[i].attr.rta_type = ATTR_ALG;
            strscpy(param->attrs[i].data.name, names[i], CRYPTO_MAX_ALG_NAME);
            param->attr_slots[i + 1] = &param->attrs[i].attr;
        }
        kfree(names);
        if (n < 0)
            goto err_free_param;
        param->attr_slots[n + 1] = nullptr;
    }
    param->type_attr.attr.rta_len = sizeof(crypto_attr_type_slot);
    param->type_attr.attr.rta_type = ATTR_TYPE;
    // ALGF_TESTED describes the state of the lookup, not the kind of algorithm wanted, so the
    // template does not see it.
    param->type_attr.data.type = larval->alg.alg_flags & ~ALGF_TESTED;
    param->type_attr.data.mask = larval->mask & ~ALGF_TESTED;
    param->attr_slots[0] = &param->type_attr.attr;
    param->orig_type = larval->alg.alg_flags;
    param->orig_mask = larval->mask;
    // The thread may outlast the caller's interest in the larval, so it gets its own reference.
    param->larval = (crypto_larval *)crypto_alg_get(&larval->alg);

    if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr_probe"))) {
        // No thread exists to drop the reference, so it is dropped here.
        crypto_alg_put(&larval->alg);
        goto err_free_param;
    }
    return NOTIFY_STOP;

err_free_param:
    kfree(param);
err_put_module:
    module_put(THIS_MODULE);
    return NOTIFY_OK;
}

static int cryptomgr_test(void *data)
{
    // The names were copied when the test was scheduled, so this thread needs no pointer to the
    // algorithm; crypto_alg_tested finds the larval by driver name.
    auto *param = (test_params *)data;
    int err = 0;
    // internal algorithms are tested through the algorithms that use them
    if (!(param->test_type & ALGF_TESTED))
        err = cryptomgr_alg_test(param->test_driver, param->test_alg, param->test_type, ALGF_TESTED);
    crypto_alg_tested(param->test_driver, err);
    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

static int cryptomgr_schedule_test(crypto_alg *alg)
{
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;
    auto *param = (test_params *)kzalloc(sizeof(test_params), GFP_KERNEL);
    if (!param)
        goto err_put_module;
    memcpy(param->test_driver, alg->alg_driver_name, CRYPTO_MAX_ALG_NAME);
    memcpy(param->test_alg, alg->alg_name, CRYPTO_MAX_ALG_NAME);
    param->test_type = alg->alg_flags;
    // Set only in the copy, this makes the thread skip the test and report 0; the algorithm's own
    // flag is left to crypto_alg_tested.
    if (alg->alg_flags & ALGF_INTERNAL)
        param->test_type |= ALGF_TESTED;

    if (IS_ERR(kthread_run(cryptomgr_test, param, "cryptomgr_test"))) {
        kfree(param);
        goto err_put_module;
    }
    return NOTIFY_STOP;

// Without NOTIFY_STOP, crypto_wait_for_test warns and gives up instead of waiting for a thread
// that does not exist.
err_put_module:
    module_put(THIS_MODULE);
    return NOTIFY_OK;
}

static int cryptomgr_notify(notifier_block *nb, unsigned long msg, void *data)
{
    switch (msg) {
    case MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe((crypto_larval *)data);
    case MSG_ALG_REGISTER:
        return cryptomgr_schedule_test((crypto_alg *)data);
    default:
        return NOTIFY_DONE;
    }
}

static notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
};

static int __init cryptomgr_init(void)
{
    return crypto_register_notifier(&cryptomgr_notifier);
}
arch_initcall(cryptomgr_init);
