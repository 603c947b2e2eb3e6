// Strings and zero checks in user memory, over the host's fake user range.
#include <ovrel/uaccess.h>
#include <host/uaccess.h>

TEST(UserStrings, StrncpyFromUser)
{
    host_user_buffer ub(4096);
    strcpy(ub.data, "abc");
    char dst[16];
    memset(dst, 'x', sizeof(dst));
    EXPECT_EQ(strncpy_from_user(dst, ub.data, 10), 3);
    EXPECT_STREQ(dst, "abc");
    memset(dst, 'x', sizeof(dst));
    EXPECT_EQ(strncpy_from_user(dst, ub.data, 3), 3);
    EXPECT_EQ(dst[3], 'x'); // not terminated
    EXPECT_EQ(strncpy_from_user(dst, ub.data, 0), 0);

    // long string through the word loop, at every alignment
    for (int off = 0; off < 8; off++) {
        memset(ub.data, 0, 64);
        memset(ub.data + off, 'q', 20);
        char out[64];
        EXPECT_EQ(strncpy_from_user(out, ub.data + off, 64), 20) << off;
        EXPECT_EQ(std::string(out), std::string(20, 'q'));
    }
    char kernel[8] = "kern";
    EXPECT_EQ(strncpy_from_user(dst, kernel, 8), -EFAULT);
    EXPECT_EQ(strncpy_from_user(dst, (const char *)(1UL << 48), 8), -EFAULT);
}

TEST(UserStrings, StringEndingAtUnmappedPage)
{
    host_user_buffer ub(4096);
    // 7 characters and the terminator in the last 8 bytes, an odd start so
    // that a word load would run into the unmapped page
    char *s = ub.data + 4096 - 5;
    strcpy(s, "wxyz");
    char dst[32];
    EXPECT_EQ(strncpy_from_user(dst, s, 32), 4);
    EXPECT_STREQ(dst, "wxyz");
    EXPECT_EQ(strnlen_user(s, 32), 5);
    // no terminator before the unmapped page
    memset(ub.data + 4090, 'a', 6);
    EXPECT_EQ(strncpy_from_user(dst, ub.data + 4090, 32), -EFAULT);
    EXPECT_EQ(strnlen_user(ub.data + 4090, 32), 0);
    EXPECT_EQ(strncpy_from_user(dst, ub.data + 4090, 6), 6);
}

TEST(UserStrings, Strnlen)
{
    host_user_buffer ub(64);
    strcpy(ub.data + 1, "abc");
    EXPECT_EQ(strnlen_user(ub.data + 1, 100), 4);
    memset(ub.data, 'z', 10);
    EXPECT_EQ(strnlen_user(ub.data, 5), 6);
    ub.data[10] = 0;
    EXPECT_EQ(strnlen_user(ub.data, 10), 11);
    EXPECT_EQ(strnlen_user(ub.data, 11), 11);
    strcpy(ub.data, "abc");
    EXPECT_EQ(strnlen_user(ub.data, 2), 3);
    EXPECT_EQ(strnlen_user(ub.data, 0), 0);
    char kernel[8] = "k";
    EXPECT_EQ(strnlen_user(kernel, 8), 0);
}

TEST(UserStrings, CheckZeroed)
{
    host_user_buffer ub(64);
    memset(ub.data, 0xff, 64);
    memset(ub.data + 3, 0, 3);
    EXPECT_EQ(check_zeroed_user(ub.data + 3, 3), 1);
    EXPECT_EQ(check_zeroed_user(ub.data + 3, 4), 0);
    EXPECT_EQ(check_zeroed_user(ub.data + 2, 4), 0);
    EXPECT_EQ(check_zeroed_user(ub.data, 0), 1);
    memset(ub.data, 0, 64);
    ub.data[40] = 1;
    EXPECT_EQ(check_zeroed_user(ub.data + 1, 39), 1);
    EXPECT_EQ(check_zeroed_user(ub.data + 1, 40), 0);
    ub.data[40] = 0;
    EXPECT_EQ(check_zeroed_user(ub.data + 1, 100), -EFAULT);
    EXPECT_EQ(check_zeroed_user((const void *)((1UL << 48) - 4), 8), -EFAULT);
}
