// Host tests of the log dumpers: reason limits, registration errors and the
// two ways of reading the log from a dumper.
#include "../../../kernel/printk/internal.h"
#include <ovrel/errno.h>
#include <ovrel/kmsg_dump.h>
#include <host/clock.h>
#include <host/support.h>

namespace {

// Records the reasons a log dumper is called with, to check which dumps reach it under its limit.
// The callback gets only the embedded kmsg_dumper and casts it back to the whole recorder. The
// later tests cover registration errors and reading the log through an iterator, either line by
// line or in blocks that run from newest to oldest.
struct recording_dumper {
    // Must stay the first member, because dump() casts its address to the enclosing recorder.
    kmsg_dumper d{};
    std::vector<kmsg_dump_reason> reasons;
    static void dump(kmsg_dumper *d, kmsg_dump_reason reason)
    {
        reinterpret_cast<recording_dumper *>(d)->reasons.push_back(reason);
    }
    // Without an argument the limit stays KMSG_DUMP_UNDEF, which the tests treat as "no limit
    // chosen".
    recording_dumper(kmsg_dump_reason max = KMSG_DUMP_UNDEF)
    {
        d.dump = dump;
        d.max_reason = max;
    }
};

TEST(KmsgDump, ReasonLimits)
{
    recording_dumper deflt, all(KMSG_DUMP_MAX), emerg(KMSG_DUMP_EMERG);
    ASSERT_EQ(kmsg_dump_register(&deflt.d), 0);
    ASSERT_EQ(kmsg_dump_register(&all.d), 0);
    ASSERT_EQ(kmsg_dump_register(&emerg.d), 0);
    for (auto r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN})
        kmsg_dump(r);
    using V = std::vector<kmsg_dump_reason>;
    // With no limit chosen, only panic and oops get through; emergency and shutdown are filtered
    // out.
    EXPECT_EQ(deflt.reasons, (V{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS}));
    EXPECT_EQ(all.reasons, (V{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN}));
    // A limit includes its own reason and those before it, so only shutdown is missing here.
    EXPECT_EQ(emerg.reasons, (V{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG}));

    // "printk.always_kmsg_dump" opens every reason to dumpers without a limit
    deflt.reasons.clear();
    always_kmsg_dump = true;
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    // The switch is global and would change the filtering in whatever runs next, so it is put back
    // at once.
    always_kmsg_dump = false;
    EXPECT_EQ(deflt.reasons, (V{KMSG_DUMP_SHUTDOWN}));

    // an unregistered dumper is called no more; the others still are
    EXPECT_EQ(kmsg_dump_unregister(&all.d), 0);
    all.reasons.clear();
    emerg.reasons.clear();
    kmsg_dump(KMSG_DUMP_PANIC);
    EXPECT_TRUE(all.reasons.empty());
    EXPECT_EQ(emerg.reasons.size(), 1u);
    // The recorders are locals, so they have to be unregistered before they go out of scope.
    EXPECT_EQ(kmsg_dump_unregister(&deflt.d), 0);
    EXPECT_EQ(kmsg_dump_unregister(&emerg.d), 0);
}

TEST(KmsgDump, RegistrationErrors)
{
    recording_dumper a;
    kmsg_dumper no_callback{};
    EXPECT_EQ(kmsg_dump_register(&no_callback), -EINVAL);
    ASSERT_EQ(kmsg_dump_register(&a.d), 0);
    EXPECT_EQ(kmsg_dump_register(&a.d), -EBUSY);
    EXPECT_EQ(kmsg_dump_unregister(&a.d), 0);
    EXPECT_EQ(kmsg_dump_unregister(&a.d), -EINVAL);
    EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_PANIC), "Panic");
    EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_SHUTDOWN), "Shutdown");
    EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_MAX), "Unknown");
}

TEST(KmsgDump, GetLineAndBufferWalkTheLog)
{
    // A fixed clock gives each record the same time stamp, so texts and lengths can be compared
    // exactly.
    host_clock_set(0);
    // Ends any record still open for continuation, so that first is the number of "dump record 0".
    printk("\n");
    u64 first = prb_next_seq(prb);
    for (int i = 0; i < 10; i++)
        printk(KERN_INFO "dump record %d\n", i);

    kmsg_dump_iter iter;
    kmsg_dump_rewind(&iter);
    iter.cur_seq = first; // only this test's records
    char line[128];
    size_t len;
    ASSERT_TRUE(kmsg_dump_get_line(&iter, false, line, sizeof(line), &len));
    EXPECT_EQ(std::string(line, len), "[    0.000000] dump record 0\n");
    // without a buffer only the length is given, with the syslog prefix
    ASSERT_TRUE(kmsg_dump_get_line(&iter, true, nullptr, 0, &len));
    // The previous call moved the iterator on, so this is record 1; the level marker makes it 32
    // characters instead of 29.
    EXPECT_EQ(len, strlen("<6>[    0.000000] dump record 1\n"));

    // a buffer for about half of the records: newer half first, then the
    // older half, then nothing
    const size_t rec_len = strlen("[    0.000000] dump record 0\n");
    // The line reads moved the iterator, so it is reset before the block reads start again at
    // first.
    kmsg_dump_rewind(&iter);
    iter.cur_seq = first;
    // A line is 29 bytes, so the buffer has 146: five records take 145 and a sixth cannot fit. The
    // ten records therefore split into 5 to 9 and 0 to 4.
    std::vector<char> buf(5 * rec_len + 1);
    ASSERT_TRUE(kmsg_dump_get_buffer(&iter, false, buf.data(), buf.size(), &len));
    std::string newer(buf.data(), len);
    EXPECT_EQ(newer.rfind("[    0.000000] dump record 5\n", 0), 0u) << newer;
    EXPECT_NE(newer.find("dump record 9\n"), std::string::npos);
    // The iterator remembers where the newer block began, so this call returns the records before
    // it, still in ascending order within the block.
    ASSERT_TRUE(kmsg_dump_get_buffer(&iter, false, buf.data(), buf.size(), &len));
    std::string older(buf.data(), len);
    EXPECT_EQ(older.rfind("[    0.000000] dump record 0\n", 0), 0u) << older;
    EXPECT_NE(older.find("dump record 4\n"), std::string::npos);
    EXPECT_EQ(older.find("dump record 5"), std::string::npos);
    // Both halves have been read, so the call fails and also sets the length to 0.
    EXPECT_FALSE(kmsg_dump_get_buffer(&iter, false, buf.data(), buf.size(), &len));
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(kmsg_dump_get_buffer(&iter, false, nullptr, 0, &len));
    host_clock_set(-1);
    host_log_take();
}

} // namespace
