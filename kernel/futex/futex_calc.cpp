// Pure computations of the futex code, shared by the kernel and its host
// tests: the bucket index of a key, the table size and the wake-op encoding.
#include <ovrel/futex.h>
#include <ovrel/errno.h>
#include <ovrel/jhash.h>

u32 futex_hash_index(const futex_key *key, u32 size)
{
    // the two 64-bit words as four 32-bit words, low halves first; the
    // offset (with the kind bits) seeds the hash
    u32 words[4] = {(u32)key->word0, (u32)(key->word0 >> 32), (u32)key->word1, (u32)(key->word1 >> 32)};
    return jhash2(words, 4, key->offset) & (size - 1);
}

unsigned long futex_hash_size_for(unsigned int cpus)
{
    unsigned long want = 256UL * (cpus ? cpus : 1);
    unsigned long size = 1;
    while (size < want)
        size <<= 1;
    return size;
}

static int sign_extend12(u32 v) { return (int)(v << 20) >> 20; }

futex_wake_op_decoded futex_wake_op_decode(u32 encoded)
{
    futex_wake_op_decoded d;
    d.shift = (encoded >> 31) & 1;
    d.op = (encoded >> 28) & 7;
    d.cmp = (encoded >> 24) & 15;
    d.oparg = sign_extend12(encoded >> 12);
    d.cmparg = sign_extend12(encoded);
    return d;
}

u32 futex_wake_op_apply(const futex_wake_op_decoded *d, u32 oldval, int *err)
{
    u32 arg = (u32)d->oparg;
    *err = 0;
    switch (d->op) {
    case FUTEX_OP_SET:
        return arg;
    case FUTEX_OP_ADD:
        return oldval + arg;
    case FUTEX_OP_OR:
        return oldval | arg;
    case FUTEX_OP_ANDN:
        return oldval & ~arg;
    case FUTEX_OP_XOR:
        return oldval ^ arg;
    default:
        *err = -ENOSYS;
        return oldval;
    }
}

int futex_wake_op_compare(const futex_wake_op_decoded *d, u32 oldval)
{
    int v = (int)oldval;
    switch (d->cmp) {
    case FUTEX_OP_CMP_EQ:
        return v == d->cmparg;
    case FUTEX_OP_CMP_NE:
        return v != d->cmparg;
    case FUTEX_OP_CMP_LT:
        return v < d->cmparg;
    case FUTEX_OP_CMP_LE:
        return v <= d->cmparg;
    case FUTEX_OP_CMP_GT:
        return v > d->cmparg;
    case FUTEX_OP_CMP_GE:
        return v >= d->cmparg;
    default:
        return -ENOSYS;
    }
}
