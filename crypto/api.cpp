// The algorithm registry's read side: finding the best implementation of a
// name, placeholders for names being built or tested, and transforms.
#include <ovrel/crypto/algapi.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/module.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

#include "internal.h"

// Turns an algorithm name into a referenced record, and that record into a transform. A lookup
// scans the list under crypto_alg_sem; when nothing fits it asks for modules, then lists a larval
// placeholder, so later requests for the same name and mask wait on its completion instead of
// starting their own. The notifier chain is told of the request, and finished_alg in the
// placeholder carries the outcome. A successful lookup holds both a record and a module reference;
// the allocation loops pass these to the transform and crypto_destroy_tfm gives them back. -EAGAIN
// means the search should be repeated.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
bool crypto_boot_test_finished;

// A waiter gives up on a placeholder after this long.
static constexpr unsigned long CRYPTO_LARVAL_TIMEOUT = 60 * HZ;

void crypto_free_sensitive(void *p)
{
    if (!p)
        return;
    // ksize covers the whole slab object, which can be larger than the size asked for, so the
    // slack is wiped too.
    memzero_explicit(p, ksize(p));
    kfree(p);
}

void crypto_alg_put(crypto_alg *alg)
{
    if (refcount_dec_and_test(&alg->alg_refcnt) && alg->alg_destroy)
        alg->alg_destroy(alg);
}

