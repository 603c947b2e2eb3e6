// The rules of device links: which flag sets a caller may ask for, the state
// a new managed link starts in, the texts of its sysfs files and the words of
// the firmware-link mode.
#include <ovrel/device/link.h>
#include <gtest/gtest.h>

// Checks the device-link helpers with plain numbers and strings, so no device or link is created.
// The flag, state and mode tests walk small tables and name the failing row in the message; the
// others compare single calls. The cases follow a link's life: flags accepted from a caller, the
// state computed from both drivers, then the words shown for it. No state is shared between the
// tests, so they can run in any order.
TEST(DeviceLinkRules, FlagsAcceptable)
{
    struct {
        u32 flags;
        bool ok;
    } cases[] = {
        {0, true},
        {DL_FLAG_STATELESS, true},
        {DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME | DL_FLAG_RPM_ACTIVE, true},
        {DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE_CONSUMER, false},
        {DL_FLAG_STATELESS | DL_FLAG_SYNC_STATE_ONLY, false},
        {DL_FLAG_STATELESS | DL_FLAG_INFERRED, false},
        {DL_FLAG_MANAGED, false}, // the core's own bit
        {1u << 10, false},
        {DL_FLAG_AUTOPROBE_CONSUMER, true},
        {DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_AUTOREMOVE_CONSUMER, false},
        {DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER, false},
        {DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER, true},
        {FW_DEVLINK_FLAGS_PERMISSIVE | DL_FLAG_CYCLE, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(device_link_flags_acceptable(c.flags), c.ok) << std::hex << c.flags;
}

// The sync-state-only flag must be set, and the managed, inferred and cycle bits beside it do not
// matter. One more bit such as consumer autoprobe makes the answer false.
TEST(DeviceLinkRules, SyncStateOnly)
{
    EXPECT_TRUE(device_link_flag_is_sync_state_only(DL_FLAG_SYNC_STATE_ONLY));
    EXPECT_TRUE(device_link_flag_is_sync_state_only(DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_MANAGED | DL_FLAG_INFERRED |
                                                    DL_FLAG_CYCLE));
    EXPECT_FALSE(device_link_flag_is_sync_state_only(DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_AUTOPROBE_CONSUMER));
    EXPECT_FALSE(device_link_flag_is_sync_state_only(DL_FLAG_MANAGED | DL_FLAG_INFERRED));
    EXPECT_FALSE(device_link_flag_is_sync_state_only(FW_DEVLINK_FLAGS_ON));
}

// The supplier's state is weighed first. Unbound gives dormant whatever the consumer does, and a
// probing supplier counts only while the consumer probes too. Only a bound supplier lets the
// consumer choose between available, probing and active.
TEST(DeviceLinkRules, InitialState)
{
    const dl_dev_state N = DL_DEV_NO_DRIVER, P = DL_DEV_PROBING, B = DL_DEV_DRIVER_BOUND, U = DL_DEV_UNBINDING;
    struct {
        dl_dev_state sup, con;
        device_link_state want;
    } cases[] = {
        {N, N, DL_STATE_DORMANT},       {N, P, DL_STATE_DORMANT},
        {N, B, DL_STATE_DORMANT},       {P, P, DL_STATE_CONSUMER_PROBE},
        {P, N, DL_STATE_DORMANT},       {P, B, DL_STATE_DORMANT},
        {B, N, DL_STATE_AVAILABLE},     {B, P, DL_STATE_CONSUMER_PROBE},
        {B, B, DL_STATE_ACTIVE},        {B, U, DL_STATE_AVAILABLE},
        {U, N, DL_STATE_SUPPLIER_UNBIND}, {U, B, DL_STATE_SUPPLIER_UNBIND},
    };
    for (auto &c : cases)
        EXPECT_EQ(device_link_initial_state(c.sup, c.con), c.want) << c.sup << "," << c.con;
}

TEST(DeviceLinkRules, Texts)
{
    EXPECT_STREQ(device_link_state_text(DL_STATE_NONE), "not tracked");
    EXPECT_STREQ(device_link_state_text(DL_STATE_DORMANT), "dormant");
    EXPECT_STREQ(device_link_state_text(DL_STATE_AVAILABLE), "available");
    EXPECT_STREQ(device_link_state_text(DL_STATE_CONSUMER_PROBE), "consumer probing");
    EXPECT_STREQ(device_link_state_text(DL_STATE_ACTIVE), "active");
    EXPECT_STREQ(device_link_state_text(DL_STATE_SUPPLIER_UNBIND), "supplier unbinding");
    // Numbers that match no state, negative ones included, still give a printable text.
    EXPECT_STREQ(device_link_state_text(5), "unknown");
    EXPECT_STREQ(device_link_state_text(-2), "unknown");
    // With both autoremove flags set, the supplier's text wins.
    EXPECT_STREQ(device_link_auto_remove_text(DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOREMOVE_CONSUMER),
                 "supplier unbind");
    EXPECT_STREQ(device_link_auto_remove_text(DL_FLAG_AUTOREMOVE_CONSUMER), "consumer unbind");
    EXPECT_STREQ(device_link_auto_remove_text(DL_FLAG_MANAGED), "never");
}

TEST(DeviceLinkRules, ModeWords)
{
    // A start value no mode yields, so "off" passes only if the parser really writes 0.
    u32 flags = 0xdead;
    struct {
        const char *word;
        u32 flags;
    } cases[] = {{"off", 0}, {"permissive", 0x180}, {"on", 0x120}, {"rpm", 0x124}};
    for (auto &c : cases) {
        // Stops at a failed parse, since flags would still hold the previous row's value.
        ASSERT_TRUE(fw_devlink_parse_mode(c.word, &flags)) << c.word;
        EXPECT_EQ(flags, c.flags) << c.word;
    }
    flags = 0x120;
    // Words match by exact case, and a rejected word must leave the caller's flags as they were.
    EXPECT_FALSE(fw_devlink_parse_mode("On", &flags));
    EXPECT_FALSE(fw_devlink_parse_mode("", &flags));
    EXPECT_EQ(flags, 0x120u);
}
