// Debug caches: option parsing, object layout, byte patterns, owner records
// and the corruption reports with their repairs.
#include "slab_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/jiffies.h>
#include <ovrel/panic.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each test runs on a newly set up allocator and judges the debug checks by what they log: it
// provokes an error, takes the log and looks for the message and the repair.
class SlabDebug : public ::testing::Test {
  protected:
    void SetUp() override { slab_setup(64); }
    void TearDown() override { slab_teardown(); }
    // Takes the log after creating the cache, so the next host_log_take() shows what the test
    // itself caused. A failed creation is recorded but does not end the test, as a function that
    // returns a value cannot use ASSERT_NE.
    kmem_cache *make(const char *name, unsigned int size, slab_flags_t flags)
    {
        kmem_cache *s = kmem_cache_create(name, size, 0, flags, nullptr);
        EXPECT_NE(s, nullptr);
        host_log_take();
        return s;
    }
    // Objects may lie on a tail page of a larger slab, so the address is first taken to the head
    // page, which carries the slab's data.
    static slab *slab_of(void *p) { return page_slab(compound_head(virt_to_page(p))); }
};

bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// Applies the option text (what follows "slub_debug") to fresh global state.
void set_option(const char *text, char *buf, size_t len)
{
    // What an earlier option set would otherwise remain and mix with the result of the new one.
    slub_debug = 0;
    slub_debug_string = nullptr;
    disable_higher_order_debug = false;
    // The handler takes a writable char pointer, so the literal is first copied into the caller's
    // buffer.
    host_snprintf(buf, len, "%s", text);
    setup_slub_debug(buf);
}

TEST_F(SlabDebug, OptionParsing)
{
    const slab_flags_t F = SLAB_SANITY_CHECKS, Z = SLAB_RED_ZONE, P = SLAB_POISON, U = SLAB_STORE_USER,
                       T = SLAB_TRACE;
    // Blocks are separated by semicolons, each made of flag letters and an optional list of cache
    // names. No letters mean the default four flags. A block with a list affects just the named
    // caches, which then ignore the global flags: in "=U,dentry;Z" dentry gets U alone and inode
    // gets Z. Names match whole unless they end in a star, so dentry2 gets Z too. In "=FZ-P" the
    // dash clears what came before, and in "=Z;F" the later global block replaces the earlier.
    struct {
        const char *option;
        slab_flags_t global;
        const char *cache;
        slab_flags_t cache_flags;
    } cases[] = {
        {"", F | Z | P | U, "dentry", F | Z | P | U},
        {"=", F | Z | P | U, "dentry", F | Z | P | U},
        {"=FZ", F | Z, "dentry", F | Z},
        {"=fzput", F | Z | P | U | T, "x", F | Z | P | U | T},
        {"=FZ-P", P, "x", P},
        {"=A", 0, "x", 0},
        {"=P,kmalloc-*", 0, "kmalloc-64", P},
        {"=P,kmalloc-*", 0, "dentry", 0},
        {"=U,dentry;Z", Z, "dentry", U},
        {"=U,dentry;Z", Z, "dentry2", Z},
        {"=U,dentry;Z", Z, "inode", Z},
        {"=,foo,bar", 0, "bar", F | Z | P | U},
        {"=,foo,bar", 0, "fo", 0},
        {"=;;F;;", F, "x", F},
        {"=Z;F", F, "x", F},
        {"=X", 0, "x", 0},
    };
    char buf[64];
    for (auto &c : cases) {
        set_option(c.option, buf, sizeof(buf));
        EXPECT_EQ(slub_debug, c.global) << c.option;
        // The cache asks for no debug flags itself, so whatever comes back stems from the option
        // text.
        EXPECT_EQ(kmem_cache_flags(64, 0, c.cache), c.cache_flags) << c.option << " " << c.cache;
    }
    set_option("=X", buf, sizeof(buf));
    EXPECT_TRUE(has(host_log_take(), "slub_debug option 'X' unknown. skipped\n"));
    EXPECT_FALSE(slub_debug_enabled);

    // O is not a per-cache flag: it sets a separate switch, while F and Z before it are taken as
    // usual.
    set_option("=FZO", buf, sizeof(buf));
    EXPECT_TRUE(disable_higher_order_debug);
    EXPECT_TRUE(slub_debug_enabled);
    // caches may opt out of the option, or out of owner records only
    set_option("", buf, sizeof(buf));
    EXPECT_EQ(kmem_cache_flags(64, SLAB_NO_DEBUG_OPTIONS, "x"), SLAB_NO_DEBUG_OPTIONS);
    // Of the four default flags just the owner records are withheld here; the first flag above
    // keeps all of them away.
    EXPECT_EQ(kmem_cache_flags(64, SLAB_NO_LEAK_TRACE, "x"), SLAB_NO_LEAK_TRACE | F | Z | P);
    // a block with a cache list leaves the earlier global flags alone
    slub_debug = F;
    host_snprintf(buf, sizeof(buf), "=P,foo");
    setup_slub_debug(buf);
    EXPECT_EQ(slub_debug, F);
    EXPECT_STREQ(slub_debug_string, "P,foo");
}

