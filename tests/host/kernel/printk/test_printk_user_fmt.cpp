// Host tests of the log readers' portable pieces: the "<N>" prefix of user
// messages, the devkmsg setting words, the clear point and the /dev/kmsg
// line format of a record.
#include "../../../kernel/printk/printk_user.h"
#include <ovrel/errno.h>
#include <ovrel/kmsg_dump.h>
#include <host/support.h>

namespace {

TEST(PrintkUser, UserMessagePrefix)
{
    static const struct {
        const char *text;
        size_t skip;
        int level, facility;
    } cases[] = {
        {"<14>hello", 4, 6, 1},    // user facility, info level
        {"<6>hello", 3, 6, 1},     // facility 0 keeps the user default
        {"<>x", 2, 0, 1},          // no digits count as 0
        {"<27>x", 4, 3, 3},        // daemon facility, error level
        {"<3x>x", 0, 4, 1},        // not a prefix: stored whole
        {"<12", 0, 4, 1},
        {"hello", 0, 4, 1},
    };
    for (const auto &c : cases) {
        int level = 4, facility = 1;
        EXPECT_EQ(devkmsg_parse_prefix(c.text, &level, &facility), c.skip) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(facility, c.facility) << c.text;
    }
}

TEST(PrintkUser, DevkmsgSettingWords)
{
    EXPECT_EQ(__control_devkmsg("on"), 2);
    EXPECT_EQ(devkmsg_log, (unsigned)DEVKMSG_LOG_MASK_ON);
    EXPECT_EQ(__control_devkmsg("off\n"), 3);
    EXPECT_EQ(devkmsg_log, (unsigned)DEVKMSG_LOG_MASK_OFF);
    EXPECT_EQ(__control_devkmsg("ratelimit"), 9);
    EXPECT_EQ(devkmsg_log, 0u);
    devkmsg_log = DEVKMSG_LOG_MASK_ON;
    EXPECT_EQ(__control_devkmsg("of"), -EINVAL);
    EXPECT_EQ(__control_devkmsg(""), -EINVAL);
    EXPECT_EQ(__control_devkmsg(nullptr), -EINVAL);
    EXPECT_EQ(devkmsg_log, (unsigned)DEVKMSG_LOG_MASK_ON); // unchanged on error
    devkmsg_log = 0;
}

TEST(PrintkUser, ClearPointReachesDumpers)
{
    EXPECT_EQ(latched_clear_seq(), 0u);
    for (u64 v : {5ULL, 6ULL, 1000ULL}) {
        latched_clear_seq_write(v);
        EXPECT_EQ(latched_clear_seq(), v);
    }
    kmsg_dump_iter iter;
    kmsg_dump_rewind(&iter);
    EXPECT_EQ(iter.cur_seq, 1000u);
    latched_clear_seq_write(0);
}

TEST(PrintkUser, ExtendedLineFormat)
{
    printk_info info{};
    info.seq = 5;
    info.ts_nsec = 1500000000ULL;
    info.level = 6;
    info.facility = 0;
    char buf[CONSOLE_EXT_LOG_MAX];
    size_t len = info_print_ext_header(buf, sizeof(buf), &info);
    const char text[] = "abc\t\\";
    len += msg_print_ext_body(buf + len, sizeof(buf) - len, text, sizeof(text) - 1, nullptr);
    EXPECT_EQ(std::string(buf, len), "6,5,1500000,-;abc\\x09\\x5c\n");

    // a continuation record from a device: 'c' flag and dictionary lines
    info.flags = LOG_CONT;
    info.facility = 1;
    strcpy(info.dev_info.subsystem, "pci");
    strcpy(info.dev_info.device, "+pci:0000:00:01.0");
    len = info_print_ext_header(buf, sizeof(buf), &info);
    len += msg_print_ext_body(buf + len, sizeof(buf) - len, "x", 1, &info.dev_info);
    EXPECT_EQ(std::string(buf, len), "14,5,1500000,c;x\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
}

} // namespace