// Takes the module first, since the record may live in it; null means that failed and nothing is
// held.
crypto_alg *crypto_mod_get(crypto_alg *alg)
{
    return try_module_get(alg->alg_module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg *alg)
{
    // Read before the put, which may free the record holding this pointer.
    module *mod = alg->alg_module;
    crypto_alg_put(alg);
    module_put(mod);
}

// Needs crypto_alg_sem held. A driver-name match ends the scan whatever its priority; otherwise
// the highest priority with a matching alg_name wins, and on a tie the one met first. Entries of
// priority 100 and then 300 end with the second, the reference to the first being dropped on the
// way.
static crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = nullptr;
    // Lower than the -1 that crypto_larval_alloc gives placeholders, so one can still be found
    // when nothing better matches.
    int best = -2;
    crypto_alg *q;

    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (crypto_is_moribund(q))
            continue;
        if ((q->alg_flags ^ type) & mask)
            continue;
        // A request placeholder stands for one mask; its result might break the constraints of a
        // caller with another.
        if (crypto_is_larval(q) && !crypto_is_test_larval((crypto_larval *)q) &&
            ((crypto_larval *)q)->mask != mask)
            continue;
        bool exact = !strcmp(q->alg_driver_name, name);
        bool fuzzy = !strcmp(q->alg_name, name);
        if (!exact && !(fuzzy && q->alg_priority > best))
            continue;
        if (!crypto_mod_get(q))
            continue;
        best = q->alg_priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

static void crypto_larval_destroy(crypto_alg *alg)
{
    auto *larval = (crypto_larval *)alg;
    BUG_ON(!crypto_is_larval(alg));
    // Only a real record carries a reference; null and error values have nothing to put.
    if (!IS_ERR_OR_NULL(larval->finished_alg))
        crypto_mod_put(larval->finished_alg);
    kfree(larval);
}

// The reference count is still zero on return, so it must be set before the placeholder is
// published.
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = (crypto_larval *)kzalloc(sizeof(crypto_larval), GFP_KERNEL);
    if (!larval)
        return (crypto_larval *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&larval->alg.alg_list);
    INIT_LIST_HEAD(&larval->alg.alg_users);
    larval->mask = mask;
    larval->alg.alg_flags = ALGF_LARVAL | type;
    larval->alg.alg_priority = -1;
    larval->alg.alg_destroy = crypto_larval_destroy;
    strscpy(larval->alg.alg_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}

static crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return ERR_CAST<crypto_alg>(larval);
    // one reference for the list, one for the caller who waits
    refcount_set(&larval->alg.alg_refcnt, 2);

    crypto_alg *alg;
    down_write(&crypto_alg_sem);
    // Searched again under the write lock, as another caller may have added a match since the
    // first lookup. The new placeholder was then never visible to anyone and can be freed
    // directly.
    alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->alg_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

void crypto_larval_kill(crypto_alg *alg)
{
    auto *larval = (crypto_larval *)alg;
    down_write(&crypto_alg_sem);
    // Unlinked before the wake-up, so nobody can find a placeholder that is already finished.
    // Waiters hold their own references, which keep it alive past the put below.
    list_del_init(&alg->alg_list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}

// Before the late start-up nobody runs the pending self-tests, so a waiter
// runs the one it waits for; the flag makes sure only one waiter does.
static void crypto_start_test(crypto_larval *larval)
{
    if (!crypto_is_test_larval(larval) || READ_ONCE(larval->test_started))
        return;
    down_write(&crypto_alg_sem);
    // Two waiters can both pass the unlocked test above; only the first to get the lock reads
    // false here.
    bool started = larval->test_started;
    larval->test_started = true;
    up_write(&crypto_alg_sem);
    if (!started)
        crypto_wait_for_test(larval);
}

// Gives a counted record or an error pointer, never null. -ENOENT means the placeholder was
// finished without a result, -EAGAIN that there is a result but it can't be used.
crypto_alg *crypto_larval_wait(crypto_alg *alg)
{
    auto *larval = (crypto_larval *)alg;

    if (!READ_ONCE(crypto_boot_test_finished))
        crypto_start_test(larval);

    long timeout = wait_for_completion_killable_timeout(&larval->completion, CRYPTO_LARVAL_TIMEOUT);
    alg = larval->finished_alg;
    if (timeout < 0)
        alg = (crypto_alg *)ERR_PTR(-EINTR);
    else if (!timeout)
        alg = (crypto_alg *)ERR_PTR(-ETIMEDOUT);
    else if (!alg)
        alg = (crypto_alg *)ERR_PTR(-ENOENT);
    else if (IS_ERR(alg))
        ;
    else if (crypto_is_test_larval(larval) && !(alg->alg_flags & ALGF_TESTED))
        alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    else if (alg->alg_flags & ALGF_FIPS_INTERNAL)
        alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = (crypto_alg *)ERR_PTR(-EAGAIN);
    crypto_mod_put(&larval->alg);
    return alg;
}

// The first pass demands TESTED unless the caller named that bit. The second drops the demand, and
// so also finds placeholders that crypto_larval_add made for ordinary requests, whose flags and
// mask lack it.
static crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    // ordinary callers get only tested implementations
    u32 test = (type | mask) & ALGF_TESTED ? 0 : ALGF_TESTED;
    crypto_alg *alg;

    down_read(&crypto_alg_sem);
    alg = __crypto_alg_lookup(name, (type | test) & ~ALGF_FIPS_INTERNAL, (mask | test) & ~ALGF_FIPS_INTERNAL);
    if (alg) {
        // FIPS_INTERNAL is left out of the search and judged here, so that a refusal gives
        // -ENOENT. Null would make crypto_larval_lookup load modules and add a placeholder.
        bool refused;
        if ((type | mask) & ALGF_FIPS_INTERNAL)
            refused = (alg->alg_flags ^ type) & mask & ALGF_FIPS_INTERNAL;
        else
            refused = alg->alg_flags & ALGF_FIPS_INTERNAL;
        if (!crypto_is_larval(alg) && refused) {
            crypto_mod_put(alg);
            alg = (crypto_alg *)ERR_PTR(-ENOENT);
        }
    } else if (test) {
        // only an implementation that failed its self-test: say so
        alg = __crypto_alg_lookup(name, type, mask);
        if (alg && !crypto_is_larval(alg)) {
            crypto_mod_put(alg);
            alg = (crypto_alg *)ERR_PTR(-ELIBBAD);
        }
    }
    up_read(&crypto_alg_sem);
    return alg;
}

static crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name)
        return (crypto_alg *)ERR_PTR(-ENOENT);
    type &= ~(ALGF_LARVAL | ALGF_DEAD);
    mask &= ~(ALGF_LARVAL | ALGF_DEAD);

    crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg && !(mask & ALGF_NOLOAD)) {
        request_module("crypto-%s", name);
        // The -all request is skipped when mask has NEED_FALLBACK and type doesn't, that is, when
        // the caller rules out implementations needing a fallback.
        if (!((type ^ ALGF_NEED_FALLBACK) & mask & ALGF_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }

    if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
        alg = crypto_larval_wait(alg);
    else if (!alg)
        alg = crypto_larval_add(name, type, mask);
    return alg;
}

int crypto_probing_notify(unsigned long msg, void *data)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    // No listener took the message, so it is sent once more after the manager module has been
    // requested.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    }
    return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // internal algorithms are found only by callers that ask for them
    if (!((type | mask) & ALGF_INTERNAL))
        mask |= ALGF_INTERNAL;

    crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    crypto_alg *alg;
    if (crypto_probing_notify(MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval); // drops the caller's reference
    } else {
        crypto_mod_put(larval);
        alg = (crypto_alg *)ERR_PTR(-ENOENT);
    }
    // The list's reference has kept larval valid since the wait gave up the caller's. Others
    // waiting on it wake here and get -ENOENT if finished_alg is still null.
    crypto_larval_kill(larval); // drops the list's
    return alg;
}

crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask)
{
    if (frontend) {
        // type_mask_clear holds the bits kept from the caller, not those removed. The frontend's
        // own bits are added afterwards and so can't be masked away.
        type &= frontend->type_mask_clear;
        type |= frontend->type;
        mask &= frontend->type_mask_clear;
        mask |= frontend->type_mask_set;
    }
    return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

void crypto_shoot_alg(crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->alg_flags |= ALGF_DYING;
    up_write(&crypto_alg_sem);
}

// Context size plus the padding for alignment beyond CRYPTO_MINALIGN. If that were 8, an
// alg_alignmask of 63 would add 63 & ~7 = 56 bytes and one of 7 nothing.
unsigned int crypto_alg_extsize(crypto_alg *alg)
{
    return alg->alg_ctxsize + (alg->alg_alignmask & ~(CRYPTO_MINALIGN - 1));
}

static void crypto_tfm_failed(crypto_alg *alg, int err)
{
    // a constructor that asks to be retried: let the next-best one serve
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
}

// On success the transform takes over the caller's reference to alg; on failure the caller must
// still put it. If the type's init sets tfm_exit, alg_init is not called.
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask)
{
    unsigned int len = sizeof(crypto_tfm) + (alg->alg_alignmask & ~(CRYPTO_MINALIGN - 1)) + alg->alg_ctxsize;
    auto *tfm = (crypto_tfm *)kzalloc(len, GFP_KERNEL);
    if (!tfm)
        return (crypto_tfm *)ERR_PTR(-ENOMEM);
    tfm->tfm_alg = alg;
    tfm->tfm_node = -1;
    refcount_set(&tfm->tfm_refcnt, 1);

    int err = 0;
    if (alg->alg_type && alg->alg_type->init)
        err = alg->alg_type->init(tfm, type, mask);
    if (!err && !tfm->tfm_exit && alg->alg_init) {
        err = alg->alg_init(tfm);
        if (err && alg->alg_type && tfm->tfm_exit)
            tfm->tfm_exit(tfm);
    }
    if (err) {
        crypto_tfm_failed(alg, err);
        crypto_free_sensitive(tfm);
        return (crypto_tfm *)ERR_PTR(err);
    }
    return tfm;
}

crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
    int err;
    for (;;) {
        crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        // -EAGAIN starts over with a fresh lookup, which can find another record once
        // crypto_tfm_failed has marked this one dying. Other errors are final.
        if (err != -EAGAIN)
            break;
        if (fatal_signal_pending(current)) {
            err = -EINTR;
            break;
        }
    }
    return (crypto_tfm *)ERR_PTR(err);
}

