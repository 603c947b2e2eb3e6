// Allocation and freeing: placement, zeroing, independence of the copies,
// hints against a recomputation, new chunks, population, balancing and
// failures.
#include "percpu_fixture.h"
#include <host/support.h>
#include <host/pages.h>
#include <host/containers.h>
#include <asm/memory.h>
#include <ovrel/printk.h>
#include <random>

namespace {

int node_zero(int cpu) { return 0; }

class PercpuAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcpu_test_boot_reset(4);
        ASSERT_EQ(pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr,
                                         node_zero),
                  0);
        host_log_take();
        pages_before = host_pages_allocated();
    }
    void TearDown() override
    {
        pcpu_test_release_chunks();
        EXPECT_EQ(host_pages_allocated(), pages_before);
        EXPECT_EQ(pcpu_test_vm_areas_live(), 0);
        host_pages_fail_after(-1);
        host_stop_failing_allocations();
        pcpu_test_teardown();
    }
    static int nr_chunks()
    {
        int n = 0;
        for (int slot = 0; slot < pcpu_nr_slots; slot++) {
            pcpu_chunk *c;
            list_for_each_entry(c, &pcpu_chunk_lists[slot], list) n++;
        }
        return n;
    }
    static pcpu_chunk *chunk_of(void *ptr)
    {
        void *addr = (char *)ptr - pcpu_test_static + (char *)pcpu_base_addr;
        for (int slot = 0; slot < pcpu_nr_slots; slot++) {
            pcpu_chunk *c;
            list_for_each_entry(c, &pcpu_chunk_lists[slot], list)
                if (addr >= c->base_addr && addr < (char *)c->base_addr + c->nr_pages * PAGE_SIZE)
                    return c;
        }
        return nullptr;
    }
    long pages_before = 0;
};

bool all_zero(const char *p, size_t n)
{
    static const char zeros[32768] = {};
    return !memcmp(p, zeros, n);
}

// Random sizes and alignments against a model of the live allocations;
// after every step the hints of every chunk are recomputed from the maps.
TEST_F(PercpuAlloc, RandomAllocFreeKeepsCopiesApartAndHintsExact)
{
    struct live {
        char *ptr;
        size_t size;
        unsigned char tag;
    };
    std::vector<live> lives;
    std::mt19937 rng(12345);
    unsigned char next_tag = 1;

    for (int step = 0; step < 3000; step++) {
        bool do_alloc = lives.empty() || rng() % 100 < 60;
        if (do_alloc) {
            size_t size;
            switch (rng() % 4) {
            case 0: size = 1 + rng() % 16; break;
            case 1: size = 1 + rng() % 256; break;
            case 2: size = 1 + rng() % 4096; break;
            default: size = 1 + rng() % 32768; break;
            }
            size_t align = 1UL << (rng() % 13);
            char *p = (char *)__alloc_percpu(size, align);
            ASSERT_NE(p, nullptr) << "size " << size << " align " << align;
            for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
                char *c = pcpu_test_cpu_ptr(p, cpu);
                ASSERT_EQ((unsigned long)c % std::max(align, (size_t)4), 0u);
                ASSERT_TRUE(all_zero(c, size)) << "step " << step;
                // each CPU's copy gets its own pattern
                memset(c, next_tag + cpu, size);
            }
            lives.push_back({p, size, next_tag});
            next_tag = (unsigned char)(next_tag + 8);
        } else {
            size_t i = rng() % lives.size();
            live l = lives[i];
            for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
                std::string want(l.size, (char)(l.tag + cpu));
                ASSERT_EQ(memcmp(pcpu_test_cpu_ptr(l.ptr, cpu), want.data(), l.size), 0) << "overwritten, step " << step;
            }
            free_percpu(l.ptr);
            lives.erase(lives.begin() + i);
        }
        pcpu_test_check_all();
        if (HasFailure())
            FAIL() << "at step " << step << (do_alloc ? " alloc" : " free");
    }
    EXPECT_GT(nr_chunks(), 1);
    for (auto &l : lives)
        free_percpu(l.ptr);
    pcpu_test_check_all();
}

