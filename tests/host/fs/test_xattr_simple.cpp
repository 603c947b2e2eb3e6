// Host tests of extended-attribute name dispatch and the in-memory store.
#include <ovrel/xattr.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// The table mixes two kinds of handler: one with a prefix takes a name that goes on after the
// prefix, one with a full name takes just that name.
const xattr_handler user_handler = {.prefix = "user."};
const xattr_handler trusted_handler = {.prefix = "trusted."};
const xattr_handler acl_handler = {.name = "system.posix_acl_access"};
bool never(dentry *) { return false; }
// A list callback that answers false keeps the name out of listings, so this handler must leave no
// trace in the sizes tested below.
const xattr_handler hidden_handler = {.name = "system.hidden", .list = never};
// No count goes with the table; the null entry marks its end.
const xattr_handler *const table[] = {&acl_handler, &hidden_handler, &user_handler,
                                      &trusted_handler, nullptr};

TEST(XattrNames, HandlerMatching)
{
    struct {
        const char *name;
        const xattr_handler *want; // null: an error
        int err;
        const char *rest;
    } cases[] = {
        {"user.foo", &user_handler, 0, "foo"},
        {"trusted.x.y", &trusted_handler, 0, "x.y"},
        {"system.posix_acl_access", &acl_handler, 0, ""},
        {"user.", nullptr, -EINVAL, nullptr},                 // a bare prefix
        {"system.posix_acl_accessX", nullptr, -EOPNOTSUPP, nullptr}, // full names match exactly
        {"security.selinux", nullptr, -EOPNOTSUPP, nullptr},
        {"use", nullptr, -EOPNOTSUPP, nullptr},
    };
    for (auto &c : cases) {
        // Matching moves this pointer past the prefix, so it needs its own copy while c.name stays
        // whole. For "user.foo" it ends at "foo", and xattr_full_name must get from there back to
        // "user.foo".
        const char *name = c.name;
        const xattr_handler *h = xattr_match_handler(table, &name);
        if (c.want) {
            ASSERT_FALSE(IS_ERR(h)) << c.name;
            EXPECT_EQ(h, c.want) << c.name;
            EXPECT_STREQ(name, c.rest);
            EXPECT_STREQ(xattr_full_name(h, name), c.name);
        } else {
            ASSERT_TRUE(IS_ERR(h)) << c.name;
            EXPECT_EQ(PTR_ERR(h), c.err) << c.name;
        }
    }
    // A null table has no handlers, so even a well-formed name is refused.
    const char *name = "user.a";
    EXPECT_EQ(PTR_ERR(xattr_match_handler(nullptr, &name)), -EOPNOTSUPP);
}

TEST(XattrNames, Namespaces)
{
    EXPECT_EQ(xattr_namespace("security.capability"), XATTR_NS_SECURITY);
    EXPECT_EQ(xattr_namespace("system.posix_acl_default"), XATTR_NS_SYSTEM);
    EXPECT_EQ(xattr_namespace("trusted.overlay"), XATTR_NS_TRUSTED);
    EXPECT_EQ(xattr_namespace("user.mime"), XATTR_NS_USER);
    EXPECT_EQ(xattr_namespace("usr.mime"), XATTR_NS_OTHER);
    // The dot is part of the prefix, so the bare word falls outside the namespace.
    EXPECT_EQ(xattr_namespace("user"), XATTR_NS_OTHER);
}

TEST(XattrNames, HandlerListingSkipsPrefixesAndHidden)
{
    // A null buffer asks for the size needed: 23 characters and a NUL make 24.
    EXPECT_EQ(xattr_list_handlers(table, nullptr, nullptr, 0), (ssize_t)sizeof("system.posix_acl_access"));
    char buf[64];
    EXPECT_EQ(xattr_list_handlers(table, nullptr, buf, sizeof(buf)), 24);
    EXPECT_STREQ(buf, "system.posix_acl_access");
    // 23 bytes would hold the characters but not the NUL.
    EXPECT_EQ(xattr_list_handlers(table, nullptr, buf, 23), -ERANGE);
}

