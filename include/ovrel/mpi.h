#pragma once
// Signed multiprecision integers: 64-bit limbs, least significant first, on
// which the public-key code (RSA, Diffie-Hellman, elliptic curves, signature
// checks) computes. Every limb array is wiped before its memory is released,
// because limbs may hold private keys.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

struct scatterlist;

using mpi_limb_t = u64;
using mpi_ptr_t = mpi_limb_t *;
using mpi_size_t = int;
#define BITS_PER_MPI_LIMB 64
#define BYTES_PER_MPI_LIMB 8

// The largest number read from bytes or scatterlists, and the longest text.
#define MAX_EXTERN_MPI_BITS 16384
#define MAX_EXTERN_SCAN_BYTES (16 * 1024 * 1024)
// From this many limbs on, products and squares use Karatsuba.
#define KARATSUBA_THRESHOLD 16

#define MPI_FLAG_SECURE 1
#define MPI_FLAG_OWNED_LIMBS 4
#define MPI_FLAG_IMMUTABLE 16
#define MPI_FLAG_CONST 32

struct mpi_struct {
    int limb_capacity; // limbs allocated in `limbs`
    int limb_count;    // limbs that make up the value
    int bit_count;     // bit length seen when read from bytes (informational)
    int negative;
    unsigned int flags;
    mpi_limb_t *limbs;
};
static_assert(sizeof(mpi_struct) == 32);
static_assert(__builtin_offsetof(mpi_struct, flags) == 16);
static_assert(__builtin_offsetof(mpi_struct, limbs) == 24);
using MPI = mpi_struct *;

enum mpi_const_selector : int {
    MPI_CONST_ZERO,
    MPI_CONST_ONE,
    MPI_CONST_TWO,
    MPI_CONST_THREE,
    MPI_CONST_FOUR,
    MPI_CONST_EIGHT,
};

// Lifetime and memory.
[[nodiscard]] MPI mpi_alloc(unsigned int nlimbs);
void mpi_free(MPI a);
[[nodiscard]] mpi_ptr_t mpi_alloc_limb_space(unsigned int nlimbs);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned int nlimbs);
[[nodiscard]] int mpi_resize(MPI a, unsigned int nlimbs);
void mpi_clear(MPI a);
void mpi_snatch(MPI w, MPI u);
int mpi_init(void);

// Copying and setting.
[[nodiscard]] MPI mpi_copy(MPI a);
[[nodiscard]] MPI mpi_alloc_like(MPI a);
MPI mpi_set(MPI w, MPI u);
MPI mpi_set_ui(MPI w, unsigned long u);
[[nodiscard]] MPI mpi_alloc_set_ui(unsigned long u);
void mpi_swap_cond(MPI a, MPI b, unsigned long swap);
MPI mpi_const(enum mpi_const_selector no);

// Bits and size (the bit functions work on the magnitude).
void mpi_normalize(MPI a);
unsigned int mpi_get_nbits(MPI a);
int mpi_test_bit(MPI a, unsigned int n);
void mpi_set_bit(MPI a, unsigned int n);
void mpi_set_highbit(MPI a, unsigned int n);
void mpi_clear_highbit(MPI a, unsigned int n);
void mpi_clear_bit(MPI a, unsigned int n);
static inline int mpi_get_nlimbs(MPI a) { return a->limb_count; }
static inline int mpi_has_sign(MPI a) { return a->negative; }

// Conversions.
enum mpi_format : int {
    MPI_FMT_STD = 1, // two's complement, big-endian
    MPI_FMT_PGP = 2, // 16-bit bit count, then the magnitude
    MPI_FMT_SSH = 3, // 32-bit byte count, then two's complement
    MPI_FMT_HEX = 4, // upper-case hexadecimal text
    MPI_FMT_USG = 5, // the magnitude only
};
[[nodiscard]] MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
[[nodiscard]] MPI mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread);
[[nodiscard]] MPI mpi_read_raw_from_sgl(scatterlist *sgl, unsigned int nbytes);
[[nodiscard]] int mpi_fromstr(MPI val, const char *str);
[[nodiscard]] MPI mpi_scanval(const char *string);
[[nodiscard]] int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes,
                                  int *sign);