// Threads standing for the CPUs allocate and free at once, sleeping and
// atomic requests mixed; every copy keeps what its owner wrote.
TEST_F(PercpuAlloc, ConcurrentAllocFreeFromEveryCpu)
{
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &bad] {
            host_set_cpu(t);
            std::mt19937 rng(100 + t);
            std::vector<std::pair<unsigned char *, size_t>> mine;
            for (int step = 0; step < 600; step++) {
                if (mine.empty() || rng() % 100 < 55) {
                    size_t size = 1 + rng() % (rng() % 8 ? 512 : 8192);
                    gfp_t gfp = rng() % 4 ? GFP_KERNEL : GFP_ATOMIC;
                    auto *p = (unsigned char *)__alloc_percpu_gfp(size, 8, gfp);
                    if (!p) {
                        bad += gfp == GFP_KERNEL;
                        continue;
                    }
                    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
                        memset(pcpu_test_cpu_ptr(p, cpu), t * 16 + cpu, size);
                    mine.push_back({p, size});
                } else {
                    size_t i = rng() % mine.size();
                    auto [p, size] = mine[i];
                    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
                        std::string want(size, (char)(t * 16 + cpu));
                        bad += memcmp(pcpu_test_cpu_ptr(p, cpu), want.data(), size) != 0;
                    }
                    free_percpu(p);
                    mine.erase(mine.begin() + i);
                }
            }
            for (auto [p, size] : mine)
                free_percpu(p);
        });
    }
    for (auto &th : threads)
        th.join();
    host_set_cpu(0);
    EXPECT_EQ(bad, 0);
    pcpu_test_check_all();
}

