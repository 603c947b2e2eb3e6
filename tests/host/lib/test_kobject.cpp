// Kobjects and ksets over a fake sysfs that records directories by parent
// and name: naming, adding, the release order and paths.
#include "../../../lib/kobject.cpp"
#include <host/support.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

// ---- a sysfs of names ----
// Directories are keyed by (parent directory, name); the node pointer is the
// record the kobject holds, counted by kernfs_get/kernfs_put.
namespace {
// Reference counts of the live directory nodes. sysfs_create_dir_ns starts a node at 1, kernfs_get
// and kernfs_put move the count, and a node that reaches 0 loses its entry. An empty map therefore
// means that no directory node is still held.
std::map<kernfs_node *, int> host_node_refs;
std::map<std::pair<const kobject *, std::string>, kobject *> host_dirs;
std::vector<std::string> host_sysfs_log;
} // namespace

// the directory that holds kobj's entries: its parent's, or the root (null)
static const kobject *host_dir_parent(const kobject *kobj) { return kobj->parent; }

// Looking the key up before inserting keeps names unique within a directory: a second "dup" under
// the same parent gets -EEXIST, with kobj->sd untouched. The key is built from kobj->parent and
// kobj->name, so both must be set before the call.
int sysfs_create_dir_ns(kobject *kobj, const void *ns)
{
    auto key = std::make_pair(host_dir_parent(kobj), std::string(kobj->name));
    if (host_dirs.count(key))
        return -EEXIST;
    host_dirs[key] = kobj;
    kobj->sd = new kernfs_node{};
    host_node_refs[kobj->sd] = 1;
    host_sysfs_log.push_back(std::string("mkdir ") + kobj->name);
    return 0;
}

// Searches by object instead of by key, so the removal does not depend on the parent and name
// matching the stored key. The loop stops right after the erase, because erasing invalidates the
// iterator.
void sysfs_remove_dir(kobject *kobj)
{
    for (auto it = host_dirs.begin(); it != host_dirs.end(); ++it)
        if (it->second == kobj) {
            host_dirs.erase(it);
            break;
        }
    host_sysfs_log.push_back(std::string("rmdir ") + kobj->name);
    kernfs_put(kobj->sd);
    kobj->sd = nullptr; // the kobject's extra reference is dropped by its caller
}

// Must run while kobj->name is still the old name, since the erased key is built from it. The
// taken-name test comes before the erase, so a refused rename leaves the old entry in place.
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns)
{
    auto key = std::make_pair(host_dir_parent(kobj), std::string(new_name));
    if (host_dirs.count(key))
        return -EEXIST;
    host_dirs.erase(std::make_pair(host_dir_parent(kobj), std::string(kobj->name)));
    host_dirs[key] = kobj;
    return 0;
}

// Must run while kobj->parent is still the old parent, because the erased key comes from it. The
// new key joins new_parent with the unchanged name.
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *new_ns)
{
    host_dirs.erase(std::make_pair(host_dir_parent(kobj), std::string(kobj->name)));
    host_dirs[std::make_pair((const kobject *)new_parent, std::string(kobj->name))] = kobj;
    return 0;
}

// Attribute groups are not modelled: creating them reports success and removing them does nothing.
int sysfs_create_groups(kobject *kobj, const attribute_group **groups) { return 0; }
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) {}
void kernfs_get(kernfs_node *kn)
{
    if (kn)
        host_node_refs[kn]++;
}
void kernfs_put(kernfs_node *kn)
{
    // The null test guards the map access too: operator[] would otherwise create an entry for a
    // null node.
    if (kn && --host_node_refs[kn] == 0) {
        host_node_refs.erase(kn);
        delete kn;
    }
}
void kernfs_enable_ns(kernfs_node *kn) {}