class SimpleXattr : public ::testing::Test {
  protected:
    simple_xattr_store store;
    void SetUp() override { simple_xattrs_init(&store); }
    void TearDown() override { simple_xattrs_free(&store); }
    // Builds the string from the used length, because the names are separated by NULs and a plain
    // C string would end after the first.
    std::string list(bool trusted)
    {
        char buf[256];
        size_t used = 0;
        EXPECT_EQ(simple_xattr_list_names(&store, trusted, buf, sizeof(buf), &used), 0);
        return std::string(buf, used);
    }
};

TEST_F(SimpleXattr, CreateReplaceRemove)
{
    ssize_t removed;
    char buf[16];
    // XATTR_REPLACE needs an existing attribute; on this failure removed is set to -1, which tells
    // "nothing replaced" from an old value of length 0.
    EXPECT_EQ(simple_xattr_set(&store, "user.a", "one", 3, XATTR_REPLACE, &removed), -ENODATA);
    EXPECT_EQ(removed, -1);
    ASSERT_EQ(simple_xattr_set(&store, "user.a", "one", 3, XATTR_CREATE, &removed), 0);
    EXPECT_EQ(simple_xattr_set(&store, "user.a", "two", 3, XATTR_CREATE, nullptr), -EEXIST);
    // flags 3: both refusals apply, whichever the state makes true
    EXPECT_EQ(simple_xattr_set(&store, "user.a", "x", 1, XATTR_CREATE | XATTR_REPLACE, nullptr), -EEXIST);
    EXPECT_EQ(simple_xattr_set(&store, "user.b", "x", 1, XATTR_CREATE | XATTR_REPLACE, nullptr), -ENODATA);
    // removed now gives the length of the old value, 3 for "one", not of the new one.
    ASSERT_EQ(simple_xattr_set(&store, "user.a", "three", 5, XATTR_REPLACE, &removed), 0);
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(simple_xattr_get(&store, "user.a", nullptr, 0), 5); // length only
    // A buffer of 4 for 5 bytes is an error, not a shortened value.
    EXPECT_EQ(simple_xattr_get(&store, "user.a", buf, 4), -ERANGE);
    ASSERT_EQ(simple_xattr_get(&store, "user.a", buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    // an empty value is an attribute, not a removal
    ASSERT_EQ(simple_xattr_set(&store, "user.empty", "", 0, 0, nullptr), 0);
    EXPECT_EQ(simple_xattr_get(&store, "user.empty", buf, sizeof(buf)), 0);
    // A null value is what asks for removal; the empty string above had length 0 too, but a
    // non-null pointer.
    ASSERT_EQ(simple_xattr_set(&store, "user.a", nullptr, 0, XATTR_REPLACE, &removed), 0);
    EXPECT_EQ(removed, 5);
    EXPECT_EQ(simple_xattr_get(&store, "user.a", buf, sizeof(buf)), -ENODATA);
    // Removing a missing attribute fails even without XATTR_REPLACE.
    EXPECT_EQ(simple_xattr_set(&store, "user.a", nullptr, 0, 0, nullptr), -ENODATA);
}

TEST_F(SimpleXattr, ListingNewestFirstWithoutTrustedForOthers)
{
    ASSERT_EQ(simple_xattr_set(&store, "user.first", "1", 1, 0, nullptr), 0);
    ASSERT_EQ(simple_xattr_set(&store, "trusted.t", "1", 1, 0, nullptr), 0);
    ASSERT_EQ(simple_xattr_set(&store, "user.last", "1", 1, 0, nullptr), 0);
    // a replaced value keeps its place
    ASSERT_EQ(simple_xattr_set(&store, "user.first", "22", 2, 0, nullptr), 0);
    // The length is given because the literal holds NULs: 10 + 10 + 11 = 31 bytes. Without the
    // trusted name 21 remain.
    EXPECT_EQ(list(true), std::string("user.last\0trusted.t\0user.first\0", 31));
    EXPECT_EQ(list(false), std::string("user.last\0user.first\0", 21));
    size_t used = 0;
    // With a null buffer the names are just counted, which gives the size to allocate.
    EXPECT_EQ(simple_xattr_list_names(&store, true, nullptr, 0, &used), 0);
    EXPECT_EQ(used, 31u);
    // 12 bytes take "user.last" with its NUL (10) but not the next 10, so the failure comes in the
    // middle of the list.
    char small[12];
    used = 0;
    EXPECT_EQ(simple_xattr_list_names(&store, true, small, sizeof(small), &used), -ERANGE);
}

} // namespace
