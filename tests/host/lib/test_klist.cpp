// Klists: order of insertion, iteration in both directions, and removal of
// nodes while iterators stand on them.
#include <ovrel/klist.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct item {
    int id;
    klist_node node;
};

// Counts the list's get/put callbacks per item, as an owner pinning the
// embedding object would.
std::vector<int> gets, puts;

void item_get(klist_node *n) { gets.push_back(container_of(n, item, node)->id); }
void item_put(klist_node *n) { puts.push_back(container_of(n, item, node)->id); }

std::vector<int> walk(klist *k, bool forward = true)
{
    std::vector<int> ids;
    klist_iter it;
    klist_iter_init(k, &it);
    while (klist_node *n = forward ? klist_next(&it) : klist_prev(&it))
        ids.push_back(container_of(n, item, node)->id);
    klist_iter_exit(&it);
    return ids;
}

class Klist : public ::testing::Test {
protected:
    void SetUp() override
    {
        gets.clear();
        puts.clear();
        klist_init(&list, item_get, item_put);
        for (int i = 0; i < 4; i++)
            items[i].id = i;
    }
    klist list;
    item items[4];
};

TEST_F(Klist, AddPositionsAndBothDirections)
{
    klist_add_tail(&items[1].node, &list);
    klist_add_head(&items[0].node, &list);
    klist_add_behind(&items[3].node, &items[1].node);
    klist_add_before(&items[2].node, &items[3].node);
    EXPECT_EQ(walk(&list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(walk(&list, false), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(gets, (std::vector<int>{1, 0, 3, 2}));
    EXPECT_TRUE(puts.empty()); // iterating takes no list reference
    for (auto &it : items)
        EXPECT_TRUE(klist_node_attached(&it.node));
}

TEST_F(Klist, DeleteUnderAnIteratorDefersTheUnlinkUntilItStepsAway)
{
    for (auto &it : items)
        klist_add_tail(&it.node, &list);

    klist_iter iter;
    klist_iter_init(&list, &iter);
    ASSERT_EQ(container_of(klist_next(&iter), item, node)->id, 0);
    ASSERT_EQ(container_of(klist_next(&iter), item, node)->id, 1);

    // another party deletes the node the iterator stands on
    klist_del(&items[1].node);
    EXPECT_TRUE(klist_node_attached(&items[1].node)); // still linked
    EXPECT_TRUE(puts.empty());
    // a new walk skips the dead node
    EXPECT_EQ(walk(&list), (std::vector<int>{0, 2, 3}));

    // stepping away drops the last reference: unlinked, owner put
    ASSERT_EQ(container_of(klist_next(&iter), item, node)->id, 2);
    EXPECT_FALSE(klist_node_attached(&items[1].node));
    EXPECT_EQ(puts, (std::vector<int>{1}));
    ASSERT_EQ(container_of(klist_next(&iter), item, node)->id, 3);
    EXPECT_EQ(klist_next(&iter), nullptr);
    klist_iter_exit(&iter);
    EXPECT_EQ(walk(&list), (std::vector<int>{0, 2, 3}));
}

TEST_F(Klist, StartingOnADeadNodeIsRefused)
{
    for (auto &it : items)
        klist_add_tail(&it.node, &list);
    klist_del(&items[2].node); // last reference: gone at once
    EXPECT_FALSE(klist_node_attached(&items[2].node));

    klist_iter iter;
    klist_iter_init_node(&list, &iter, &items[1].node);
    EXPECT_EQ(container_of(klist_next(&iter), item, node)->id, 3);
    klist_iter_exit(&iter);
}

TEST_F(Klist, RemoveWaitsForTheIteratorToMoveOn)
{
    for (auto &it : items)
        klist_add_tail(&it.node, &list);

    klist_iter iter;
    klist_iter_init(&list, &iter);
    ASSERT_EQ(container_of(klist_next(&iter), item, node)->id, 0);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        klist_remove(&items[0].node);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    EXPECT_EQ(container_of(klist_next(&iter), item, node)->id, 1);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(klist_node_attached(&items[0].node));
    klist_iter_exit(&iter);
}

} // namespace
