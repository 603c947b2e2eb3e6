// Array heapsort and list merge sort.
#include <ovrel/sort.h>
#include <ovrel/list_sort.h>

// Sorts arrays and linked lists with known or seeded pseudo-random contents and checks order,
// completeness and, for lists, stability and link integrity. The array tests pass comparison
// callbacks to kernel_sort and sort_r, with either the built-in swap or a counting one. The list
// tests embed a list_head in each item, sort the ring, then walk it from the head. Callbacks
// report back through a static counter or through the priv pointer.
static int cmp_int(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    // Gives 1, 0 or -1; a plain x - y could overflow for values far apart.
    return (x > y) - (x < y);
}

// Made of bytes only, so its size is N and it needs no alignment; N = 1 leaves no padding to
// check.
template <size_t N> struct elem {
    unsigned char key;
    unsigned char pad[N - 1];
};
template <size_t N> static int cmp_elem(const void *a, const void *b)
{
    // Both keys promote to int, so the difference stays within -255 to 255.
    return ((const elem<N> *)a)->key - ((const elem<N> *)b)->key;
}
template <size_t N> static void check_size()
{
    std::mt19937 rng(N);
    // 257 elements with only 256 possible keys guarantee at least one duplicate.
    std::vector<elem<N>> v(257);
    for (auto &e : v) {
        e.key = rng() & 0xff;
        memset(e.pad, e.key, N - 1); // the whole element must move together
    }
    kernel_sort(v.data(), v.size(), N, cmp_elem<N>, nullptr);
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            EXPECT_LE(v[i - 1].key, v[i].key);
        for (size_t j = 0; j < N - 1; j++)
            ASSERT_EQ(v[i].pad[j], v[i].key);
    }
}

TEST(Sort, ElementSizesUseEverySwap)
{
    check_size<3>();  // bytes
    // 12 is a multiple of 4 but not of 8, while 16 is a multiple of 8 and 3 of neither.
    check_size<12>(); // 32-bit words
    check_size<16>(); // 64-bit words
    check_size<1>();
}

TEST(Sort, SmallAndOrderedInputs)
{
    int none = 5;
    // With a count of 0 or 1 there is nothing to exchange, so the value must survive.
    kernel_sort(&none, 0, sizeof(int), cmp_int, nullptr);
    kernel_sort(&none, 1, sizeof(int), cmp_int, nullptr);
    EXPECT_EQ(none, 5);
    int two[] = {2, 1};
    kernel_sort(two, 2, sizeof(int), cmp_int, nullptr);
    EXPECT_EQ(two[0], 1);

    std::vector<int> up(1000), down(1000);
    std::iota(up.begin(), up.end(), 0);
    // Filling through reverse iterators makes down run from 999 to 0.
    std::iota(down.rbegin(), down.rend(), 0);
    kernel_sort(up.data(), 1000, sizeof(int), cmp_int, nullptr);
    kernel_sort(down.data(), 1000, sizeof(int), cmp_int, nullptr);
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    EXPECT_EQ(up, down);

    std::mt19937 rng(1);
    for (int n = 0; n < 70; n++) {
        std::vector<int> v(n);
        // Ten possible values force duplicates once n exceeds 10. Equal ints cannot be told apart,
        // so a stable reference is fair to an unstable sort.
        for (auto &x : v)
            x = rng() % 10;
        auto ref = v;
        std::stable_sort(ref.begin(), ref.end());
        kernel_sort(v.data(), n, sizeof(int), cmp_int, nullptr);
        EXPECT_EQ(v, ref) << n;
    }
}

// The swap callback has no priv argument, so its count has to live in a static.
static int swaps;
static void count_swap(void *a, void *b, int size)
{
    swaps++;
    int t = *(int *)a;
    *(int *)a = *(int *)b;
    *(int *)b = t;
}
static int cmp_r_desc(const void *a, const void *b, const void *priv)
{
    (*(int *)const_cast<void *>(priv))++;
    // Swapped arguments reverse the order, giving a descending sort.
    return cmp_int(b, a);
}

TEST(Sort, CustomSwapAndPriv)
{
    int v[] = {3, 1, 2, 5, 4};
    kernel_sort(v, 5, sizeof(int), cmp_int, count_swap);
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    int calls = 0;
    sort_r(v, 5, sizeof(int), cmp_r_desc, nullptr, &calls);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{5, 4, 3, 2, 1}));
}

struct item {
    int key, seq;
    list_head link;
};
struct sort_stats {
    int self_calls = 0;
};
static int item_cmp(void *priv, const list_head *a, const list_head *b)
{
    // A node compared with itself is no ordering question; these calls are counted for the yield
    // test.
    if (a == b)
        ((sort_stats *)priv)->self_calls++;
    return container_of(a, item, link)->key - container_of(b, item, link)->key;
}

// Each step checks the back link of the next node, and the last step covers head->prev. An empty
// list passes with n = 0, as head then points to itself.
static void check_ring(list_head *head, size_t n)
{
    size_t count = 0;
    for (list_head *p = head->next; p != head; p = p->next, count++)
        ASSERT_EQ(p->next->prev, p);
    EXPECT_EQ(head->next->prev, head);
    EXPECT_EQ(count, n);
}

TEST(ListSort, StableAndLinked)
{
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 3, 17, 1000}) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (int i = 0; i < n; i++) {
            // The assignment also clears the link, so it must come before the node is added to the
            // list.
            items[i] = {int(rng() % 8), i, {}};
            list_add_tail(&items[i].link, &head);
        }
        sort_stats st;
        list_sort(&st, &head, item_cmp);
        check_ring(&head, n);
        const item *prev = nullptr;
        for (list_head *p = head.next; p != &head; p = p->next) {
            const item *it = container_of(p, item, link);
            if (prev) {
                ASSERT_LE(prev->key, it->key);
                if (prev->key == it->key)
                    ASSERT_LT(prev->seq, it->seq); // equal keys keep their order
            }
            prev = it;
        }
    }
}

TEST(ListSort, YieldCallsOnLongTails)
{
    // 600 ascending items must bring one self-comparison, and 300 items none in either direction.
    for (auto [n, ascending, calls] : {std::tuple{600, true, 1}, {300, true, 0}, {300, false, 0}}) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (int i = 0; i < n; i++) {
            items[i] = {ascending ? i : n - i, i, {}};
            list_add_tail(&items[i].link, &head);
        }
        sort_stats st;
        list_sort(&st, &head, item_cmp);
        EXPECT_EQ(st.self_calls, calls) << n;
        check_ring(&head, n);
    }
}
