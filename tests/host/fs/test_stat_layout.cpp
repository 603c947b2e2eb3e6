// Host tests of the stat record conversions, the statx argument checks and
// the allocated-byte arithmetic.
#include <ovrel/stat.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/stat.h>
#include <gtest/gtest.h>

namespace {

// Fills one kernel stat record with values chosen to strain narrow fields, then converts it to the
// native, 32-bit, stat64 and statx layouts. Each layout must either keep a value, cut it in a
// known way or refuse it with -EOVERFLOW. The remaining tests cover the device number encoding the
// layouts rely on, the statx argument check, and a byte count held as 512-byte blocks plus a
// remainder.
kstat sample()
{
    kstat k{};
    k.result_mask = STATX_BASIC_STATS | STATX_MNT_ID;
    k.mode = S_IFREG | 0644;
    k.nlink = 3;
    k.blksize = 4096;
    k.attributes = STATX_ATTR_APPEND;
    k.attributes_mask = STATX_ATTR_APPEND | STATX_ATTR_MOUNT_ROOT;
    k.ino = 0x123456789ULL;
    k.dev = MKDEV(0x123, 0x45678);
    k.rdev = MKDEV(4, 0x101);
    k.size = 5000;
    k.atime = {0x100000001LL, 7};
    k.mtime = {-5, 999999999};
    k.ctime = {42, 1};
    k.btime = {41, 2};
    k.blocks = 16;
    k.mnt_id = 9;
    return k;
}

TEST(StatLayout, DeviceEncodingRoundTrips)
{
    // The minor needs more than 8 bits, so it is split around the major: 0x78, 0x12300 and
    // 0x45600000 combine to 0x45612378.
    dev_t d = MKDEV(0x123, 0x45678);
    // minor low byte, 12 bits major, then the rest of the minor
    EXPECT_EQ(new_encode_dev(d), 0x78u | (0x123u << 8) | (0x45600u << 12));
    EXPECT_EQ(new_decode_dev(new_encode_dev(d)), d);
    EXPECT_EQ(new_encode_dev(MKDEV(8, 1)), 0x801u);
}

TEST(StatLayout, NativeRecordKeepsEveryField)
{
    kstat k = sample();
    uapi_stat s;
    // Filling with 0xaa first makes the zero checks on padding meaningful: a field the conversion
    // skipped would still show 0xaa.
    memset(&s, 0xaa, sizeof(s));
    stat_fill_native(&s, &k, 1000, 100);
    EXPECT_EQ(s.st_ino, 0x123456789ULL);
    EXPECT_EQ(s.st_dev, new_encode_dev(k.dev));
    EXPECT_EQ(s.st_rdev, new_encode_dev(k.rdev));
    EXPECT_EQ(s.st_mode, (u32)(S_IFREG | 0644));
    EXPECT_EQ(s.st_uid, 1000u);
    EXPECT_EQ(s.st_gid, 100u);
    EXPECT_EQ(s.st_atime_sec, 0x100000001LL);
    EXPECT_EQ(s.st_mtime_sec, -5);
    EXPECT_EQ(s.st_mtime_nsec, 999999999u);
    EXPECT_EQ(s.__pad1, 0u);
    EXPECT_EQ(s.__pad2, 0);
    EXPECT_EQ(s.__unused4, 0u);
    EXPECT_EQ(s.__unused5, 0u);
}

TEST(StatLayout, CompatRecordOverflowRules)
{
    kstat k = sample();
    compat_stat c;
    // an inode number above 32 bits does not fit
    EXPECT_EQ(stat_fill_compat(&c, &k, 0, 0), -EOVERFLOW);
    // The inode number now fits, leaving the size of 3 GiB, above the signed 32-bit limit, as the
    // cause of the next refusal.
    k.ino = 77;
    k.size = 3LL << 30;
    EXPECT_EQ(stat_fill_compat(&c, &k, 0, 0), -EOVERFLOW);
    // The largest size that fits; the link count of 65536 is now one too many for 16 bits.
    k.size = 0x7fffffff;
    k.nlink = 65536;
    EXPECT_EQ(stat_fill_compat(&c, &k, 0, 0), -EOVERFLOW);
    k.nlink = 65535;
    ASSERT_EQ(stat_fill_compat(&c, &k, 100000, 7), 0);
    // An owner id too large for 16 bits does not fail the call as a large size does; 100000 is
    // replaced by 65534.
    EXPECT_EQ(c.st_uid, 65534);
    EXPECT_EQ(c.st_gid, 7);
    EXPECT_EQ(c.st_atime_sec, 1); // cut to 32 bits
    EXPECT_EQ(c.__unused4, 0u);

    // the same file through stat64 keeps the large values
    k.size = 3LL << 30;
    k.ino = 0x123456789ULL;
    compat_stat64 s64;
    stat_fill_stat64(&s64, &k, 100000, 7);
    EXPECT_EQ(s64.st_size, 3LL << 30);
    EXPECT_EQ(s64.st_uid, 100000u);
    // The older inode field keeps the low 32 bits, while the full number goes in st_ino.
    EXPECT_EQ(s64.__st_ino, 0x23456789u);
    EXPECT_EQ(s64.st_ino, 0x123456789ULL);
}

TEST(StatLayout, StatxRecord)
{
    kstat k = sample();
    uapi_statx x;
    memset(&x, 0xaa, sizeof(x));
    stat_fill_statx(&x, &k, 5, 6);
    EXPECT_EQ(x.stx_mask, STATX_BASIC_STATS | STATX_MNT_ID);
    EXPECT_EQ(x.stx_dev_major, 0x123u);
    EXPECT_EQ(x.stx_dev_minor, 0x45678u);
    EXPECT_EQ(x.stx_rdev_major, 4u);
    EXPECT_EQ(x.stx_rdev_minor, 0x101u);
    EXPECT_EQ(x.stx_atime.tv_sec, 0x100000001LL);
    // The birth time is copied even though the sample's result mask does not list it.
    EXPECT_EQ(x.stx_btime.tv_sec, 41);
    EXPECT_EQ(x.stx_mtime.tv_nsec, 999999999u);
    EXPECT_EQ(x.stx_atime.__reserved, 0);
    EXPECT_EQ(x.stx_mnt_id, 9u);
    EXPECT_EQ(x.stx_attributes_mask, STATX_ATTR_APPEND | STATX_ATTR_MOUNT_ROOT);
    for (u64 w : x.__spare3)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(x.__spare0[0], 0);
}

TEST(StatLayout, StatxArgumentChecks)
{
    struct {
        // The accepted row with ~0u >> 1 sets every mask bit except the top one, so unknown mask
        // bits pass while the reserved bit is refused.
        unsigned int flags, mask;
        int want;
    } cases[] = {
        {0, STATX_BASIC_STATS, 0},
        {AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT, ~0u >> 1, 0},
        {AT_STATX_FORCE_SYNC, 0, 0},
        {AT_STATX_DONT_SYNC, 0, 0},
        {AT_STATX_SYNC_TYPE, 0, -EINVAL}, // both synchronisation bits
        {0, STATX__RESERVED, -EINVAL},
        {0x200, 0, -EINVAL}, // unknown at-flag
        {0x8000, 0, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(statx_check_request(c.flags, c.mask), c.want) << c.flags << " " << c.mask;
}

TEST(StatLayout, AllocatedBytesCarryAndBorrow)
{
    u64 blocks = 0;
    unsigned short bytes = 400;
    // 400 + 700 = 1100 bytes, which is 2 blocks of 512 and 76 over.
    stat_bytes_add(&blocks, &bytes, 700);
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(bytes, 76);
    // 76 is less than 100, so one block is broken up: 76 + 512 - 100 = 488.
    stat_bytes_sub(&blocks, &bytes, 100); // borrows a block
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(bytes, 488);
    // A whole number of blocks leaves the remainder untouched.
    stat_bytes_add(&blocks, &bytes, 5 * 512);
    EXPECT_EQ(blocks, 6u);
    EXPECT_EQ(bytes, 488);
    // Takes away exactly what is held, so both parts must reach zero with no borrow.
    stat_bytes_sub(&blocks, &bytes, 6 * 512 + 488);
    EXPECT_EQ(blocks, 0u);
    EXPECT_EQ(bytes, 0);
}

} // namespace