TEST_F(SlabDebug, LayoutWithDebugging)
{
    // Offsets count from the object, not the slot. For 32 bytes with red zones: the right zone
    // takes 32 to 39, so metadata starts at 40; 8 bytes of padding and 8 of left zone make the
    // slot 56. At 30 bytes the two bytes up to 32 serve as the right zone, so none is added. The
    // free pointer sits near the middle of the object unless poison or a tiny size forces it
    // outside. Owner records add two tracks of 32 bytes: 32 + 64 = 96.
    struct {
        unsigned int size;
        slab_flags_t flags;
        unsigned int meta_offset, freeptr_offset, left_redzone, slot_size;
    } cases[] = {
        {32, SLAB_SANITY_CHECKS, 32, 16, 0, 32},
        {32, SLAB_RED_ZONE, 40, 16, 8, 56},
        {30, SLAB_RED_ZONE, 32, 8, 8, 48},
        {4, SLAB_RED_ZONE, 8, 8, 8, 32},
        {32, SLAB_POISON, 32, 32, 0, 40},
        {32, SLAB_STORE_USER, 32, 16, 0, 96},
        {32, SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, 40, 40, 8, 128},
    };
    for (auto &c : cases) {
        kmem_cache *s = make("layout", c.size, c.flags);
        EXPECT_EQ(s->meta_offset, c.meta_offset) << c.size << " " << c.flags;
        EXPECT_EQ(s->freeptr_offset, c.freeptr_offset) << c.size << " " << c.flags;
        EXPECT_EQ(s->left_redzone, c.left_redzone) << c.size << " " << c.flags;
        EXPECT_EQ(s->slot_size, c.slot_size) << c.size << " " << c.flags;
        kmem_cache_destroy(s);
    }
    // with "O", metadata that would raise the page order is dropped
    char opt[] = "=FZPUO";
    setup_slub_debug(opt);
    kmem_cache *big = make("big", 4096, 0);
    // One 4096-byte object fills a page, so any added byte would raise the order. Red zones,
    // poison and owner records are dropped, and the consistency checks, which take no room,
    // remain.
    EXPECT_EQ(big->flags & SLAB_DEBUG_FLAGS, SLAB_SANITY_CHECKS);
    EXPECT_EQ(big->slot_size, 4096u);
    kmem_cache *small = make("small", 64, 0);
    EXPECT_EQ(small->flags & SLAB_DEBUG_FLAGS, DEBUG_DEFAULT_FLAGS);
    kmem_cache_destroy(big);
    kmem_cache_destroy(small);
    // The option is cleared again so that the next cache gets no flags beyond those it asks for.
    slub_debug = 0;
    disable_higher_order_debug = false;

    // the tracks follow the free pointer; a kmalloc class keeps the request
    kmem_cache *s = make("layout", 32, SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
    char *p = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    // Metadata starts at 40, behind the right red zone. The free pointer takes 40 to 47, the
    // allocation track starts at 48 and the free track 32 bytes later at 80.
    EXPECT_EQ((char *)get_track(s, p, TRACK_ALLOC), p + 48);
    EXPECT_EQ((char *)get_track(s, p, TRACK_FREE), p + 80);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, PatternsAndOwnerRecords)
{
    kmem_cache *s = make("pat", 32, SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
    // A fixed clock value, so that the time stored in the owner record can be compared exactly.
    jiffies = 1000;
    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // While the object is allocated both red zones hold 0xcc: 8 bytes before it and bytes 32 to 39
    // after it.
    for (unsigned int i = 0; i < 8; i++)
        EXPECT_EQ(p[-1 - (int)i], 0xcc);
    for (unsigned int i = 32; i < 40; i++)
        EXPECT_EQ(p[i], 0xcc);
    slab_track *t = get_track(s, p, TRACK_ALLOC);
    EXPECT_NE(t->addr, 0u);
    EXPECT_EQ(t->handle, 0u); // no stacks on the host
    EXPECT_EQ(t->when, 1000u);
    EXPECT_EQ(get_track(s, p, TRACK_FREE)->addr, 0u);
    // the rest of a fresh slab is free and poisoned: check a neighbour in
    // the page (which object comes first depends on the freelist order)
    bool last_in_page = ((unsigned long)p & 4095) + 2 * s->slot_size > 4096;
    // The slot is 128 bytes and p lies 8 bytes into it. From offset 3976, the last slot of a page,
    // 3976 + 256 passes 4096, so the slot before is used; from offset 8 the next one is. The
    // second-last slot also steps back, which is harmless, as there is a slot before it.
    unsigned char *q = last_in_page ? p - s->slot_size : p + s->slot_size;
    for (unsigned int i = 0; i < 31; i++)
        ASSERT_EQ(q[i], 0x6b);
    // Poison ends in a different byte, 0xa5, at the last byte of the object, and the red zone of a
    // free object holds 0xbb instead of 0xcc.
    EXPECT_EQ(q[31], 0xa5);
    EXPECT_EQ(q[32], 0xbb);

    // The clock moves on so that the free record cannot be mistaken for the allocation record made
    // at 1000.
    jiffies = 1010;
    kmem_cache_free(s, p);
    EXPECT_EQ(p[0], 0x6b);
    EXPECT_EQ(p[31], 0xa5);
    EXPECT_EQ(p[-1], 0xbb);
    EXPECT_EQ(p[39], 0xbb);
    EXPECT_EQ(get_track(s, p, TRACK_FREE)->when, 1010u);
    EXPECT_EQ(host_log_take(), "");
    // The return value is the number of slabs looked at, so at least 1 shows that the empty log
    // came from a real check.
    EXPECT_GE(validate_slab_cache(s), 1);
    EXPECT_EQ(host_log_take(), "");
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, RightRedzoneOverwriteIsReportedAndRepaired)
{
    kmem_cache *s = make("rz", 32, SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_STORE_USER);
    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    slab *sl = slab_of(p);
    // Noted before the bad free, to show afterwards that the free was refused and the object is
    // still counted as in use.
    unsigned int used = sl->in_use;
    p[32] = 0x11; // one byte past the object
    kmem_cache_free(s, p);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "=============================================================================\nBUG rz ("))
        << log;
    EXPECT_TRUE(has(log, "): Right Redzone overwritten\n"));
    EXPECT_TRUE(has(log, ". First byte 0x11 instead of 0xcc\n"));
    EXPECT_TRUE(has(log, "Allocated in "));
    EXPECT_TRUE(has(log, "object allocation/free stack trace missing\n"));
    EXPECT_TRUE(has(log, "Redzone  "));
    EXPECT_TRUE(has(log, "FIX rz: Restoring Right Redzone 0x"));
    EXPECT_TRUE(has(log, "FIX rz: Object at 0x"));
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
    // The check has written the expected byte back. Without that repair the second free below
    // would report the same damage again.
    EXPECT_EQ(p[32], 0xcc);
    // the object stays allocated; freeing it again now works
    EXPECT_EQ(sl->in_use, used);
    kmem_cache_free(s, p);
    EXPECT_EQ(host_log_take(), "");
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, UseAfterFreeIsCaughtOnAllocation)
{
    kmem_cache *s = make("uaf", 64, SLAB_SANITY_CHECKS | SLAB_POISON);
    // A second live object keeps the slab in use, so freeing p does not empty it and the next
    // allocation looks at the same slab.
    char *keep = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    char *p = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, p);
    // Byte 10 of a free object should be 0x6b; the write makes it 0x78, the code of 'x', which is
    // the value the report must show.
    p[10] = 'x';
    // p was freed last and is first in line, so this allocation checks it, finds the damage, gives
    // up the slab and takes an object from another one.
    char *q = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "): Poison overwritten\n")) << log;
    EXPECT_TRUE(has(log, "First byte 0x78 instead of 0x6b"));
    EXPECT_TRUE(has(log, "FIX uaf: Marking all objects used"));
    // the damaged slab hands out nothing more
    EXPECT_NE(q, p);
    EXPECT_NE(slab_of(q), slab_of(p));
    slab *bad = slab_of(p);
    // Counting all slots as used and emptying the free list makes the slab look full, so no later
    // allocation picks it.
    EXPECT_EQ(bad->in_use, bad->slot_count);
    EXPECT_EQ(bad->free_head, nullptr);
    kmem_cache_free(s, q);
    kmem_cache_free(s, keep);
    host_log_take();
}

