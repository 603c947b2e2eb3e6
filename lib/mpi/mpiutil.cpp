// The MPI record and its limb array: allocation, growth, copies, the shared
// constants and the bit accessors. Limb arrays only grow; every array that
// leaves an MPI is wiped first.
#include "mpi-internal.h"
#include <ovrel/crypto/utils.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// The flag bits an MPI may carry when it is freed.
#define MPI_FREE_FLAGS (MPI_FLAG_SECURE | 2 | MPI_FLAG_OWNED_LIMBS)
// Marks the shared constants. mpi_copy and mpi_set strip both flags so that the value they produce
// is an ordinary MPI.
#define MPI_CONST_FLAGS (MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST)

// Indexed by selector; an entry stays null until mpi_init has filled it, and mpi_const reports
// that case.
static MPI constants[MPI_CONST_EIGHT + 1];

int mpi_init(void)
{
    // The position of a value here becomes its index in constants, so the order must follow
    // mpi_const_selector.
    static const unsigned long values[] = { 0, 1, 2, 3, 4, 8 };
    for (unsigned int i = 0; i < ARRAY_SIZE(values); i++) {
        // Entries already made are kept, so a call repeated after a failed allocation goes on
        // where the earlier one stopped.
        if (constants[i])
            continue;
        MPI a = mpi_alloc_set_ui(values[i]);
        if (!a)
            return -ENOMEM;
        a->flags = MPI_CONST_FLAGS;
        constants[i] = a;
    }
    return 0;
}
// The postcore level runs early in boot, so the constants exist before later initcall levels ask
// for them.
postcore_initcall(mpi_init);

// Hands out the shared object itself, not a copy, so callers must neither change nor free it.
MPI mpi_const(enum mpi_const_selector no)
{
    // The cast turns a negative selector into a huge number, so one comparison covers both ends of
    // the range.
    if ((unsigned int)no > MPI_CONST_EIGHT) {
        pr_err("MPI: invalid mpi_const selector %d\n", (int)no);
        return nullptr;
    }
    if (!constants[no]) {
        pr_err("MPI: MPI subsystem not initialized\n");
        return nullptr;
    }
    return constants[no];
}

mpi_ptr_t mpi_alloc_limb_space(unsigned int nlimbs)
{
    if (!nlimbs)
        return nullptr;
    return (mpi_ptr_t)kmalloc_array(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
}

void mpi_free_limb_space(mpi_ptr_t a)
{
    if (!a)
        return;
    // Only the pointer is known here, so ksize supplies the length. A plain memset just before
    // kfree could be optimised away; memzero_explicit is not.
    memzero_explicit(a, ksize(a));
    kfree(a);
}

static void mpi_release_limbs(MPI a)
{
    if (!a->limbs)
        return;
    // Covers the whole capacity, not just limb_count, because limbs above the count may still hold
    // parts of earlier values.
    memzero_explicit(a->limbs, (size_t)a->limb_capacity * sizeof(mpi_limb_t));
    kfree(a->limbs);
    a->limbs = nullptr;
}

// The MPI takes ownership of ap. limb_count is left alone, so the caller must set it to suit the
// new array, as mpi_snatch does.
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned int nlimbs)
{
    mpi_release_limbs(a);
    a->limbs = ap;
    a->limb_capacity = (int)nlimbs;
}

// nlimbs sets only the capacity: the new MPI has limb_count 0, and its limbs are uninitialised
// until a caller writes them.
MPI mpi_alloc(unsigned int nlimbs)
{
    MPI a = (MPI)kmalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return nullptr;
    a->limbs = nullptr;
    if (nlimbs) {
        a->limbs = mpi_alloc_limb_space(nlimbs);
        if (!a->limbs) {
            kfree(a);
            return nullptr;
        }
    }
    a->limb_capacity = (int)nlimbs;
    a->limb_count = 0;
    a->bit_count = 0;
    a->negative = 0;
    a->flags = 0;
    return a;
}

