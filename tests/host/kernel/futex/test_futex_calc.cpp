// Host tests of the futex code's pure computations: the wake-op encoding
// (decoding, the operations and the signed comparisons), the hash-table
// size rule and the bucket index of a key.
#include <ovrel/futex.h>
#include <ovrel/errno.h>
#include <gtest/gtest.h>
#include <set>

namespace {

// Checks the futex calculations as plain functions, with no waiters or real futex words. The
// wake-op tests pack an operation with FUTEX_OP, decode it, then apply it to or compare it with an
// old value, so packing and decoding are tested together. The hash tests check table sizes and
// that bucket indices are repeatable, in range and well spread.
TEST(FutexWakeOp, DecodesEveryField)
{
    // shift flag, operation 4, comparison 5, operand -1, argument -2048
    futex_wake_op_decoded d = futex_wake_op_decode(0x80000000u | FUTEX_OP(4, -1, 5, -2048));
    EXPECT_TRUE(d.shift);
    EXPECT_EQ(d.op, 4u);
    EXPECT_EQ(d.cmp, 5u);
    EXPECT_EQ(d.oparg, -1);
    EXPECT_EQ(d.cmparg, -2048);
    // 2047 is the largest value of a signed 12-bit field, as -2048 above is the smallest, so both
    // ends of sign extension are covered.
    d = futex_wake_op_decode(FUTEX_OP(FUTEX_OP_ADD, 2047, FUTEX_OP_CMP_LT, 2047));
    EXPECT_FALSE(d.shift);
    EXPECT_EQ(d.oparg, 2047);
    EXPECT_EQ(d.cmparg, 2047);
}

TEST(FutexWakeOp, Operations)
{
    // Each row applies op to old. ANDN clears the operand's bits, so 7 & ~2 is 5, and adding 1 to
    // 0xffffffff wraps to 0.
    struct {
        unsigned op;
        int oparg;
        u32 old, want;
    } cases[] = {
        {FUTEX_OP_SET, 7, 100, 7},          {FUTEX_OP_ADD, -2, 5, 3},
        {FUTEX_OP_ADD, 1, 0xffffffffu, 0},  {FUTEX_OP_OR, 6, 1, 7},
        {FUTEX_OP_ANDN, 2, 7, 5},           {FUTEX_OP_XOR, 3, 6, 5},
        {FUTEX_OP_SET, -1, 0, 0xffffffffu},
    };
    for (auto &c : cases) {
        futex_wake_op_decoded d = futex_wake_op_decode(FUTEX_OP(c.op, c.oparg, 0, 0));
        // Starts non-zero so that the check for 0 proves the call wrote it. The loop below starts
        // at 0 for the same reason.
        int err = 1;
        EXPECT_EQ(futex_wake_op_apply(&d, c.old, &err), c.want) << "op " << c.op;
        EXPECT_EQ(err, 0);
    }
    // These operation numbers are not defined: the old value must come back unchanged along with
    // the error.
    for (unsigned op = 5; op <= 7; op++) {
        futex_wake_op_decoded d = futex_wake_op_decode(FUTEX_OP(op, 1, 0, 0));
        int err = 0;
        EXPECT_EQ(futex_wake_op_apply(&d, 9, &err), 9u);
        EXPECT_EQ(err, -ENOSYS);
    }
}

TEST(FutexWakeOp, ComparisonsAreSigned)
{
    // Read as signed, 0xffffffff is -1 and so less than 0, and 0x80000000 is the lowest int and so
    // not greater than -2048. An unsigned comparison would reverse both answers.
    struct {
        unsigned cmp;
        u32 old;
        int arg;
        int want;
    } cases[] = {
        {FUTEX_OP_CMP_EQ, 5, 5, 1},  {FUTEX_OP_CMP_EQ, 5, 4, 0},
        {FUTEX_OP_CMP_NE, 5, 4, 1},  {FUTEX_OP_CMP_LT, 0xffffffffu, 0, 1},
        {FUTEX_OP_CMP_LE, 7, 7, 1},  {FUTEX_OP_CMP_GT, 6, -1, 1},
        {FUTEX_OP_CMP_GT, 0x80000000u, -2048, 0}, {FUTEX_OP_CMP_GE, 6, 6, 1},
        {6, 0, 0, -ENOSYS},          {15, 0, 0, -ENOSYS},
    };
    for (auto &c : cases) {
        futex_wake_op_decoded d = futex_wake_op_decode(FUTEX_OP(0, 0, c.cmp, c.arg));
        EXPECT_EQ(futex_wake_op_compare(&d, c.old), c.want) << "cmp " << c.cmp << " old " << c.old;
    }
}

TEST(FutexHash, TableSize)
{
    EXPECT_EQ(futex_hash_size_for(1), 256u);
    EXPECT_EQ(futex_hash_size_for(4), 1024u);
    // 6 * 256 is 1536, which rounds up to the next power of two; 8 * 256 is 2048 already.
    EXPECT_EQ(futex_hash_size_for(6), 2048u);
    EXPECT_EQ(futex_hash_size_for(8), 2048u);
}

TEST(FutexHash, IndexUsesEveryFieldAndStaysInRange)
{
    futex_key a = {0x1234567800000000ull, 0x7fff0000ull, 8};
    futex_key b = a, c = a, d = a;
    b.offset = 8 | FUTEX_KEY_MMSHARED;
    // Bit 40 is in the upper half of the word, so a hash that dropped the high 32 bits would miss
    // the change.
    c.word0 ^= 1ull << 40;
    d.word1 += 0x1000;
    u32 ia = futex_hash_index(&a, 1024);
    EXPECT_EQ(futex_hash_index(&a, 1024), ia);
    // a single changed field moves most keys; these three all do
    std::set<u32> seen = {ia, futex_hash_index(&b, 1024), futex_hash_index(&c, 1024), futex_hash_index(&d, 1024)};
    EXPECT_EQ(seen.size(), 4u);
    // neighbouring words of one page spread over the table
    std::set<u32> spread;
    // 1024 offsets fall into 256 buckets, about four each, so an even hash leaves few buckets
    // empty.
    for (u32 off = 0; off < 4096; off += 4) {
        futex_key k = {0x1000, 0x400000, off};
        u32 i = futex_hash_index(&k, 256);
        EXPECT_LT(i, 256u);
        spread.insert(i);
    }
    EXPECT_GT(spread.size(), 200u);
}

} // namespace
