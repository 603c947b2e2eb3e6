// Priority lists, timer queues, windowed min/max and glob matching.
#include <fnmatch.h>
#include <ovrel/glob.h>
#include <ovrel/minmax.h>
#include <ovrel/plist.h>
#include <ovrel/timerqueue.h>
#include <host/support.h>

namespace {

// Priority lists, timer queues, min/max filters and glob matching are checked with fixed examples,
// and all but the timer queue also with random input against an independent model. A plist holds
// its nodes in priority order and links the first node of each priority into a second circle; the
// two helpers here turn both chains into vectors for comparison. The lists and queues link nodes
// that the tests own, so a node must be initialised before it is added and must stay in place
// while queued. The random generators have fixed seeds, so a failing run repeats with the same
// input.
std::vector<int> plist_prios(plist_head *head)
{
    std::vector<int> v;
    plist_node *pos;
    plist_for_each(pos, head) v.push_back(pos->prio);
    return v;
}

// The circle of distinct priorities, read from the first node.
std::vector<int> plist_circle(plist_head *head)
{
    std::vector<int> v;
    // The list head is not part of the circle, so the walk ends when it is back at the first node.
    // The list must not be empty, since there would be no first node to start from.
    plist_node *first = plist_first(head), *it = first;
    do {
        v.push_back(it->prio);
        it = list_entry(it->prio_list.next, plist_node, prio_list);
    } while (it != first);
    return v;
}

TEST(Plist, AddKeepsOrderAndDistinctCircle)
{
    PLIST_HEAD(head);
    plist_node n[4];
    int prios[] = { 5, 3, 5, 1 };
    for (int i = 0; i < 4; i++) {
        plist_node_init(&n[i], prios[i]);
        plist_add(&n[i], &head);
    }
    EXPECT_EQ(plist_prios(&head), (std::vector<int>{ 1, 3, 5, 5 }));
    EXPECT_EQ(plist_circle(&head), (std::vector<int>{ 1, 3, 5 }));
    // Equal priorities in insertion order; only the first of them heads.
    plist_node *third = plist_next(plist_next(plist_first(&head)));
    EXPECT_EQ(third, &n[0]);
    EXPECT_EQ(plist_last(&head), &n[2]);
    EXPECT_TRUE(list_empty(&n[2].prio_list));

    // Deleting the first 5 lets the second one take over in the circle.
    plist_del(&n[0], &head);
    // Deletion resets both links of the node, so it can be tested for membership and added again.
    EXPECT_TRUE(plist_node_empty(&n[0]) && list_empty(&n[0].prio_list));
    EXPECT_EQ(plist_circle(&head), (std::vector<int>{ 1, 3, 5 }));
    EXPECT_FALSE(list_empty(&n[2].prio_list));
    EXPECT_EQ(plist_prios(&head), (std::vector<int>{ 1, 3, 5 }));

    // Remove everything, the head empties.
    plist_del(&n[3], &head);
    plist_del(&n[1], &head);
    EXPECT_EQ(plist_circle(&head), (std::vector<int>{ 5 }));
    plist_del(&n[2], &head);
    EXPECT_TRUE(plist_head_empty(&head));
}

TEST(Plist, RequeueRotatesAmongEquals)
{
    PLIST_HEAD(head);
    plist_node a, b, c;
    plist_node_init(&a, 5);
    plist_node_init(&b, 5);
    plist_node_init(&c, 7);
    plist_add(&a, &head);
    plist_add(&b, &head);
    plist_add(&c, &head);
    plist_requeue(&a, &head);
    // The requeued node goes behind its last equal but stays ahead of the 7. The circle place for
    // priority 5 passes from a to b.
    EXPECT_EQ(plist_first(&head), &b);
    EXPECT_EQ(plist_next(&b), &a);
    EXPECT_EQ(plist_last(&head), &c);
    EXPECT_EQ(plist_circle(&head), (std::vector<int>{ 5, 7 }));
    EXPECT_FALSE(list_empty(&b.prio_list));
    EXPECT_TRUE(list_empty(&a.prio_list));
    // The last node of the list and a node without equal followers stay.
    plist_requeue(&c, &head);
    plist_requeue(&a, &head);
    EXPECT_EQ(plist_first(&head), &b);
    EXPECT_EQ(plist_last(&head), &c);
}

TEST(Plist, RandomAgainstStableSort)
{
    std::mt19937 rng(7);
    PLIST_HEAD(head);
    // The list links nodes by address, so the vector gets its full size here and never grows.
    std::vector<plist_node> nodes(300);
    for (auto &n : nodes)
        plist_node_init(&n, 0);
    std::vector<std::pair<int, int>> model; // (prio, id)
    for (int round = 0; round < 2000; round++) {
        int id = rng() % nodes.size();
        // Each round flips one random node: it is added if it is off the list and deleted if it is
        // on it. The nodes were initialised above so that this question has an answer from the
        // first round.
        if (plist_node_empty(&nodes[id])) {
            // Only 20 priorities, -10 to 9, are shared by 300 nodes, so equal ones are common and
            // their order is tested too.
            int prio = (int)(rng() % 20) - 10;
            plist_node_init(&nodes[id], prio);
            plist_add(&nodes[id], &head);
            model.push_back({ prio, id });
        } else {
            plist_del(&nodes[id], &head);
            model.erase(std::find_if(model.begin(), model.end(), [&](auto &p) { return p.second == id; }));
        }
        // New entries are pushed at the back and a stable sort keeps equals in that order, which
        // is the insertion order a plist promises.
        std::stable_sort(model.begin(), model.end(), [](auto &x, auto &y) { return x.first < y.first; });
        std::vector<int> want, got;
        std::set<int> distinct;
        for (auto &p : model) {
            want.push_back(p.second);
            distinct.insert(p.first);
        }
        plist_node *pos;
        // The distance from the start of the vector is the node's id, so the comparison also tells
        // equal priorities apart.
        plist_for_each(pos, &head) got.push_back((int)(pos - nodes.data()));
        ASSERT_EQ(got, want);
        // plist_circle cannot be called on an empty list.
        if (!model.empty())
            ASSERT_EQ(plist_circle(&head), std::vector<int>(distinct.begin(), distinct.end()));
    }
}

struct tq_item {
    timerqueue_node tq;
    int id;
};

TEST(Timerqueue, OrderAnswersAndReAdd)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    tq_item items[5] = {};
    s64 exp[] = { 50, 10, 50, 70, 5 };
    // Adding reports whether the new node is now the earliest: 50 enters an empty queue, 10 and 5
    // each beat all before them, and the second 50 and the 70 do not.
    bool want_first[] = { true, true, false, false, true };
    for (int i = 0; i < 5; i++) {
        items[i].id = i;
        // The expiry has to be set before adding, since it decides the node's place. Changing it
        // while queued would break the order.
        items[i].tq.expires = exp[i];
        timerqueue_init(&items[i].tq);
        EXPECT_EQ(timerqueue_add(&head, &items[i].tq), want_first[i]) << i;
    }
    std::vector<int> order;
    for (timerqueue_node *n = timerqueue_getnext(&head); n; n = timerqueue_iterate_next(n))
        order.push_back(container_of(n, tq_item, tq)->id);
    EXPECT_EQ(order, (std::vector<int>{ 4, 1, 0, 2, 3 })); // equal expiries in insertion order
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    // Deleting the earliest moves the cached leftmost.
    EXPECT_TRUE(timerqueue_del(&head, &items[4].tq));
    EXPECT_EQ(timerqueue_getnext(&head), &items[1].tq);
    EXPECT_FALSE(timerqueue_node_queued(&items[4].tq));
    // Deleting reports whether nodes remain, which holds three times here because item 3 is still
    // queued.
    for (int i : { 1, 0, 2 })
        EXPECT_TRUE(timerqueue_del(&head, &items[i].tq));
    // The last one: queue empty, node marked empty, re-adding does not warn.
    int warns = host_warnings();
    EXPECT_FALSE(timerqueue_del(&head, &items[3].tq));
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
    EXPECT_TRUE(timerqueue_add(&head, &items[3].tq));
    EXPECT_EQ(host_warnings(), warns);
}

