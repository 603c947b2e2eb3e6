// Host tests of the mode / file-type / directory-entry type conversions:
// every mode type and every file-type code, including the invalid ones.
#include <ovrel/fs_struct.h>
#include <ovrel/stat.h>
#include <gtest/gtest.h>

TEST(FsTypes, ModeToDirectoryEntryType)
{
    // mode type bits 12..15 -> directory-entry type code
    const unsigned char want[16] = {0, 1, 2, 0, 4, 0, 6, 0, 8, 0, 10, 0, 12, 0, 0, 0};
    for (unsigned t = 0; t < 16; t++) {
        umode_t mode = (umode_t)((t << 12) | 0755);
        EXPECT_EQ(fs_umode_to_dtype(mode), want[t]) << "type " << t;
    }
    EXPECT_EQ(fs_umode_to_dtype(S_IFDIR | 01777), DT_DIR);
    EXPECT_EQ(fs_umode_to_dtype(0644), DT_UNKNOWN);
    EXPECT_EQ(fs_umode_to_dtype(S_IFSOCK), DT_SOCK);
}

TEST(FsTypes, FileTypeCodes)
{
    const unsigned char want[] = {0, 8, 4, 2, 6, 1, 12, 10};
    for (unsigned ft = 0; ft < 8; ft++)
        EXPECT_EQ(fs_ftype_to_dtype(ft), want[ft]) << "code " << ft;
    EXPECT_EQ(fs_ftype_to_dtype(8), 0);
    EXPECT_EQ(fs_ftype_to_dtype(255), 0);
    EXPECT_EQ(fs_umode_to_ftype(S_IFLNK | 0777), FT_SYMLINK);
    EXPECT_EQ(fs_umode_to_ftype(S_IFREG), FT_REG_FILE);
    EXPECT_EQ(fs_umode_to_ftype(0x3000), FT_UNKNOWN);
}
