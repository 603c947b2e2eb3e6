// Host tests of the context log ring: line format with and without a
// prefix, and the ring dropping (and freeing) its oldest message when full.
#include <ovrel/fs_context.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <string>

namespace {

void drain(fc_log *log)
{
    for (int i = 0; i < 8; i++)
        if (log->need_free & (1 << i))
            kfree(log->buffer[i]);
}

TEST(FsContextLog, LineFormat)
{
    fc_log log{};
    logfc(&log, "ramfs", 'e', "Unknown parameter '%s'", "size");
    logfc(&log, nullptr, 'w', "plain %d", 3);
    EXPECT_STREQ(log.buffer[0], "e ramfs: Unknown parameter 'size'\n");
    EXPECT_STREQ(log.buffer[1], "w plain 3\n");
    EXPECT_EQ(log.head, 2);
    EXPECT_EQ(log.tail, 0);
    EXPECT_EQ(log.need_free, 3);
    drain(&log);
}

TEST(FsContextLog, NinthMessageReplacesTheOldest)
{
    fc_log log{};
    // start near the 8-bit wrap so that the full test crosses it
    log.head = log.tail = 250;
    for (int i = 1; i <= 9; i++)
        logfc(&log, nullptr, 'e', "m%d", i);
    EXPECT_EQ((u8)(log.head - log.tail), 8);
    // the oldest left is message 2, the newest message 9
    EXPECT_STREQ(log.buffer[log.tail & 7], "e m2\n");
    EXPECT_STREQ(log.buffer[(u8)(log.head - 1) & 7], "e m9\n");
    drain(&log); // the sanitizer finds a leak if m1 was not freed
}

} // namespace
