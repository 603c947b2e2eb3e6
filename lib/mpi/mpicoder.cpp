// Ways in and out of an MPI: big-endian bytes, the bit-count format of
// stored keys and signatures, scatterlists, hexadecimal text and the print
// formats.
#include "mpi-internal.h"
#include <ovrel/crypto/utils.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>

// Bits of a magnitude whose first byte is `first` and which has n bytes.
static size_t raw_bits(size_t n, u8 first)
{
    // The limb count-leading-zeros runs on the byte widened to a limb, so the BITS_PER_MPI_LIMB -
    // 8 zeros from the widening are taken off. Two bytes starting with 0x01 give 16 - 7 = 9 bits.
    // Callers pass a non-zero first byte.
    return n * 8 - (size_t)(mpi_limb_clz(first) - (BITS_PER_MPI_LIMB - 8));
}

// Assembles n big-endian bytes (n > 0) into the limbs of a, most
// significant limb first; the top limb takes the n mod 8 leading bytes.
struct limb_filler {
    mpi_ptr_t limbs;
    mpi_size_t j;   // limbs still to fill
    unsigned int i; // bytes already in the current limb
    mpi_limb_t acc;

    // A short top limb is treated as if its missing leading bytes had already been put. With
    // 8-byte limbs, n = 10 gives j = 2 and i = 6, so two bytes complete the top limb and eight the
    // next. The outer modulo turns 8 into 0 when n is a multiple of the limb size; otherwise put()
    // would step past its end-of-limb test.
    limb_filler(mpi_ptr_t d, size_t n)
        : limbs(d), j((mpi_size_t)DIV_ROUND_UP(n, BYTES_PER_MPI_LIMB)),
          i((unsigned int)((BYTES_PER_MPI_LIMB - n % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB)),
          acc(0)
    {
    }
    void put(u8 byte)
    {
        acc = (acc << 8) | byte;
        if (++i == BYTES_PER_MPI_LIMB) {
            limbs[--j] = acc;
            acc = 0;
            i = 0;
        }
    }
};

// Leading zero bytes are dropped first, so they count neither towards the size limit nor towards
// the limbs. Input with no significant byte yields an empty MPI. A null result means either too
// many bits or a failed allocation.
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
    const u8 *buffer = (const u8 *)xbuffer;
    while (nbytes > 0 && !*buffer) {
        buffer++;
        nbytes--;
    }
    if (!nbytes)
        return mpi_alloc(0);
    const size_t nbits = raw_bits(nbytes, buffer[0]);
    if (nbits > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", (unsigned int)min(nbits, (size_t)~0u));
        return nullptr;
    }
    MPI val = mpi_alloc((unsigned int)DIV_ROUND_UP(nbytes, BYTES_PER_MPI_LIMB));
    if (!val)
        return nullptr;
    val->bit_count = (int)nbits;
    // The filler puts its first limb at the top of the rounded-up size, so this count relies on
    // mpi_alloc giving exactly the capacity asked for.
    val->limb_count = val->limb_capacity;
    limb_filler f(val->limbs, nbytes);
    for (size_t k = 0; k < nbytes; k++)
        f.put(buffer[k]);
    return val;
}

// Reads a two-byte big-endian bit count followed by the magnitude. On entry *ret_nread is the
// number of bytes available, on success the number consumed: a count of 17 means 3 bytes of
// magnitude and 5 consumed. Errors come back as ERR_PTR values, never as null, and leave
// *ret_nread alone.
MPI mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread)
{
    const u8 *buffer = (const u8 *)xbuffer;
    if (*ret_nread < 2)
        return (MPI)ERR_PTR(-EINVAL);
    const unsigned int nbits = (unsigned int)buffer[0] << 8 | buffer[1];
    if (nbits > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", nbits);
        return (MPI)ERR_PTR(-EINVAL);
    }
    const unsigned int nbytes = DIV_ROUND_UP(nbits, 8);
    if (nbytes + 2 > *ret_nread) {
        pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
        return (MPI)ERR_PTR(-EINVAL);
    }
    // The announced count only sets how many bytes are read; bit_count is worked out again from
    // the bytes themselves.
    MPI val = mpi_read_raw_data(buffer + 2, nbytes);
    // The size limit was checked above, so null can only mean a failed allocation here.
    if (!val)
        return (MPI)ERR_PTR(-ENOMEM);
    *ret_nread = nbytes + 2;
    return val;
}

