// Kernel copies of path names: layouts by length, the length limits, empty
// names, release, and reuse of a record within one audited system call.
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/filename.h>
#include <ovrel/namei.h>
#include <host/audit.h>
#include <host/uaccess.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

struct Filename : ::testing::Test {
    host_user_buffer ub{2 * PATH_MAX};
    static void SetUpTestSuite()
    {
        if (!names_cachep)
            names_cache_init();
    }
    // The name of n characters (plus its NUL) at the start of user memory.
    const __user char *user_name(size_t n, char c = 'a')
    {
        memset(ub.data, c, n);
        ub.data[n] = 0;
        return (const __user char *)ub.data;
    }
    static bool is_inline(const filename *f) { return f->name == f->iname; }
};

TEST_F(Filename, UserNameLayoutsAndLimits)
{
    struct {
        size_t len;
        long err; // 0: accepted
        bool inline_layout;
    } cases[] = {
        { 1, 0, true },
        { EMBEDDED_NAME_MAX - 1, 0, true }, // 4063 characters: NUL fits inline
        { EMBEDDED_NAME_MAX, 0, false },    // 4064: the first copy fills the bound
        { PATH_MAX - 1, 0, false },         // 4095: the longest name
        { PATH_MAX, -ENAMETOOLONG, false },
        { PATH_MAX + 100, -ENAMETOOLONG, false },
    };
    static_assert(EMBEDDED_NAME_MAX == 4064);
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        filename *f = getname(user_name(c.len));
        if (c.err) {
            ASSERT_TRUE(IS_ERR(f));
            EXPECT_EQ(PTR_ERR(f), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(strlen(f->name), c.len);
        EXPECT_EQ(is_inline(f), c.inline_layout);
        EXPECT_EQ(f->uptr, (const __user char *)ub.data);
        EXPECT_EQ(atomic_read(&f->refcnt), 1);
        putname(f);
    }
}

TEST_F(Filename, KernelNameLayoutsAndLimits)
{
    struct {
        size_t len;
        long err;
        bool inline_layout;
    } cases[] = {
        { 0, 0, true },
        { EMBEDDED_NAME_MAX - 1, 0, true },
        { EMBEDDED_NAME_MAX, 0, false },
        { PATH_MAX - 1, 0, false },
        { PATH_MAX, -ENAMETOOLONG, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string s(c.len, 'k');
        filename *f = getname_kernel(s.c_str());
        if (c.err) {
            ASSERT_TRUE(IS_ERR(f));
            EXPECT_EQ(PTR_ERR(f), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(std::string(f->name), s);
        EXPECT_EQ(is_inline(f), c.inline_layout);
        EXPECT_EQ(f->uptr, nullptr);
        putname(f);
    }
}

TEST_F(Filename, EmptyNames)
{
    int empty = 0;
    filename *f = getname_flags(user_name(0), 0, &empty);
    EXPECT_EQ(PTR_ERR(f), -ENOENT);
    EXPECT_EQ(empty, 1);

    empty = 0;
    f = getname_flags(user_name(0), LOOKUP_EMPTY, &empty);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(empty, 1);
    EXPECT_STREQ(f->name, "");
    putname(f);

    EXPECT_EQ(PTR_ERR(getname_uflags(user_name(0), 0)), -ENOENT);
    f = getname_uflags(user_name(0), AT_EMPTY_PATH);
    ASSERT_FALSE(IS_ERR(f));
    putname(f);

    // a non-empty name leaves the flag alone
    empty = 0;
    f = getname_flags(user_name(3), 0, &empty);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(empty, 0);
    putname(f);
}

TEST_F(Filename, FaultsAreReported)
{
    // the name runs off the end of user memory without a NUL
    memset(ub.data, 'f', ub.len);
    EXPECT_EQ(PTR_ERR(getname((const __user char *)(ub.data + ub.len - 10))), -EFAULT);
    // and a name that starts inline but faults on the long second copy
    EXPECT_EQ(PTR_ERR(getname((const __user char *)(ub.data + ub.len - EMBEDDED_NAME_MAX - 10))), -EFAULT);
}

TEST_F(Filename, ReferencesAndErrorPointers)
{
    putname((filename *)ERR_PTR(-ENOENT)); // ignored
    filename *f = getname(user_name(5));
    ASSERT_FALSE(IS_ERR(f));
    atomic_inc(&f->refcnt);
    putname(f);
    EXPECT_EQ(atomic_read(&f->refcnt), 1);
    putname(f);
}

TEST_F(Filename, AuditedCallReusesTheRecord)
{
    host_audit_set(true);
    const __user char *u = user_name(7);
    filename *a = getname(u);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(atomic_read(&a->refcnt), 2); // the caller's and audit's
    filename *b = getname(u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(atomic_read(&a->refcnt), 3);
    putname(b);
    putname(a);
    host_audit_end_syscall();
    host_audit_set(false);
}

} // namespace
