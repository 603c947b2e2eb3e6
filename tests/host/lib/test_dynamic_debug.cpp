// Dynamic debug: queries over hand-made site tables, the listing, the
// parameters and class parameters.
#include <ovrel/dynamic_debug.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/preempt.h>
#include <host/support.h>
#include <host/uaccess.h>

namespace {
// Two hand-made tables of debug sites stand in for two modules, and the tests turn sites on and
// off by text queries, control writes, boot and module parameters, and class parameters. The
// fixture clears the flags and registers both tables before each test, then removes them again.
// Most checks read the result straight from a site's flags word, and others from the return value
// or the captured log. Steps within a test build on each other, because flags set by one query
// stay until another changes them.
const char *mod_foo = "foo";
const char *mod_drm = "drm";
_ddebug foo_sites[] = {
    {"foo", "baz_init", "drivers/foo/bar.c", "hello world\n", 10, _DPRINTK_CLASS_DFLT, 0},
    {"foo", "bazooka", "drivers/foo/bar.c", "say hello\n", 20, _DPRINTK_CLASS_DFLT, 0},
    {"foo", "other", "drivers/foo/qux.c", "tab\there\n", 42, _DPRINTK_CLASS_DFLT, 0},
};
// A name's index is its class number, counted from the map's base of 0, so KMS is class 1 and
// selects the site with class id 1.
const char *drm_names[] = {"CORE", "KMS", "ATOMIC"};
ddebug_class_map drm_map = {{}, nullptr, "drm", drm_names, 3, 0, DD_CLASS_TYPE_DISJOINT_BITS};
// The first three sites carry class ids 0 to 2. Only plain_fn is unclassed, so it is the one drm
// site that a query without a class term can change.
_ddebug drm_sites[] = {
    {"drm", "core_fn", "drm/core.c", "core\n", 1, 0, 0},
    {"drm", "kms_fn", "drm/kms.c", "kms\n", 2, 1, 0},
    {"drm", "atomic_fn", "drm/atomic.c", "atomic\n", 3, 2, 0},
    {"drm", "plain_fn", "drm/plain.c", "plain\n", 4, _DPRINTK_CLASS_DFLT, 0},
};

// The query parser takes a writable buffer, so the text is copied first. The result is the number
// of matching sites summed over all queries in the text, or a negative error.
int q(const char *text)
{
    std::string copy = text;
    return ddebug_exec_queries(copy.data(), nullptr);
}
// The checks below rely on these bits: p is 1, m is 2, f is 4, l is 8 and t is 0x10. So =pl reads
// back as 9.
unsigned flags(const _ddebug &d) { return d.flags; }

struct DynamicDebug : ::testing::Test {
    void SetUp() override
    {
        // The tables are static and keep their flags from one test to the next, so they are
        // cleared here.
        for (auto &s : foo_sites)
            s.flags = 0;
        for (auto &s : drm_sites)
            s.flags = 0;
        ASSERT_EQ(ddebug_add_module(foo_sites, 3, nullptr, 0, mod_foo), 0);
        ASSERT_EQ(ddebug_add_module(drm_sites, 4, &drm_map, 1, mod_drm), 0);
        // Drops anything logged so far, so that log checks see only the test's own messages.
        host_log_take();
    }
    void TearDown() override
    {
        // Both modules must go, since the next SetUp registers the same tables again.
        EXPECT_EQ(ddebug_remove_module(mod_foo), 0);
        EXPECT_EQ(ddebug_remove_module(mod_drm), 0);
        ddebug_verbose = 0;
    }
};
} // namespace

