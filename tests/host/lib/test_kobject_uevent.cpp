// Uevents: the environment record's limits, the variables of an event and
// their order, the drop rules, MODALIAS removal and synthetic events.
// The kobjects come from test_kobject.cpp's build over a fake sysfs.
#include "../../../lib/kobject_uevent.cpp"
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Copies the envp_idx filled slots into strings, so the result stays valid after the environment
// is changed or freed.
std::vector<std::string> env_vars(const kobj_uevent_env *env)
{
    std::vector<std::string> v;
    for (int i = 0; i < env->envp_idx; i++)
        v.push_back(env->envp[i]);
    return v;
}

// What the kset's hooks saw of each event.
std::vector<std::vector<std::string>> seen;
// The verdict of test_filter: false becomes 0, which drops the event.
bool filter_pass = true;
int extra_vars; // variables the hook adds

int test_filter(const kobject *kobj) { return filter_pass; }
// Records the environment after adding its own variables, and returns early without recording if
// one does not fit, so seen grows by one for each event the hook accepts. SEQNUM is added after
// the hook has run, which is why the expected lists lack it.
int test_uevent(const kobject *kobj, kobj_uevent_env *env)
{
    for (int i = 0; i < extra_vars; i++) {
        int err = add_uevent_var(env, "HOOK%d=1", i);
        if (err)
            return err;
    }
    seen.push_back(env_vars(env));
    return 0;
}
const kset_uevent_ops test_uevent_ops = {.filter = test_filter, .uevent = test_uevent};

// The kobjects here are allocated on their own, with no record around them, so the release deletes
// the pointer directly.
void plain_release(kobject *kobj) { delete kobj; }
const kobj_type plain_ktype = {.release = plain_release};

class Uevent : public ::testing::Test {
protected:
    // The set has to exist first and be assigned to obj before the add. That makes it the parent
    // of obj, which gives the path /uevtest/obj, and sends the events of obj through the test
    // hooks.
    void SetUp() override
    {
        seen.clear();
        filter_pass = true;
        extra_vars = 0;
        set = kset_create_and_add("uevtest", &test_uevent_ops, nullptr);
        ASSERT_NE(set, nullptr);
        obj = new kobject{};
        obj->kset = set;
        ASSERT_EQ(kobject_init_and_add(obj, &plain_ktype, nullptr, "obj"), 0);
        (void)host_log_take();
    }
    void TearDown() override
    {
        kobject_put(obj);
        kset_unregister(set);
    }
    kset *set;
    kobject *obj;
};

TEST(UeventEnv, BufferAndKeyLimits)
{
    auto *env = new kobj_uevent_env{};
    // With the closing NUL, 2047 characters take exactly the 2048 bytes of the buffer, while 2048
    // characters need one byte more.
    std::string fits(2047, 'x'), too_long(2048, 'x');
    int warnings = host_warnings();
    EXPECT_EQ(add_uevent_var(env, "%s", too_long.c_str()), -ENOMEM);
    EXPECT_EQ(host_warnings(), warnings + 1);
    // A refused variable takes no slot, so the next one still starts at the beginning of the
    // buffer.
    EXPECT_EQ(env->envp_idx, 0);
    EXPECT_EQ(add_uevent_var(env, "%s", fits.c_str()), 0);
    EXPECT_EQ(env->buflen, 2048);
    delete env;

    // A fresh record with short variables, so that the number of slots runs out before the buffer
    // does. The last of the 64 slots is envp[63].
    env = new kobj_uevent_env{};
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        ASSERT_EQ(add_uevent_var(env, "K%d=%d", i, i), 0);
    EXPECT_EQ(add_uevent_var(env, "ONE=MORE"), -ENOMEM);
    EXPECT_NE(host_log_take().find("add_uevent_var: too many keys"), std::string::npos);
    EXPECT_STREQ(env->envp[63], "K63=63");
    delete env;
}

TEST(UeventEnv, UnbindRemovesEveryModaliasAndClosesTheGap)
{
    auto *env = new kobj_uevent_env{};
    // The two MODALIAS entries are not adjacent and each has a variable after it, so the later
    // text and pointers must shift by a different distance after each removal.
    for (const char *v : {"ACTION=unbind", "MODALIAS=of:Nfoo", "A=1", "MODALIAS=platform:x", "B=2"})
        ASSERT_EQ(add_uevent_var(env, "%s", v), 0);
    zap_modalias_env(env);
    EXPECT_EQ(env_vars(env), (std::vector<std::string>{"ACTION=unbind", "A=1", "B=2"}));
    // contiguous: each variable starts right after the previous one's NUL
    for (int i = 1; i < env->envp_idx; i++)
        EXPECT_EQ(env->envp[i], env->envp[i - 1] + strlen(env->envp[i - 1]) + 1);
    // The lengths are 13 + 3 + 3 characters, plus 3 NULs, which makes 22.
    EXPECT_EQ(env->buflen, (int)(strlen("ACTION=unbind") + strlen("A=1") + strlen("B=2") + 3));
    delete env;
}

