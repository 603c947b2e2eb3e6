// The algorithm registry in the running kernel: the null algorithms, a
// registration whose self-test is held back while two threads look the
// name up, a template built by the manager's probe thread, and the
// /proc/crypto text read by a user program.
#include <ovrel/completion.h>
#include <ovrel/crypto/algapi.h>
#include <ovrel/delay.h>
#include <ovrel/errno.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

#include "ktest_user.h"

namespace {

// Finds each null algorithm by its generic name, then calls its operations straight through the
// algorithm's function pointers, so the results come from the algorithm itself with no wrapper in
// between.
KTEST(crypto_api_null_algorithms)
{
    crypto_tfm *tfm = crypto_alloc_base("cipher_null", ALGT_CIPHER, ALGT_MASK);
    KASSERT(!IS_ERR(tfm));
    KEXPECT(!strcmp(tfm->tfm_alg->alg_driver_name, "cipher_null-generic"));
    KEXPECT(tfm->tfm_alg->alg_flags & ALGF_TESTED);
    const cipher_alg &c = tfm->tfm_alg->alg_u.alg_cipher;
    u8 in = 0x5a, out = 0;
    KEXPECT(c.cia_setkey(tfm, nullptr, 0) == 0);
    c.cia_encrypt(tfm, &out, &in);
    KEXPECT(out == 0x5a);
    crypto_free_tfm(tfm);

    tfm = crypto_alloc_base("compress_null", ALGT_COMPRESS, ALGT_MASK);
    KASSERT(!IS_ERR(tfm));
    const compress_alg &z = tfm->tfm_alg->alg_u.alg_compress;
    u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst[10] = {};
    // dlen carries the room in dst on entry and the produced length on return: 9 is one byte short
    // for 10 bytes of input and is refused, 10 fits exactly.
    unsigned int dlen = 9;
    KEXPECT(z.coa_compress(tfm, src, 10, dst, &dlen) == -EINVAL);
    dlen = 10;
    KEXPECT(z.coa_compress(tfm, src, 10, dst, &dlen) == 0);
    KEXPECT(dlen == 10 && !memcmp(src, dst, 10));
    crypto_free_tfm(tfm);

    // a lookup of the wrong kind finds nothing
    KEXPECT(PTR_ERR(crypto_alloc_base("cipher_null", ALGT_COMPRESS, ALGT_MASK)) == -ENOENT);
}

// ---- a fake cipher whose self-test result the test hands in itself ----

int held_back;
// Returning NOTIFY_STOP ends the chain, so callbacks of lower priority do not see this
// registration and its test stays pending until the result is handed in by hand. Other messages
// and other algorithms pass on with NOTIFY_DONE.
int hold_notify(notifier_block *, unsigned long msg, void *data)
{
    // ahead of the manager: keep the fake algorithm's test to ourselves
    if (msg == MSG_ALG_REGISTER && !strcmp(((crypto_alg *)data)->alg_driver_name, "ktest-fake-drv")) {
        // Written in the registering thread and polled by the test thread, hence the ONCE
        // accessors on both sides.
        WRITE_ONCE(held_back, held_back + 1);
        return NOTIFY_STOP;
    }
    return NOTIFY_DONE;
}
notifier_block hold_nb = {.notifier_call = hold_notify, .priority = 10};

// XOR with 0xff undoes itself, so one function serves as both encrypt and decrypt. The 16 bytes
// match alg_blocksize.
void fake_crypt(crypto_tfm *, u8 *dst, const u8 *src)
{
    for (int i = 0; i < 16; i++)
        dst[i] = src[i] ^ 0xff;
}

crypto_alg fake_alg = {
    .alg_flags = ALGT_CIPHER,
    .alg_blocksize = 16,
    .alg_priority = 100,
    .alg_name = "ktest-fake",
    .alg_driver_name = "ktest-fake-drv",
    .alg_u = {.alg_cipher = {.cia_min_keysize = 0, .cia_max_keysize = 0, .cia_encrypt = fake_crypt,
                             .cia_decrypt = fake_crypt}},
};

// Shared between the test and one thread: registration fills reg_err, a lookup reads name and
// fills tfm. The thread completes done last, so the results may be read once the wait returns.
struct lookup_job {
    const char *name;
    crypto_tfm *tfm;
    int reg_err;
    completion done;
};

int register_thread(void *data)
{
    auto *job = (lookup_job *)data;
    job->reg_err = crypto_register_alg(&fake_alg);
    complete(&job->done);
    return 0;
}

int lookup_thread(void *data)
{
    auto *job = (lookup_job *)data;
    job->tfm = crypto_alloc_base(job->name, ALGT_CIPHER, ALGT_MASK);
    complete(&job->done);
    return 0;
}

// ---- "ktwrap": a template whose instance forwards to its parameter ----

unsigned wrap_extsize(crypto_alg *alg) { return crypto_alg_extsize(alg); }
void wrap_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : ktest-wrapped\n"); }
int wrap_freed;
// The spawn lies inside the instance's own allocation, so it must be dropped before the kfree.
void wrap_free(crypto_instance *inst)
{
    crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
    wrap_freed++;
}
const crypto_type wrap_type = {
    .extsize = wrap_extsize, .show = wrap_show, .free = wrap_free, .type = ALGT_CIPHER,
    .type_mask_clear = ~ALGT_MASK, .type_mask_set = ALGT_MASK,
};

// Builds an instance around the cipher named in the parameter. After a successful registration the
// instance is released through wrap_free; until then every failure is undone here.
int wrap_create(crypto_template *tmpl, rtattr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALGT_CIPHER, &mask);
    if (err)
        return err;
    // One zeroed block holds the instance and, in its context area, the spawn. The zeroing matters
    // because the error path drops the spawn even when grabbing it failed.
    auto *inst = (crypto_instance *)kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL);
    if (!inst)
        return -ENOMEM;
    auto *spawn = (crypto_spawn *)crypto_instance_ctx(inst);
    // tb[1] is the template's first parameter, "ktest-fake" for "ktwrap(ktest-fake)".
    err = crypto_grab_spawn(spawn, inst, crypto_attr_alg_name(tb[1]), ALGT_CIPHER, ALGT_MASK | mask);
    if (!err)
        err = crypto_inst_setname(inst, tmpl->tmpl_name, spawn->spawn_alg);
    if (!err) {
        inst->inst_alg.alg_flags |= ALGT_CIPHER;
        inst->inst_alg.alg_priority = spawn->spawn_alg->alg_priority;
        inst->inst_alg.alg_blocksize = spawn->spawn_alg->alg_blocksize;
        // Must be set before registering, since it is how the registered instance reaches
        // wrap_free.
        inst->inst_alg.alg_type = &wrap_type;
        err = crypto_register_instance(tmpl, inst);
    }
    if (err) {
        crypto_drop_spawn(spawn);
        kfree(inst);
    }
    return err;
}