TEST_F(DynamicDebug, QueriesSelectSites)
{
    EXPECT_EQ(q("module foo +p"), 3);
    EXPECT_EQ(flags(foo_sites[0]), 1u);
    EXPECT_EQ(flags(drm_sites[3]), 0u);
    EXPECT_EQ(q("file bar.c line 10-20 =_"), 2);
    EXPECT_EQ(flags(foo_sites[0]), 0u);
    EXPECT_EQ(flags(foo_sites[2]), 1u);
    EXPECT_EQ(q("func baz* +pmf"), 2);
    EXPECT_EQ(flags(foo_sites[1]), 7u);
    EXPECT_EQ(q("func baz* -m"), 2);
    EXPECT_EQ(flags(foo_sites[1]), 5u);
    EXPECT_EQ(q("file bar.c:20 =t"), 1);
    EXPECT_EQ(flags(foo_sites[1]), 0x10u);
    EXPECT_EQ(q("file drivers/foo/bar.c:baz_init =l"), 1);
    EXPECT_EQ(flags(foo_sites[0]), 8u);
    // The caret anchors the match to the start of the format, so "say hello" is not counted.
    EXPECT_EQ(q("format '^hello' =p"), 1);
    EXPECT_EQ(flags(foo_sites[0]), 1u);
    // The parser receives \040, the octal escape for a space, which lets an unquoted word match
    // "hello world".
    EXPECT_EQ(q("format hello\\040world =pl"), 1);
    EXPECT_EQ(flags(foo_sites[0]), 9u);
    EXPECT_EQ(q("line -15 =_; line 40- +p"), 3); // lines 10, 4 (drm) and 42
    EXPECT_EQ(q("=_"), 4); // every unclassed site
    EXPECT_EQ(q("+p"), 4);
    EXPECT_EQ(flags(drm_sites[0]), 0u); // classed sites stay unchanged
    EXPECT_EQ(q("module nosuch +p"), 0);
    EXPECT_EQ(q("  # just a comment\n\n"), 0);
}

