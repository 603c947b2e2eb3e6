// The low-level page and checksum routines on the real CPU, against plain
// byte-wise references.
#include <ovrel/ktest.h>
#include <ovrel/string.h>
#include <asm/checksum.h>

#include <asm/page.h>
// Checks the page copy, page clear and do_csum against results worked out one byte at a time. The
// tests share two static pages, and each writes the bytes it needs first, so they can run in any
// order. Expected checksums come from ref_csum, apart from a few fixed values.
extern "C" void copy_page(void *dst, const void *src);

alignas(4096) static unsigned char ktest_page_a[4096];
alignas(4096) static unsigned char ktest_page_b[4096];

// Even offsets add to the low byte and odd ones to the high byte, so 1, 2, 3 gives 1 + 0x200 + 3 =
// 0x204.
static unsigned int ref_csum(const unsigned char *p, int len, bool odd_start)
{
    unsigned long sum = 0;
    for (int k = 0; k < len; k++)
        sum += ((k + odd_start) & 1) ? (unsigned long)p[k] << 8 : p[k];
    // Carries above bit 15 are added back in until none is left: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    if (odd_start)
        sum = ((sum & 0xff) << 8) | (sum >> 8);
    return (unsigned int)sum;
}

KTEST(uaccess_page_routines)
{
    for (int k = 0; k < 4096; k++)
        ktest_page_a[k] = (unsigned char)(k * 31 + 7);
    copy_page(ktest_page_b, ktest_page_a);
    KEXPECT(memcmp(ktest_page_a, ktest_page_b, 4096) == 0);
    // The page still holds the copied pattern here, so a stretch left uncleared shows up.
    clear_page(ktest_page_b);
    bool zero = true;
    for (int k = 0; k < 4096; k++)
        zero &= ktest_page_b[k] == 0;
    KEXPECT(zero);
}

KTEST(uaccess_do_csum)
{
    static const unsigned char three[] = {1, 2, 3};
    __builtin_memcpy(ktest_page_a + 8, three, 3);
    KEXPECT(do_csum(ktest_page_a + 8, 3) == 0x0204);
    // the ones'-complement sum does not depend on where the bytes start
    __builtin_memcpy(ktest_page_a + 9, three, 3);
    KEXPECT(do_csum(ktest_page_a + 9, 3) == 0x0204);
    KEXPECT(do_csum(ktest_page_a, 0) == 0);
    for (int k = 0; k < 4096; k++)
        ktest_page_a[k] = (unsigned char)(k * 131 + 17);
    // every start alignment and lengths around the unrolled step
    for (int start = 0; start < 8; start++) {
        // The furthest read ends at 7 + 4000 = 4007, inside the page.
        static const int lens[] = {1, 7, 8, 9, 63, 64, 65, 72, 73, 200, 1500, 4000};
        for (int len : lens) {
            unsigned int got = do_csum(ktest_page_a + start, len);
            unsigned int want = ref_csum(ktest_page_a + start, len, false);
            KEXPECT(got == want);
        }
    }
}