TEST_F(SlabDebug, ObjectsOfAnIsolatedSlabCanStillBeFreed)
{
    // with owner records a full slab lives on the full list; a slab taken
    // off the partial list by a failed allocation check must still accept
    // the frees of the objects it handed out earlier
    kmem_cache *s = make("iso", 64, SLAB_SANITY_CHECKS | SLAB_POISON | SLAB_STORE_USER);
    char *keep = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    char *p = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    // Same steps as in the test before, but with owner records, which bring the full list into
    // play.
    kmem_cache_free(s, p);
    p[10] = 'x';
    char *q = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_TRUE(has(host_log_take(), "FIX iso: Marking all objects used"));
    slab *bad = slab_of(keep);
    ASSERT_NE(slab_of(q), bad);
    kmem_cache_free(s, keep);
    EXPECT_EQ(host_log_take(), "");
    // The counter had been set to slot_count when the slab was given up, so one free leaves one
    // less, although fewer objects are really out.
    EXPECT_EQ(bad->in_use, bad->slot_count - 1);
    // back in circulation: on the partial list, with the freed object
    kmem_cache_node *n = s->nodes[0];
    bool listed = false;
    slab *it;
    list_for_each_entry(it, &n->partial_list, node_link) listed |= it == bad;
    EXPECT_TRUE(listed);
    // The old free list was dropped with the damaged object on it, so the freed object is now at
    // the head.
    EXPECT_EQ(bad->free_head, keep);
    kmem_cache_free(s, q);
    host_log_take();
}

