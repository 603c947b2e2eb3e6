// Host tests of message storage: level markers, continuation, length limits,
// record formats and the boot-time buffer enlargement.
#include "../../../../kernel/printk/internal.h"
#include <ovrel/console.h>
#include <ovrel/jiffies.h>
#include <ovrel/sched.h>
#include <host/clock.h>
#include <host/support.h>

namespace {

struct rec {
    std::string text;
    printk_info info;
};

// Records stored from seq on.
std::vector<rec> records_from(u64 seq)
{
    std::vector<rec> out;
    char buf[1024];
    printk_info info;
    printk_record r;
    prb_rec_init_rd(&r, &info, buf, sizeof(buf));
    for (u64 s = seq; prb_read_valid(prb, s, &r); s = info.seq + 1)
        out.push_back({std::string(buf, info.text_len), info});
    return out;
}

// Closes any record a previous test left open for continuation.
u64 fresh_start()
{
    printk("\n");
    return prb_next_seq(prb);
}

// Runs first in this file: the log moves to a 1 MiB ring for good.
TEST(Printk, SetupLogBufMovesRecordsToLargerRing)
{
    fresh_start();
    printk("before switch\n");
    log_buf_len_update(1 << 20);
    EXPECT_EQ(log_buf_len_requested(), 1u << 20);
    setup_log_buf(1);
    EXPECT_EQ(prb->desc_ring.count_bits, 15u); // 32768 descriptors
    EXPECT_EQ(prb->text_data_ring.size_bits, 20u);
    EXPECT_EQ(log_buf_len_get(), 1u << 20);
    EXPECT_EQ(log_buf_len_requested(), 0u);
    auto recs = records_from(0);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].info.seq, 0u); // the new ring numbers from 0
    bool copied = false, announced = false;
    for (auto &r : recs) {
        copied |= r.text == "before switch";
        announced |= r.text == "printk: log_buf_len: 1048576 bytes";
    }
    EXPECT_TRUE(copied);
    EXPECT_TRUE(announced);
    // only one switch ever happens
    printk_ringbuffer *now = prb;
    log_buf_len_update(4 << 20);
    setup_log_buf(0);
    EXPECT_EQ(prb, now);
    host_log_take();
}

TEST(Printk, LevelMarkersAndDefaultLevel)
{
    struct {
        const char *msg;
        const char *text;
        int level;
    } cases[] = {
        {KERN_ERR "abc\n", "abc", 3},
        {"plain\n", "plain", 4},
        {KERN_DEBUG KERN_ERR "first wins\n", "first wins", 7},
        {KERN_DEFAULT "default\n", "default", 4},
        {"\001x not a marker\n", "\001x not a marker", 4},
    };
    for (auto &c : cases) {
        u64 start = fresh_start();
        printk("%s", c.msg);
        auto recs = records_from(start);
        ASSERT_EQ(recs.size(), 1u) << c.text;
        EXPECT_EQ(recs[0].text, c.text);
        EXPECT_EQ(recs[0].info.level, c.level) << c.text;
        EXPECT_EQ(recs[0].info.flags, LOG_NEWLINE);
        EXPECT_EQ(recs[0].info.facility, 0);
        EXPECT_EQ(recs[0].info.caller_id, (u32)current->pid);
    }
    host_log_take();
}

TEST(Printk, ParsePrefix)
{
    int level = LOGLEVEL_DEFAULT;
    u8 flags = 0;
    EXPECT_EQ(printk_parse_prefix(KERN_CONT KERN_WARNING "x", &level, &flags), 4);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(flags, LOG_CONT);
    level = 2;
    EXPECT_EQ(printk_parse_prefix(KERN_INFO "x", &level, nullptr), 2);
    EXPECT_EQ(level, 2); // an explicit level is kept
    EXPECT_EQ(printk_parse_prefix("\001", nullptr, nullptr), 0);
}