TEST(Minmax, RunningMaxAgesOut)
{
    minmax m = {};
    EXPECT_EQ(minmax_running_max(&m, 10, 0, 10), 10u);
    EXPECT_EQ(minmax_running_max(&m, 10, 5, 8), 10u);
    // At time 12 the 10 from time 0 is 12 old and outside the window of 10. The 8 from time 5 is
    // only 7 old, so it takes over.
    EXPECT_EQ(minmax_running_max(&m, 10, 12, 6), 8u);
    // A value equal to the current best resets the filter to it.
    EXPECT_EQ(minmax_running_max(&m, 10, 13, 8), 8u);
    for (auto &s : m.s)
        EXPECT_EQ(s.t, 13u);
}

TEST(Minmax, RunningMinAgainstBruteForce)
{
    // The filter's answer is always a value taken within the window, and
    // never worse than the newest sample.
    std::mt19937 rng(3);
    minmax m;
    // The samples stay below 1000, so the first one already replaces this starting value.
    minmax_reset(&m, 0, 1000);
    const u32 win = 40;
    std::vector<std::pair<u32, u32>> hist{ { 0, 1000 } };
    for (u32 t = 1; t < 2000; t++) {
        u32 v = rng() % 1000;
        hist.push_back({ t, v });
        u32 got = minmax_running_min(&m, win, t, v);
        EXPECT_LE(got, v);
        // Any value from the last 40 ticks is accepted, not just the true minimum, because the
        // filter keeps a few samples and not the whole window.
        bool seen = false;
        for (auto &h : hist)
            if (t - h.first <= win && h.second == got)
                seen = true;
        ASSERT_TRUE(seen) << "t=" << t << " got " << got;
    }
}