TEST_F(SlabDebug, DoubleFreeDoesNothing)
{
    kmem_cache *s = make("dbl", 64, SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
    std::vector<void *> objs;
    for (int i = 0; i < 4; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    // Two objects are freed, so objs[1] is no longer at the head of the free list when it is freed
    // again; comparing with the head alone would miss the double free.
    kmem_cache_free(s, objs[1]);
    kmem_cache_free(s, objs[2]);
    slab *sl = slab_of(objs[1]);
    unsigned int used = sl->in_use;
    void *head = sl->free_head;
    kmem_cache_free(s, objs[1]);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "): Object already free\n")) << log;
    EXPECT_TRUE(has(log, "Freed in "));
    // A refused free must change neither the counter nor the list head, or the same slot could
    // later be handed out twice.
    EXPECT_EQ(sl->in_use, used);
    EXPECT_EQ(sl->free_head, head);
    // the free list is intact: validation finds nothing wrong
    EXPECT_GE(validate_slab_cache(s), 1);
    EXPECT_EQ(host_log_take(), "");
    kmem_cache_free(s, objs[0]);
    kmem_cache_free(s, objs[3]);
    kmem_cache_destroy(s);
    EXPECT_EQ(host_log_take(), "");
}

TEST_F(SlabDebug, BadPointersAndWrongCache)
{
    kmem_cache *a = make("cache-a", 64, SLAB_SANITY_CHECKS | SLAB_STORE_USER);
    // Size and flags are those of the first cache, yet the two must stay separate; were they
    // merged, there would be no wrong cache to report.
    kmem_cache *b = make("cache-b", 64, SLAB_SANITY_CHECKS | SLAB_STORE_USER);
    char *p = (char *)kmem_cache_alloc(a, GFP_KERNEL);
    unsigned int used = slab_of(p)->in_use;
    // Eight bytes into the object is an address inside the slab but not the start of a slot, so
    // the free is refused and the count stays.
    kmem_cache_free(a, p + 8);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "): Invalid object pointer 0x")) << log;
    EXPECT_TRUE(has(log, "Slab 0x"));
    EXPECT_TRUE(has(log, "FIX cache-a: Object at 0x"));
    EXPECT_EQ(slab_of(p)->in_use, used);

    int warnings = host_warnings();
    // The slab, not the argument, decides whose object it is: the mismatch is warned about once
    // and the object then goes back to cache-a.
    kmem_cache_free(b, p);
    log = host_log_take();
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_TRUE(has(log, "Wrong slab cache. cache-b but object is from cache-a")) << log;
    EXPECT_TRUE(has(log, "Allocated in "));
    // freed to its owner all the same
    EXPECT_EQ(slab_of(p)->in_use, used - 1);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

