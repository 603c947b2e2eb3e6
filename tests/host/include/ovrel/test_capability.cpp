// Host tests of capability-set arithmetic: the two 32-bit words behave as
// one 41-bit set.
#include <ovrel/capability.h>
#include <host/support.h>

TEST(CapabilitySet, RaiseLowerAcrossTheWordBoundary)
{
    kernel_cap_t c = CAP_EMPTY_SET;
    // These are bits 0, 31, 32 and 40: both ends of the first word and of the used part of the
    // second.
    for (int cap : {CAP_CHOWN, CAP_SETFCAP, CAP_MAC_OVERRIDE, CAP_CHECKPOINT_RESTORE}) {
        EXPECT_FALSE(cap_raised(c, cap));
        cap_raise(c, cap);
        EXPECT_TRUE(cap_raised(c, cap));
    }
    EXPECT_EQ(cap_to_u64(c), (1ULL << 0) | (1ULL << 31) | (1ULL << 32) | (1ULL << 40));
    // Bits 0 and 31 stay in the first word. Bits 32 and 40 become 0 and 8 of the second, hence
    // 0x101.
    EXPECT_EQ(c.cap[0], 0x80000001U);
    EXPECT_EQ(c.cap[1], 0x101U);
    cap_lower(c, CAP_MAC_OVERRIDE);
    EXPECT_FALSE(cap_raised(c, CAP_MAC_OVERRIDE));
    // Bit 40 shares its word with the lowered bit 32 and must survive.
    EXPECT_TRUE(cap_raised(c, CAP_CHECKPOINT_RESTORE));
}

TEST(CapabilitySet, FullSetAndSetOperations)
{
    // 41 ones: the first word full and the low nine bits of the second.
    EXPECT_EQ(cap_to_u64(CAP_FULL_SET), 0x1ffffffffffULL);
    EXPECT_TRUE(cap_isfullset(CAP_FULL_SET));
    EXPECT_TRUE(cap_isclear(CAP_EMPTY_SET));
    // a has bits 4 to 7 and 32, b has bits 4, 5, 32 and 33, so each operation has work in both
    // words. Dropping b from a leaves bits 6 and 7, which is 0xc0.
    kernel_cap_t a = cap_from_u64(0x1'0000'00f0ULL), b = cap_from_u64(0x3'0000'0030ULL);
    EXPECT_EQ(cap_to_u64(cap_combine(a, b)), 0x3'0000'00f0ULL);
    EXPECT_EQ(cap_to_u64(cap_intersect(a, b)), 0x1'0000'0030ULL);
    EXPECT_EQ(cap_to_u64(cap_drop(a, b)), 0xc0ULL);
    EXPECT_TRUE(cap_issubset(cap_intersect(a, b), a));
    EXPECT_FALSE(cap_issubset(b, a)); // bit 33 only in b
    EXPECT_TRUE(cap_issubset(CAP_EMPTY_SET, CAP_EMPTY_SET));
    EXPECT_TRUE(cap_isidentical(a, cap_from_u64(cap_to_u64(a))));
}

TEST(CapabilitySet, FileSystemSetFollowsPermitted)
{
    kernel_cap_t permitted = cap_from_u64((1ULL << CAP_CHOWN) | (1ULL << CAP_KILL));
    // Raising adds those file-system capabilities that are also permitted, so CAP_CHOWN is the one
    // bit to arrive in the empty set.
    kernel_cap_t eff = cap_raise_fs_set(CAP_EMPTY_SET, permitted);
    EXPECT_EQ(cap_to_u64(eff), 1ULL << CAP_CHOWN); // CAP_KILL is not a file-system capability
    EXPECT_TRUE(cap_isclear(cap_drop_fs_set(eff)));
    EXPECT_TRUE(cap_raised(CAP_FS_SET, CAP_MAC_OVERRIDE));
    EXPECT_FALSE(cap_raised(CAP_FS_SET, CAP_SETUID));
}
