// Host tests of the rules a new resource limit must meet.
#include <ovrel/resource.h>
#include <ovrel/errno.h>
#include <host/support.h>

TEST(RlimitCheck, Rules)
{
    const unsigned int nr_open = 1048576;
    const struct rlimit old = {100, 200};
    struct row {
        unsigned int resource;
        struct rlimit n;
        bool may_raise;
        int result;
    } table[] = {
        {RLIMIT_STACK, {10, 5}, true, -EINVAL},              // soft above hard
        {RLIMIT_STACK, {50, 150}, false, 0},                 // lowering the hard limit
        {RLIMIT_STACK, {200, 200}, false, 0},                // up to the old hard limit
        {RLIMIT_STACK, {100, 201}, false, -EPERM},           // raising it needs CAP_SYS_RESOURCE
        {RLIMIT_STACK, {100, 201}, true, 0},
        {RLIMIT_STACK, {RLIM_INFINITY, RLIM_INFINITY}, true, 0},
        {RLIMIT_NOFILE, {1024, nr_open}, true, 0},
        {RLIMIT_NOFILE, {1024, nr_open + 1}, true, -EPERM},  // even with the capability
        {RLIMIT_NOFILE, {nr_open + 1, nr_open}, true, -EINVAL},
        {RLIM_NLIMITS, {1, 1}, true, -EINVAL},
        {~0U, {1, 1}, true, -EINVAL},
    };
    for (const auto &r : table)
        EXPECT_EQ(rlimit_check_new(r.resource, &old, &r.n, nr_open, r.may_raise), r.result)
            << r.resource << " " << r.n.rlim_cur << "/" << r.n.rlim_max;
    // reading only: the index alone decides
    EXPECT_EQ(rlimit_check_new(RLIMIT_RTTIME, &old, nullptr, nr_open, false), 0);
    EXPECT_EQ(rlimit_check_new(16, &old, nullptr, nr_open, false), -EINVAL);
}