TEST_F(SlabDebug, FullSlabsAndTheirFirstFree)
{
    kmem_cache *s = make("full", 256, SLAB_SANITY_CHECKS | SLAB_STORE_USER);
    unsigned int per_slab = oo_objects(s->slab_layout);
    std::vector<void *> objs;
    // One object more than a slab holds: the first slab becomes full and the extra object opens a
    // second, partial one.
    for (unsigned int i = 0; i < per_slab + 1; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    kmem_cache_node *n = s->nodes[0];
    slab *first = slab_of(objs[0]);
    ASSERT_EQ(first->in_use, per_slab);
    // Full slabs are kept on a list of their own, so that validation can reach them; no partial
    // list would lead to them.
    EXPECT_EQ(n->full_list.next, &first->node_link);
    EXPECT_EQ(n->nr_partial_slabs, 1u);
    // The first free from a full slab moves it from the full list to the tail of the partial list,
    // so the partial count goes from 1 to 2.
    kmem_cache_free(s, objs[3]);
    EXPECT_EQ(n->nr_partial_slabs, 2u);
    EXPECT_EQ(n->partial_list.prev, &first->node_link);
    EXPECT_TRUE(list_empty(&n->full_list));
    EXPECT_EQ(validate_slab_cache(s), 2);
    EXPECT_EQ(host_log_take(), "");
    // This object has already been freed, so it is taken out before the rest are freed in the
    // loop.
    objs.erase(objs.begin() + 3);
    for (void *p : objs)
        kmem_cache_free(s, p);
    kmem_cache_destroy(s);
    EXPECT_EQ(host_log_take(), "");
}

TEST_F(SlabDebug, ValidationRepairsCounters)
{
    kmem_cache *s = make("val", 128, SLAB_SANITY_CHECKS | SLAB_POISON);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    slab *sl = slab_of(a);
    // Two objects are out and the counter is made to say 5. Validation counts the free list, takes
    // it from the number of slots, gets 2 and corrects the counter.
    sl->in_use = sl->in_use + 3;
    EXPECT_EQ(validate_slab_cache(s), 1);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "Wrong object count. Counter is 5 but counted were 2")) << log;
    EXPECT_TRUE(has(log, "FIX val: Object count adjusted"));
    EXPECT_EQ(sl->in_use, 2u);
    // a free object written to after its free
    kmem_cache_free(s, b);
    ((char *)b)[100] = 1;
    validate_slab_cache(s);
    log = host_log_take();
    EXPECT_TRUE(has(log, "Poison overwritten")) << log;
    // The poison byte is put back, so the cache can afterwards be emptied and destroyed in the
    // normal way.
    EXPECT_EQ(((unsigned char *)b)[100], 0x6b);
    kmem_cache_free(s, a);
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, FreeListWalkStopsAfterSlotCountObjects)
{
    // a free pointer overwritten so that the chain loops back on itself
    kmem_cache *s = make("loop", 128, SLAB_SANITY_CHECKS);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    slab *sl = slab_of(a);
    void *first = sl->free_head;
    void *second = get_freepointer(s, first);
    ASSERT_NE(second, nullptr);
    // The second free object now points back to the first, so the chain never reaches a null end.
    set_freepointer(s, second, first);
    // The object a is allocated and so not on the list; the search has to answer false instead of
    // going round for ever.
    EXPECT_FALSE(on_freelist(s, sl, a));
    std::string log = host_log_take();
    // at most slot_count free objects are counted, so the repaired counter
    // stays in range
    EXPECT_TRUE(has(log, "Wrong object count. Counter is 1 but counted were 0")) << log;
    // The walk is cut off at slot_count free objects, so the number in use comes out as slot_count
    // - slot_count = 0, not below zero.
    EXPECT_EQ(sl->in_use, 0u);
}

