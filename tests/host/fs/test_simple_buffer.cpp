// Host tests of the buffer copies and the one-number control file.
#include <ovrel/simple_attr.h>
#include <ovrel/errno.h>
#include <host/uaccess.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the helpers that copy a window of a buffer at a caller-held position, then the control
// file that turns one number into text and back. The copy tests drive the position past the end,
// below zero and up against the end of the user buffer. The attribute tests plug a small
// counter-carrying object in as the getter and setter, so they can tell a fresh read of the value
// from text kept by an earlier read.
TEST(SimpleBuffer, ReadFromBuffer)
{
    host_user_buffer ubuf(4096);
    const char src[] = "0123456789";
    loff_t pos = 4;
    // Starts at offset 4 and advances the position by the 3 bytes copied, to 7.
    EXPECT_EQ(simple_read_from_buffer(ubuf.data, 3, &pos, src, 10), 3);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(std::string(ubuf.data, 3), "456");
    EXPECT_EQ(simple_read_from_buffer(ubuf.data, 100, &pos, src, 10), 3); // cut at the end
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(simple_read_from_buffer(ubuf.data, 100, &pos, src, 10), 0);
    pos = 20;
    // A position beyond the source reads as end of file, not as an error; only a negative one is
    // refused.
    EXPECT_EQ(simple_read_from_buffer(ubuf.data, 1, &pos, src, 10), 0);
    pos = -1;
    EXPECT_EQ(simple_read_from_buffer(ubuf.data, 1, &pos, src, 10), -EINVAL);
    // a partial copy returns what was copied
    pos = 0;
    // Just 2 of the 4096 bytes are left at this address, so the request for 10 ends early and the
    // position moves by 2.
    EXPECT_EQ(simple_read_from_buffer(ubuf.data + 4094, 10, &pos, src, 10), 2);
    EXPECT_EQ(pos, 2);
    pos = 0;
    // With no byte copied there is no partial count to return, so the fault is reported and the
    // position stays put.
    EXPECT_EQ(simple_read_from_buffer(ubuf.data + 4096, 10, &pos, src, 10), -EFAULT);
    EXPECT_EQ(pos, 0);
}

TEST(SimpleBuffer, WriteToBufferAndMemoryRead)
{
    host_user_buffer ubuf(4096);
    memcpy(ubuf.data, "abcdef", 6);
    char dst[8] = {};
    loff_t pos = 2;
    // From offset 2 the 8-byte destination has room for 6, which cuts the request for 20.
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, ubuf.data, 20), 6);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(std::string(dst + 2, 6), "abcdef");

    char out[4];
    pos = 6;
    EXPECT_EQ(memory_read_from_buffer(out, 4, &pos, "0123456789", 10), 4);
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(memory_read_from_buffer(out, 4, &pos, "0123456789", 10), 0);
    pos = -3;
    EXPECT_EQ(memory_read_from_buffer(out, 4, &pos, "0123456789", 10), -EINVAL);
}

// Backing store for the attribute; its address is the data pointer handed to both callbacks. The
// reads counter shows how often the getter ran.
struct value {
    u64 v = 0;
    int reads = 0;
    static int get(void *data, u64 *val)
    {
        auto *self = (value *)data;
        self->reads++;
        *val = self->v;
        return 0;
    }
    static int set(void *data, u64 val)
    {
        ((value *)data)->v = val;
        return 0;
    }
};

TEST(SimpleAttr, ReadsContinueTheFirstText)
{
    host_user_buffer ubuf(4096);
    value val{12345, 0};
    simple_attr_state attr;
    simple_attr_state_init(&attr, value::get, value::set, "%llu\n", &val);
    loff_t pos = 0;
    // Position 0 calls the getter and formats "12345\n"; this read takes "12" and leaves 4
    // characters for the next.
    ASSERT_EQ(simple_attr_state_read(&attr, ubuf.data, 2, &pos), 2);
    val.v = 999; // a continued read keeps the first text
    ASSERT_EQ(simple_attr_state_read(&attr, ubuf.data + 2, 10, &pos), 4);
    EXPECT_EQ(std::string(ubuf.data, 6), "12345\n");
    EXPECT_EQ(val.reads, 1);
    pos = 0; // position 0 reads the value again
    ASSERT_EQ(simple_attr_state_read(&attr, ubuf.data, 10, &pos), 4);
    EXPECT_EQ(std::string(ubuf.data, 4), "999\n");
    EXPECT_EQ(val.reads, 2);
}

TEST(SimpleAttr, WritesParseWithBaseDetection)
{
    host_user_buffer ubuf(4096);
    value val;
    simple_attr_state attr;
    simple_attr_state_init(&attr, value::get, value::set, "%llu\n", &val);
    loff_t pos = 0;
    memcpy(ubuf.data, "0x10", 4);
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 4, &pos, false), 4);
    EXPECT_EQ(val.v, 16u);
    EXPECT_EQ(pos, 0); // the position does not move
    memcpy(ubuf.data, "010\n", 4);
    // A leading zero selects octal, so 010 is 8, and the trailing newline is accepted.
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 4, &pos, false), 4);
    EXPECT_EQ(val.v, 8u);
    memcpy(ubuf.data, "-5", 2);
    // The last argument allows a sign; -5 is stored as its 64-bit two's complement. Without it the
    // same text is refused below.
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 2, &pos, true), 2);
    EXPECT_EQ(val.v, (u64)-5);
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 2, &pos, false), -EINVAL);
    // only the first 23 characters are parsed: 40 digits overflow there
    memset(ubuf.data, '1', 40);
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 40, &pos, false), -ERANGE);
    memcpy(ubuf.data, "00000000000000000000007", 23);
    memset(ubuf.data + 23, '9', 17);
    // The 17 nines lie past the parsed part, yet the full 40 bytes are reported as written.
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 40, &pos, false), 40);
    EXPECT_EQ(val.v, 7u);
}

TEST(SimpleAttr, MissingCallbacksRefuse)
{
    host_user_buffer ubuf(4096);
    simple_attr_state attr;
    simple_attr_state_init(&attr, nullptr, nullptr, "%llu\n", nullptr);
    loff_t pos = 0;
    // A missing getter or setter gives -EACCES before any value is involved.
    EXPECT_EQ(simple_attr_state_read(&attr, ubuf.data, 10, &pos), -EACCES);
    EXPECT_EQ(simple_attr_state_write(&attr, ubuf.data, 1, &pos, false), -EACCES);
}

} // namespace