void mpi_free(MPI a)
{
    if (!a)
        return;
    mpi_release_limbs(a);
    if (a->flags & ~MPI_FREE_FLAGS)
        pr_info("invalid flag value in mpi\n");
    kfree(a);
}

int mpi_resize(MPI a, unsigned int nlimbs)
{
    if (nlimbs <= (unsigned int)a->limb_capacity)
        return 0;
    // Allocated before the old array is touched, so a failure leaves the MPI as it was. The
    // zeroing matters to mpi_grow_to_limb, which counts on clear limbs above the old capacity.
    mpi_ptr_t p = (mpi_ptr_t)kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    // Must come before mpi_release_limbs, which wipes the source.
    if (a->limbs)
        mpi_limbs_copy(p, a->limbs, a->limb_capacity);
    mpi_release_limbs(a);
    a->limbs = p;
    a->limb_capacity = (int)nlimbs;
    return 0;
}

void mpi_clear(MPI a)
{
    if (!a)
        return;
    a->limb_count = 0;
    a->flags = 0;
}

// Moves the value by handing over the array instead of copying limbs. u is consumed in either
// case; with a null w it is simply freed.
void mpi_snatch(MPI w, MPI u)
{
    if (w) {
        mpi_assign_limb_space(w, u->limbs, (unsigned int)u->limb_capacity);
        w->limb_count = u->limb_count;
        w->negative = u->negative;
        w->flags = u->flags;
        // Detaching the array keeps the mpi_free below from wiping and freeing limbs that w now
        // owns.
        u->limbs = nullptr;
        u->limb_capacity = 0;
        u->limb_count = 0;
        u->flags = 0;
    }
    mpi_free(u);
}

MPI mpi_copy(MPI a)
{
    if (!a)
        return nullptr;
    MPI b = mpi_alloc((unsigned int)a->limb_count);
    if (!b)
        return nullptr;
    mpi_limbs_copy(b->limbs, a->limbs, a->limb_count);
    b->limb_count = a->limb_count;
    b->negative = a->negative;
    b->flags = a->flags & ~MPI_CONST_FLAGS;
    return b;
}

// Gives room for as many limbs as a uses, with its flags, but not its value: limb_count stays 0.
MPI mpi_alloc_like(MPI a)
{
    if (!a)
        return nullptr;
    MPI b = mpi_alloc((unsigned int)a->limb_count);
    if (!b)
        return nullptr;
    b->flags = a->flags;
    return b;
}

MPI mpi_set(MPI w, MPI u)
{
    const mpi_size_t usize = u->limb_count;
    // A null w asks for a new MPI, so callers must go on with the returned pointer.
    if (!w) {
        w = mpi_alloc((unsigned int)usize);
        if (!w)
            return nullptr;
    }
    if (mpi_resize(w, (unsigned int)usize) < 0)
        return w;
    mpi_limbs_copy(w->limbs, u->limbs, usize);
    w->limb_count = usize;
    w->flags = u->flags & ~MPI_CONST_FLAGS;
    w->negative = u->negative;
    return w;
}

MPI mpi_set_ui(MPI w, unsigned long u)
{
    if (!w) {
        w = mpi_alloc(1);
        if (!w)
            return nullptr;
    }
    if (mpi_resize(w, 1) < 0)
        return w;
    w->limbs[0] = u;
    // Zero is represented by a limb_count of 0, not by one limb holding 0.
    w->limb_count = u ? 1 : 0;
    w->negative = 0;
    w->flags = 0;
    return w;
}

MPI mpi_alloc_set_ui(unsigned long u)
{
    MPI w = mpi_alloc(1);
    if (!w)
        return nullptr;
    w->limbs[0] = u;
    w->limb_count = u ? 1 : 0;
    return w;
}