TEST_F(SlabDebug, LoopingFreeListDoesNotHangValidationOrDestruction)
{
    // without consistency checks a double free goes through and the free
    // chain loops: a -> b -> a
    kmem_cache *s = make("cycle", 64, SLAB_POISON);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    // two more stay allocated, so that the counter (one too low after the
    // double free) still shows a live object
    ASSERT_NE(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    ASSERT_NE(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    // Four objects are out and three frees follow, a, b and a again, so the counter ends at 4 - 3
    // = 1 and destruction still sees an object in use.
    kmem_cache_free(s, a);
    kmem_cache_free(s, b);
    kmem_cache_free(s, a);
    // Proves the loop is really there before destruction and validation are let loose on it: a
    // leads to b, and b back to a.
    ASSERT_EQ(get_freepointer(s, get_freepointer(s, a)), a);
    kmem_cache_destroy(s);
    EXPECT_TRUE(has(host_log_take(), "Objects remaining in cycle on __kmem_cache_shutdown()"));
    EXPECT_EQ(validate_slab_cache(s), 1);
    host_log_take();
}

TEST_F(SlabDebug, ZeroOnFreeKeepsLinksOutsideTheObject)
{
    // a red-zoned object under 8 bytes keeps its free pointer outside
    init_on_free = true;
    kmem_cache *s = make("zof", 4, SLAB_SANITY_CHECKS | SLAB_RED_ZONE);
    // As in the layout table, where 4 bytes with red zones put the free pointer at offset 8, past
    // the object.
    ASSERT_TRUE(freeptr_outside_object(s));
    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    unsigned char *q = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    memset(p, 0x77, 4);
    kmem_cache_free(s, p);
    EXPECT_EQ(p[0], 0); // cleared on free
    kmem_cache_free(s, q);
    // Zeroing on free must clear the object without touching the free pointer or the red zones,
    // else the check here would log an error.
    EXPECT_GE(validate_slab_cache(s), 1);
    EXPECT_EQ(host_log_take(), "");
    kmem_cache_destroy(s);
    init_on_free = false;
}

TEST_F(SlabDebug, TraceLines)
{
    kmem_cache *s = make("tr", 64, SLAB_TRACE);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_TRUE(has(host_log_take(), "TRACE tr alloc 0x"));
    // The free is traced with the object's bytes as well, which is why its log has an "Object"
    // line to look for.
    kmem_cache_free(s, p);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "TRACE tr free 0x"));
    EXPECT_TRUE(has(log, "Object "));
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, DestroyListsRemainingObjects)
{
    kmem_cache *s = make("left", 64, SLAB_STORE_USER);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_destroy(s);
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, "BUG left (")) << log;
    EXPECT_TRUE(has(log, "Objects remaining in left on __kmem_cache_shutdown()"));
    EXPECT_TRUE(has(log, "Object 0x"));
    EXPECT_TRUE(has(log, "Allocated in "));
    // The destroy was refused because of this object, so the cache still exists and can take it
    // back.
    kmem_cache_free(s, p);
}

