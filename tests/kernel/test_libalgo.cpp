// In-kernel cases of the small library algorithms, built for AArch64.
#include <ovrel/bitops.h>
#include <ovrel/checksum.h>
#include <ovrel/errseq.h>
#include <ovrel/font.h>
#include <ovrel/gcd.h>
#include <ovrel/glob.h>
#include <ovrel/int_math.h>
#include <ovrel/kernel.h>
#include <ovrel/ktest.h>
#include <ovrel/math64.h>
#include <ovrel/minmax.h>
#include <ovrel/packing.h>
#include <ovrel/plist.h>
#include <ovrel/prandom.h>
#include <ovrel/rational.h>
#include <ovrel/reciprocal_div.h>
#include <ovrel/string.h>
#include <ovrel/timerqueue.h>

// Feeds fixed inputs to small library helpers and compares the results with constants worked out
// beforehand. The cases share no state, but within one the order counts: the queue, error and
// running-maximum checks build on earlier calls.
KTEST(libalgo_glob)
{
    KEXPECT(glob_match("a*c", "abbbc"));
    KEXPECT(!glob_match("[!a]x", "ax"));
    KEXPECT(glob_match("[]]", "]"));
    KEXPECT(glob_match("a[", "a["));
    // A negated class still has to consume one character.
    KEXPECT(!glob_match("[!a]", ""));
    KEXPECT(glob_match_len("ab*", "abcdef", 2));
}

KTEST(libalgo_plist_timerqueue)
{
    PLIST_HEAD(head);
    plist_node n[4];
    int prios[] = { 5, 3, 5, 1 };
    for (int i = 0; i < 4; i++) {
        plist_node_init(&n[i], prios[i]);
        plist_add(&n[i], &head);
    }
    // Equal priorities keep insertion order, giving n[3], n[1], n[0], n[2]; requeueing n[0] then
    // moves it behind n[2].
    KEXPECT(plist_first(&head) == &n[3]);
    KEXPECT(plist_last(&head) == &n[2]);
    plist_requeue(&n[0], &head);
    KEXPECT(plist_last(&head) == &n[0]);

    timerqueue_head tq;
    timerqueue_init_head(&tq);
    timerqueue_node a, b;
    timerqueue_init(&a);
    timerqueue_init(&b);
    a.expires = 10;
    b.expires = 10;
    // Add returns true only when the node becomes the earliest, so the tie leaves b second; delete
    // returns whether nodes remain.
    KEXPECT(timerqueue_add(&tq, &a));
    KEXPECT(!timerqueue_add(&tq, &b));
    KEXPECT(timerqueue_getnext(&tq) == &a);
    KEXPECT(timerqueue_iterate_next(&a) == &b);
    KEXPECT(timerqueue_del(&tq, &a));
    KEXPECT(!timerqueue_del(&tq, &b));
}

KTEST(libalgo_math)
{
    // The product is 2^64, so a 64-bit intermediate would wrap to zero.
    KEXPECT(mul_u64_u64_div_u64(1ULL << 62, 4, 8) == 1ULL << 61);
    KEXPECT(gcd(12, 18) == 6);
    KEXPECT(int_sqrt(~0UL) == 4294967295UL);
    struct reciprocal_value r = reciprocal_value(7);
    KEXPECT(r.m == 613566757u && r.sh1 == 1 && r.sh2 == 2);
    KEXPECT(reciprocal_divide(0xffffffffu, r) == 613566756u);
    unsigned long n, d;
    rational_best_approximation(31415, 10000, 255, 255, &n, &d);
    // The next convergent, 311/99, breaks the 255 limit, leaving (3 + 11*22)/(1 + 11*7).
    KEXPECT(n == 245 && d == 78);
    KEXPECT(__sw_hweight64(~0ULL) == 64);
    u8 buf[2] = { 0x12, 0x34 };
    u64 v;
    KEXPECT(packing(buf, &v, 15, 8, 2, UNPACK, 0) == 0 && v == 0x12);
    v = 0x1ff;
    // 0x1ff needs nine bits and the field 15..8 holds eight, hence -ERANGE.
    KEXPECT(packing(buf, &v, 15, 8, 2, PACK, 0) == -34);
    // 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 folded and complemented (RFC 1071).
    u8 data[8] = { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 };
    // The sum 0x2ddf0 folds to 0xddf2; the cast drops the high bits that ~ sets after promotion to
    // int.
    KEXPECT(swab16(ip_compute_csum(data, 8)) == (u16)~0xddf2);
}

KTEST(libalgo_prandom_errseq_minmax)
{
    // t must be copied before s advances, or the sequences differ.
    prandom_state s = { 2, 8, 16, 128 }, t = s;
    u32 first = prandom_u32_state(&s);
    KEXPECT(first != 0 && first == prandom_u32_state(&t));
    u8 out[7];
    prandom_bytes_state(&s, out, sizeof(out));

    errseq_t e = 0, since = errseq_sample(&e);
    errseq_set(&e, -5);
    KEXPECT(errseq_check_and_advance(&e, &since) == -5);
    KEXPECT(errseq_check_and_advance(&e, &since) == 0);

    minmax m = {};
    KEXPECT(minmax_running_max(&m, 10, 0, 10) == 10);
    KEXPECT(minmax_running_max(&m, 10, 5, 8) == 10);
    // At time 12 the 10 from time 0 has left the window, so the 8 from time 5 takes over.
    KEXPECT(minmax_running_max(&m, 10, 12, 6) == 8);
}

KTEST(libalgo_fonts)
{
    const console_font_desc *f = find_font("TER16x32");
    KASSERT(f);
    // 256 glyphs * 32 rows * 2 bytes per row = 16384.
    KEXPECT(f->idx == 11 && f->width == 16 && f->height == 32 && font_data_size(f) == 16384);
    KEXPECT(!strcmp(get_default_font(640, 480, ~0u, ~0u)->name, "VGA8x16"));
    KEXPECT(!strcmp(get_default_font(320, 200, ~0u, ~0u)->name, "VGA8x8"));
    KEXPECT(!find_font("unknown"));
}