// The same instructions run whether or not the values are exchanged.
void mpi_swap_cond(MPI a, MPI b, unsigned long swap)
{
    const mpi_size_t nlimbs = min(a->limb_capacity, b->limb_capacity);
    if (a->limb_count > nlimbs || b->limb_count > nlimbs)
        return;
    // swap must be 0 or 1: 0 gives an empty mask and 1 gives all ones, which turns the XOR steps
    // below into a full exchange.
    const mpi_limb_t mask = 0UL - swap;
    for (mpi_size_t i = 0; i < nlimbs; i++) {
        mpi_limb_t x = mask & (a->limbs[i] ^ b->limbs[i]);
        a->limbs[i] ^= x;
        b->limbs[i] ^= x;
    }
    const int imask = (int)mask;
    // With counts 3 and 5 and a full mask, x is 6, and 3 ^ 6 = 5 while 5 ^ 6 = 3.
    int x = imask & (a->limb_count ^ b->limb_count);
    a->limb_count ^= x;
    b->limb_count ^= x;
    x = imask & (a->negative ^ b->negative);
    a->negative ^= x;
    b->negative ^= x;
}

void mpi_normalize(MPI a)
{
    // Drops zero limbs from the top, so that a non-zero value ends in a non-zero limb.
    a->limb_count = a->limb_count > 0 ? mpi_limbs_normsize(a->limbs, a->limb_count) : 0;
}

unsigned int mpi_get_nbits(MPI a)
{
    mpi_normalize(a);
    if (!a->limb_count)
        return 0;
    // With 64-bit limbs, two limbs whose top one is 1 give 128 - 63 = 65 bits.
    return (unsigned int)a->limb_count * BITS_PER_MPI_LIMB -
           mpi_limb_clz(a->limbs[a->limb_count - 1]);
}

int mpi_test_bit(MPI a, unsigned int n)
{
    const unsigned int limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    // Bits above the stored limbs read as zero.
    if (limbno >= (unsigned int)a->limb_count)
        return 0;
    return (a->limbs[limbno] >> bitno) & 1;
}

// Makes limb `limbno` part of the value, with zeros between.
static bool mpi_grow_to_limb(MPI a, unsigned int limbno)
{
    if (limbno < (unsigned int)a->limb_count)
        return true;
    // Limbs between the count and the capacity may be stale, so they are cleared before they
    // become part of the value; mpi_resize zeroes only what lies beyond the old capacity.
    mpi_limbs_zero(a->limbs + a->limb_count, a->limb_capacity - a->limb_count);
    if (mpi_resize(a, limbno + 1) < 0)
        return false;
    a->limb_count = (int)limbno + 1;
    return true;
}

void mpi_set_bit(MPI a, unsigned int n)
{
    const unsigned int limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (!mpi_grow_to_limb(a, limbno))
        return;
    a->limbs[limbno] |= 1UL << bitno;
}

void mpi_set_highbit(MPI a, unsigned int n)
{
    const unsigned int limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (!mpi_grow_to_limb(a, limbno))
        return;
    // Keeps bits 0 to bitno and drops the rest. With 64-bit limbs, n = 66 gives limb 1, bit 2 and
    // a mask of 7; higher limbs go when the count is set to 2.
    mpi_limb_t keep = bitno == BITS_PER_MPI_LIMB - 1 ? ~0UL : (2UL << bitno) - 1;
    a->limbs[limbno] = (a->limbs[limbno] & keep) | (1UL << bitno);
    a->limb_count = (int)limbno + 1;
}

// Clears bit n and everything above it. The new top limb may become zero, as with n = 64, where
// the mask is 0 and the count is 2; mpi_normalize trims that.
void mpi_clear_highbit(MPI a, unsigned int n)
{
    const unsigned int limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (limbno >= (unsigned int)a->limb_count)
        return;
    a->limbs[limbno] &= (1UL << bitno) - 1;
    a->limb_count = (int)limbno + 1;
}

void mpi_clear_bit(MPI a, unsigned int n)
{
    const unsigned int limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (limbno >= (unsigned int)a->limb_count)
        return;
    a->limbs[limbno] &= ~(1UL << bitno);
}
