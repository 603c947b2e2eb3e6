// User-copy wrappers over the host's fake user memory: range check with
// tags, zeroing of what was not copied, get/put of each size.
#include <ovrel/uaccess.h>
#include <host/uaccess.h>

namespace {
// The fake user memory is shared by the tests. One of them leaves tags ignored and relies on the
// reset here to put that back.
struct UserCopy : ::testing::Test {
    void SetUp() override { host_user_reset(); }
    void TearDown() override { host_user_reset(); }
};
} // namespace

TEST_F(UserCopy, RangeCheckAtTheLimit)
{
    char buf[0x101] = {};
    // Ends exactly at 2^48: allowed (the address is not mapped here, so the
    // copy itself faults and reports everything uncopied).
    EXPECT_TRUE(access_ok((void __user *)0xffffffffff00UL, 0x100));
    // One byte more ends at 2^48 + 1, past the limit.
    EXPECT_FALSE(access_ok((void __user *)0xffffffffff00UL, 0x101));
    EXPECT_FALSE(access_ok((void __user *)0, (1UL << 48) + 1));
    EXPECT_TRUE(access_ok((void __user *)0, 1UL << 48));
    // A refused range reports its full length as uncopied, and the access count below shows that
    // user memory was not touched.
    EXPECT_EQ(copy_to_user((void __user *)0xffffffffff00UL, buf, 0x101), 0x101u);
    EXPECT_EQ(host_user_bytes_accessed(), 0u);
}

TEST_F(UserCopy, TaggedPointerDependsOnTask)
{
    host_user_buffer u(64);
    // The tag sits in the top byte, bits 56 to 63. While tags count, it makes the address far too
    // large.
    void __user *tagged = (void __user *)((unsigned long)u.data | (0x5aUL << 56));
    char out[8] = "abcdefg";
    EXPECT_FALSE(access_ok(tagged, 8));
    EXPECT_EQ(copy_to_user(tagged, out, 8), 8u);
    host_user_set_tags_ignored(true);
    EXPECT_TRUE(access_ok(tagged, 8));
    EXPECT_EQ(copy_to_user(tagged, out, 8), 0u);
    EXPECT_STREQ(u.data, "abcdefg");
    // Bit 55 set keeps the tag byte: never a user address.
    void __user *high = (void __user *)((unsigned long)u.data | (0x80UL << 48) | (0x5aUL << 56));
    EXPECT_FALSE(access_ok(high, 8));
}

TEST_F(UserCopy, FromUserZeroesWhatWasNotCopied)
{
    host_user_buffer u(8192);
    memset(u.data, 0x11, 8192);
    host_user_unmap(u.data + 4096, 4096);
    char dst[16];
    memset(dst, 0x77, sizeof(dst));
    // The copy starts 10 bytes before the unmapped half, so 10 of the 16 bytes can be read.
    unsigned long left = copy_from_user(dst, u.data + 4086, 16);
    // The copy may give up before the exact faulting byte, so more than 6 may be left. The loop
    // takes the boundary from left instead of assuming 10.
    EXPECT_GE(left, 6u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(dst[i], i < (int)(16 - left) ? 0x11 : 0) << i;
    // A refused range zeroes the whole destination.
    memset(dst, 0x77, sizeof(dst));
    EXPECT_EQ(copy_from_user(dst, (const void __user *)(1UL << 48), 16), 16u);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[15], 0);
}

TEST_F(UserCopy, ClearUserStopsAtFault)
{
    host_user_buffer u(4096);
    memset(u.data, 0x11, 4096);
    host_user_unmap(u.data + 100, 4096 - 100);
    // Bytes 90 to 99 are cleared and the 10 from offset 100 on are reported.
    EXPECT_EQ(clear_user(u.data + 90, 20), 10u);
    EXPECT_EQ(u.data[89], 0x11);
    EXPECT_EQ(u.data[99], 0);
    // The first byte is below the limit but the second is not, and the range is refused as a
    // whole.
    EXPECT_EQ(clear_user((void __user *)(UACCESS_LIMIT - 1), 2), 2u);
}

TEST_F(UserCopy, GetPutUserEachSize)
{
    host_user_buffer u(64);
    u8 __user *p8 = (u8 __user *)u.data;
    u16 __user *p16 = (u16 __user *)(u.data + 8);
    u32 __user *p32 = (u32 __user *)(u.data + 16);
    u64 __user *p64 = (u64 __user *)(u.data + 24);
    EXPECT_EQ(put_user(0xff, p8), 0);
    EXPECT_EQ(put_user(0x2345, p16), 0);
    EXPECT_EQ(put_user(0xdeadbeefU, p32), 0);
    EXPECT_EQ(put_user(0x0123456789abcdefULL, p64), 0);
    // Starting from -1 shows up stale upper bits: the u8 0xff must read as 255 in the wider int,
    // not as -1.
    int a = -1;
    long b = -1;
    u64 c = 0;
    EXPECT_EQ(get_user(a, p8), 0);
    EXPECT_EQ(a, 0xff);
    EXPECT_EQ(get_user(b, p16), 0);
    EXPECT_EQ(b, 0x2345);
    EXPECT_EQ(get_user(c, p64), 0);
    EXPECT_EQ(c, 0x0123456789abcdefULL);
    user_ptr<u32> typed(p32);
    u32 d = 0;
    EXPECT_EQ(get_user(d, typed), 0);
    EXPECT_EQ(d, 0xdeadbeefU);
    // Adding 1 steps by a whole u32, from offset 16 to 20.
    EXPECT_EQ(put_user(7U, typed + 1), 0);
    EXPECT_EQ(*(u32 *)(u.data + 20), 7U);
    // A fault answers -14 and leaves 0.
    host_user_unmap(u.data, 64);
    // A non-zero start proves that the failed read itself stores the 0.
    a = 5;
    EXPECT_EQ(get_user(a, p32), -EFAULT);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(put_user(1, p8), -EFAULT);
    // Four bytes from two below the limit reach two bytes past it.
    EXPECT_EQ(get_user(a, (const int __user *)(UACCESS_LIMIT - 2)), -EFAULT);
}
