// Reverse-map roots: anon_vma creation, clone, fork, reuse and teardown,
// and finding a folio's anon_vma.
#include "rmap_fixture.h"

namespace {
// Fixture for the tests of this suite. Setup initialises the anon_vma code before the first test,
// and teardown clears injected allocation failures so that they can't reach the next one.
struct RmapRoots : ::testing::Test {
    static void SetUpTestSuite()
    {
        // The comma expression runs the initialiser as a side effect of a function-local static,
        // so it happens once per process even if the suite is set up again, as with repeated runs.
        static bool once = (anon_vma_init(), true);
        (void)once;
    }
    // An ASSERT can leave a test early, so the failure switch is reset here and not only in the
    // test that sets it.
    void TearDown() override { host_stop_failing_allocations(); }
};

// Fork of one area: the child area shares the address range and offsets.
std::unique_ptr<test_area> fork_area(test_area &parent, int *err)
{
    // The area is returned even when the fork fails; callers check err and can still inspect what
    // was left in the child.
    auto child = std::make_unique<test_area>(parent.vma.vm_pgoff, vma_pages(&parent.vma));
    // This must come before anon_vma_fork: the child starts out pointing at the parent's anon_vma,
    // and the fork either replaces the pointer or, on failure, clears it.
    child->vma.anon_vma = parent.vma.anon_vma; // copied with the area
    *err = anon_vma_fork(&child->vma, &parent.vma);
    return child;
}
} // namespace

TEST_F(RmapRoots, PrepareCreatesARootOnce)
{
    test_area a(0, 4);
    ASSERT_EQ(anon_vma_prepare(&a.vma), 0);
    anon_vma *av = a.vma.anon_vma;
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(av->root, av);
    EXPECT_EQ(av->parent, av);
    // A root is its own parent, so it counts itself as a child: 1 here, 2 after one fork.
    EXPECT_EQ(av->child_count, 1u);
    EXPECT_EQ(av->active_vma_count, 1u);
    EXPECT_EQ(atomic_read(&av->ref_count), 1);
    EXPECT_EQ(a.chains(), 1);
    // A second prepare must find the existing anon_vma and add neither a new one nor a second
    // chain entry.
    ASSERT_EQ(anon_vma_prepare(&a.vma), 0);
    EXPECT_EQ(a.vma.anon_vma, av);
    EXPECT_EQ(a.chains(), 1);
    unlink_anon_vmas(&a.vma);
    EXPECT_EQ(a.vma.anon_vma, nullptr);
    EXPECT_EQ(a.chains(), 0);
}

