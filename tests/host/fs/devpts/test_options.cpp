// devpts mount options: each mount or remount starts from the defaults, bad
// options refuse the mount keeping what was parsed before them, and the
// mount table shows only what differs where the format says so.
#include <gtest/gtest.h>
#include <string>
#include <ovrel/devpts_fs.h>
#include <ovrel/errno.h>

namespace {
// Ids above 60000 are "not mappable" in this fixture.
kuid_t map_uid(uid_t u) { return u > 60000 ? INVALID_UID : KUIDT_INIT(u); }
kgid_t map_gid(gid_t g) { return g > 60000 ? INVALID_GID : KGIDT_INIT(g); }
const devpts_id_map ids = {.make_uid = map_uid, .make_gid = map_gid};

int parse(const char *text, devpts_mount_opts *o, bool remount = false, bool initial = true)
{
    std::string copy(text);
    return devpts_parse_options(copy.data(), remount, initial, o, &ids);
}

std::string show(const devpts_mount_opts &o)
{
    char buf[128];
    int n = devpts_format_options(buf, sizeof(buf), &o, __kuid_val(o.uid), __kgid_val(o.gid));
    EXPECT_EQ((size_t)n, std::string(buf).size());
    return buf;
}
} // namespace

TEST(DevptsOptions, ParsedAndShown)
{
    struct {
        const char *text;
        int err;
        const char *shown;
    } cases[] = {
        {"", 0, ",mode=600,ptmxmode=000"},
        {",,newinstance,", 0, ",mode=600,ptmxmode=000"},
        {"uid=5,gid=7", 0, ",uid=5,gid=7,mode=600,ptmxmode=000"},
        {"mode=620,ptmxmode=0666", 0, ",mode=620,ptmxmode=666"},
        {"mode=177777", 0, ",mode=7777,ptmxmode=000"}, // masked to the permission bits
        {"max=1048576", 0, ",mode=600,ptmxmode=000"},  // the largest is the default: not shown
        {"max=0", 0, ",mode=600,ptmxmode=000,max=0"},
        {"max=4", 0, ",mode=600,ptmxmode=000,max=4"},
        {"max=1048577", -EINVAL, nullptr},
        {"max=-1", -EINVAL, nullptr},
        {"mode=8", -EINVAL, nullptr},
        {"uid=x", -EINVAL, nullptr},
        {"uid=70000", -EINVAL, nullptr}, // not mappable
        {"gid=", -EINVAL, nullptr},
        {"foo", -EINVAL, nullptr},
        {"newinstance=1", -EINVAL, nullptr},
    };
    for (auto &c : cases) {
        devpts_mount_opts o{};
        EXPECT_EQ(parse(c.text, &o), c.err) << c.text;
        if (c.shown)
            EXPECT_EQ(show(o), c.shown) << c.text;
    }
}

TEST(DevptsOptions, RemountResetsAndKeepsReserve)
{
    devpts_mount_opts o{};
    ASSERT_EQ(parse("uid=3,gid=4,mode=620,ptmxmode=666,max=9", &o, false, /*initial=*/false), 0);
    EXPECT_EQ(o.reserve, 0);
    ASSERT_EQ(parse("", &o, /*remount=*/true, /*initial=*/true), 0);
    EXPECT_EQ(o.reserve, 0); // a remount never changes it
    EXPECT_EQ(o.setuid, 0);
    EXPECT_EQ(o.setgid, 0);
    EXPECT_EQ(o.mode, DEVPTS_DEFAULT_MODE);
    EXPECT_EQ(o.ptmxmode, 0);
    EXPECT_EQ(o.max, DEVPTS_NR_MAX);

    devpts_mount_opts m{};
    ASSERT_EQ(parse("", &m, false, true), 0);
    EXPECT_EQ(m.reserve, 1);

    // a bad option: what came before it stays, the rest are defaults
    devpts_mount_opts b{};
    EXPECT_EQ(parse("mode=640,bogus,ptmxmode=666", &b, true), -EINVAL);
    EXPECT_EQ(b.mode, 0640);
    EXPECT_EQ(b.ptmxmode, 0);
}
