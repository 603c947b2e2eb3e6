// Host tests of the statfs flag word and the 32-bit layouts: values that do
// not fit are refused, "unknown" inode counts pass as all ones.
#include <ovrel/statfs.h>
#include <ovrel/errno.h>
#include <ovrel/fs_super.h>
#include <ovrel/mount.h>
#include <host/support.h>

namespace {

fs_stats sample()
{
    fs_stats k{};
    k.f_type = 0x858458f6;
    k.f_bsize = 4096;
    k.f_blocks = 100;
    k.f_bfree = 50;
    k.f_bavail = 40;
    k.f_files = 10;
    k.f_ffree = 5;
    k.f_fsid = { { 1, 2 } };
    k.f_namelen = 255;
    k.f_frsize = 4096;
    k.f_flags = ST_VALID;
    return k;
}

TEST(StatfsCompat, FlagWord)
{
    struct {
        int mnt;
        unsigned long sb;
        unsigned long want;
    } cases[] = {
        { 0, 0, ST_VALID },
        { MNT_READONLY, 0, ST_VALID | ST_RDONLY },
        { 0, SB_RDONLY, ST_VALID | ST_RDONLY },
        { MNT_NOSUID | MNT_NODEV | MNT_NOEXEC, 0, ST_VALID | ST_NOSUID | ST_NODEV | ST_NOEXEC },
        { MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME | MNT_NOSYMFOLLOW, 0,
          ST_VALID | ST_NOATIME | ST_NODIRATIME | ST_RELATIME | ST_NOSYMFOLLOW },
        { 0, SB_SYNCHRONOUS | SB_MANDLOCK, ST_VALID | ST_SYNCHRONOUS | ST_MANDLOCK },
    };
    for (const auto &c : cases)
        EXPECT_EQ(statfs_flags(c.mnt, c.sb), c.want) << c.mnt << " " << c.sb;
}

TEST(StatfsCompat, ThirtyTwoBitLayout)
{
    fs_stats k = sample();
    compat_statfs out;
    ASSERT_EQ(statfs_to_compat(&k, &out), 0);
    EXPECT_EQ(out.f_blocks, 100u);
    EXPECT_EQ(out.f_fsid.val[1], 2);
    EXPECT_EQ(out.f_spare[3], 0u);

    k.f_blocks = 1ULL << 32; // 2^32 blocks do not fit
    EXPECT_EQ(statfs_to_compat(&k, &out), -EOVERFLOW);
    compat_statfs64 out64;
    ASSERT_EQ(statfs_to_compat64(&k, &out64), 0); // but do in the 64-bit counts
    EXPECT_EQ(out64.f_blocks, 1ULL << 32);

    k = sample();
    k.f_files = ~0ULL; // unknown passes as all ones
    ASSERT_EQ(statfs_to_compat(&k, &out), 0);
    EXPECT_EQ(out.f_files, 0xffffffffu);
    k.f_ffree = 1ULL << 33;
    EXPECT_EQ(statfs_to_compat(&k, &out), -EOVERFLOW);

    k = sample();
    k.f_frsize = 1ULL << 32;
    EXPECT_EQ(statfs_to_compat64(&k, &out64), -EOVERFLOW);
}

} // namespace
