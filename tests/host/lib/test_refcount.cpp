// Saturating reference counts and kref.
#include <ovrel/kref.h>
#include <ovrel/mutex.h>
#include <host/support.h>

// Each misuse kind warns only once system-wide, so every kind is checked in
// exactly one place: the first time it happens in this program.
TEST(Refcount, MisuseSaturatesAndWarnsOncePerKind)
{
    host_log_take();
    refcount_t r = REFCOUNT_INIT(0);
    int w = host_warnings();
    // Taking a reference on 0 would revive a dead object, so the count is pinned at the saturated
    // value instead.
    refcount_inc(&r);
    EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);
    EXPECT_EQ(host_warnings(), w + 1);
    EXPECT_NE(host_log_take().find("refcount_t: addition on 0; use-after-free.\n"), std::string::npos);
    EXPECT_FALSE(refcount_dec_and_test(&r));
    refcount_set(&r, 0);
    refcount_inc(&r);
    EXPECT_EQ(host_warnings(), w + 2); // the underflow above, not this repeat

    refcount_set(&r, INT_MAX);
    // INT_MAX + 1 turns negative as an int, which is what marks the overflow.
    refcount_inc(&r);
    EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);
    EXPECT_NE(host_log_take().find("refcount_t: saturated; leaking memory.\n"), std::string::npos);

    refcount_set(&r, 1);
    // A plain decrement can't tell its caller to free the object, so reaching 0 here is a leak and
    // saturates.
    refcount_dec(&r);
    EXPECT_NE(host_log_take().find("refcount_t: decrement hit 0; leaking memory.\n"), std::string::npos);
    EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);

    refcount_set(&r, INT_MAX);
    // The old value was not 0, so the call reports success even though the count saturates.
    EXPECT_TRUE(refcount_inc_not_zero(&r));
    EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);

    // a dead or saturated count never reports the last put, even when the
    // amount subtracted equals it: the object must not be freed (again)
    for (int start : {0, REFCOUNT_SATURATED}) {
        refcount_set(&r, start);
        EXPECT_FALSE(refcount_sub_and_test(start, &r)) << start;
        EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED) << start;
    }
}

TEST(Refcount, NormalUse)
{
    refcount_t r = REFCOUNT_INIT(1);
    refcount_inc(&r);
    EXPECT_FALSE(refcount_dec_and_test(&r));
    EXPECT_TRUE(refcount_dec_and_test(&r));
    EXPECT_EQ(refcount_read(&r), 0u);
    EXPECT_FALSE(refcount_inc_not_zero(&r));
    EXPECT_EQ(refcount_read(&r), 0u);

    refcount_set(&r, 1);
    // At 1 this call refuses and leaves the count, so the caller can take a lock before the last
    // put; dec_if_one does the opposite and acts just at 1.
    EXPECT_FALSE(refcount_dec_not_one(&r));
    EXPECT_EQ(refcount_read(&r), 1u);
    EXPECT_TRUE(refcount_dec_if_one(&r));
    EXPECT_FALSE(refcount_dec_if_one(&r));
    refcount_set(&r, REFCOUNT_SATURATED);
    // A saturated count reports success without changing, which keeps callers off the path that
    // frees the object.
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);
    refcount_set(&r, INT_MIN);
    EXPECT_TRUE(refcount_dec_not_one(&r));
    EXPECT_EQ((int)refcount_read(&r), INT_MAX); // other negative values just decrement
}

TEST(Refcount, DecAndLock)
{
    DEFINE_SPINLOCK(lock);
    refcount_t r = REFCOUNT_INIT(2);
    // Going from 2 to 1 leaves the lock free. The next call drops the count to 0 and returns with
    // the lock held, so the caller must unlock.
    EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
    EXPECT_FALSE(spin_is_locked(&lock));
    EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
    EXPECT_TRUE(spin_is_locked(&lock));
    EXPECT_EQ(refcount_read(&r), 0u);
    spin_unlock(&lock);

    unsigned long flags;
    refcount_set(&r, 1);
    // The saved interrupt state comes back through flags and has to be handed to the matching
    // unlock.
    EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    spin_unlock_irqrestore(&lock, flags);

    DEFINE_MUTEX(m);
    refcount_set(&r, 3);
    EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_FALSE(mutex_is_locked(&m));
    refcount_set(&r, 1);
    EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_TRUE(mutex_is_locked(&m));
    mutex_unlock(&m);
}

TEST(Refcount, ConcurrentGetPut)
{
    // The initial reference is held throughout, so the count moves between 1 and 5 and no thread's
    // put can be the last.
    refcount_t r = REFCOUNT_INIT(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                refcount_inc(&r);
                EXPECT_FALSE(refcount_dec_and_test(&r));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refcount_read(&r), 1u);
}

// Counting the calls shows that release runs on the last put and not before.
static int released;
static void release(kref *) { released++; }

TEST(Kref, PutCallsReleaseOnLast)
{
    kref k;
    kref_init(&k);
    kref_get(&k);
    EXPECT_EQ(kref_put(&k, release), 0);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(kref_put(&k, release), 1);
    EXPECT_EQ(released, 1);
    // Once the count is 0 no new reference can be had.
    EXPECT_FALSE(kref_get_unless_zero(&k));
}