TEST_F(Uevent, VariablesInOrderAndOneNumberPerEvent)
{
    // The counter is shared by all events of the process, so the tests compare it with a starting
    // value instead of a fixed number.
    u64 before = uevent_seqnum;
    char extra1[] = "FOO=bar", extra2[] = "BAZ=1";
    // The caller's variables end with a null pointer. They land after SUBSYSTEM and before those
    // the hook adds.
    char *extra[] = {extra1, extra2, nullptr};
    extra_vars = 1;
    EXPECT_EQ(kobject_uevent_env(obj, KOBJ_CHANGE, extra), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"ACTION=change", "DEVPATH=/uevtest/obj", "SUBSYSTEM=uevtest",
                                                 "FOO=bar", "BAZ=1", "HOOK0=1"}));
    EXPECT_EQ(uevent_seqnum, before + 1);
}

TEST_F(Uevent, DroppedEventsAreNotErrorsAndConsumeNoNumber)
{
    u64 before = uevent_seqnum;
    filter_pass = false;
    // A filtered event reports success, so callers cannot tell a drop from a delivery by the
    // result.
    EXPECT_EQ(kobject_uevent(obj, KOBJ_ADD), 0);
    filter_pass = true;
    obj->uevent_suppress = 1;
    EXPECT_EQ(kobject_uevent(obj, KOBJ_REMOVE), 0);
    EXPECT_TRUE(obj->state_remove_uevent_sent); // marked even though dropped
    obj->uevent_suppress = 0;
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(uevent_seqnum, before);

    // no set on the way up: refused
    kobject *lone = new kobject{};
    // This object has neither a kset nor a parent, so the search for a set finds none.
    ASSERT_EQ(kobject_init_and_add(lone, &plain_ktype, nullptr, "lone"), 0);
    EXPECT_EQ(kobject_uevent(lone, KOBJ_ADD), -EINVAL);
    kobject_put(lone);
}

TEST_F(Uevent, TooManyVariablesFailTheEventBeforeNumbering)
{
    u64 before = uevent_seqnum;
    // That is 62 variables from the hook. Its first 61 fill the 64 slots and the 62nd fails inside
    // the hook, before the counter moves.
    extra_vars = UEVENT_NUM_ENVP - 3 + 1; // ACTION, DEVPATH, SUBSYSTEM and one too many
    EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), -ENOMEM);
    EXPECT_EQ(uevent_seqnum, before);

    // SEQNUM as the 65th variable: the number is used, the event fails
    extra_vars = UEVENT_NUM_ENVP - 3;
    // Here the hook's 61 variables and the first three fill all 64 slots, so the hook succeeds and
    // the failure comes one step later than above.
    EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), -ENOMEM);
    EXPECT_EQ(uevent_seqnum, before + 1);
}

TEST_F(Uevent, AddThenDeleteSendsRemoveExactlyOnce)
{
    EXPECT_EQ(kobject_uevent(obj, KOBJ_ADD), 0);
    EXPECT_TRUE(obj->state_add_uevent_sent);
    // Deleting sends the remove event by itself, because an add was sent and no remove has
    // followed yet.
    kobject_del(obj);
    kobject_put(obj); // the last put finds nothing more to remove
    // The object is already released, so the pointer is cleared to keep TearDown from putting it a
    // second time.
    obj = nullptr;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][0], "ACTION=add");
    EXPECT_EQ(seen[1][0], "ACTION=remove");
}

TEST_F(Uevent, SyntheticEvents)
{
    static const char uuid[] = "12345678-1234-1234-1234-123456789abc";
    // Accepted text is an action, then optionally a UUID and KEY=value pairs, each after a single
    // space, with a final newline allowed. Without a UUID the event carries SYNTH_UUID=0. An empty
    // value or a doubled space is refused, and "adder" fails because the whole word must match an
    // action.
    struct {
        std::string text;
        int result;
        std::vector<std::string> extra; // after SUBSYSTEM
        const char *reason;
    } cases[] = {
        {"add\n", 0, {"SYNTH_UUID=0"}, nullptr},
        {std::string("add ") + uuid + " A=1 B=x", 0,
         {std::string("SYNTH_UUID=") + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_B=x"}, nullptr},
        {std::string("change ") + uuid + "\n", 0, {std::string("SYNTH_UUID=") + uuid}, nullptr},
        {"add ", -EINVAL, {}, "incorrect uevent action arguments"},
        {std::string("add ") + uuid + " A=", -EINVAL, {}, "incorrect uevent action arguments"},
        {std::string("add ") + uuid + "  A=1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add not-a-uuid", -EINVAL, {}, "incorrect uevent action arguments"},
        {"adder", -EINVAL, {}, "unknown uevent action string"},
        {"", -EINVAL, {}, "unknown uevent action string"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        seen.clear();
        // The length is passed explicitly, so the text is bounded by its size and not by a NUL.
        EXPECT_EQ(kobject_synth_uevent(obj, c.text.data(), c.text.size()), c.result);
        std::string log = host_log_take();
        if (c.reason) {
            EXPECT_TRUE(seen.empty());
            EXPECT_NE(log.find(std::string("synth uevent: /uevtest/obj: ") + c.reason), std::string::npos) << log;
        } else {
            ASSERT_EQ(seen.size(), 1u);
            // Skips ACTION, DEVPATH and SUBSYSTEM. As extra_vars is 0 in this test, what remains
            // comes from the synthetic text.
            std::vector<std::string> extra(seen[0].begin() + 3, seen[0].end());
            EXPECT_EQ(extra, c.extra);
        }
    }
}

} // namespace