TEST_F(RmapRoots, ForkWithoutAnonVmaCreatesNothing)
{
    test_area p(0, 4);
    int err;
    auto c = fork_area(p, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(c->vma.anon_vma, nullptr);
    EXPECT_EQ(c->chains(), 0);
}

TEST_F(RmapRoots, ForkLinksChildToParentTreeAndGivesItsOwn)
{
    test_area p(0, 4);
    ASSERT_EQ(anon_vma_prepare(&p.vma), 0);
    anon_vma *root = p.vma.anon_vma;
    int err;
    auto c = fork_area(p, &err);
    ASSERT_EQ(err, 0);
    anon_vma *cav = c->vma.anon_vma;
    ASSERT_NE(cav, nullptr);
    EXPECT_NE(cav, root);
    EXPECT_EQ(cav->root, root);
    EXPECT_EQ(cav->parent, root);
    EXPECT_EQ(root->child_count, 2u); // itself and the child
    EXPECT_EQ(atomic_read(&root->ref_count), 2);
    // One chain entry links the child area to the root's tree, the other to its own anon_vma.
    EXPECT_EQ(c->chains(), 2);
    // newest first: the child's own, then the root
    auto *first = list_first_entry(&c->vma.anon_vma_chain, anon_vma_chain, area_link);
    EXPECT_EQ(first->anon_vma, cav);
    // the root's tree now finds both areas
    int n = 0;
    anon_vma_chain *avc;
    // Both bounds are inclusive page offsets: 0 to 3 covers the four pages of either area.
    anon_vma_interval_tree_foreach(avc, &root->interval_tree, 0, 3) n++;
    EXPECT_EQ(n, 2);

    // the parent goes first: the root lives on for the child
    unlink_anon_vmas(&p.vma);
    EXPECT_EQ(root->active_vma_count, 0u);
    // No area uses the root now, yet the child's anon_vma still needs it, so the count must not
    // drop.
    EXPECT_EQ(atomic_read(&root->ref_count), 2);
    // the child's last area frees its anon_vma and then the root (the leak
    // check at exit catches either one left behind)
    unlink_anon_vmas(&c->vma);
    EXPECT_EQ(c->chains(), 0);
}

TEST_F(RmapRoots, GrandchildReusesAnonVmaWithoutAreas)
{
    test_area p(0, 4);
    ASSERT_EQ(anon_vma_prepare(&p.vma), 0);
    int err;
    auto c = fork_area(p, &err);
    ASSERT_EQ(err, 0);
    auto g = fork_area(*c, &err);
    ASSERT_EQ(err, 0);
    anon_vma *cav = c->vma.anon_vma, *gav = g->vma.anon_vma;
    EXPECT_EQ(gav->parent, cav);
    // Only the grandchild counts here. Unlike a root, this anon_vma is not its own parent, so it
    // started at 0.
    EXPECT_EQ(cav->child_count, 1u);

    // the child exits: its anon_vma has no areas and one child left
    unlink_anon_vmas(&c->vma);
    EXPECT_EQ(cav->active_vma_count, 0u);
    auto gg = fork_area(*g, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(gg->vma.anon_vma, cav) << "the oldest qualifying anon_vma is reused";
    EXPECT_EQ(cav->active_vma_count, 1u);
    // The chains lead to the root, the reused anon_vma and the grandchild's. Without reuse a
    // fourth would lead to a new anon_vma.
    EXPECT_EQ(gg->chains(), 3);

    unlink_anon_vmas(&gg->vma);
    unlink_anon_vmas(&g->vma);
    unlink_anon_vmas(&p.vma);
}

TEST_F(RmapRoots, CloneOnSplitKeepsTheAnonVma)
{
    test_area a(0, 8);
    ASSERT_EQ(anon_vma_prepare(&a.vma), 0);
    // The second area covers offsets 4 to 7 of the first and shares its mm, as the upper half of a
    // split would.
    test_area b(4, 4, a.vma.vm_mm);
    b.vma.anon_vma = a.vma.anon_vma; // copied by the split
    ASSERT_EQ(anon_vma_clone(&b.vma, &a.vma), 0);
    EXPECT_EQ(b.vma.anon_vma, a.vma.anon_vma);
    EXPECT_EQ(a.vma.anon_vma->active_vma_count, 2u);
    unlink_anon_vmas(&a.vma);
    EXPECT_EQ(b.vma.anon_vma->active_vma_count, 1u);
    unlink_anon_vmas(&b.vma);
}

TEST_F(RmapRoots, ForkFailureUndoesEverything)
{
    test_area p(0, 4);
    ASSERT_EQ(anon_vma_prepare(&p.vma), 0);
    anon_vma *root = p.vma.anon_vma;
    // Each round moves the point of failure one allocation later. A round in which the fork
    // succeeds is simply undone, so the loop doesn't depend on the exact number of allocations.
    for (long n = 0; n < 3; n++) {
        host_fail_allocations_after(n);
        int err;
        auto c = fork_area(p, &err);
        host_stop_failing_allocations();
        if (err == 0) {
            unlink_anon_vmas(&c->vma);
            continue;
        }
        EXPECT_EQ(err, -ENOMEM) << n;
        // fork_area had copied the parent's pointer, so null shows that the failed fork cleared
        // it. Left in place, it would name an anon_vma the child has no chain to.
        EXPECT_EQ(c->vma.anon_vma, nullptr) << n;
        EXPECT_EQ(c->chains(), 0) << n;
        EXPECT_EQ(root->child_count, 1u) << n;
        EXPECT_EQ(atomic_read(&root->ref_count), 1) << n;
    }
    unlink_anon_vmas(&p.vma);
}

TEST_F(RmapRoots, FolioLookupTakesReferenceOrReportsContention)
{
    test_area a(0, 4);
    ASSERT_EQ(anon_vma_prepare(&a.vma), 0);
    anon_vma *av = a.vma.anon_vma;
    test_folio tf;
    page_add_new_anon_rmap(tf.pg(), &a.vma, a.vma.vm_start);

    anon_vma *got = folio_get_anon_vma(tf.f());
    EXPECT_EQ(got, av);
    // One reference was there from creation, the other was taken by the lookup and is dropped by
    // put_anon_vma.
    EXPECT_EQ(atomic_read(&av->ref_count), 2);
    put_anon_vma(got);

    anon_vma_lock_write(av);
    rmap_walk_request rwc = {};
    // The write lock is held by this same thread, so a lookup that waited for it would never
    // return. Trying only once gives null and sets contended.
    rwc.try_lock_only = true;
    EXPECT_EQ(folio_lock_anon_vma_read(tf.f(), &rwc), nullptr);
    EXPECT_TRUE(rwc.contended);
    anon_vma_unlock_write(av);

    got = folio_lock_anon_vma_read(tf.f(), nullptr);
    EXPECT_EQ(got, av);
    anon_vma_unlock_read(got);

    // an unmapped folio has no anon_vma to find
    page_remove_rmap(tf.pg(), &a.vma, false);
    EXPECT_EQ(folio_get_anon_vma(tf.f()), nullptr);
    unlink_anon_vmas(&a.vma);
}

// Map counts and statistics of anonymous pages across a fork.
TEST_F(RmapRoots, AnonMapCountsAcrossFork)
{
    test_area p(0, 4);
    ASSERT_EQ(anon_vma_prepare(&p.vma), 0);
    test_folio tf;
    // The counter is shared by all tests, so checks are made relative to its value at the start.
    long anon0 = rmap_test_node_stat[NR_ANON_MAPPED];
    unsigned long addr = p.vma.vm_start + 2 * PAGE_SIZE;
    page_add_new_anon_rmap(tf.pg(), &p.vma, addr);
    // _mapcount is stored minus one: -1 is unmapped, 0 is one mapping, 1 is two. folio_mapcount
    // returns the real number.
    EXPECT_EQ(atomic_read(&tf.pg()->_mapcount), 0);
    EXPECT_TRUE(PageAnonExclusive(tf.pg()));
    EXPECT_TRUE(folio_test_swapbacked(tf.f()));
    // The area starts at offset 0 and the address is two pages in, so the index is 0 + 2.
    EXPECT_EQ(tf.pg()->index, 2u);
    EXPECT_EQ(rmap_test_node_stat[NR_ANON_MAPPED], anon0 + 1);
    EXPECT_EQ(page_address_in_vma(tf.pg(), &p.vma), addr);

    int err;
    auto c = fork_area(p, &err);
    ASSERT_EQ(err, 0);
    ClearPageAnonExclusive(tf.pg()); // fork shares it
    page_add_anon_rmap(tf.pg(), &c->vma, addr, RMAP_NONE);
    EXPECT_EQ(atomic_read(&tf.pg()->_mapcount), 1);
    EXPECT_EQ(folio_mapcount(tf.f()), 2);
    // The statistic counts mapped pages, not mappings: the second mapping leaves it alone, and
    // only removing the last one lowers it.
    EXPECT_EQ(rmap_test_node_stat[NR_ANON_MAPPED], anon0 + 1);
    EXPECT_EQ(page_address_in_vma(tf.pg(), &c->vma), addr);

    page_remove_rmap(tf.pg(), &c->vma, false);
    EXPECT_EQ(atomic_read(&tf.pg()->_mapcount), 0);
    EXPECT_EQ(rmap_test_node_stat[NR_ANON_MAPPED], anon0 + 1);
    page_remove_rmap(tf.pg(), &p.vma, false);
    EXPECT_EQ(atomic_read(&tf.pg()->_mapcount), -1);
    EXPECT_EQ(rmap_test_node_stat[NR_ANON_MAPPED], anon0);
    EXPECT_FALSE(folio_mapped(tf.f()));

    // an area of another process tree does not map it
    test_area other(0, 4);
    ASSERT_EQ(anon_vma_prepare(&other.vma), 0);
    // The offsets 0 to 3 would include the page's index 2, so it is the unrelated anon_vma root
    // that rules this area out.
    EXPECT_EQ(page_address_in_vma(tf.pg(), &other.vma), (unsigned long)-EFAULT);
    unlink_anon_vmas(&other.vma);
    unlink_anon_vmas(&c->vma);
    unlink_anon_vmas(&p.vma);
}

TEST_F(RmapRoots, AddingAMappingNeverMovesAnAnonymousFolio)
{
    test_area a(0, 4), b(0, 4);
    ASSERT_EQ(anon_vma_prepare(&a.vma), 0);
    ASSERT_EQ(anon_vma_prepare(&b.vma), 0);
    test_folio tf;
    page_add_new_anon_rmap(tf.pg(), &a.vma, a.vma.vm_start);
    address_space *mapping = tf.pg()->mapping;
    // Dropping the only mapping makes the next add a first mapping again, while the folio still
    // points at the first area's anon_vma.
    page_remove_rmap(tf.pg(), &a.vma, false);
    // Even an exclusive mapping through an area with a different root must leave the folio's
    // mapping pointer as it was.
    page_add_anon_rmap(tf.pg(), &b.vma, b.vma.vm_start, RMAP_EXCLUSIVE);
    EXPECT_EQ(tf.pg()->mapping, mapping);
    page_remove_rmap(tf.pg(), &b.vma, false);
    // The folio still points at this area's anon_vma, so the area is unlinked only after the last
    // rmap call on the page.
    unlink_anon_vmas(&a.vma);
    unlink_anon_vmas(&b.vma);
}