// One zeroed block holds the frontend's part, the crypto_tfm and then what extsize asks for. With
// a frontend_size of 64 the transform sits at mem + 64, but mem is the pointer to free.
static void *crypto_alloc_tfmmem(crypto_alg *alg, const crypto_type *frontend, int node, gfp_t gfp)
{
    unsigned int len = frontend->frontend_size + sizeof(crypto_tfm) + frontend->extsize(alg);
    u8 *mem = (u8 *)__kmalloc_node(len, gfp | __GFP_ZERO, node);
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto *tfm = (crypto_tfm *)(mem + frontend->frontend_size);
    tfm->tfm_alg = alg;
    tfm->tfm_node = node;
    refcount_set(&tfm->tfm_refcnt, 1);
    return mem;
}

void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node)
{
    void *mem = crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL);
    if (IS_ERR(mem))
        return mem;
    auto *tfm = (crypto_tfm *)((u8 *)mem + frontend->frontend_size);

    int err = frontend->init_tfm ? frontend->init_tfm(tfm) : 0;
    if (!err && !tfm->tfm_exit && alg->alg_init) {
        err = alg->alg_init(tfm);
        if (err && alg->alg_type && tfm->tfm_exit)
            tfm->tfm_exit(tfm);
    }
    if (err) {
        crypto_tfm_failed(alg, err);
        crypto_free_sensitive(mem);
        return ERR_PTR(err);
    }
    return mem;
}

void *crypto_alloc_tfm_node(const char *name, const crypto_type *frontend, u32 type, u32 mask, int node)
{
    int err;
    for (;;) {
        crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            void *mem = crypto_create_tfm_node(alg, frontend, node);
            if (!IS_ERR(mem))
                return mem;
            crypto_mod_put(alg);
            err = (int)PTR_ERR(mem);
        }
        if (err != -EAGAIN)
            break;
        if (fatal_signal_pending(current)) {
            err = -EINTR;
            break;
        }
    }
    return ERR_PTR(err);
}

// The clone takes its own references. No init hook runs and the context isn't copied, so it stays
// zeroed for the caller to fill; GFP_ATOMIC keeps the allocation from sleeping.
void *crypto_clone_tfm(const crypto_type *frontend, crypto_tfm *otfm)
{
    crypto_alg *alg = otfm->tfm_alg;
    if (!crypto_mod_get(alg))
        return ERR_PTR(-ESTALE);
    void *mem = crypto_alloc_tfmmem(alg, frontend, otfm->tfm_node, GFP_ATOMIC);
    if (IS_ERR(mem)) {
        crypto_mod_put(alg);
        return mem;
    }
    auto *tfm = (crypto_tfm *)((u8 *)mem + frontend->frontend_size);
    tfm->tfm_flags = otfm->tfm_flags;
    tfm->tfm_exit = otfm->tfm_exit;
    return mem;
}

// mem is the start of the block, tfm the transform within it. Only the last reference tears down,
// and alg_exit runs only without a tfm_exit. The hooks come before the module put because their
// code may be in that module.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    if (!refcount_dec_and_test(&tfm->tfm_refcnt))
        return;
    crypto_alg *alg = tfm->tfm_alg;
    if (!tfm->tfm_exit && alg->alg_exit)
        alg->alg_exit(tfm);
    if (alg->alg_type && tfm->tfm_exit)
        tfm->tfm_exit(tfm);
    crypto_mod_put(alg);
    crypto_free_sensitive(mem);
}

void crypto_req_done(crypto_request_head *req, int err)
{
    auto *wait = (crypto_req_wait *)req->req_data;
    // Only says that a queued request has been started; a later call brings the result.
    if (err == -EINPROGRESS)
        return;
    wait->err = err;
    complete(&wait->completion);
}