crypto_template wrap_tmpl = {.tmpl_create = wrap_create, .tmpl_name = "ktwrap"};

KTEST(crypto_api_held_test_template_and_proc)
{
    // Has to be in place before the registering thread starts, or the manager would receive the
    // message and run the test itself.
    KASSERT(crypto_register_notifier(&hold_nb) == 0);
    lookup_job reg = {.name = nullptr}, a = {.name = "ktest-fake"}, b = {.name = "ktest-fake-drv"};
    init_completion(&reg.done);
    init_completion(&a.done);
    init_completion(&b.done);

    // registration waits for the test result: in a thread of its own
    KASSERT(!IS_ERR(kthread_run(register_thread, &reg, "ktest_reg")));
    // Polls for about a second (200 rounds of 5 ms) until the registration has reached
    // hold_notify.
    for (int i = 0; i < 200 && !READ_ONCE(held_back); i++)
        msleep(5);
    KASSERT(READ_ONCE(held_back) == 1);
    KASSERT(!IS_ERR(kthread_run(lookup_thread, &a, "ktest_look1")));
    KASSERT(!IS_ERR(kthread_run(lookup_thread, &b, "ktest_look2")));
    msleep(50);
    // all three wait on the test larval
    KEXPECT(!completion_done(&reg.done) && !completion_done(&a.done) && !completion_done(&b.done));
    KEXPECT(!(fake_alg.alg_flags & ALGF_TESTED));

    // Reports success (0) under the driver name, which releases the registration and both lookups.
    crypto_alg_tested("ktest-fake-drv", 0);
    wait_for_completion(&reg.done);
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    crypto_unregister_notifier(&hold_nb);
    KEXPECT(reg.reg_err == 0);
    KEXPECT(fake_alg.alg_flags & ALGF_TESTED);
    lookup_job *jobs[] = {&a, &b};
    for (lookup_job *j : jobs) {
        KEXPECT(!IS_ERR(j->tfm));
        // KEXPECT carries on after a failure, so an error pointer must be skipped before it is
        // dereferenced.
        if (IS_ERR(j->tfm))
            continue;
        KEXPECT(j->tfm->tfm_alg == &fake_alg);
        crypto_free_tfm(j->tfm);
    }

    // the manager's probe thread builds the instance on the tested cipher
    KASSERT(crypto_register_template(&wrap_tmpl) == 0);
    crypto_alg *inst = crypto_alg_mod_lookup("ktwrap(ktest-fake)", ALGT_CIPHER, ALGT_MASK);
    KEXPECT(!IS_ERR(inst));
    if (!IS_ERR(inst)) {
        KEXPECT(!strcmp(inst->alg_driver_name, "ktwrap(ktest-fake-drv)"));
        KEXPECT((inst->alg_flags & (ALGF_INSTANCE | ALGF_TESTED)) == (ALGF_INSTANCE | ALGF_TESTED));
        crypto_mod_put(inst);
    }
    // The template exists but its parameter does not, so wrap_create fails at the grab and frees
    // its instance itself.
    KEXPECT(crypto_has_alg("ktwrap(no-such-alg)", ALGT_CIPHER, ALGT_MASK) == 0);

    int err = init_mkdir("/proc", 0555);
    KEXPECT(err == 0 || err == -EEXIST);
    int status;
    // Runs while the cipher and the wrapped instance are still registered, so that both can be
    // listed.
    KEXPECT(ktest_user_run_named("crypto_proc", &status) == 0);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
    if (ktest_wexitstatus(status))
        printk("crypto_proc: check %d failed\n", ktest_wexitstatus(status));

    // The template goes first: its instance holds a spawn on fake_alg, which must be dropped
    // before the cipher is unregistered.
    crypto_unregister_template(&wrap_tmpl);
    // Exactly one, because the failed "no-such-alg" attempt was freed inside wrap_create and does
    // not count here.
    KEXPECT(wrap_freed == 1);
    crypto_unregister_alg(&fake_alg);
    KEXPECT(!crypto_has_alg("ktest-fake", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD));
}

} // namespace
