// Calendar conversion against the host C library over a wide range.
#include <ovrel/time.h>
#include <time.h>

// Checks time64_to_tm field by field against the host's gmtime_r, then checks mktime64 against
// known values and as the inverse of time64_to_tm. Both random sequences have fixed seeds, so a
// failing value printed by an assertion comes up again on the next run.
TEST(TimeConv, MatchesHostGmtime)
{
    std::mt19937_64 rng(7);
    std::vector<s64> samples = {0, -1, 86399, 86400, 951782400 /* 2000-02-29 */, 4102444800,
                                -2208988800 /* 1900 */, 253402300799 /* 9999-12-31 */};
    // Values run from -20000000000 to 19999999999, roughly the years 1336 to 2603, so about half
    // lie before 1970.
    for (int i = 0; i < 20000; i++)
        samples.push_back((s64)(rng() % 40000000000ULL) - 20000000000LL);
    for (s64 t : samples) {
        struct tm ours, host;
        time64_to_tm(t, 0, &ours);
        time_t ht = (time_t)t;
        gmtime_r(&ht, &host);
        ASSERT_EQ(ours.tm_year, host.tm_year) << t;
        ASSERT_EQ(ours.tm_mon, host.tm_mon) << t;
        ASSERT_EQ(ours.tm_mday, host.tm_mday) << t;
        ASSERT_EQ(ours.tm_hour, host.tm_hour) << t;
        ASSERT_EQ(ours.tm_min, host.tm_min) << t;
        ASSERT_EQ(ours.tm_sec, host.tm_sec) << t;
        ASSERT_EQ(ours.tm_wday, host.tm_wday) << t;
        ASSERT_EQ(ours.tm_yday, host.tm_yday) << t;
    }
}

TEST(TimeConv, OffsetShiftsTheDay)
{
    struct tm r;
    // One second before the epoch is 1969-12-31 23:59:59; tm_year counts from 1900, hence 69.
    time64_to_tm(0, -1, &r);
    EXPECT_EQ(r.tm_year, 69);
    EXPECT_EQ(r.tm_mday, 31);
    EXPECT_EQ(r.tm_hour, 23);
}

TEST(TimeConv, Mktime64)
{
    EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(mktime64(2000, 2, 29, 24, 0, 0), 951868800); // hour 24 is the next midnight
    EXPECT_EQ(mktime64(1969, 12, 31, 23, 59, 59), -1);
    // the inverse of the calendar conversion over a wide range
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; i++) {
        // Only times from 1970 on are drawn here, up to about the year 2603.
        s64 t = (s64)(rng() % 20000000000ULL);
        struct tm tm;
        time64_to_tm(t, 0, &tm);
        // struct tm counts years from 1900 and months from 0, while mktime64 takes the full year
        // and months from 1.
        ASSERT_EQ(mktime64((unsigned)(tm.tm_year + 1900), (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday,
                           (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec),
                  t);
    }
}