TEST_F(PercpuAlloc, SizesAndAlignmentsAtTheLimits)
{
    // one byte takes one 4-byte granule
    char *a = (char *)__alloc_percpu(1, 1);
    char *b = (char *)__alloc_percpu(1, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, 4);
    EXPECT_EQ((unsigned long)pcpu_test_cpu_ptr(a, 0) % 4, 0u);
    void *big = __alloc_percpu(32768, 4096);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ((unsigned long)pcpu_test_cpu_ptr(big, 2) % 4096, 0u);
    free_percpu(big);
    free_percpu(a);
    free_percpu(b);
    free_percpu(nullptr);
    EXPECT_EQ(host_log_take(), "");

    struct {
        size_t size, align;
    } illegal[] = {{32772, 4}, {0, 4}, {8, 8192}, {8, 12}};
    for (auto c : illegal) {
        int warnings = host_warnings();
        EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr);
        EXPECT_EQ(host_warnings(), warnings + 1);
        char want[96];
        host_snprintf(want, sizeof(want), "illegal size (%zu) or align (%zu) for percpu allocation",
                      (c.size + 3) & ~3UL, c.align);
        EXPECT_NE(host_log_take().find(want), std::string::npos) << want;
    }
    int warnings = host_warnings();
    EXPECT_EQ(__alloc_percpu_gfp(32772, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(host_warnings(), warnings);
}

TEST_F(PercpuAlloc, SameSizesStackUpAndFreedAreasAreReused)
{
    void *p[4];
    for (auto &q : p)
        q = __alloc_percpu(64, 8);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ((char *)p[i] - (char *)p[i - 1], 64);
    free_percpu(p[1]);
    void *again = __alloc_percpu(48, 8);
    EXPECT_EQ(again, p[1]);
    free_percpu(again);
    free_percpu(p[0]);
    free_percpu(p[2]);
    free_percpu(p[3]);
    pcpu_test_check_all();
}

TEST_F(PercpuAlloc, ReservedRequestsNeverLeaveTheReservedChunk)
{
    std::vector<void *> got;
    void *p;
    while ((p = __alloc_reserved_percpu(1024, 8)))
        got.push_back(p);
    // 8 KB of reserved region: eight 1 KB areas
    EXPECT_EQ(got.size(), 8u);
    EXPECT_NE(host_log_take().find("percpu: allocation failed, size=1024 align=8 atomic=0, alloc from "
                                   "reserved chunk failed\n"),
              std::string::npos);
    EXPECT_EQ(nr_chunks(), 1);
    for (void *q : got) {
        char *c = pcpu_test_cpu_ptr(q, 0);
        EXPECT_GE(c, (char *)pcpu_reserved_chunk->base_addr);
        EXPECT_LT(c, (char *)pcpu_first_chunk->base_addr + pcpu_first_chunk->start_offset);
        free_percpu(q);
    }
    EXPECT_EQ(pcpu_reserved_chunk->free_bytes, 8192);
    // the pieces join again: the whole region can be had in one piece
    void *whole = __alloc_reserved_percpu(8192, 4);
    EXPECT_NE(whole, nullptr);
    free_percpu(whole);
    // and normal requests never take it
    void *n = __alloc_percpu(1024, 8);
    EXPECT_EQ(chunk_of(n), pcpu_first_chunk);
    free_percpu(n);
}

// Fill the first chunk so that the next request needs a chunk of its own.
std::vector<void *> fill_first_chunk()
{
    std::vector<void *> v;
    while (int free_bits = pcpu_first_chunk->chunk_md.contig_hint)
        v.push_back(__alloc_percpu(std::min(free_bits * 4, 32768), 4));
    return v;
}

TEST_F(PercpuAlloc, NewChunkIsPopulatedOnDemandAndGivenBackWhenFree)
{
    auto first = fill_first_chunk();
    long mapped = pcpu_vm_stats.mapped;
    char *p = (char *)__alloc_percpu(8192, 4096);
    ASSERT_NE(p, nullptr);
    pcpu_chunk *c = chunk_of(p);
    ASSERT_NE(c, pcpu_first_chunk);
    EXPECT_EQ(nr_chunks(), 2);
    // two pages in each of the four units, mapped and zeroed
    EXPECT_EQ(c->nr_populated, 2);
    EXPECT_EQ(pcpu_vm_stats.mapped - mapped, 8);
    for (unsigned cpu = 0; cpu < 4; cpu++) {
        EXPECT_TRUE(pcpu_test_is_mapped(pcpu_test_cpu_ptr(p, cpu)));
        EXPECT_TRUE(all_zero(pcpu_test_cpu_ptr(p, cpu), 8192));
    }
    // the page of an address leads back to its chunk
    EXPECT_EQ(pcpu_get_page_chunk(pcpu_addr_to_page(pcpu_test_cpu_ptr(p, 3))), c);
    // freeing the last area leaves the chunk in the free slot
    free_percpu(p);
    EXPECT_EQ(c->free_bytes, pcpu_unit_size);
    EXPECT_EQ(list_first_entry(&pcpu_chunk_lists[pcpu_free_slot], pcpu_chunk, list), c);
    pcpu_test_check_all();
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, SecondFreeChunkIsDestroyedByTheBalanceWork)
{
    auto first = fill_first_chunk();
    // two chunks' worth of 32 KB areas
    std::vector<void *> big;
    pcpu_chunk *a = nullptr, *b = nullptr;
    while (!b) {
        void *p = __alloc_percpu(32768, 4);
        ASSERT_NE(p, nullptr);
        big.push_back(p);
        pcpu_chunk *c = chunk_of(p);
        if (!a)
            a = c;
        else if (c != a)
            b = c;
    }
    EXPECT_EQ(nr_chunks(), 3);
    pcpu_async_enabled = true;
    for (void *p : big)
        free_percpu(p);
    // one free chunk stays as a spare, the other goes
    host_flush_workqueue();
    EXPECT_EQ(nr_chunks(), 2);
    EXPECT_EQ(pcpu_test_vm_areas_live(), 1);
    pcpu_async_enabled = false;
    pcpu_test_check_all();
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, AtomicRequestsUseOnlyPopulatedPagesAndRefillAfterFailure)
{
    auto first = fill_first_chunk();
    // an empty chunk without pages: atomic requests cannot use it
    void *p = __alloc_percpu(4, 4);
    pcpu_chunk *c = chunk_of(p);
    free_percpu(p);
    int populated = c->nr_populated;
    long mapped = pcpu_vm_stats.mapped;
    EXPECT_EQ(pcpu_nr_empty_pop_pages, populated);

    // use up the populated pages with atomic requests
    std::vector<void *> atomic;
    while ((p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC)))
        atomic.push_back(p);
    EXPECT_EQ((int)atomic.size(), populated);
    EXPECT_EQ(pcpu_vm_stats.mapped, mapped);
    EXPECT_TRUE(pcpu_atomic_alloc_failed);
    // silent
    EXPECT_EQ(host_log_take(), "");

    // the balance work populates four pages, however many are empty
    pcpu_balance_workfn(&pcpu_balance_work);
    EXPECT_FALSE(pcpu_atomic_alloc_failed);
    EXPECT_EQ(c->nr_populated, populated + 4);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, 4);
    p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC);
    ASSERT_NE(p, nullptr);
    atomic.push_back(p);
    pcpu_test_check_all();
    for (void *q : atomic)
        free_percpu(q);
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, PopulationFailureOnASecondCpuUndoesEverything)
{
    auto first = fill_first_chunk();
    void *p = __alloc_percpu(4, 4); // makes the second chunk and its first page
    pcpu_chunk *c = chunk_of(p);
    std::vector<unsigned long> populated(c->populated, c->populated + BITS_TO_LONGS(c->nr_pages));
    long pages = host_pages_allocated();

    // page allocation fails on the second CPU's pages
    host_pages_fail_after(2 + 1);
    EXPECT_EQ(__alloc_percpu(12288, 4096), nullptr);
    host_pages_fail_after(-1);
    EXPECT_NE(host_log_take().find("percpu: allocation failed, size=12288 align=4096 atomic=0, failed to "
                                   "populate\n"),
              std::string::npos);
    EXPECT_EQ(host_pages_allocated(), pages);
    EXPECT_TRUE(std::equal(populated.begin(), populated.end(), c->populated));

    // mapping fails on the second CPU: the first CPU's range is unmapped again
    long unmapped = pcpu_vm_stats.unmapped, flushes = pcpu_vm_stats.flushes;
    pcpu_test_fail_vmap_after(3 + 1);
    EXPECT_EQ(__alloc_percpu(12288, 4096), nullptr);
    pcpu_test_fail_vmap_after(-1);
    // three pages of the first CPU, the one of the second mapped before
    EXPECT_EQ(pcpu_vm_stats.unmapped - unmapped, 4);
    EXPECT_EQ(pcpu_vm_stats.flushes - flushes, 1);
    EXPECT_EQ(host_pages_allocated(), pages);
    EXPECT_TRUE(std::equal(populated.begin(), populated.end(), c->populated));
    pcpu_test_check_all();
    host_log_take();

    free_percpu(p);
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, FailuresAreReportedTenTimesThenQuiet)
{
    auto first = fill_first_chunk();
    pcpu_test_fail_vm_areas_after(0);
    for (int i = 1; i <= 11; i++) {
        EXPECT_EQ(__alloc_percpu(8192, 4), nullptr);
        std::string log = host_log_take();
        if (i < 10)
            EXPECT_EQ(log, "percpu: allocation failed, size=8192 align=4 atomic=0, failed to allocate new chunk\n");
        else if (i == 10)
            EXPECT_EQ(log, "percpu: allocation failed, size=8192 align=4 atomic=0, failed to allocate new chunk\n"
                           "percpu: limit reached, disable warning\n");
        else
            EXPECT_EQ(log, "");
    }
    pcpu_test_fail_vm_areas_after(-1);
    // chunk records whose areas could not be had are not kept
    EXPECT_EQ(nr_chunks(), 1);
    for (void *q : first)
        free_percpu(q);
}

