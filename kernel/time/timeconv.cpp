// Seconds since 1970 to a broken-down calendar time (proleptic Gregorian,
// UTC plus an offset), valid for any 64-bit second count.
#include <ovrel/time.h>

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
    s64 secs = totalsecs + offset;
    s64 days = secs / 86400;
    s64 rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    result->tm_hour = (int)(rem / 3600);
    rem %= 3600;
    result->tm_min = (int)(rem / 60);
    result->tm_sec = (int)(rem % 60);
    // 1970-01-01 was a Thursday
    int wday = (int)((4 + days) % 7);
    result->tm_wday = wday < 0 ? wday + 7 : wday;

    // civil date from a day count with eras of 400 years
    s64 z = days + 719468;
    s64 era = (z >= 0 ? z : z - 146096) / 146097;
    s64 doe = z - era * 146097;
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 y = yoe + era * 400;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    s64 mp = (5 * doy + 2) / 153;
    s64 d = doy - (153 * mp + 2) / 5 + 1;
    s64 m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        y++;
    result->tm_year = (long)(y - 1900);
    result->tm_mon = (int)(m - 1);
    result->tm_mday = (int)d;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    result->tm_yday = cum[m - 1] + (int)d - 1 + (leap && m > 2 ? 1 : 0);
}

// Gauss's method: months counted from March so that the leap day falls last.
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    if (0 >= (int)(mon -= 2)) {
        mon += 12; // February is the last month
        year -= 1;
    }
    s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (s64)year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