TEST(Printk, ContinuationBySameTaskOnly)
{
    u64 start = fresh_start();
    pr_info("a");
    pr_cont("b\n");
    auto recs = records_from(start);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "ab");
    EXPECT_EQ(recs[0].info.level, 6);
    EXPECT_EQ(recs[0].info.flags, LOG_NEWLINE);

    // another task's continuation starts a record of its own
    start = fresh_start();
    pr_info("a");
    task_struct other{};
    other.pid = 4242;
    task_struct *self = current;
    host_current = &other;
    pr_cont("b\n");
    host_current = self;
    pr_info("c\n");
    recs = records_from(start);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text, "a");
    EXPECT_EQ(recs[1].text, "b");
    EXPECT_EQ(recs[1].info.flags, LOG_CONT | LOG_NEWLINE);
    EXPECT_EQ(recs[1].info.caller_id, 4242u);
    EXPECT_EQ(host_log_take().substr(0, 0), "");
}

int emit(const dev_printk_info *dev, const char *fmt, ...)
{
    va_list a;
    va_start(a, fmt);
    int n = vprintk_emit(0, LOGLEVEL_DEFAULT, dev, fmt, a);
    va_end(a);
    return n;
}

TEST(Printk, DeviceMessagesAreNeverContinued)
{
    u64 start = fresh_start();
    dev_printk_info dev{};
    strcpy(dev.subsystem, "pci");
    strcpy(dev.device, "+pci:0000:00:01.0");
    EXPECT_EQ(emit(&dev, "no newline"), 10);
    pr_cont("more\n");
    auto recs = records_from(start);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "no newline");
    EXPECT_STREQ(recs[0].info.dev_info.subsystem, "pci");
    EXPECT_EQ(recs[1].text, "more");
}

TEST(Printk, LongMessagesAreCutAt991Bytes)
{
    u64 start = fresh_start();
    std::string big(5000, 'x');
    EXPECT_EQ(printk("%s\n", big.c_str()), 991);
    // a continuation can fill a record up to the same limit only
    pr_info("%s", std::string(900, 'a').c_str());
    EXPECT_EQ(pr_cont("%s", std::string(200, 'b').c_str()), 200);
    auto recs = records_from(start);
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, std::string(991, 'x'));
    EXPECT_EQ(recs[1].text, std::string(900, 'a')); // the continuation did not fit
    host_log_take();
}

TEST(Printk, RecordPrintTextPrefixesEveryLine)
{
    char buf[64];
    printk_info info{};
    info.ts_nsec = 1500000000ULL;
    info.level = 6;
    info.facility = 0;
    printk_record r;
    auto fmt = [&](const char *text, size_t size, bool syslog, bool time) {
        memset(buf, '#', sizeof(buf));
        strcpy(buf, text);
        info.text_len = strlen(text);
        prb_rec_init_rd(&r, &info, buf, size);
        size_t n = record_print_text(&r, syslog, time);
        return std::string(buf, n);
    };
    EXPECT_EQ(fmt("a\nb", sizeof(buf), false, true), "[    1.500000] a\n[    1.500000] b\n");
    EXPECT_EQ(fmt("abc", sizeof(buf), true, false), "<6> abc\n");
    EXPECT_EQ(fmt("abc", sizeof(buf), false, false), "abc\n");
    // a buffer too small for the second line: it is cut and then dropped
    EXPECT_EQ(fmt("first\nsecond line", 24, false, true), "[    1.500000] first\n");
    // a first line that does not fit at all gives nothing
    EXPECT_EQ(fmt("0123456789", 20, false, true), "");
}

