// Host tests of the attribute-flag views, the checks of a flag change and
// the flags an extent implies.
#include <ovrel/fileattr.h>
#include <ovrel/stat.h>
#include <ovrel/errno.h>
#include <gtest/gtest.h>

namespace {

TEST(IoctlRules, FlagViewsTranslateTheSharedBits)
{
    EXPECT_EQ(FS_COMMON_FL, 0x220000f8u);
    EXPECT_EQ(FS_XFLAG_COMMON, 0x82f8u);
    fileattr fa;
    fileattr_fill_flags(&fa, FS_COMMON_FL | 0x1 /* not shared */);
    EXPECT_TRUE(fa.flags_valid);
    EXPECT_FALSE(fa.fsx_valid);
    EXPECT_EQ(fa.fsx_xflags, FS_XFLAG_COMMON);
    fileattr_fill_xflags(&fa, FS_XFLAG_IMMUTABLE | FS_XFLAG_EXTSIZE);
    EXPECT_TRUE(fa.fsx_valid);
    EXPECT_EQ(fa.flags, (u32)FS_IMMUTABLE_FL);
    fileattr_fill_xflags(&fa, FS_XFLAG_DAX | FS_XFLAG_PROJINHERIT | FS_XFLAG_NODUMP);
    EXPECT_EQ(fa.flags, (u32)(FS_DAX_FL | FS_PROJINHERIT_FL | FS_NODUMP_FL));
}

TEST(IoctlRules, FlagChangeChecks)
{
    fileattr old = {};
    old.flags = FS_NODUMP_FL | 0x1;
    old.fsx_xflags = FS_XFLAG_NODUMP;
    old.fsx_projid = 5;
    old.fsx_extsize = 4096;

    // clearing only the no-dump flag needs no capability, and keeps the
    // bits the flags word does not carry
    fileattr fa;
    fileattr_fill_flags(&fa, 0x1);
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, false, true), 0);
    EXPECT_EQ(fa.fsx_projid, 5u);
    EXPECT_EQ(fa.fsx_extsize, 4096u);

    fileattr_fill_flags(&fa, FS_IMMUTABLE_FL);
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, false, true), -EPERM);
    fileattr_fill_flags(&fa, FS_IMMUTABLE_FL);
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, true, true), 0);

    // an fsxattr request keeps the flags-word bits it does not carry
    fileattr_fill_xflags(&fa, 0);
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, false, true), 0);
    EXPECT_EQ(fa.flags, 0x1u);

    struct {
        u32 xflags;
        umode_t mode;
        int want;
    } kinds[] = {
        {FS_XFLAG_EXTSZINHERIT, S_IFREG, -EINVAL}, {FS_XFLAG_EXTSZINHERIT, S_IFDIR, 0},
        {FS_XFLAG_EXTSIZE, S_IFDIR, -EINVAL},      {FS_XFLAG_EXTSIZE, S_IFREG, 0},
        {FS_XFLAG_COWEXTSIZE, S_IFLNK, -EINVAL},   {FS_XFLAG_DAX, S_IFCHR, -EINVAL},
    };
    for (auto &k : kinds) {
        fileattr_fill_xflags(&fa, k.xflags);
        fa.fsx_projid = 5;
        EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, k.mode, false, true), k.want) << k.xflags;
    }
    // a zero extent size clears the extent-size flags before the file system sees them
    fileattr_fill_xflags(&fa, FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE);
    fa.fsx_projid = 5;
    ASSERT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, false, true), 0);
    EXPECT_EQ(fa.fsx_xflags & (FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE), 0u);

    // outside the initial namespace the project stays
    fileattr_fill_xflags(&fa, 0);
    fa.fsx_projid = 6;
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFREG, false, false), -EINVAL);
    fileattr_fill_xflags(&fa, FS_XFLAG_PROJINHERIT);
    fa.fsx_projid = 5;
    EXPECT_EQ(fileattr_set_prepare_rules(&old, &fa, S_IFDIR, false, false), -EINVAL);
}

TEST(IoctlRules, ExtentFlagsImplyOthers)
{
    EXPECT_EQ(fiemap_extent_flags(FIEMAP_EXTENT_DELALLOC), (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
    EXPECT_EQ(fiemap_extent_flags(FIEMAP_EXTENT_DATA_ENCRYPTED),
              (u32)(FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED));
    EXPECT_EQ(fiemap_extent_flags(FIEMAP_EXTENT_DATA_TAIL), (u32)(FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED));
    EXPECT_EQ(fiemap_extent_flags(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST),
              (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST));
    EXPECT_EQ(FIEMAP_MAX_EXTENTS, 0x4924924u);
}

} // namespace
