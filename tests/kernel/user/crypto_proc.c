/* What /proc/crypto shows while the in-kernel test has its fake algorithm
   and template instance registered: their entries and the built-in null
   cipher and compressor. */
#include "uprog.h"

/* Tries each position of text in turn and returns 1 at the first full match. Both strings must end
   in NUL; an empty text gives 0 whatever the needle. */
static int contains(const char *text, const char *needle)
{
    for (const char *p = text; *p; p++) {
        const char *a = p, *b = needle;
        /* The terminating NUL of text differs from any needle character still left, so a never
           runs past the end. */
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return 1;
    }
    return 0;
}

int umain(long arg, u64 vdso)
{
    /* Static, so the 32 KiB do not come off the stack. */
    static char buf[32768];
    long r = usys5(NR_mount, "proc", "/proc", "proc", 0, 0);
    CHECK(1, r == 0 || r == -16);
    CHECK(2, fs_slurp("/proc/crypto", buf, sizeof(buf)) > 0);
    /* The adjacent literals join into one needle, so the four lines must follow each other in this
       order with exactly this padding. */
    CHECK(3, contains(buf, "name         : ktest-fake\n"
                           "driver       : ktest-fake-drv\n"
                           "module       : kernel\n"
                           "priority     : 100\n"));
    CHECK(4, contains(buf, "name         : cipher_null\n"
                           "driver       : cipher_null-generic\n"
                           "module       : kernel\n"
                           "priority     : 0\n"));
    /* The doubled newline at the end requires a blank line straight after max keysize. */
    CHECK(5, contains(buf, "selftest     : passed\n"
                           "internal     : no\n"
                           "type         : cipher\n"
                           "blocksize    : 1\n"
                           "min keysize  : 0\n"
                           "max keysize  : 0\n\n"));
    CHECK(6, contains(buf, "driver       : compress_null-generic\n"));
    CHECK(7, contains(buf, "type         : compression\n\n"));
    /* The instance wraps both names of the inner algorithm: ktest-fake in its name, ktest-fake-drv
       in its driver. */
    CHECK(8, contains(buf, "name         : ktwrap(ktest-fake)\n"
                           "driver       : ktwrap(ktest-fake-drv)\n"));
    CHECK(9, contains(buf, "type         : ktest-wrapped\n\n"));
    return 0;
}