[[nodiscard]] void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign);
[[nodiscard]] int mpi_write_to_sgl(MPI a, scatterlist *sgl, unsigned int nbytes, int *sign);
[[nodiscard]] int mpi_print(enum mpi_format format, unsigned char *buffer, size_t buflen,
                            size_t *nwritten, MPI a);

// Addition, subtraction, shifts, comparison.
void mpi_add(MPI w, MPI u, MPI v);
void mpi_sub(MPI w, MPI u, MPI v);
void mpi_add_ui(MPI w, MPI u, unsigned long v);
[[nodiscard]] int mpi_sub_ui(MPI w, MPI u, unsigned long v);
void mpi_lshift(MPI x, MPI a, unsigned int n);
void mpi_rshift(MPI x, MPI a, unsigned int n);
void mpi_lshift_limbs(MPI a, unsigned int count);
void mpi_rshift_limbs(MPI a, unsigned int count);
int mpi_cmp(MPI u, MPI v);
int mpi_cmpabs(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);

// Multiplication and division (divisors are non-zero).
void mpi_mul(MPI w, MPI u, MPI v);
void mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den);
void mpi_tdiv_r(MPI rem, MPI num, MPI den);
void mpi_fdiv_qr(MPI quot, MPI rem, MPI dividend, MPI divisor);
void mpi_fdiv_q(MPI quot, MPI dividend, MPI divisor);
void mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor);

// Modular arithmetic.
struct barrett_context {
    MPI m;
    int m_copied;
    int k;
    MPI y;
    MPI r1;
    MPI r2;
    MPI r3;
};
[[nodiscard]] int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
int mpi_invm(MPI x, MPI a, MPI n);
void mpi_mod(MPI rem, MPI dividend, MPI divisor);
void mpi_addm(MPI w, MPI u, MPI v, MPI m);
void mpi_subm(MPI w, MPI u, MPI v, MPI m);
void mpi_mulm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] barrett_context *mpi_barrett_init(MPI m, int copy);
void mpi_barrett_free(barrett_context *ctx);
void mpi_mod_barrett(MPI r, MPI x, barrett_context *ctx);
void mpi_mul_barrett(MPI w, MPI u, MPI v, barrett_context *ctx);

// Limb-vector routines: unsigned, sizes of at least 1, no allocation unless
// stated.
mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
// s1 has s1size >= s2size limbs; the carry or borrow runs through the rest.
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1size,
                       const mpi_limb_t *s2, mpi_size_t s2size);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1size,
                       const mpi_limb_t *s2, mpi_size_t s2size);
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned int cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned int cnt);
int mpihelp_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n);

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb);

// Scratch of an unbalanced product, kept across calls; starts zeroed.
struct karatsuba_scratch {
    karatsuba_scratch *next;
    mpi_ptr_t product_scratch;
    mpi_size_t product_scratch_size;
    mpi_ptr_t row_scratch;
    mpi_size_t row_scratch_size;
};
void mpihelp_release_karatsuba_ctx(karatsuba_scratch *ctx);
void mpihelp_mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
[[nodiscard]] int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize,
                              const mpi_limb_t *vp, mpi_size_t vsize, mpi_limb_t *_result);
[[nodiscard]] int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up,
                                             mpi_size_t usize, const mpi_limb_t *vp,
                                             mpi_size_t vsize, karatsuba_scratch *ctx);
void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size,
           mpi_ptr_t tspace);
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace);
void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size);

// Divides np (nsize limbs) by the normalised dp (top bit set): the quotient
// (nsize - dsize + qextra_limbs limbs) goes to qp, the remainder is left in
// np[0, dsize); returns the most significant quotient limb (0 or 1).
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, const mpi_limb_t *dividend_ptr,
                            mpi_size_t dividend_size, mpi_limb_t divisor_limb);
mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size,
                         mpi_limb_t divisor_limb);