// Two walks: the first finds the leading zero bytes and the first
// significant byte, the MPI is allocated between them (nothing sleeps
// while a page is mapped), the second assembles the limbs.
MPI mpi_read_raw_from_sgl(scatterlist *sgl, unsigned int nbytes)
{
    const int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return nullptr;
    sg_mapping_iter miter;
    size_t lzeros = 0, left = nbytes;
    int first = -1;

    sg_miter_start(&miter, sgl, (unsigned int)ents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    // The walk keeps lzeros + left == nbytes, and left still includes the first significant byte
    // when it stops. For 00 00 01 02 03 it ends with lzeros = 2, left = 3 and first = 1, which
    // makes 17 bits.
    while (left && first < 0 && sg_miter_next(&miter)) {
        const u8 *p = (const u8 *)miter.addr;
        size_t len = min(miter.length, left), k = 0;
        while (k < len && !p[k])
            k++;
        lzeros += k;
        left -= k;
        if (k < len)
            first = p[k];
    }
    sg_miter_stop(&miter);
    if (first < 0)
        return mpi_alloc(0);

    const size_t nbits = raw_bits(left, (u8)first);
    if (nbits > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", (unsigned int)nbits);
        return nullptr;
    }
    MPI val = mpi_alloc((unsigned int)DIV_ROUND_UP(left, BYTES_PER_MPI_LIMB));
    if (!val)
        return nullptr;
    val->bit_count = (int)nbits;
    val->limb_count = val->limb_capacity;

    limb_filler f(val->limbs, left);
    // The iterator starts again from the head of the list, so the zeros counted in the first walk
    // have to be skipped; the filler was sized for the significant bytes alone.
    sg_miter_start(&miter, sgl, (unsigned int)ents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    if (lzeros)
        sg_miter_skip(&miter, (long)lzeros);
    while (left && sg_miter_next(&miter)) {
        const u8 *p = (const u8 *)miter.addr;
        size_t len = min(miter.length, left);
        for (size_t k = 0; k < len; k++)
            f.put(p[k]);
        miter.consumed = len;
        left -= len;
    }
    sg_miter_stop(&miter);
    return val;
}

// Returns -1 for anything that is not a hexadecimal digit, which is how mpi_fromstr detects bad
// text.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts an optional minus sign, then an optional lower-case 0x, then digits in either case. Any
// failure clears val, so its earlier value is lost. Leading zero digits can leave zero limbs at
// the top, which mpi_scanval normalises away.
int mpi_fromstr(MPI val, const char *str)
{
    int sign = 0;
    if (*str == '-') {
        sign = 1;
        str++;
    }
    if (str[0] == '0' && str[1] == 'x')
        str += 2;
    const size_t ndigits = strlen(str);
    if (ndigits > MAX_EXTERN_SCAN_BYTES) {
        mpi_clear(val);
        return -EINVAL;
    }
    // an odd number of digits reads as if a 0 stood in front
    const size_t nbytes = (ndigits + 1) / 2;
    const unsigned int nlimbs = (unsigned int)DIV_ROUND_UP(ndigits, 2 * BYTES_PER_MPI_LIMB);
    if (mpi_resize(val, nlimbs) < 0) {
        mpi_clear(val);
        return -ENOMEM;
    }
    // The digits are ORed in below, so old limb contents must be gone first.
    mpi_limbs_zero(val->limbs, (mpi_size_t)nlimbs);
    size_t k = 0;
    for (size_t b = 0; b < nbytes; b++) {
        int hi = 0;
        // Only the first byte of an odd-length string lacks a high digit. "abc" makes two bytes:
        // 0x0a at position 1, then 0xbc at position 0.
        if (b || !(ndigits & 1)) {
            hi = hex_digit(str[k++]);
            if (hi < 0)
                goto bad;
        }
        const int lo = hex_digit(str[k++]);
        if (lo < 0)
            goto bad;
        const size_t pos = nbytes - 1 - b; // byte index from the bottom
        // The byte is widened to a limb before the shift, since the shift can exceed the width of
        // an int.
        val->limbs[pos / BYTES_PER_MPI_LIMB] |= (mpi_limb_t)(hi << 4 | lo)
                                                << (8 * (pos % BYTES_PER_MPI_LIMB));
    }
    val->limb_count = (int)nlimbs;
    val->negative = sign;
    return 0;
bad:
    mpi_clear(val);
    return -EINVAL;
}

// Null stands for both unreadable text and a failed allocation. The caller owns the result.
MPI mpi_scanval(const char *string)
{
    MPI a = mpi_alloc(0);
    if (!a)
        return nullptr;
    if (mpi_fromstr(a, string)) {
        mpi_free(a);
        return nullptr;
    }
    mpi_normalize(a);
    return a;
}

// Byte i of the magnitude, counted from the least significant.
static inline u8 mag_byte(const mpi_limb_t *limbs, size_t i)
{
    return (u8)(limbs[i / BYTES_PER_MPI_LIMB] >> (8 * (i % BYTES_PER_MPI_LIMB)));
}

// Writes the magnitude big-endian without leading zero bytes; the sign is reported separately.
// *nbytes is set before the size check, so a caller that gets -EOVERFLOW learns the length it
// needs.
int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign)
{
    if (!buf || !nbytes)
        return -EINVAL;
    if (sign)
        *sign = a->negative;
    const unsigned int n = DIV_ROUND_UP(mpi_get_nbits(a), 8);
    *nbytes = n;
    if (buf_len < n)
        return -EOVERFLOW;
    for (unsigned int i = 0; i < n; i++)
        buf[i] = mag_byte(a->limbs, n - 1 - i);
    return 0;
}

// The buffer is sized by whole limbs, while *nbytes receives the significant length, which may be
// smaller and is 0 for zero. The caller must kfree the result.
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign)
{
    if (!nbytes)
        return nullptr;
    // At least one byte is requested, so a zero value still gets a real allocation.
    const unsigned int n = a->limb_count > 0 ? (unsigned int)a->limb_count * BYTES_PER_MPI_LIMB : 1;
    u8 *buf = (u8 *)kmalloc(n, GFP_KERNEL);
    if (!buf)
        return nullptr;
    if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

// Writes exactly nbytes: leading zeros, then every limb from the top, zero
// limbs included.
int mpi_write_to_sgl(MPI a, scatterlist *sgl, unsigned int nbytes, int *sign)
{
    if (sign)
        *sign = a->negative;
    // Whole limbs are counted, not significant bytes: with 8-byte limbs, a one-limb value of 5
    // needs nbytes of at least 8.
    const size_t limb_bytes = (size_t)(a->limb_count > 0 ? a->limb_count : 0) * BYTES_PER_MPI_LIMB;
    if (nbytes < limb_bytes)
        return -EOVERFLOW;
    const int nents = sg_nents_for_len(sgl, nbytes);
    if (nents < 0)
        return -EINVAL;
    const size_t zeros = nbytes - limb_bytes;
    size_t pos = 0;
    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, (unsigned int)nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
    while (pos < nbytes && sg_miter_next(&miter)) {
        u8 *p = (u8 *)miter.addr;
        const size_t len = min(miter.length, (size_t)nbytes - pos);
        // pos counts from the most significant end and mag_byte from the least, hence the
        // reversal. With nbytes = 10 and one 8-byte limb, positions 0 and 1 are zeros and position
        // 2 takes byte 7.
        for (size_t k = 0; k < len; k++, pos++)
            p[k] = pos < zeros ? 0 : mag_byte(a->limbs, nbytes - 1 - pos);
        miter.consumed = len;
    }
    sg_miter_stop(&miter);
    return 0;
}

// In-place two's complement of a big-endian magnitude: the bytes after the
// last non-zero byte stay zero, in that byte the lowest set bit and the
// zeros below it stay, everything before is inverted.
static void twocompl(u8 *p, unsigned int n)
{
    int i;
    for (i = (int)n - 1; i >= 0 && !p[i]; i--)
        ;
    if (i < 0)
        return;
    // Isolates the lowest set bit; the mask on the next line then flips only the bits above it.
    // For 0x14 the bit is 4, the mask 0xf8 and the result 0xec, which is 0x100 - 0x14.
    const unsigned int lsb = p[i] & (0u - p[i]);
    p[i] ^= (u8)~((lsb << 1) - 1);
    for (int k = 0; k < i; k++)
        p[k] = (u8)~p[k];
}

// With a null buffer this only reports the length needed in *nwritten. *nwritten stays 0 on every
// error, including -E2BIG.
int mpi_print(enum mpi_format format, unsigned char *buffer, size_t buflen, size_t *nwritten, MPI a)
{
    size_t dummy;
    if (!nwritten)
        nwritten = &dummy;
    *nwritten = 0;
    // A zero with its sign flag set is printed as plain zero.
    const bool negative = a->negative && mpi_get_nbits(a);
    unsigned int n;
    u8 *tmp = (u8 *)mpi_get_buffer(a, &n, nullptr);
    if (!tmp)
        return -EINVAL;

    int err = 0;
    size_t len = 0;
    // At most five bytes are used: a four-byte length and one pad byte.
    u8 head[6];
    size_t headlen = 0;
    switch (format) {
    case MPI_FMT_STD:
    case MPI_FMT_SSH: {
        size_t extra = 0;
        u8 pad = 0;
        if (negative) {
            twocompl(tmp, n);
            // A clear top bit would read back as positive, so a 0xff byte goes in front: -0xec
            // becomes ff 14, while -0x14 is just ec.
            if (n && !(tmp[0] & 0x80)) {
                extra = 1;
                pad = 0xff;
            }
        } else if (n && (tmp[0] & 0x80)) {
            // The mirror case: a positive value with its top bit set gets a zero byte in front. In
            // the SSH format 0x80 becomes 00 00 00 02 00 80, the length including the pad.
            extra = 1;
        }
        const size_t body = n + extra;
        if (format == MPI_FMT_SSH) {
            head[headlen++] = (u8)(body >> 24);
            head[headlen++] = (u8)(body >> 16);
            head[headlen++] = (u8)(body >> 8);
            head[headlen++] = (u8)body;
        }
        if (extra)
            head[headlen++] = pad;
        len = headlen + n;
        break;
    }
    case MPI_FMT_PGP: {
        // This format has no place for a sign. Its two-byte bit count is the header that
        // mpi_read_from_buffer expects.
        if (negative) {
            err = -EINVAL;
            break;
        }
        const unsigned int nbits = mpi_get_nbits(a);
        head[headlen++] = (u8)(nbits >> 8);
        head[headlen++] = (u8)nbits;
        len = headlen + n;
        break;
    }
    case MPI_FMT_HEX: {
        // sign, "00" when the magnitude is empty or looks negative, two
        // upper-case digits per byte, the NUL
        len = (negative ? 1 : 0) + (!n || (tmp[0] & 0x80) ? 2 : 0) + 2 * (size_t)n + 1;
        // Text is written straight into the caller's buffer, so the size is checked before the
        // first character. Leaving here keeps err at 0, and the common code below turns a short
        // buffer into -E2BIG or a null one into a length query. 0xAB needs 5 bytes: "00AB" and the
        // NUL.
        if (!buffer || len > buflen)
            break;
        static const char digits[] = "0123456789ABCDEF";
        unsigned char *s = buffer;
        if (negative)
            *s++ = '-';
        if (!n || (tmp[0] & 0x80)) {
            *s++ = '0';
            *s++ = '0';
        }
        for (unsigned int i = 0; i < n; i++) {
            *s++ = (unsigned char)digits[tmp[i] >> 4];
            *s++ = (unsigned char)digits[tmp[i] & 15];
        }
        *s = 0;
        break;
    }
    // The bare magnitude; the sign is dropped.
    case MPI_FMT_USG:
        len = n;
        break;
    default:
        err = -EINVAL;
        break;
    }

    if (!err) {
        if (buffer && len > buflen) {
            err = -E2BIG;
        } else {
            if (buffer && format != MPI_FMT_HEX) {
                memcpy(buffer, head, headlen);
                if (n)
                    memcpy(buffer + headlen, tmp, n);
            }
            *nwritten = len;
        }
    }
    // The copy may hold key material, and memzero_explicit is not optimised away before the free
    // as a plain memset could be. Only the first n bytes were ever written.
    memzero_explicit(tmp, n ? n : 1);
    kfree(tmp);
    return err;
}