TEST(Printk, ExtendedFormat)
{
    char buf[256];
    printk_info info{};
    info.seq = 5;
    info.ts_nsec = 1500000000ULL;
    info.level = 6;
    size_t n = info_print_ext_header(buf, sizeof(buf), &info);
    n += msg_print_ext_body(buf + n, sizeof(buf) - n, "a\tb\\", 4, nullptr);
    EXPECT_EQ(std::string(buf, n), "6,5,1500000,-;a\\x09b\\x5c\n");

    dev_printk_info dev{};
    strcpy(dev.subsystem, "pci");
    strcpy(dev.device, "+pci:0000:00:01.0");
    info.flags = LOG_CONT;
    n = info_print_ext_header(buf, sizeof(buf), &info);
    n += msg_print_ext_body(buf + n, sizeof(buf) - n, "x", 1, &dev);
    EXPECT_EQ(std::string(buf, n), "6,5,1500000,c;x\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
    // cut silently at the end of the buffer
    n = msg_print_ext_body(buf, 5, "\x01\x02", 2, nullptr);
    EXPECT_LE(n, 5u);
}

struct capture_console {
    console con{};
    std::string out;
    static void write(console *c, const char *s, unsigned n)
    {
        reinterpret_cast<capture_console *>(c)->out.append(s, n);
    }
    explicit capture_console(const char *name)
    {
        strcpy(con.name, name);
        con.write = write;
        con.index = -1;
        // enabled by its driver: accepted whatever "console=" said
        con.flags = CON_ENABLED;
    }
};

TEST(Printk, SchedulerMessagesWaitForTheNextPrinter)
{
    host_clock_set(0);
    capture_console cap("cap");
    fresh_start();
    register_console(&cap.con);
    cap.out.clear();
    printk_deferred(KERN_ERR "deferred\n");
    EXPECT_EQ(cap.out, "");
    printk(KERN_ERR "direct\n");
    EXPECT_EQ(cap.out, "[    0.000000] deferred\n[    0.000000] direct\n");
    EXPECT_EQ(unregister_console(&cap.con), 0);
    host_clock_set(-1);
    host_log_take();
}

TEST(Printk, TimedRateLimit)
{
    unsigned long saved = jiffies;
    unsigned long stamp = 0;
    jiffies = 1000;
    // a zero stamp always passes and is set to now
    EXPECT_TRUE(printk_timed_ratelimit(&stamp, 100));
    EXPECT_EQ(stamp, 1000UL);
    struct step {
        unsigned long now;
        bool pass;
    } steps[] = {
        {1000, false},
        {1000 + msecs_to_jiffies(100), false}, // not more than the interval yet
        {1001 + msecs_to_jiffies(100), true},
        {1002 + msecs_to_jiffies(100), false}, // the stamp moved on
    };
    for (auto &st : steps) {
        jiffies = st.now;
        EXPECT_EQ(printk_timed_ratelimit(&stamp, 100), st.pass) << st.now;
    }
    // a stamp across the counter's wrap still counts elapsed time
    stamp = ~0UL - 5;
    jiffies = 3;
    EXPECT_FALSE(printk_timed_ratelimit(&stamp, 1000));
    jiffies = saved;
}

TEST(Printk, GlobalRateLimitLetsTenPerWindow)
{
    unsigned long saved = jiffies;
    jiffies = 500000;
    int passed = 0;
    for (int i = 0; i < 15; i++)
        passed += __printk_ratelimit("tester") ? 1 : 0;
    EXPECT_EQ(passed, 10);
    // a new window after five seconds lets messages through again
    jiffies = jiffies + 5 * HZ + 1;
    EXPECT_TRUE(__printk_ratelimit("tester"));
    EXPECT_NE(host_log_take().find("tester: 5 callbacks suppressed"), std::string::npos);
    jiffies = saved;
}

TEST(Printk, LogBufLenRounding)
{
    // independent of the other tests (each may run in its own process): the
    // buffer in use is the static one or the 1 MiB one after a switch
    unsigned long before = log_buf_len_requested();
    log_buf_len_update(100); // smaller than any buffer: ignored
    EXPECT_EQ(log_buf_len_requested(), before);
    log_buf_len_update(3000000); // rounds to 4 MiB
    EXPECT_EQ(log_buf_len_requested(), 4194304u);
    log_buf_len_update(5000000);
    EXPECT_EQ(log_buf_len_requested(), 8388608u);
    log_buf_len_update(8ULL << 30);
    EXPECT_EQ(log_buf_len_requested(), 1UL << 31);
    EXPECT_NE(host_log_take().find("log_buf over 2G is not supported."), std::string::npos);
}

} // namespace