TEST_F(DynamicDebug, QueryErrors)
{
    struct { const char *query; const char *msg; } cases[] = {
        {"module foo +x", "unknown flag 'x'"},
        {"module +p", "expecting pairs of match-spec <value>"},
        {"a b c d e f g h i +p", "too many words, legal max <=9"},
        {"module 'foo +p", "unclosed quote"},
        {"module foo p", "bad flag-op p"},
        {"line 5-3 +p", "last-line:3 < 1st-line:5"},
        {"line x +p", "bad line-number: x"},
        {"line 1 line 2 +p", "match-spec: line used 2x"},
        {"func a func b +p", "match-spec:func val:a overridden by b"},
        {"color red +p", "unknown keyword \"color\""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(q(c.query), -EINVAL) << c.query;
        // Taking the log in each round keeps one case's message from satisfying the next.
        std::string log = host_log_take();
        EXPECT_NE(log.find(c.msg), std::string::npos) << c.query << ": " << log;
    }
    // the last failing query's error is returned, the others still run
    EXPECT_EQ(q("module foo +p; module +p"), -EINVAL);
    EXPECT_EQ(flags(foo_sites[0]), 1u);
}

TEST_F(DynamicDebug, ClassesAndListing)
{
    EXPECT_EQ(q("class KMS +p"), 1);
    EXPECT_EQ(flags(drm_sites[1]), 1u);
    EXPECT_EQ(q("class NOSUCH +p"), 0);
    q("module foo =pmflt");
    std::vector<char> buf(8192);
    size_t n = ddebug_proc_show_all(buf.data(), buf.size());
    std::string text(buf.data());
    EXPECT_EQ(n, text.size());
    EXPECT_EQ(text.rfind("# filename:lineno [module]function flags format\n", 0), 0u);
    // Tabs and newlines in a format are listed as escapes, so each of these sites stays on one
    // line.
    EXPECT_NE(text.find("drivers/foo/qux.c:42 [foo]other =pmflt \"tab\\there\\n\"\n"), std::string::npos);
    EXPECT_NE(text.find("drm/kms.c:2 [drm]kms_fn =p \"kms\\n\" class:KMS\n"), std::string::npos);
    EXPECT_NE(text.find("drm/plain.c:4 [drm]plain_fn =_ \"plain\\n\"\n"), std::string::npos);
    // a truncated listing stays terminated and reports the length it needed
    char small[16];
    EXPECT_EQ(ddebug_proc_show_all(small, sizeof(small)), n);
    EXPECT_EQ(strlen(small), 15u);
}

TEST_F(DynamicDebug, PrefixAndPrint)
{
    char buf[64];
    _ddebug site = {"foo", "fn", "f.c", "x %d\n", 7, _DPRINTK_CLASS_DFLT, _DPRINTK_FLAGS_PRINT | 0xe};
    EXPECT_STREQ(__dynamic_emit_prefix(&site, buf), "foo:fn:7: ");
    site.flags = _DPRINTK_FLAGS_INCL_TID;
    // Only the opening bracket is checked, as the text after it depends on the running thread.
    EXPECT_EQ(std::string(__dynamic_emit_prefix(&site, buf)).find('['), 0u);
    // no task to name in interrupt context, bottom halves disabled included
    for (int count : {(int)HARDIRQ_OFFSET, (int)NMI_OFFSET, (int)SOFTIRQ_OFFSET, 2 * (int)SOFTIRQ_OFFSET}) {
        // Raising the preempt count imitates each context. It is lowered again before the next
        // round so that the offsets don't add up.
        __preempt_count_add(count);
        EXPECT_STREQ(__dynamic_emit_prefix(&site, buf), "<intr> ") << count;
        __preempt_count_sub(count);
    }
    std::string longname(100, 'm');
    site.modname = longname.c_str();
    site.flags = _DPRINTK_FLAGS_INCL_MODNAME;
    // The 100-character name is cut to fit the 64-byte buffer: 63 characters and the terminator.
    EXPECT_EQ(strlen(__dynamic_emit_prefix(&site, buf)), 63u);
}

TEST_F(DynamicDebug, ControlWriteAndParams)
{
    host_user_buffer ub(8192);
    long long pos = 0;
    strcpy(ub.data, "module foo +p");
    EXPECT_EQ(ddebug_proc_write(ub.data, 13, &pos), 13);
    EXPECT_EQ(pos, 13);
    EXPECT_EQ(ddebug_proc_write(ub.data, 0, &pos), 0);
    // The limit is exclusive, so 4096 bytes is the first size refused.
    EXPECT_EQ(ddebug_proc_write(ub.data, 4096, &pos), -E2BIG);
    EXPECT_NE(host_log_take().find("expected <4096 bytes into control"), std::string::npos);
    strcpy(ub.data, "module foo +x");
    EXPECT_EQ(ddebug_proc_write(ub.data, 13, &pos), -EINVAL);
    char kernel[] = "+p";
    // An ordinary array is not user memory, so the copy fails.
    EXPECT_EQ(ddebug_proc_write(kernel, 2, &pos), -EFAULT);

    q("=_");
    // A bare foo.dyndbg acts as +p. The quoted value keeps its spaces, and the unrelated options
    // are passed over.
    char cmdline[] = "console=ttyS0 foo.dyndbg drm.dyndbg=\"class CORE +p\" quiet";
    ddebug_apply_boot_params(cmdline);
    EXPECT_EQ(flags(foo_sites[0]), 1u);
    EXPECT_EQ(flags(drm_sites[0]), 1u);

    char p1[] = "dyndbg", v1[] = "func other =pt";
    EXPECT_EQ(ddebug_dyndbg_module_param_cb(p1, v1, "foo"), 0);
    EXPECT_EQ(flags(foo_sites[2]), 0x11u);
    char p2[] = "debug";
    // An unrelated name gives -ENOENT from the module callback but 0 from the boot callback.
    EXPECT_EQ(ddebug_dyndbg_module_param_cb(p2, nullptr, "foo"), -ENOENT);
    EXPECT_EQ(ddebug_dyndbg_boot_param_cb(p2, nullptr, nullptr, nullptr), 0);
}

TEST_F(DynamicDebug, ClassParameters)
{
    unsigned long bits = 0;
    ddebug_class_param bp = {{&bits}, "p", &drm_map};
    // Three classes give the mask 0x7, so 0xff is cut to 7 and the call still succeeds.
    EXPECT_EQ(ddebug_class_param_set("0xff", &bp, "drm.debug"), 0);
    EXPECT_NE(host_log_take().find("drm.debug: input: 0xff exceeds mask: 0x7, masking"), std::string::npos);
    EXPECT_EQ(bits, 7u);
    EXPECT_EQ(flags(drm_sites[0]) & flags(drm_sites[1]) & flags(drm_sites[2]), 1u);
    EXPECT_EQ(ddebug_class_param_set("zz", &bp, "drm.debug"), -EINVAL);
    char out[32];
    EXPECT_EQ(ddebug_class_param_get(out, &bp), 4);
    EXPECT_STREQ(out, "0x7\n");

    int lvl = 0;
    // A copy, so that changing the type leaves the registered map alone.
    ddebug_class_map level_map = drm_map;
    level_map.map_type = DD_CLASS_TYPE_LEVEL_NUM;
    ddebug_class_param lp;
    lp.lvl = &lvl;
    strcpy(lp.flags, "p");
    lp.map = &level_map;
    // Classed sites ignore a plain =_, so each class is switched off by name.
    q("class CORE -p; class KMS -p; class ATOMIC -p");
    // Level 2 turns on the classes numbered below 2, CORE and KMS, and leaves ATOMIC off.
    EXPECT_EQ(ddebug_class_param_set("2", &lp, "lvl"), 0);
    EXPECT_EQ(lvl, 2);
    EXPECT_EQ(flags(drm_sites[1]), 1u);
    EXPECT_EQ(flags(drm_sites[2]), 0u);
    // Levels stop at the number of classes, so 9 is stored as 3.
    EXPECT_EQ(ddebug_class_param_set("9", &lp, "lvl"), 0);
    EXPECT_EQ(lvl, 3);
    EXPECT_EQ(ddebug_class_param_get(out, &lp), 2);
    EXPECT_STREQ(out, "3\n");

    level_map.map_type = DD_CLASS_TYPE_LEVEL_NAMES;
    // Removing KMS, class 1, lowers the level from 3 to 1, which leaves only CORE on.
    EXPECT_EQ(ddebug_class_param_set("-KMS", &lp, "lvl"), 0);
    EXPECT_EQ(lvl, 1);
    EXPECT_EQ(flags(drm_sites[1]), 0u);
    EXPECT_EQ(flags(drm_sites[0]), 1u);

    q("class CORE -p; class KMS -p; class ATOMIC -p");
    unsigned long nbits = 0;
    ddebug_class_map names_map = drm_map;
    names_map.map_type = DD_CLASS_TYPE_DISJOINT_NAMES;
    ddebug_class_param np = {{&nbits}, "p", &names_map};
    ddebug_verbose = 3;
    host_log_take();
    // A name without a sign is switched on. ATOMIC is already off and BOGUS is skipped without
    // failing the call, so CORE and KMS give 1 + 2 = 3.
    EXPECT_EQ(ddebug_class_param_set("+CORE,KMS,-ATOMIC,BOGUS\n", &np, "names"), 0);
    std::string log = host_log_take();
    EXPECT_NE(log.find("no change on ATOMIC"), std::string::npos);
    EXPECT_NE(log.find("BOGUS unknown to names"), std::string::npos);
    EXPECT_EQ(nbits, 3u);
    EXPECT_EQ(flags(drm_sites[1]), 1u);
}

// Device messages: the prefix the flags ask for, the driver's and the
// device's names, and the stand-in text for a missing device.
extern const char *host_driver_string;
TEST_F(DynamicDebug, DeviceMessages)
{
    device dev = {};
    dev.init_name = "dev0";
    host_driver_string = "drv";
    _ddebug site = {"foo", "probe", "f.c", "x %d\n", 7, _DPRINTK_CLASS_DFLT,
                    _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME};
    __dynamic_dev_dbg(&site, &dev, "x %d\n", 5);
    EXPECT_NE(host_log_take().find("probe: drv dev0: x 5\n"), std::string::npos);
    site.flags = _DPRINTK_FLAGS_PRINT;
    __dynamic_dev_dbg(&site, nullptr, "y\n");
    EXPECT_NE(host_log_take().find("(NULL device *): y\n"), std::string::npos);
    // This string is global and outlives the test, so the driver name is taken out again.
    host_driver_string = "";
}
