// Host tests of the mount-parameter parser: kind matching (flag versus
// valued entries of one name), "no" negation, the value checks and the
// messages a refused value leaves in the context's log ring.
#include <ovrel/fs_parser.h>
#include <ovrel/fs_context.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <string>

namespace {

enum { Opt_dual_flag, Opt_dual_str, Opt_acl, Opt_mode, Opt_size, Opt_hex, Opt_s32, Opt_u64, Opt_mode_enum,
       Opt_name, Opt_fd, Opt_ro_ok, Opt_old, Opt_sync };

const constant_table modes[] = { { "fast", 1 }, { "safe", 2 }, {} };

const fs_parameter_spec test_params[] = {
    fsparam_flag("dual", Opt_dual_flag),
    fsparam_string("dual", Opt_dual_str),
    fsparam_flag_no("acl", Opt_acl),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_u32("size", Opt_size),
    { .name = "cnt", .type = fs_param_is_u32, .opt = Opt_size, .flags = fs_param_can_be_empty },
    fsparam_u32hex("hex", Opt_hex),
    fsparam_s32("delta", Opt_s32),
    fsparam_u64("big", Opt_u64),
    fsparam_enum("how", Opt_mode_enum, modes),
    fsparam_string("name", Opt_name),
    fsparam_fd("fd", Opt_fd),
    fsparam_bool("ro_ok", Opt_ro_ok),
    { .name = "old", .type = nullptr, .opt = Opt_old, .flags = fs_param_deprecated },
    fsparam_flag("sync", Opt_sync),
    {},
};

// A parameter built from a key and an optional string value.
struct param_holder {
    std::string key, value;
    fs_parameter p{};
    param_holder(const char *k, const char *v) : key(k)
    {
        p.key = key.c_str();
        if (v) {
            value = v;
            p.type = fs_value_is_string;
            p.string = value.data();
            p.size = value.size();
        } else {
            p.type = fs_value_is_flag;
        }
    }
};

// A log with a ring so that messages can be read back.
struct log_holder {
    fc_log ring{};
    p_log log{ "testfs", &ring };
    ~log_holder()
    {
        for (int i = 0; i < 8; i++)
            if (ring.need_free & (1 << i))
                kfree(ring.buffer[i]);
    }
    std::string last() const { return ring.head == ring.tail ? "" : ring.buffer[(ring.head - 1) & 7]; }
};

struct parse_case {
    const char *key;
    const char *value; // null: a flag
    int opt;           // expected answer
    unsigned long long val; // expected uint_64 view of the result
    bool negated;
};

TEST(FsParser, TableOfCases)
{
    const parse_case cases[] = {
        { "dual", nullptr, Opt_dual_flag, 1, false }, // flag entry for a flag
        { "dual", "x", Opt_dual_str, 0, false },      // string entry for a value
        { "acl", nullptr, Opt_acl, 1, false },
        { "noacl", nullptr, Opt_acl, 0, true },
        { "mode", "1777", Opt_mode, 01777, false },
        { "mode", "0755", Opt_mode, 0755, false },
        { "size", "0x10", Opt_size, 16, false },
        { "size", "12", Opt_size, 12, false },
        { "cnt", "", Opt_size, 0, false },
        { "hex", "ff", Opt_hex, 0xff, false },
        { "big", "0x100000000", Opt_u64, 0x100000000ULL, false },
        { "how", "safe", Opt_mode_enum, 2, false },
        { "name", "abc", Opt_name, 0, false },
        { "fd", "2147483647", Opt_fd, 2147483647, false },
        { "ro_ok", "yes", Opt_ro_ok, 1, false },
        { "ro_ok", "0", Opt_ro_ok, 0, false },
        { "old", nullptr, Opt_old, 1, false },
    };
    for (const auto &c : cases) {
        log_holder l;
        param_holder p(c.key, c.value);
        fs_parse_result r;
        r.uint_64 = 0xdeadbeef;
        EXPECT_EQ(__fs_parse(&l.log, test_params, &p.p, &r), c.opt) << c.key << "=" << (c.value ? c.value : "");
        EXPECT_EQ(r.negated, c.negated) << c.key;
        if (c.opt == Opt_ro_ok || c.opt == Opt_acl || c.opt == Opt_dual_flag || c.opt == Opt_old)
            EXPECT_EQ(r.boolean, c.val != 0) << c.key;
        else if (c.opt == Opt_u64)
            EXPECT_EQ(r.uint_64, c.val) << c.key;
        else if (c.opt != Opt_name && c.opt != Opt_dual_str)
            EXPECT_EQ(r.uint_32, (unsigned)c.val) << c.key;
    }
}

TEST(FsParser, RefusedValuesAreLoggedWithPrefix)
{
    struct {
        const char *key, *value;
        const char *message;
    } bad[] = {
        { "mode", "9", "e testfs: Bad value for 'mode'\n" },     // not octal
        { "size", "", "e testfs: Bad value for 'size'\n" },      // empty not allowed
        { "fd", "2147483648", "e testfs: Bad value for 'fd'\n" }, // 2^31
        { "ro_ok", "Yes", "e testfs: Bad value for 'ro_ok'\n" }, // exact words only
        { "how", "slow", "e testfs: Bad value for 'how'\n" },
        { "name", "", "e testfs: Bad value for 'name'\n" },
        { "sync", "1", "e testfs: Unexpected value for 'sync'\n" },
        { "delta", "x", "e testfs: Bad value for 'delta'\n" },
    };
    for (const auto &c : bad) {
        log_holder l;
        param_holder p(c.key, c.value);
        fs_parse_result r;
        EXPECT_EQ(__fs_parse(&l.log, test_params, &p.p, &r), -EINVAL) << c.key;
        EXPECT_EQ(l.last(), c.message);
    }
}

TEST(FsParser, UnknownAndNegationRules)
{
    log_holder l;
    fs_parse_result r;
    // unknown key; "no" alone; "no" on an entry without the negation flag;
    // "no<name>" with a value is not a negation
    for (auto [k, v] : { std::pair<const char *, const char *>{ "size2", nullptr }, { "no", nullptr },
                         { "nosync", nullptr }, { "noacl", "1" } }) {
        param_holder p(k, v);
        EXPECT_EQ(__fs_parse(&l.log, test_params, &p.p, &r), -ENOPARAM) << k;
    }
    EXPECT_EQ(l.ring.head, l.ring.tail); // nothing logged for unknown keys

    // a deprecated entry still matches, with a warning
    param_holder p("old", nullptr);
    EXPECT_EQ(__fs_parse(&l.log, test_params, &p.p, &r), Opt_old);
    EXPECT_EQ(l.last(), "w testfs: Deprecated parameter 'old'\n");
}

TEST(FsParser, FdFromFileAndValueKinds)
{
    log_holder l;
    fs_parse_result r;
    fs_parameter p{};
    p.key = "fd";
    p.type = fs_value_is_file;
    p.dirfd = 7;
    EXPECT_EQ(__fs_parse(&l.log, test_params, &p, &r), Opt_fd);
    EXPECT_EQ(r.uint_32, 7u);
    p.dirfd = -1;
    EXPECT_EQ(__fs_parse(&l.log, test_params, &p, &r), -EINVAL);
    // a binary block is not a number
    char blob[4] = {};
    p.key = "size";
    p.type = fs_value_is_blob;
    p.blob = blob;
    p.size = 4;
    EXPECT_EQ(__fs_parse(&l.log, test_params, &p, &r), -EINVAL);
}

TEST(FsParser, LookupConstant)
{
    EXPECT_EQ(lookup_constant(bool_names, "true", -1), 1);
    EXPECT_EQ(lookup_constant(bool_names, "no", -1), 0);
    EXPECT_EQ(lookup_constant(bool_names, "TRUE", -1), -1);
    EXPECT_EQ(lookup_constant(modes, "fast", 0), 1);
}

} // namespace
