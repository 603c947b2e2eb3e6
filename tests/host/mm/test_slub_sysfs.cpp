// The text of the slab files: sysfs attributes, directory names, trace
// tables and /proc/slabinfo.
#include "slab_fixture.h"
#include "../../../mm/slab_files.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/jiffies.h>
#include <string>
#include <vector>

namespace {

// Checks the text the slab code hands to readers: attribute values, directory names, allocation
// trace tables and the slabinfo listing. A typical test creates a cache with chosen properties,
// reads or writes it through the helpers here and compares exact strings or error codes. Failed
// reads become strings too, so one kind of comparison covers both outcomes. Tests destroy the
// caches they create before teardown and often drain the captured log last.
class SlabFiles : public ::testing::Test {
  protected:
    void SetUp() override { slab_setup(64); }
    void TearDown() override { slab_teardown(); }
    std::string show(kmem_cache *s, const char *attr)
    {
        std::vector<char> buf(PAGE_SIZE);
        ssize_t n = slab_attr_show(s, attr, buf.data());
        if (n < 0)
            return "error " + std::to_string(n);
        // The string is built from the returned length, not up to a terminator, so surplus or
        // missing bytes show up in the comparison. A length of zero gives an empty string.
        return std::string(buf.data(), (size_t)n);
    }
    ssize_t store(kmem_cache *s, const char *attr, const char *text)
    {
        // The length leaves out the terminating zero. A successful store returns the bytes
        // consumed, so "50" gives 2 and "1\n" also gives 2.
        return slab_attr_store(s, attr, text, strlen(text));
    }
    std::string seq(void (*fn)(seq_buf *))
    {
        std::vector<char> buf(1 << 16);
        seq_buf m;
        seq_buf_init(&m, buf.data(), buf.size());
        fn(&m);
        return std::string(buf.data(), seq_buf_used(&m));
    }
};

TEST_F(SlabFiles, DirectoryNames)
{
    // An id is a colon, optional property letters with a dash, then the size padded to seven
    // digits. Without letters the dash goes too: size 64 gives ":0000064". The third case also
    // fixes the order of several letters.
    struct {
        unsigned int size;
        slab_flags_t flags;
        const char *id;
    } cases[] = {
        {64, 0, ":0000064"},
        {128, SLAB_MEMCG_ACCOUNT, ":A-0000128"},
        {64, SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT | SLAB_SANITY_CHECKS, ":daF-0000064"},
        {4096, SLAB_CACHE_DMA32, ":D-0004096"},
    };
    for (auto &c : cases) {
        kmem_cache *s = kmem_cache_create("named", c.size, 0, c.flags, nullptr);
        char id[SLAB_ID_LEN];
        EXPECT_EQ(create_unique_id(s, id), 0);
        EXPECT_STREQ(id, c.id);
        // Sanity checks alone, as in the third case, still leave the directory named by
        // properties; the red zone below forces the cache's own name.
        EXPECT_FALSE(slab_dir_named_after_cache(s));
        kmem_cache_destroy(s);
    }
    kmem_cache *s = kmem_cache_create("debugged", 64, 0, SLAB_RED_ZONE, nullptr);
    EXPECT_TRUE(slab_dir_named_after_cache(s));
    kmem_cache_destroy(s);
    host_log_take();
}

TEST_F(SlabFiles, AttributesShowAndStore)
{
    // Attributes are reached by index as well as by name, so the order is pinned at the start, the
    // middle and the last entry, 28 of 29.
    EXPECT_EQ(slab_attrs_count, 29u);
    EXPECT_STREQ(slab_attrs[0].name, "slab_size");
    EXPECT_STREQ(slab_attrs[16].name, "shrink");
    EXPECT_STREQ(slab_attrs[28].name, "usersize");
    EXPECT_EQ(slab_attrs[4].mode, 0600);
    EXPECT_EQ(slab_attrs[0].mode, 0400);

    kmem_cache *s = kmem_cache_create("attrs", 200, 0, SLAB_HWCACHE_ALIGN, nullptr);
    // The expected value comes from the cache because alignment may make a slot larger than the
    // 200 bytes asked for, while object_size keeps the request.
    EXPECT_EQ(show(s, "slab_size"), std::to_string(s->slot_size) + "\n");
    EXPECT_EQ(show(s, "object_size"), "200\n");
    EXPECT_EQ(show(s, "hwcache_align"), "1\n");
    EXPECT_EQ(show(s, "poison"), "0\n");
    EXPECT_EQ(show(s, "aliases"), "0\n");
    // Without a constructor the attribute is empty, not even a newline.
    EXPECT_EQ(show(s, "ctor"), "");
    EXPECT_EQ(show(s, "min_partial"), std::to_string(s->min_partial) + "\n");
    // An unknown name fails with -5, which is -EIO, the same error as the store to the read-only
    // slab_size below.
    EXPECT_EQ(show(s, "nonexistent"), "error -5");
    EXPECT_EQ(store(s, "slab_size", "1"), -EIO);

    std::vector<void *> objs;
    unsigned int per_slab = oo_objects(s->slab_layout);
    // One object more than a slab holds forces a second slab.
    for (unsigned int i = 0; i < per_slab + 1; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(show(s, "slabs"), "2 N0=2\n");
    // This counts slots, not live objects: two slabs give 2 * per_slab although only per_slab + 1
    // objects are allocated.
    EXPECT_EQ(show(s, "total_objects"), std::to_string(2 * per_slab) + " N0=" + std::to_string(2 * per_slab) + "\n");
    EXPECT_EQ(show(s, "cpu_slabs"), "1 N0=1\n");
    // The full first slab and the CPU's current slab both stay out of the partial count.
    EXPECT_EQ(show(s, "partial"), "0\n");
    EXPECT_EQ(show(s, "slabs_cpu_partial"), "0(0)\n");
    for (void *p : objs)
        kmem_cache_free(s, p);

    EXPECT_EQ(store(s, "remote_node_defrag_ratio", "101"), -ERANGE);
    EXPECT_EQ(store(s, "remote_node_defrag_ratio", "50"), 2);
    // The ratio is kept at ten times the written percentage, so 50 is stored as 500 and shown as
    // 50 again. Values above 100 are out of range.
    EXPECT_EQ(s->remote_node_defrag_ratio, 500u);
    EXPECT_EQ(show(s, "remote_node_defrag_ratio"), "50\n");
    EXPECT_EQ(store(s, "min_partial", "7"), 1);
    EXPECT_EQ(s->min_partial, 7u);
    EXPECT_EQ(store(s, "min_partial", "x"), -EINVAL);
    // 16 objects per slab: 5 objects make a limit of one slab
    s->slab_layout = oo_make(0, 256);
    // The layout is overwritten only after the objects are freed, and nothing is allocated from
    // this cache afterwards. The slab limit rounds up: 5 objects fill less than one slab of 16,
    // yet the limit is 1, not 0.
    EXPECT_EQ(store(s, "cpu_partial", "5"), 1);
    EXPECT_EQ(s->cpu_partial, 5u);
    EXPECT_EQ(s->cpu_partial_slab_limit, 1u);
    // Validation needs a debugging cache; the same request succeeds on the sanity-checked one
    // further down.
    EXPECT_EQ(store(s, "validate", "1"), -EINVAL);
    EXPECT_EQ(store(s, "shrink", "0"), -EINVAL);
    EXPECT_EQ(store(s, "shrink", "1"), 1);
    EXPECT_EQ(show(s, "slabs"), "0\n");
    kmem_cache_destroy(s);

    kmem_cache *d = kmem_cache_create("dbg", 64, 0, SLAB_SANITY_CHECKS, nullptr);
    EXPECT_EQ(store(d, "validate", "1\n"), 2);
    // A debugging cache takes no per-CPU partial objects: zero is the accepted value, a nonzero
    // one is refused.
    EXPECT_EQ(store(d, "cpu_partial", "3"), -EINVAL);
    EXPECT_EQ(store(d, "cpu_partial", "0"), 1);
    EXPECT_EQ(show(d, "sanity_checks"), "1\n");
    void *p = kmem_cache_alloc(d, GFP_KERNEL);
    EXPECT_EQ(show(d, "objects"), "1 N0=1\n");
    // Unlike the first cache, this one keeps a slab in use on the node's partial list, so a single
    // allocation shows up in all three counters.
    EXPECT_EQ(show(d, "objects_partial"), "1 N0=1\n");
    EXPECT_EQ(show(d, "partial"), "1 N0=1\n");
    kmem_cache_free(d, p);
    kmem_cache_destroy(d);
    host_log_take();
}

TEST_F(SlabFiles, ProcSlabinfo)
{
    kmem_cache *s = kmem_cache_create("info_cache", 100, 0, 0, nullptr);
    // The object is held while the text is produced, so the cache has exactly one slab to report.
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    std::string text = seq(slabinfo_text);
    const char *header = "slabinfo - version: 2.1\n"
                         "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
                         " : tunables <limit> <batchcount> <sharedfactor>"
                         " : slabdata <active_slabs> <num_slabs> <sharedavail>\n";
    EXPECT_EQ(text.substr(0, strlen(header)), header);
    // newest cache first; its CPU slab counts as all in use
    unsigned int per = oo_objects(s->slab_layout);
    char line[256];
    // One object is allocated, but both object columns expect per, the slab's full capacity. Pages
    // per slab is two to the power of the order.
    host_snprintf(line, sizeof(line),
                  "info_cache        %6u %6u %6u %4u %4d : tunables    0    0    0 : slabdata      1      1      0\n",
                  per, per, s->slot_size, per, 1 << oo_order(s->slab_layout));
    EXPECT_EQ(text.substr(strlen(header), strlen(line)), line);
    // The leading newline and trailing space match the whole name at the start of a line.
    EXPECT_NE(text.find("\nkmalloc-8k "), std::string::npos);
    EXPECT_EQ(slabinfo_write("x", 1), -EIO);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(SlabFiles, TraceTables)
{
    kmem_cache *s = kmem_cache_create("traced", 64, 0, SLAB_STORE_USER, nullptr);
    // The clock is set by hand so that ages come out exact.
    jiffies = 500;
    std::vector<void *> objs;
    // The three allocations come from one call in a loop, so they share a call site and collapse
    // into one record.
    for (int i = 0; i < 3; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    jiffies = 510;
    void *other = kmem_cache_alloc(s, GFP_KERNEL); // another call site
    jiffies = 520;
    loc_track t;
    ASSERT_EQ(slab_collect_locations(s, TRACK_ALLOC, &t), 0);
    ASSERT_EQ(t.count, 2u);
    EXPECT_EQ(t.loc[0].count, 3u);
    // Ages are measured at collection: allocated at 500 and read at 520 gives 20.
    EXPECT_EQ(t.loc[0].min_time, 20);
    EXPECT_EQ(t.loc[1].count, 1u);
    seq_buf m;
    std::vector<char> buf(4096);
    seq_buf_init(&m, buf.data(), buf.size());
    slab_location_show(&m, &t.loc[0]);
    std::string line(buf.data(), seq_buf_used(&m));
    // The count is right-aligned in seven columns and followed by a space.
    EXPECT_EQ(line.substr(0, 8), "      3 ");
    EXPECT_NE(line.find(" age=20/20/20 pid="), std::string::npos) << "[" << line << "]";
    // The table is released before the same variable is filled again below.
    free_loc_track(&t);

    for (void *p : objs)
        kmem_cache_free(s, p);
    kmem_cache_free(s, other);
    ASSERT_EQ(slab_collect_locations(s, TRACK_FREE, &t), 0);
    seq_buf_init(&m, buf.data(), buf.size());
    slab_trace_text(&m, &t);
    // All four objects have been given back, so even the free table has nothing to list.
    EXPECT_EQ(std::string(buf.data(), seq_buf_used(&m)), "No data\n");
    free_loc_track(&t);
    kmem_cache_destroy(s);
    host_log_take();
}

TEST_F(SlabFiles, UnreclaimableReport)
{
    kmem_cache *s = kmem_cache_create("unrecl", 1000, 0, 0, nullptr);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    // Drops earlier messages so that the captured log holds just the report.
    host_log_take();
    dump_unreclaimable_slab();
    std::string log = host_log_take();
    EXPECT_NE(log.find("Unreclaimable slab info:\nName                      Used          Total\n"), std::string::npos);
    EXPECT_NE(log.find("unrecl            "), std::string::npos) << log;
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

} // namespace

namespace {

class SlabSysfs : public ::testing::Test {
  protected:
    void SetUp() override { slab_setup(64); }
    void TearDown() override { slab_teardown(); }
};

// Caches made before sysfs starts get their directories when it is initialised; later ones get
// them on creation.
TEST_F(SlabSysfs, BootReplayThenImmediateDirectories)
{
    // Merging must be on, or the 60-byte request would not share the 64-byte cache and the
    // assertion on alias would fail.
    slab_nomerge = false;
    kmem_cache *a = kmem_cache_create("early_a", 64, 0, 0, nullptr);
    kmem_cache *alias = kmem_cache_create("early_alias", 60, 0, 0, nullptr);
    ASSERT_EQ(alias, a);
    EXPECT_TRUE(slab_host_dirs.empty());
    ASSERT_EQ(slab_sysfs_init(), 0);
    EXPECT_EQ(slab_state, FULL);
    // mergeable: a directory by properties, every name a link to it
    EXPECT_EQ(slab_host_dirs.at(":0000064"), &a->sysfs_kobj);
    EXPECT_EQ(slab_host_links.at("early_a"), &a->sysfs_kobj);
    EXPECT_EQ(slab_host_links.at("early_alias"), &a->sysfs_kobj);
    // never mergeable: a directory of its own name
    EXPECT_EQ(slab_host_dirs.at("kmalloc-128"), &kmalloc_caches[KMALLOC_NORMAL][7]->sysfs_kobj);

    // Poisoning keeps this cache from merging, so its directory carries its own name.
    kmem_cache *late = kmem_cache_create("late", 100, 0, SLAB_POISON, nullptr);
    EXPECT_EQ(slab_host_dirs.at("late"), &late->sysfs_kobj);
    // reads and writes go through the kind's operations to the table
    const kobj_type *kt = late->sysfs_kobj.ktype;
    attribute *attr = kt->default_groups[0]->attrs[1];
    EXPECT_STREQ(attr->name, "object_size");
    char buf[PAGE_SIZE];
    EXPECT_EQ(kt->sysfs_ops->show(&late->sysfs_kobj, attr, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "100\n");
    // destroying drops the directory; its last reference frees the record
    kmem_cache_destroy(late);
    EXPECT_EQ(slab_host_dirs.count("late"), 0u);
    // Both names point to one record holding two references. The first destroy leaves the
    // directory and the record in place, so a is still valid; the second removes the directory.
    kmem_cache_destroy(alias);
    EXPECT_EQ(slab_host_dirs.count(":0000064"), 1u);
    kmem_cache_destroy(a);
    EXPECT_EQ(slab_host_dirs.count(":0000064"), 0u);
    host_log_take();
}

} // namespace