TEST_F(SlabDebug, ObjectInformationAndUserCopyBounds)
{
    // Bytes 8 to 39 of the object, 32 from offset 8, are the part that may be copied to or from
    // user space.
    kmem_cache *s = kmem_cache_create_usercopy("uc", 64, 0, SLAB_RED_ZONE | SLAB_STORE_USER, 8, 32, nullptr);
    char *p = (char *)kmem_cache_alloc(s, GFP_KERNEL);
    host_log_take();
    kmem_obj_info kp = {};
    // The pointer given lies inside the object, so the start of the slot has to be worked out from
    // it.
    __kmem_obj_info(&kp, p + 20, slab_of(p));
    EXPECT_EQ(kp.kp_objp, p - 8); // the slot, left red zone included
    EXPECT_EQ(kp.kp_data_offset, 8u);
    EXPECT_EQ(kp.kp_slab_cache, s);
    EXPECT_NE(kp.kp_ret, nullptr);
    EXPECT_EQ(kp.kp_stack[0], nullptr);
    EXPECT_TRUE(kmem_dump_obj(p + 20));
    std::string log = host_log_take();
    EXPECT_TRUE(has(log, " slab uc start ")) << log;
    // The offset of 20 counts from the object, and the size shown is the 32 bytes of the user-copy
    // window, not the object size of 64.
    EXPECT_TRUE(has(log, " data offset 8 pointer offset 20 size 32 allocated at ")) << log;
    // Neither a very low address nor a variable on the stack belongs to the allocator, so both
    // must be turned down without a crash.
    EXPECT_FALSE(kmem_dump_obj((void *)100));
    char local;
    EXPECT_FALSE(kmem_dump_obj(&local));

    // The window is 8 to 39. {8, 32} fills it, {10, 30} ends exactly at its end, and {40, 0}
    // copies nothing at the end; all pass. {8, 33} goes one byte too far, {4, 4} lies wholly
    // before it, and {-2, 1} hits the left red zone, which has its own message.
    struct {
        long off;
        unsigned long len;
        const char *abort; // null: allowed
    } cases[] = {
        {8, 32, nullptr}, {10, 30, nullptr}, {40, 0, nullptr}, {8, 33, "SLUB object uc"},
        {4, 4, "SLUB object uc"}, {-2, 1, "SLUB object in left red zone uc"},
    };
    for (auto &c : cases) {
        const char *got = nullptr;
        // On the host a refused copy arrives as a thrown string, so the loop can go on to the next
        // case.
        try {
            __check_heap_object(p + c.off, c.len, slab_of(p), true);
        } catch (const char *text) {
            got = text;
        }
        if (!c.abort)
            EXPECT_EQ(got, nullptr) << c.off << " " << c.len;
        else
            EXPECT_TRUE(got && !strncmp(got, c.abort, strlen(c.abort))) << c.off << " " << (got ? got : "-");
    }
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(SlabDebug, BootOptionAppliesToKmallocClasses)
{
    // "slub_debug=P,kmalloc-*" before start-up poisons the kmalloc classes only
    slab_teardown();
    // Brings up the page allocator alone. The option has to be read before kmem_cache_init(),
    // because that is where the kmalloc classes are made and get their flags.
    pa_setup(pa_one_node(64));
    static char opt[] = "=P,kmalloc-*";
    setup_slub_debug(opt);
    kmem_cache_init();
    host_log_take();
    EXPECT_TRUE(kmalloc_caches[KMALLOC_NORMAL][7]->flags & SLAB_POISON);
    // The name "kmem_cache" does not match "kmalloc-*", so the allocator's own cache stays
    // unpoisoned.
    EXPECT_FALSE(kmem_cache_cache->flags & SLAB_POISON);
    unsigned char *p = (unsigned char *)kmalloc(100, GFP_KERNEL);
    kfree(p);
    // The freed object is read on purpose: poison covers the whole 128 bytes of the class, not
    // just the 100 requested, so the end byte 0xa5 is at 127.
    EXPECT_EQ(p[0], 0x6b);
    EXPECT_EQ(p[127], 0xa5);
    EXPECT_EQ(host_log_take(), "");
}

} // namespace
