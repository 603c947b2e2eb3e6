// The algorithm registry: lookup rules, registration checks, self-test
// placeholders, templates with their instances, transforms and the text of
// /proc/crypto. A fake manager stands in for the self-test threads: it
// reports results at once, or keeps them until the test reports them.
#include "../kernel/sched/fake_sched.h"
#include <host/libalgo.h>
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/workqueue.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Exercises the crypto registry from registration and lookup to templates, transforms and removal,
// with a notifier in place of the self-test manager. When an algorithm is registered, the notifier
// reports a result through crypto_alg_tested at once or leaves that to the test; when a name is
// requested, it runs the matching template before returning and then completes the placeholder. It
// reaches the current test's settings through the global mgr, which therefore has to be valid for
// as long as the notifier is registered. Tests unregister what they add, because the fixture
// expects an empty algorithm list at the end.
void host_flush_workqueue();
void crypto_run_pending_tests(void);

namespace {

enum class Verdict { Pass, Fail, Defer };

// fake_notify reads verdict and extends the lists under lock, as lookups may run in a fake_task
// beside the test. tested receives each announced driver name whatever the verdict, in order;
// deferred receives only those whose result is left to the test.
struct FakeManager {
    Verdict verdict = Verdict::Pass;
    std::mutex lock;
    std::vector<std::string> deferred;
    std::vector<std::string> tested;
    int probes = 0;
};
FakeManager *mgr;

// Builds the attribute block of a template call and runs the template, as
// the manager's probe thread does.
void fake_probe(crypto_larval *larval)
{
    char tmpl_name[CRYPTO_MAX_ALG_NAME];
    char params[CRYPTOMGR_MAX_ATTRS][CRYPTO_MAX_ALG_NAME];
    int n = cryptomgr_parse_name(larval->alg.alg_name, tmpl_name, params, CRYPTOMGR_MAX_ATTRS);
    // A name that is no template call, such as "sha", makes the parser return an error. No
    // template runs then, but the placeholder is still completed below so that the requester does
    // not wait for ever.
    if (n >= 0) {
        // The length 12 covers a 4-byte attribute header and two 32-bit words. The tested bit is
        // removed from type and mask, so the template is not asked to match on it.
        struct {
            rtattr a;
            crypto_attr_type t;
        } type{{12, ATTR_TYPE}, {larval->alg.alg_flags & ~ALGF_TESTED, larval->mask & ~ALGF_TESTED}};
        struct AlgAttr {
            rtattr a;
            crypto_attr_alg n;
        };
        std::vector<AlgAttr> algs(n);
        // Slot 0 holds the type, slots 1 to n the parameters, and the last slot stays null to end
        // the list. For "wrap(fake)", n is 1 and the table has three slots.
        std::vector<rtattr *> tb(n + 2, nullptr);
        tb[0] = &type.a;
        for (int i = 0; i < n; i++) {
            // 132 is the 4-byte header plus the 128-byte name field.
            algs[i].a = {132, ATTR_ALG};
            memcpy(algs[i].n.name, params[i], CRYPTO_MAX_ALG_NAME);
            tb[i + 1] = &algs[i].a;
        }
        if (crypto_template *tmpl = crypto_lookup_template(tmpl_name)) {
            // -EAGAIN means the attempt is to be repeated from the start. Any other result is
            // dropped here, and the requester finds out by looking the name up again.
            while (tmpl->tmpl_create(tmpl, tb.data()) == -EAGAIN)
                ;
        }
    }
    // Several lookups may be waiting on the same placeholder, so all of them are woken, not just
    // one.
    complete_all(&larval->completion);
}

// The probe runs in the caller's own thread, so an instance is already registered when a request
// returns. NOTIFY_STOP marks a message as handled; other kinds of message are passed over with
// NOTIFY_DONE.
int fake_notify(notifier_block *, unsigned long msg, void *data)
{
    if (msg == MSG_ALG_REQUEST) {
        mgr->probes++;
        fake_probe((crypto_larval *)data);
        return NOTIFY_STOP;
    }
    if (msg != MSG_ALG_REGISTER)
        return NOTIFY_DONE;
    auto *alg = (crypto_alg *)data;
    std::string driver = alg->alg_driver_name;
    Verdict v;
    {
        // The guard's scope ends before crypto_alg_tested is called, so the registry does not run
        // with this lock held.
        std::lock_guard<std::mutex> g(mgr->lock);
        v = mgr->verdict;
        mgr->tested.push_back(driver);
        if (v == Verdict::Defer)
            mgr->deferred.push_back(driver);
    }
    // A deferred verdict reports nothing: whoever waits for the algorithm sleeps until the test
    // itself calls crypto_alg_tested.
    if (v != Verdict::Defer)
        crypto_alg_tested(driver.c_str(), v == Verdict::Fail ? -EBADMSG : 0);
    return NOTIFY_STOP;
}
notifier_block fake_nb = {.notifier_call = fake_notify};

std::atomic<int> inits, exits, instances_freed;
// Number of coming fake_init calls that fail with -EAGAIN; each failure uses one up.
int init_eagain_once;

// Failing calls are counted as well, so inits can exceed the number of transforms made.
int fake_init(crypto_tfm *tfm)
{
    inits++;
    if (init_eagain_once) {
        init_eagain_once--;
        return -EAGAIN;
    }
    return 0;
}
void fake_exit(crypto_tfm *) { exits++; }

// A legacy single-block cipher, the simplest kind with no front end.
struct FakeAlg : crypto_alg {
    // The record is zeroed first, so alg_type stays null and the registry applies the limits for
    // plain ciphers unless a test sets a front end.
    FakeAlg(const char *name, const char *driver, int prio, u32 flags = 0) : crypto_alg{}
    {
        strcpy(alg_name, name);
        strcpy(alg_driver_name, driver);
        alg_priority = prio;
        alg_flags = ALGT_CIPHER | flags;
        alg_blocksize = 16;
        alg_ctxsize = 8;
        alg_init = fake_init;
        alg_exit = fake_exit;
    }
};

unsigned fake_extsize(crypto_alg *alg) { return crypto_alg_extsize(alg); }
void fake_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : wrapped\n"); }
void fake_free(crypto_instance *inst)
{
    // The spawn lives in the instance's own context area, so it has to be dropped before the
    // memory is freed.
    crypto_drop_spawn((crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
    instances_freed++;
}
const crypto_type wrap_type = {
    .extsize = fake_extsize, .show = fake_show, .free = fake_free, .type = ALGT_CIPHER,
    .type_mask_clear = ~ALGT_MASK, .type_mask_set = ALGT_MASK,
};

// "wrap(x)": an instance of the same kind built on x.
int wrap_create(crypto_template *tmpl, rtattr **tb)
{
    u32 mask;
    // Besides checking the type, this fills mask with the flags the underlying algorithm must
    // match as well.
    int err = crypto_check_attr_type(tb, ALGT_CIPHER, &mask);
    if (err)
        return err;
    // One allocation holds the instance and, right behind it, its spawn, so a single kfree
    // releases both.
    auto *inst = (crypto_instance *)kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL);
    auto *spawn = (crypto_spawn *)crypto_instance_ctx(inst);
    err = crypto_grab_spawn(spawn, inst, crypto_attr_alg_name(tb[1]), ALGT_CIPHER, ALGT_MASK | mask);
    if (!err)
        err = crypto_inst_setname(inst, tmpl->tmpl_name, spawn->spawn_alg);
    if (!err) {
        inst->inst_alg.alg_flags |= ALGT_CIPHER;
        // Taking over the priority lets an instance built on a better algorithm rank higher too.
        inst->inst_alg.alg_priority = spawn->spawn_alg->alg_priority;
        inst->inst_alg.alg_blocksize = 16;
        inst->inst_alg.alg_type = &wrap_type;
        err = crypto_register_instance(tmpl, inst);
    }
    // Until registration succeeds the instance belongs to this function, which must undo the spawn
    // and free the memory. After success the registry owns it and releases it through fake_free.
    if (err) {
        crypto_drop_spawn(spawn);
        kfree(inst);
    }
    return err;
}

// Gives each test its own FakeManager and zeroed counters, and checks afterwards that the registry
// is empty again.
struct Registry : ::testing::Test {
    FakeManager m;
    void SetUp() override
    {
        // Set before the notifier is registered, since fake_notify dereferences it on its first
        // message. TearDown goes the other way round.
        mgr = &m;
        // In this state registration starts the self-test immediately. Tests of the start-up phase
        // clear the flag themselves.
        crypto_boot_test_finished = true;
        inits = exits = instances_freed = 0;
        init_eagain_once = 0;
        ASSERT_EQ(crypto_register_notifier(&fake_nb), 0);
        // Discards module requests left over from earlier tests, so that a test sees only its own.
        host_module_requests_take();
    }
    void TearDown() override
    {
        crypto_unregister_notifier(&fake_nb);
        // Instances may be destroyed from queued work, so the queue is drained before the list is
        // examined.
        host_flush_workqueue();
        // every test leaves the registry as it found it
        EXPECT_TRUE(list_empty(&crypto_alg_list));
        mgr = nullptr;
    }
};

// On success the caller holds a reference and must give it back with crypto_mod_put; on failure
// the result is an error pointer.
crypto_alg *lookup(const char *name, u32 type = ALGT_CIPHER, u32 mask = ALGT_MASK)
{
    return crypto_alg_mod_lookup(name, type, mask);
}

// The driver name found for `name`, or the error as text.
std::string found(const char *name, u32 type = ALGT_CIPHER, u32 mask = ALGT_MASK)
{
    crypto_alg *alg = lookup(name, type, mask);
    if (IS_ERR(alg))
        return std::to_string(PTR_ERR(alg));
    // The name is copied while the reference is still held, as the algorithm may go away after the
    // put.
    std::string s = alg->alg_driver_name;
    crypto_mod_put(alg);
    return s;
}

TEST_F(Registry, PriorityDriverNameAndTies)
{
    FakeAlg lo("sha", "sha-lo", 100), hi("sha", "sha-hi", 300), tie("sha", "sha-tie", 300);
    ASSERT_EQ(crypto_register_alg(&lo), 0);
    ASSERT_EQ(crypto_register_alg(&hi), 0);
    EXPECT_EQ(found("sha"), "sha-hi");
    EXPECT_EQ(found("sha-lo"), "sha-lo");
    // equal priority: the one registered later wins
    ASSERT_EQ(crypto_register_alg(&tie), 0);
    EXPECT_EQ(found("sha"), "sha-tie");
    // the type must match under the mask
    EXPECT_EQ(found("sha", ALGT_SHASH, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
    // With a zero mask no type bits are compared, so a request for a hash is answered with the
    // cipher.
    EXPECT_EQ(found("sha", ALGT_SHASH, 0), "sha-tie");
    EXPECT_EQ(crypto_has_alg("sha", ALGT_CIPHER, ALGT_MASK), 1);
    crypto_unregister_alg(&tie);
    EXPECT_EQ(found("sha"), "sha-hi");
    crypto_unregister_alg(&hi);
    crypto_unregister_alg(&lo);
    // The one probe comes from the ALGT_SHASH lookup that found nothing. ALGF_NOLOAD holds back
    // module requests, not the question to the manager; the other lookups were answered from the
    // registry.
    EXPECT_EQ(m.probes, 1);
}

TEST_F(Registry, ModuleRequestsFollowNoloadAndFallback)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(found("nothing", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
    EXPECT_EQ(host_module_requests_take(), V{});
    // the fake manager takes the request but has no template "nothing"
    EXPECT_EQ(found("nothing"), std::to_string(-ENOENT));
    EXPECT_EQ(host_module_requests_take(), (V{"crypto-nothing", "crypto-nothing-all"}));
    // Naming ALGF_NEED_FALLBACK in the mask but not in the type asks for an algorithm that needs
    // no fallback, and the "-all" request is then left out.
    EXPECT_EQ(found("nothing", ALGT_CIPHER, ALGT_MASK | ALGF_NEED_FALLBACK), std::to_string(-ENOENT));
    EXPECT_EQ(host_module_requests_take(), V{"crypto-nothing"});
    EXPECT_EQ(found(nullptr), std::to_string(-ENOENT));
}

TEST_F(Registry, TestedInternalAndFipsInternalRules)
{
    FakeAlg internal("in", "in-drv", 1, ALGF_INTERNAL);
    ASSERT_EQ(crypto_register_alg(&internal), 0);
    EXPECT_EQ(found("in", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
    // An internal algorithm shows up only when the caller sets the bit in the type and the mask.
    EXPECT_EQ(found("in", ALGT_CIPHER | ALGF_INTERNAL, ALGT_MASK | ALGF_INTERNAL), "in-drv");

    // a failed self-test: ordinary callers hear so, the self-test manager's
    // way of asking (tested bit in the mask, clear in the type) finds it
    m.verdict = Verdict::Fail;
    FakeAlg bad("bad", "bad-drv", 1);
    ASSERT_EQ(crypto_register_alg(&bad), 0); // still registered
    EXPECT_FALSE(bad.alg_flags & ALGF_TESTED);
    EXPECT_EQ(found("bad"), std::to_string(-ELIBBAD));
    EXPECT_EQ(found("bad", ALGT_CIPHER, ALGT_MASK | ALGF_TESTED), "bad-drv");
    // asking explicitly for a tested one finds nothing at all
    EXPECT_EQ(found("bad", ALGT_CIPHER | ALGF_TESTED, ALGT_MASK | ALGF_TESTED | ALGF_NOLOAD),
              std::to_string(-ENOENT));

    // allowed only inside other algorithms in FIPS mode
    m.verdict = Verdict::Defer;
    FakeAlg fi("fi", "fi-drv", 1);
    int ret = -1;
    {
        // registration returns only after the result
        fake_task reg([&] { ret = crypto_register_alg(&fi); });
        // The result may be reported only once the registering task is asleep waiting for it;
        // reported earlier, it would find no test to finish.
        ASSERT_TRUE(fake_wait_sleeping(&reg.task));
        // -ECANCELED is not a failure here: the algorithm counts as tested but is marked
        // FIPS-internal, and registration returns 0.
        crypto_alg_tested("fi-drv", -ECANCELED);
    }
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(fi.alg_flags & ALGF_FIPS_INTERNAL);
    EXPECT_TRUE(fi.alg_flags & ALGF_TESTED);
    EXPECT_EQ(found("fi", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
    // Setting the bit in the type alone is enough here, unlike the plain internal flag above.
    EXPECT_EQ(found("fi", ALGT_CIPHER | ALGF_FIPS_INTERNAL, ALGT_MASK), "fi-drv");
    // a result nobody waits for changes nothing
    crypto_alg_tested("fi-drv", 0);
    EXPECT_TRUE(fi.alg_flags & ALGF_FIPS_INTERNAL);

    crypto_unregister_alg(&fi);
    crypto_unregister_alg(&bad);
    crypto_unregister_alg(&internal);
}

TEST_F(Registry, RegistrationChecks)
{
    // Each case makes one change to a valid record, so the result can be put down to that change.
    // Cases that set alg_type escape the tighter cipher limits (block 16, mask 15) and reach the
    // general ones (block 160, mask 63).
    struct Case {
        const char *what;
        void (*change)(FakeAlg &);
        int err;
    } cases[] = {
        {"empty name", [](FakeAlg &a) { a.alg_name[0] = 0; }, -EINVAL},
        {"empty driver", [](FakeAlg &a) { a.alg_driver_name[0] = 0; }, -EINVAL},
        {"mask not 2^n-1", [](FakeAlg &a) { a.alg_alignmask = 2; }, -EINVAL},
        {"mask over 63", [](FakeAlg &a) { a.alg_alignmask = 127, a.alg_type = &wrap_type; }, -EINVAL},
        {"mask 63 with front end", [](FakeAlg &a) { a.alg_alignmask = 63, a.alg_type = &wrap_type; }, 0},
        {"block over 160", [](FakeAlg &a) { a.alg_blocksize = 161, a.alg_type = &wrap_type; }, -EINVAL},
        {"block 160 with front end", [](FakeAlg &a) { a.alg_blocksize = 160, a.alg_type = &wrap_type; }, 0},
        {"cipher block over 16", [](FakeAlg &a) { a.alg_blocksize = 17; }, -EINVAL},
        {"cipher mask over 15", [](FakeAlg &a) { a.alg_alignmask = 31; }, -EINVAL},
        {"cipher mask 15", [](FakeAlg &a) { a.alg_alignmask = 15; }, 0},
        {"negative priority", [](FakeAlg &a) { a.alg_priority = -1; }, -EINVAL},
    };
    for (auto &c : cases) {
        FakeAlg a("chk", "chk-drv", 0);
        c.change(a);
        EXPECT_EQ(crypto_register_alg(&a), c.err) << c.what;
        if (!c.err)
            crypto_unregister_alg(&a);
    }

    // a record twice, and names that clash with a registered one
    FakeAlg a("x", "x-drv", 0), same_drv_as_name("y", "x", 0), same_name_as_drv("x-drv", "z", 0);
    ASSERT_EQ(crypto_register_alg(&a), 0);
    EXPECT_EQ(crypto_register_alg(&a), -EEXIST);
    // Names and driver names are compared crosswise: driver "x" meets the registered name "x", and
    // name "x-drv" below meets the registered driver.
    EXPECT_EQ(crypto_register_alg(&same_drv_as_name), -EEXIST);
    EXPECT_EQ(crypto_register_alg(&same_name_as_drv), -EEXIST);
    crypto_unregister_alg(&a);
    // and a driver name whose first holder is still under test
    m.verdict = Verdict::Defer;
    FakeAlg first("dup", "dup-drv", 0), second("dup", "dup-drv", 0);
    // Before the start-up tests have run, registration only leaves the algorithm waiting for its
    // test, so no message reaches the manager until crypto_run_pending_tests.
    crypto_boot_test_finished = false;
    m.tested.clear();
    ASSERT_EQ(crypto_register_alg(&first), 0);
    EXPECT_EQ(crypto_register_alg(&second), -EEXIST);
    EXPECT_TRUE(m.tested.empty());
    m.verdict = Verdict::Pass;
    crypto_run_pending_tests();
    EXPECT_EQ(m.tested, std::vector<std::string>{"dup-drv"});
    EXPECT_TRUE(first.alg_flags & ALGF_TESTED) << "results come from the test, not from the waiter";
    crypto_unregister_alg(&first);

    // an array with a bad third element registers none of it
    FakeAlg arr[3] = {{"a0", "a0-drv", 0}, {"a1", "a1-drv", 0}, {"a2", "a2-drv", -5}};
    // The first two elements are valid, so they have to be taken back when the negative priority
    // of the third is refused.
    EXPECT_EQ(crypto_register_algs(arr, 3), -EINVAL);
    EXPECT_EQ(found("a0", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
    EXPECT_EQ(found("a1", ALGT_CIPHER, ALGT_MASK | ALGF_NOLOAD), std::to_string(-ENOENT));
}

TEST_F(Registry, InstanceNameLimits)
{
    crypto_instance inst{};
    FakeAlg base(std::string(121, 'n').c_str(), "d", 0);
    // "hmac(" and ")" add 6 characters: 6 + 121 = 127, which just leaves room for the terminating
    // zero in 128 bytes. One more "n" makes it too long.
    EXPECT_EQ(crypto_inst_setname(&inst, "hmac", &base), 0);
    EXPECT_EQ(strlen(inst.inst_alg.alg_name), 127u);
    EXPECT_EQ(std::string(inst.inst_alg.alg_driver_name), "hmac(d)");
    strcat(base.alg_name, "n");
    EXPECT_EQ(crypto_inst_setname(&inst, "hmac", &base), -ENAMETOOLONG);
    strcpy(base.alg_name, "n");
    // The algorithm name is short again, so only the driver name, 6 + 122 = 128 characters, can
    // cause the error.
    strcpy(base.alg_driver_name, std::string(122, 'd').c_str());
    EXPECT_EQ(crypto_inst_setname(&inst, "hmac", &base), -ENAMETOOLONG);
}

TEST_F(Registry, BetterImplementationReplacesInstances)
{
    crypto_template wrap{};
    wrap.tmpl_create = wrap_create;
    strcpy(wrap.tmpl_name, "wrap");
    ASSERT_EQ(crypto_register_template(&wrap), 0);
    EXPECT_EQ(crypto_register_template(&wrap), -EEXIST);

    FakeAlg generic("fake", "fake-generic", 100), fast("fake", "fake-fast", 200);
    ASSERT_EQ(crypto_register_alg(&generic), 0);
    // No algorithm has this name yet, so the lookup asks the manager, which runs wrap_create on
    // "fake". The driver name shows which implementation was chosen.
    EXPECT_EQ(found("wrap(fake)"), "wrap(fake-generic)");
    EXPECT_EQ(m.probes, 1);
    // built once: the next lookup finds the instance
    crypto_alg *inst = lookup("wrap(fake)");
    // This reference is kept on purpose: it holds the instance in memory after its replacement, so
    // that its flags can still be read below.
    ASSERT_FALSE(IS_ERR(inst));
    EXPECT_TRUE(inst->alg_flags & ALGF_INSTANCE);
    EXPECT_EQ(m.probes, 1);
    // two levels: wrap(wrap(fake)) is built on the instance
    EXPECT_EQ(found("wrap(wrap(fake))"), "wrap(wrap(fake-generic))");

    // a better implementation passes its test: both levels go, as soon as
    // their last user lets go of them
    ASSERT_EQ(crypto_register_alg(&fast), 0);
    EXPECT_TRUE(inst->alg_flags & ALGF_DEAD);
    crypto_mod_put(inst);
    host_flush_workqueue();
    // The two are the single and the double wrap over fake-generic. The queue has to be flushed
    // first for the count to be final.
    EXPECT_EQ(instances_freed, 2);
    EXPECT_EQ(found("wrap(fake)"), "wrap(fake-fast)");
    EXPECT_EQ(found("wrap(wrap(fake))"), "wrap(wrap(fake-fast))");

    // a worse one replaces nothing
    FakeAlg slow("fake", "fake-slow", 50);
    ASSERT_EQ(crypto_register_alg(&slow), 0);
    host_flush_workqueue();
    EXPECT_EQ(instances_freed, 2);

    // removing what an instance is built on removes it and its users
    crypto_unregister_alg(&fast);
    host_flush_workqueue();
    // The two instances rebuilt on fake-fast add to the earlier two.
    EXPECT_EQ(instances_freed, 4);
    // The rebuilt instance picks fake-generic, whose priority 100 beats the 50 of fake-slow. It is
    // the fifth one freed below.
    EXPECT_EQ(found("wrap(fake)"), "wrap(fake-generic)");
    // the template takes its last instance with it
    crypto_unregister_template(&wrap);
    EXPECT_EQ(instances_freed, 5);
    EXPECT_EQ(found("wrap(fake)", ALGT_CIPHER, ALGT_MASK), std::to_string(-ENOENT));
    crypto_unregister_alg(&slow);
    crypto_unregister_alg(&generic);
}

TEST_F(Registry, WaitersShareOneTestStartedByTheFirst)
{
    crypto_boot_test_finished = false;
    m.verdict = Verdict::Defer;
    FakeAlg a("slowtest", "slowtest-drv", 10), b("other", "other-drv", 10);
    ASSERT_EQ(crypto_register_alg(&a), 0);
    ASSERT_EQ(crypto_register_alg(&b), 0);
    EXPECT_TRUE(m.tested.empty()) << "no test runs before a user or the late start-up";

    std::string r1, r2;
    fake_task t1([&] { r1 = found("slowtest"); });
    // Waiting until the first task sleeps makes sure that it, not the second, is the one that
    // starts the test.
    ASSERT_TRUE(fake_wait_sleeping(&t1.task));
    // Looks the same algorithm up by its driver name, so both tasks wait for one test.
    fake_task t2([&] { r2 = found("slowtest-drv"); });
    ASSERT_TRUE(fake_wait_sleeping(&t2.task));
    {
        std::lock_guard<std::mutex> g(m.lock);
        // A single entry shows that the second waiter did not start another test.
        EXPECT_EQ(m.deferred, std::vector<std::string>{"slowtest-drv"});
    }
    crypto_alg_tested("slowtest-drv", 0);
    t1.join();
    t2.join();
    EXPECT_EQ(r1, "slowtest-drv");
    EXPECT_EQ(r2, "slowtest-drv");

    // the late start-up runs what is left, then registration tests at once
    m.verdict = Verdict::Pass;
    crypto_run_pending_tests();
    EXPECT_TRUE(b.alg_flags & ALGF_TESTED);
    EXPECT_TRUE(crypto_boot_test_finished);
    // The algorithm tested on demand is not tested again; the late start-up adds only "other-drv".
    EXPECT_EQ(m.tested, (std::vector<std::string>{"slowtest-drv", "other-drv"}));
    crypto_unregister_alg(&b);
    crypto_unregister_alg(&a);
}

TEST_F(Registry, TransformsRetryPastAShotDownConstructor)
{
    FakeAlg lo("t", "t-lo", 1), hi("t", "t-hi", 2);
    ASSERT_EQ(crypto_register_alg(&lo), 0);
    ASSERT_EQ(crypto_register_alg(&hi), 0);
    // "t-hi" has the higher priority and is tried first. Its constructor fails with -EAGAIN, so it
    // is marked dying and the next lookup settles on "t-lo".
    init_eagain_once = 1;
    crypto_tfm *tfm = crypto_alloc_base("t", ALGT_CIPHER, ALGT_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(tfm->tfm_alg, &lo);
    EXPECT_TRUE(hi.alg_flags & ALGF_DYING);
    EXPECT_EQ(inits, 2);
    // One reference belongs to the registration and one to the transform.
    EXPECT_EQ(refcount_read(&lo.alg_refcnt), 2u);

    // With this second reference the first free only lowers the count; the destructor runs on the
    // second one.
    crypto_tfm_get(tfm);
    crypto_free_tfm(tfm);
    EXPECT_EQ(exits, 0);
    crypto_free_tfm(tfm);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(refcount_read(&lo.alg_refcnt), 1u);
    // Null and error pointers are accepted and ignored, so callers may pass on a failed
    // allocation.
    crypto_destroy_tfm(nullptr, nullptr);
    crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);

    EXPECT_EQ(PTR_ERR(crypto_alloc_base("t", ALGT_COMPRESS, ALGT_MASK | ALGF_NOLOAD)), -ENOENT);
    crypto_unregister_alg(&hi);
    crypto_unregister_alg(&lo);
}

std::string show(crypto_alg *alg)
{
    char buf[4096];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    crypto_show_alg(&m, alg);
    // The length comes from the count of bytes written, not from a terminating zero.
    return std::string(buf, m.count);
}

TEST_F(Registry, ProcCryptoText)
{
    FakeAlg a("fake", "fake-generic", 100, ALGF_INTERNAL);
    a.alg_u.alg_cipher.cia_min_keysize = 16;
    a.alg_u.alg_cipher.cia_max_keysize = 32;
    ASSERT_EQ(crypto_register_alg(&a), 0);
    EXPECT_EQ(show(&a), "name         : fake\n"
                        "driver       : fake-generic\n"
                        "module       : kernel\n"
                        "priority     : 100\n"
                        "refcnt       : 1\n"
                        "selftest     : passed\n"
                        "internal     : yes\n"
                        "type         : cipher\n"
                        "blocksize    : 16\n"
                        "min keysize  : 16\n"
                        "max keysize  : 32\n"
                        "\n");
    crypto_unregister_alg(&a);

    crypto_larval *larval = crypto_larval_alloc("cbc(x)", ALGT_SKCIPHER, ALGT_MASK);
    // This placeholder is not registered, so its reference count is set by hand to give the text a
    // known value. It is freed directly for the same reason.
    refcount_set(&larval->alg.alg_refcnt, 1);
    EXPECT_EQ(show(&larval->alg), "name         : cbc(x)\n"
                                  "driver       : \n"
                                  "module       : kernel\n"
                                  "priority     : -1\n"
                                  "refcnt       : 1\n"
                                  "selftest     : unknown\n"
                                  "internal     : no\n"
                                  "type         : larval\n"
                                  "flags        : 0x15\n"
                                  "\n");
    kfree(larval);

    FakeAlg c("c", "c-drv", 0);
    // Without a front end the type line is chosen from the flags, and a type with no text of its
    // own prints "unknown". Once alg_type is set, its show callback writes the line instead.
    c.alg_flags = ALGT_COMPRESS;
    EXPECT_NE(show(&c).find("type         : compression\n\n"), std::string::npos);
    c.alg_flags = ALGT_KPP;
    EXPECT_NE(show(&c).find("type         : unknown\n\n"), std::string::npos);
    c.alg_type = &wrap_type;
    EXPECT_NE(show(&c).find("type         : wrapped\n\n"), std::string::npos);
}

} // namespace
