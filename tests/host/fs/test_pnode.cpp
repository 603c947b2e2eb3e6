// Propagation rules over hand-built mount records: changing a mount's
// propagation type, the walk over every receiver of an event, and the
// group-id bookkeeping. The tree operations the propagation code calls are
// replaced by small fakes here; only these cases use them.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>
#include "../../../fs/mount.h"

DEFINE_SEQLOCK(mount_lock);

static int next_group_id = 1;
static std::set<int> released_ids;

int mnt_alloc_group_id(mount *mnt)
{
    mnt->mnt_group_id = next_group_id++;
    return 0;
}

void mnt_release_group_id(mount *mnt)
{
    released_ids.insert(mnt->mnt_group_id);
    mnt->mnt_group_id = 0;
}

// single mounts: no tree below any of them
mount *next_mnt(mount *p, mount *root) { return nullptr; }

// not reached by these cases
mount *copy_tree(mount *, dentry *, int) { abort(); }
void mnt_set_mountpoint(mount *, mountpoint *, mount *) { abort(); }
int count_mounts(mnt_namespace *, mount *) { abort(); }
bool is_subdir(dentry *, dentry *) { abort(); }
bool is_path_reachable(mount *, dentry *, const path *) { abort(); }
mount *__lookup_mnt(vfsmount *, dentry *) { abort(); }
int mnt_get_count(mount *) { abort(); }
void mnt_change_mountpoint(mount *, mountpoint *, mount *) { abort(); }

namespace {

struct PnodeTest : ::testing::Test {
    std::vector<std::unique_ptr<mount>> mounts;
    mnt_namespace ns{};
    dentry *root_a = reinterpret_cast<dentry *>(0x1000);
    dentry *root_b = reinterpret_cast<dentry *>(0x2000);

    void SetUp() override
    {
        next_group_id = 1;
        released_ids.clear();
        ns.seq = 2; // a named namespace: its mounts are not new
    }

    mount *make(dentry *root)
    {
        mounts.push_back(std::make_unique<mount>());
        mount *m = mounts.back().get();
        *m = mount{};
        INIT_LIST_HEAD(&m->mnt_share);
        INIT_LIST_HEAD(&m->mnt_slave_list);
        INIT_LIST_HEAD(&m->mnt_slave);
        INIT_LIST_HEAD(&m->mnt_mounts);
        INIT_LIST_HEAD(&m->mnt_child);
        m->mnt_parent = m;
        m->mnt.mnt_root = root;
        m->mnt_ns = &ns;
        return m;
    }

    // b joins a's peer group (a is made shared first)
    void peer(mount *a, mount *b)
    {
        if (!a->mnt_group_id)
            ASSERT_EQ(invent_group_ids(a, false), 0);
        set_mnt_shared(a);
        b->mnt_group_id = a->mnt_group_id;
        list_add(&b->mnt_share, &a->mnt_share);
        set_mnt_shared(b);
    }

    void slave_of(mount *master, mount *s)
    {
        list_add_tail(&s->mnt_slave, &master->mnt_slave_list);
        s->mnt_master = master;
    }