// A chunk with one 4 KB area in each page, all pages populated.
std::vector<void *> one_area_per_page()
{
    std::vector<void *> v;
    for (int i = 0; i < pcpu_unit_pages; i++)
        v.push_back(__alloc_percpu(4096, 4096));
    return v;
}

TEST_F(PercpuAlloc, SparseChunkIsIsolatedAndDepopulatedFromItsEnd)
{
    auto first = fill_first_chunk();
    auto per_page = one_area_per_page();
    pcpu_chunk *c = chunk_of(per_page[0]);
    ASSERT_EQ(c->nr_populated, pcpu_unit_pages);
    for (void *p : per_page)
        ASSERT_EQ(chunk_of(p), c);
    // another chunk holds eight spare empty pages
    void *other = __alloc_percpu(4, 4);
    pcpu_atomic_alloc_failed = true;
    pcpu_balance_workfn(&pcpu_balance_work);
    pcpu_balance_workfn(&pcpu_balance_work);
    ASSERT_EQ(pcpu_nr_empty_pop_pages, 4);
    pcpu_atomic_alloc_failed = true;
    pcpu_balance_workfn(&pcpu_balance_work);
    ASSERT_EQ(pcpu_nr_empty_pop_pages, 8);

    // freeing from the end: once a quarter of its pages are empty while
    // the system has spare ones elsewhere, the chunk is set aside
    for (int i = pcpu_unit_pages - 1; i >= 1; i--) {
        free_percpu(per_page[i]);
        EXPECT_EQ(c->isolated, pcpu_unit_pages - i >= pcpu_unit_pages / 4) << i;
    }
    EXPECT_EQ(list_first_entry(&pcpu_chunk_lists[pcpu_to_depopulate_slot], pcpu_chunk, list), c);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, 8);

    long flushes = pcpu_vm_stats.flushes;
    pcpu_balance_workfn(&pcpu_balance_work);
    // everything but the page still in use goes, with one TLB flush
    EXPECT_EQ(c->nr_populated, 1);
    EXPECT_TRUE(test_bit(0, c->populated));
    EXPECT_FALSE(pcpu_test_is_mapped(pcpu_test_cpu_ptr(per_page[1], 2)));
    EXPECT_EQ(pcpu_vm_stats.flushes - flushes, 1);
    // still holding an allocation, it waits in the sidelined slot
    EXPECT_EQ(list_first_entry(&pcpu_chunk_lists[pcpu_sidelined_slot], pcpu_chunk, list), c);
    pcpu_test_check_all();

    // entirely free, the last page goes too and the chunk is back
    free_percpu(per_page[0]);
    pcpu_balance_workfn(&pcpu_balance_work);
    EXPECT_FALSE(c->isolated);
    EXPECT_EQ(c->nr_populated, 0);
    EXPECT_EQ(list_first_entry(&pcpu_chunk_lists[pcpu_free_slot], pcpu_chunk, list), c);
    pcpu_test_check_all();
    free_percpu(other);
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, IsolatedChunkIsReintegratedWhenSparePagesRunLow)
{
    auto first = fill_first_chunk();
    auto per_page = one_area_per_page();
    pcpu_chunk *c = chunk_of(per_page[0]);
    for (size_t i = per_page.size() - 1; i >= 1; i--)
        free_percpu(per_page[i]);
    // no spare pages elsewhere: freeing did not isolate it
    EXPECT_FALSE(c->isolated);
    spin_lock_irq(&pcpu_lock);
    pcpu_isolate_chunk(c);
    spin_unlock_irq(&pcpu_lock);
    ASSERT_LT(pcpu_nr_empty_pop_pages, 4);

    long unmapped = pcpu_vm_stats.unmapped;
    pcpu_balance_workfn(&pcpu_balance_work);
    EXPECT_FALSE(c->isolated);
    EXPECT_EQ(pcpu_vm_stats.unmapped, unmapped);
    EXPECT_EQ(c->nr_populated, pcpu_unit_pages);
    pcpu_test_check_all();
    free_percpu(per_page[0]);
    for (void *q : first)
        free_percpu(q);
}