TEST(Glob, Examples)
{
    // The bracket cases hold the finer rules. A "]" right after "[" or "[!" is a member of the
    // class, a "-" at the end is literal, a reversed range such as d-b contains nothing, and an
    // unclosed "[" stands for itself. A negated class still needs a character, so it fails at the
    // end of the text.
    struct {
        const char *pat, *str;
        bool match;
    } cases[] = {
        { "a*c", "abbbc", true },     { "[!a]x", "ax", false },  { "[]]", "]", true },
        { "a[", "a[", true },         { "a[", "ab", false },     { "a[b-d]", "ac", true },
        { "a[d-b]", "ac", false },    { "[a-]", "-", true },     { "\\*", "*", true },
        { "\\*", "a", false },        { "*/b", "a/x/b", true },  { "??", "a", false },
        { "", "", true },             { "*", "", true },         { "a*b*c", "aXbYbZc", true },
        { "a*b*c", "abcX", false },   { "[!]]", "a", true },     { "[!]]", "]", false },
        { "[!a]", "", false },        { "a[!b]", "a", false },
    };
    for (auto &c : cases)
        EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
    // With a length, bytes past it are not seen.
    EXPECT_TRUE(glob_match_len("ab*", "abcdef", 2));
    // The pattern needs a third character, but the text ends after "ab" even though a "c" follows
    // in memory.
    EXPECT_FALSE(glob_match_len("abc", "abcdef", 2));
    EXPECT_TRUE(glob_match_len("a?c", "abcdef", 3));
}

TEST(Glob, AgainstHostFnmatch)
{
    // Random patterns over a small alphabet, compared with the host's
    // matcher (no special meaning for slashes or leading dots there).
    std::mt19937 rng(11);
    // Each atom is complete in itself, so no random pattern has an open bracket or a trailing
    // backslash.
    const char *atoms[] = { "a", "b", "/", "?", "*", "[ab]", "[!a]", "[a-b]", "\\a", "\\*" };
    // The star is in the text alphabet so that the escaped star in the patterns has something to
    // match.
    const char alpha[] = "ab/*";
    for (int i = 0; i < 20000; i++) {
        std::string pat, str;
        // The limit is drawn once per loop, giving 0 to 5 atoms here and 0 to 6 characters below,
        // so empty patterns and texts occur too.
        for (int k = rng() % 6; k > 0; k--)
            pat += atoms[rng() % ARRAY_SIZE(atoms)];
        for (int k = rng() % 7; k > 0; k--)
            str += alpha[rng() % 4];
        bool want = fnmatch(pat.c_str(), str.c_str(), 0) == 0;
        ASSERT_EQ(glob_match(pat.c_str(), str.c_str()), want) << pat << " vs " << str;
        // Characters such as "z" can be matched by "*", "?" and "[!a]", so reading past the given
        // length could change the answer and be noticed.
        std::string padded = str + "zz";
        ASSERT_EQ(glob_match_len(pat.c_str(), padded.c_str(), str.size()), want) << pat << " vs " << str;
    }
}

} // namespace