    std::vector<mount *> receivers(mount *origin)
    {
        std::vector<mount *> v;
        for (mount *m = propagation_next(origin, origin); m; m = propagation_next(m, origin))
            v.push_back(m);
        return v;
    }
};

TEST_F(PnodeTest, WalkVisitsPeersThenSlavesDepthFirstOnce)
{
    mount *a = make(root_a), *b = make(root_a);
    mount *s1 = make(root_a), *s2 = make(root_a), *s1p = make(root_a), *ss = make(root_a);
    peer(a, b);
    slave_of(a, s1);
    slave_of(a, s2);
    // s1 is itself shared with s1p (both slaves of a), and s1p has a slave
    peer(s1, s1p);
    slave_of(a, s1p);
    slave_of(s1p, ss);

    auto v = receivers(a);
    std::set<mount *> seen(v.begin(), v.end());
    EXPECT_EQ(v.size(), seen.size()) << "a receiver was visited twice";
    EXPECT_EQ(seen, (std::set<mount *>{b, s1, s2, s1p, ss}));
    // the walk begins with the slaves of the origin, then goes on to peers
    EXPECT_EQ(v.front(), s1);
    // the slaves of a mount in an anonymous namespace are not followed
    mnt_namespace anon{};
    s1p->mnt_ns = &anon;
    v = receivers(a);
    EXPECT_EQ(std::set<mount *>(v.begin(), v.end()), (std::set<mount *>{b, s1, s2, s1p}));
}

TEST_F(PnodeTest, PrivateReleasesTheLastMembersGroupAndFreesItsSlaves)
{
    mount *a = make(root_a), *s = make(root_a);
    ASSERT_EQ(invent_group_ids(a, false), 0);
    change_mnt_propagation(a, MS_SHARED);
    int id = a->mnt_group_id;
    EXPECT_GT(id, 0);
    EXPECT_TRUE(IS_MNT_SHARED(a));
    slave_of(a, s);

    change_mnt_propagation(a, MS_PRIVATE);
    EXPECT_FALSE(IS_MNT_SHARED(a));
    EXPECT_EQ(a->mnt_group_id, 0);
    EXPECT_TRUE(released_ids.count(id));
    EXPECT_EQ(s->mnt_master, nullptr);
    EXPECT_TRUE(list_empty(&s->mnt_slave));
    EXPECT_TRUE(list_empty(&a->mnt_slave_list));
}

TEST_F(PnodeTest, SlaveOfThePeerWithTheSameRoot)
{
    mount *a = make(root_a), *b = make(root_b), *c = make(root_a), *s = make(root_a);
    peer(a, b);
    peer(a, c);
    int id = a->mnt_group_id;
    slave_of(a, s);

    change_mnt_propagation(a, MS_SLAVE);
    // the group keeps its id; a leaves it and follows c, whose root is a's
    EXPECT_EQ(a->mnt_master, c);
    EXPECT_EQ(a->mnt_group_id, 0);
    EXPECT_FALSE(IS_MNT_SHARED(a));
    EXPECT_EQ(b->mnt_group_id, id);
    EXPECT_FALSE(released_ids.count(id));
    // a's slaves move to the new master
    EXPECT_EQ(s->mnt_master, c);
    auto v = receivers(b);
    EXPECT_EQ(std::set<mount *>(v.begin(), v.end()), (std::set<mount *>{c, a, s}));
}

TEST_F(PnodeTest, UnbindableIsPrivateAndFlagged)
{
    mount *a = make(root_a), *b = make(root_a);
    peer(a, b);
    change_mnt_propagation(b, MS_UNBINDABLE);
    EXPECT_TRUE(IS_MNT_UNBINDABLE(b));
    EXPECT_EQ(b->mnt_master, nullptr);
    EXPECT_EQ(b->mnt_group_id, 0);
    EXPECT_TRUE(receivers(a).empty());
    // sharing again clears the flag (the id is invented first)
    ASSERT_EQ(invent_group_ids(b, false), 0);
    change_mnt_propagation(b, MS_SHARED);
    EXPECT_FALSE(IS_MNT_UNBINDABLE(b));
    EXPECT_TRUE(IS_MNT_SHARED(b));
}

TEST_F(PnodeTest, GroupIdsOnlyForMountsWithoutOne)
{
    mount *a = make(root_a), *b = make(root_a);
    peer(a, b);
    int id = a->mnt_group_id;
    // a shared mount keeps its id; a private one gets a new id
    EXPECT_EQ(invent_group_ids(a, false), 0);
    EXPECT_EQ(a->mnt_group_id, id);
    mount *c = make(root_a);
    EXPECT_EQ(invent_group_ids(c, false), 0);
    EXPECT_NE(c->mnt_group_id, 0);
    EXPECT_NE(c->mnt_group_id, id);
    // cleanup gives back the ids of mounts that did not become shared
    cleanup_group_ids(c, nullptr);
    EXPECT_EQ(c->mnt_group_id, 0);
    cleanup_group_ids(a, nullptr);
    EXPECT_EQ(a->mnt_group_id, id);
}

} // namespace
