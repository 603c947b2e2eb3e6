// The text pieces of the /proc mount tables: option strings in their fixed
// order, the propagation fields of mountinfo, and the escape sets.
#include <gtest/gtest.h>
#include <string>
#include "../../../fs/mount_opts.h"
#include <ovrel/mount.h>
#include <ovrel/fs_super.h>
#include <ovrel/string_helpers.h>

static std::string mnt_opts(int flags, bool idmapped = false)
{
    char buf[256];
    size_t n = mnt_opts_text(buf, sizeof(buf), flags, idmapped);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}

TEST(MountOpts, MountFlagsInTableOrder)
{
    struct {
        int flags;
        bool idmapped;
        const char *text;
    } cases[] = {
        {0, false, ""},
        {MNT_RELATIME, false, ",relatime"},
        // the order is the table's, not the bits'
        {MNT_NOSYMFOLLOW | MNT_NOSUID | MNT_RELATIME, false, ",nosuid,relatime,nosymfollow"},
        {MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME |
             MNT_NOSYMFOLLOW,
         true, ",nosuid,nodev,noexec,noatime,nodiratime,relatime,nosymfollow,idmapped"},
        // read-only is a column of its own; internal flags print nothing
        {MNT_READONLY | MNT_SHARED | MNT_LOCKED | MNT_LOCK_NOSUID, false, ""},
        {0, true, ",idmapped"},
    };
    for (auto &c : cases)
        EXPECT_EQ(mnt_opts(c.flags, c.idmapped), c.text) << std::hex << c.flags;
}

TEST(MountOpts, SuperBlockFlags)
{
    char buf[64];
    EXPECT_EQ(sb_opts_text(buf, sizeof(buf), SB_RDONLY | SB_POSIXACL), 0u);
    EXPECT_STREQ(buf, "");
    sb_opts_text(buf, sizeof(buf), SB_LAZYTIME | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC);
    EXPECT_STREQ(buf, ",sync,dirsync,mand,lazytime");
}

TEST(MountOpts, ShortBufferIsCutAndTerminated)
{
    char buf[8];
    size_t n = mnt_opts_text(buf, sizeof(buf), MNT_NOSUID | MNT_NODEV, false);
    EXPECT_EQ(n, strlen(",nosuid,nodev"));
    EXPECT_STREQ(buf, ",nosuid");
    char one[1] = {'x'};
    EXPECT_EQ(mnt_opts_text(one, 1, MNT_NOEXEC, false), strlen(",noexec"));
    EXPECT_EQ(one[0], 0);
}

TEST(MountOpts, PropagationFields)
{
    struct {
        int flags, group, master, dom;
        const char *text;
    } cases[] = {
        {0, 0, 0, 0, ""},
        {MNT_SHARED, 4, 0, 0, " shared:4"},
        {0, 0, 7, 0, " master:7"},
        // the dominating group shows only when it differs from the master
        {0, 0, 7, 7, " master:7"},
        {0, 0, 7, 3, " master:7 propagate_from:3"},
        {MNT_SHARED, 5, 7, 3, " shared:5 master:7 propagate_from:3"},
        {MNT_UNBINDABLE, 0, 0, 0, " unbindable"},
        // a dominating id without a master is not a slave's
        {0, 0, 0, 9, ""},
    };
    char buf[96];
    for (auto &c : cases) {
        mnt_propagation_text(buf, sizeof(buf), c.flags, c.group, c.master, c.dom);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(MountOpts, EscapeSetsUseOctal)
{
    char out[128];
    const char *src = "my dir\twith\\slash#and\nline";
    int n = string_escape_str(src, out, sizeof(out), ESCAPE_OCTAL, MNT_ESCAPE_PATH);
    out[n] = 0;
    // '#' only matters in names, not paths
    EXPECT_STREQ(out, "my\\040dir\\011with\\134slash#and\\012line");
    n = string_escape_str("a#b c", out, sizeof(out), ESCAPE_OCTAL, MNT_ESCAPE_NAMES);
    out[n] = 0;
    EXPECT_STREQ(out, "a\\043b\\040c");
}