namespace {

// A kobject embedded in a record, as every user of the type does.
struct thing {
    kobject kobj;
    // Points at the test's own vector, which must outlive the thing because thing_release appends
    // to it.
    std::vector<std::string> *released;
};

// Logs the name as it is at release time, so a renamed object appears under its new name. The name
// must therefore still be allocated when this callback runs. Deleting the thing frees the embedded
// kobject with it.
void thing_release(kobject *kobj)
{
    thing *t = container_of(kobj, thing, kobj);
    t->released->push_back(kobj->name);
    delete t;
}

const kobj_type thing_ktype = {.release = thing_release};

class Kobject : public ::testing::Test {
protected:
    // The fake sysfs state is file-wide and outlives each fixture, so it is cleared here. The host
    // log is drained so that a test searches its own messages.
    void SetUp() override
    {
        host_dirs.clear();
        host_sysfs_log.clear();
        host_node_refs.clear();
        (void)host_log_take();
    }
    // Value-initialises the record, so the kobject starts with a null name, parent and kset.
    // thing_release frees it on the last kobject_put; a test that never initialises the kobject
    // has to delete the thing itself.
    thing *make(std::vector<std::string> *released)
    {
        thing *t = new thing{};
        t->released = released;
        return t;
    }
};

TEST_F(Kobject, NamesWithSlashesAreStoredWithExclamationMarks)
{
    std::vector<std::string> released;
    thing *t = make(&released);
    // The format yields "a/b". A slash would read as a path separator, so it is stored as "a!b",
    // and the directory key has a null parent because the object sits at the root.
    ASSERT_EQ(kobject_init_and_add(&t->kobj, &thing_ktype, nullptr, "%s/%s", "a", "b"), 0);
    EXPECT_STREQ(kobject_name(&t->kobj), "a!b");
    EXPECT_TRUE(host_dirs.count({nullptr, "a!b"}));
    kobject_put(&t->kobj);
    EXPECT_EQ(released, (std::vector<std::string>{"a!b"}));
    EXPECT_TRUE(host_dirs.empty());
}

TEST_F(Kobject, RefusedAdds)
{
    std::vector<std::string> released;
    EXPECT_EQ(kobject_add(nullptr, nullptr, "x"), -EINVAL);

    thing *t = make(&released);
    // The warning count is a running total, so the test compares it with its value before the
    // call.
    int warnings = host_warnings();
    ASSERT_EQ(kobject_init_and_add(&t->kobj, &thing_ktype, nullptr, "%s", ""), -EINVAL);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_FALSE(t->kobj.state_in_sysfs);
    kobject_put(&t->kobj); // the failed add leaves the object to a plain put
    EXPECT_EQ(released.size(), 1u);

    // an uninitialised object is refused without touching it
    thing *u = make(&released);
    // The object never went through kobject_init. The refusal leaves its name null, so there is
    // nothing to put and a plain delete is enough.
    EXPECT_EQ(kobject_add(&u->kobj, nullptr, "u"), -EINVAL);
    EXPECT_NE(host_log_take().find("tried to add an uninitialized object"), std::string::npos);
    EXPECT_EQ(u->kobj.name, nullptr);
    delete u;
}

TEST_F(Kobject, SameNameTwiceFailsWithEexistAndCanBeRenamed)
{
    std::vector<std::string> released;
    thing *a = make(&released), *b = make(&released);
    ASSERT_EQ(kobject_init_and_add(&a->kobj, &thing_ktype, nullptr, "dup"), 0);
    EXPECT_EQ(kobject_init_and_add(&b->kobj, &thing_ktype, nullptr, "dup"), -EEXIST);
    EXPECT_NE(host_log_take().find("kobject_add_internal failed for dup with -EEXIST"), std::string::npos);
    EXPECT_EQ(b->kobj.parent, nullptr);
    // The failed add left b initialised and without a parent, so a plain kobject_add under a free
    // name is enough; no second init is needed.
    EXPECT_EQ(kobject_add(&b->kobj, nullptr, "dup2"), 0);
    kobject_put(&b->kobj);
    kobject_put(&a->kobj);
    EXPECT_EQ(released, (std::vector<std::string>{"dup2", "dup"}));
}

TEST_F(Kobject, ParentIsReleasedAfterItsChildrenWhateverThePutOrder)
{
    std::vector<std::string> released;
    thing *parent = make(&released), *child = make(&released);
    ASSERT_EQ(kobject_init_and_add(&parent->kobj, &thing_ktype, nullptr, "parent"), 0);
    ASSERT_EQ(kobject_init_and_add(&child->kobj, &thing_ktype, &parent->kobj, "child"), 0);
    // One reference comes from the init and one is held by the child.
    EXPECT_EQ(kref_read(&parent->kobj.kref), 2u);

    kobject_put(&parent->kobj); // the child still holds it
    EXPECT_TRUE(released.empty());
    host_sysfs_log.clear();
    // This one put runs the whole chain: the child's count reaches 0, its release drops the
    // reference on the parent, and the parent goes too.
    kobject_put(&child->kobj);
    // the child's directory goes before its release, the parent follows
    EXPECT_EQ(released, (std::vector<std::string>{"child", "parent"}));
    EXPECT_EQ(host_sysfs_log, (std::vector<std::string>{"rmdir child", "rmdir parent"}));
}

TEST_F(Kobject, DeleteKeepsTheObjectUntilItsLastPut)
{
    std::vector<std::string> released;
    thing *t = make(&released);
    ASSERT_EQ(kobject_init_and_add(&t->kobj, &thing_ktype, nullptr, "kept"), 0);
    // Deleting removes the directory but leaves the caller's reference, so the release waits for
    // the put below.
    kobject_del(&t->kobj);
    EXPECT_TRUE(host_dirs.empty());
    EXPECT_TRUE(released.empty());
    kobject_put(&t->kobj);
    EXPECT_EQ(released, (std::vector<std::string>{"kept"}));
}

TEST_F(Kobject, KsetMembersLiveUnderTheSetAndAreFound)
{
    std::vector<std::string> released;
    kset *top = kset_create_and_add("devices", nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    kset *set = kset_create_and_add("virtual", nullptr, &top->kobj);
    ASSERT_NE(set, nullptr);

    thing *t = make(&released);
    // The set must be assigned before the add: with a null parent argument, the add takes the
    // set's own kobject as parent.
    t->kobj.kset = set;
    ASSERT_EQ(kobject_init_and_add(&t->kobj, &thing_ktype, nullptr, "mem"), 0);
    EXPECT_EQ(t->kobj.parent, &set->kobj);

    char *path = kobject_get_path(&t->kobj, GFP_KERNEL);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/devices/virtual/mem");
    kfree(path);

    // The lookup returns the object with a reference of its own. It has to be dropped, or the
    // later put of t would not be the last one.
    kobject *found = kset_find_obj(set, "mem");
    EXPECT_EQ(found, &t->kobj);
    kobject_put(found);
    EXPECT_EQ(kset_find_obj(set, "none"), nullptr);

    kobject_put(&t->kobj);
    EXPECT_EQ(kset_find_obj(set, "mem"), nullptr);
    kset_unregister(set);
    kset_unregister(top);
    EXPECT_TRUE(host_dirs.empty());
    EXPECT_TRUE(host_node_refs.empty()); // every directory node went
}

TEST_F(Kobject, RenameAndMove)
{
    std::vector<std::string> released;
    thing *top = make(&released), *a = make(&released), *b = make(&released);
    ASSERT_EQ(kobject_init_and_add(&top->kobj, &thing_ktype, nullptr, "top"), 0);
    ASSERT_EQ(kobject_init_and_add(&a->kobj, &thing_ktype, &top->kobj, "a"), 0);
    ASSERT_EQ(kobject_init_and_add(&b->kobj, &thing_ktype, &top->kobj, "b"), 0);

    EXPECT_EQ(kobject_rename(&top->kobj, "other"), -EINVAL); // no parent
    EXPECT_STREQ(kobject_name(&top->kobj), "top");
    EXPECT_EQ(kobject_rename(&b->kobj, "c"), 0);
    EXPECT_STREQ(kobject_name(&b->kobj), "c");

    // The move hands b's parent reference from top to a, so the count of top falls from 3 to 2:
    // its own and that of a.
    ASSERT_EQ(kobject_move(&b->kobj, &a->kobj), 0);
    char *path = kobject_get_path(&b->kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/top/a/c");
    kfree(path);
    EXPECT_EQ(kref_read(&top->kobj.kref), 2u); // only a holds top now

    kobject_put(&top->kobj);
    kobject_put(&a->kobj);
    // Nothing is released before this put, because b holds a and a holds top. Letting b go then
    // frees the three from the bottom up.
    kobject_put(&b->kobj);
    EXPECT_EQ(released, (std::vector<std::string>{"c", "a", "top"}));
}

} // namespace