TEST_F(PercpuAlloc, MapHintsOfAnEightPageChunk)
{
    int saved = pcpu_unit_pages;
    pcpu_unit_pages = 8;
    pcpu_chunk *c = pcpu_alloc_chunk(GFP_KERNEL);
    pcpu_unit_pages = saved;
    ASSERT_NE(c, nullptr);
    bitmap_fill(c->populated, 8);
    c->nr_populated = c->nr_empty_pop_pages = 8;
    EXPECT_EQ(c->chunk_md.contig_hint, 8192);

    spin_lock_irq(&pcpu_lock);
    int empty = pcpu_nr_empty_pop_pages;
    EXPECT_EQ(pcpu_alloc_area(c, 1, 1, pcpu_find_block_fit(c, 1, 1, false)), 0);
    EXPECT_EQ(c->chunk_md.first_free, 1);
    EXPECT_EQ(c->chunk_md.contig_hint, 8191);
    EXPECT_EQ(c->chunk_md.contig_hint_start, 1);
    EXPECT_EQ(c->nr_empty_pop_pages, 7);

    // from the middle of block 1 to the middle of block 3: block 2 is used up
    int off = pcpu_alloc_area(c, 2048, 1, 1536);
    EXPECT_EQ(off, 1536 * 4);
    EXPECT_EQ(c->md_blocks[2].contig_hint, 0);
    EXPECT_EQ(c->md_blocks[2].left_free, 0);
    EXPECT_EQ(c->md_blocks[2].right_free, 0);
    EXPECT_EQ(c->md_blocks[1].right_free, 0);
    EXPECT_EQ(c->md_blocks[3].left_free, 0);
    EXPECT_EQ(c->nr_empty_pop_pages, 4);
    pcpu_test_check_chunk(c);

    // the largest run is [3584, 8192): 4097 bits fit there unaligned, but
    // not aligned to a page, which the chunk hint alone tells
    EXPECT_EQ(c->chunk_md.contig_hint, 4608);
    EXPECT_EQ(pcpu_find_block_fit(c, 4097, 1024, false), -1);
    EXPECT_EQ(pcpu_find_block_fit(c, 4097, 1, false), 3584);
    EXPECT_EQ(pcpu_find_block_fit(c, 4096, 1024, false), 4096);

    // freeing merges the runs back, without losing the chunk hint
    EXPECT_EQ(pcpu_free_area(c, off), 2048 * 4);
    EXPECT_EQ(pcpu_free_area(c, 0), 4);
    EXPECT_EQ(c->chunk_md.contig_hint, 8192);
    EXPECT_EQ(c->nr_empty_pop_pages, 8);
    pcpu_test_check_chunk(c);
    list_del(&c->list);
    pcpu_nr_empty_pop_pages = empty;
    spin_unlock_irq(&pcpu_lock);
    pcpu_free_chunk(c);
}

TEST_F(PercpuAlloc, StaticAddressesAreRecognisedInEveryCopy)
{
    for (unsigned cpu = 0; cpu < 4; cpu++) {
        unsigned long copy = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];
        unsigned long canonical = 0;
        EXPECT_TRUE(__is_kernel_percpu_address(copy + 100, &canonical));
        EXPECT_EQ(canonical, (unsigned long)pcpu_base_addr + pcpu_unit_offsets[0] + 100);
        EXPECT_FALSE(is_kernel_percpu_address(copy + 87208));
    }
    void *p = __alloc_percpu(16, 4);
    EXPECT_FALSE(is_kernel_percpu_address((unsigned long)pcpu_test_cpu_ptr(p, 1)));
    EXPECT_EQ(per_cpu_ptr_to_phys(pcpu_test_cpu_ptr(p, 1)), virt_to_phys(pcpu_test_cpu_ptr(p, 1)));
    free_percpu(p);
}

} // namespace
