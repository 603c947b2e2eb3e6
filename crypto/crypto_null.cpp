// Identity algorithms for configurations that ask by name for no
// encryption or no compression.
#include <ovrel/crypto/algapi.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/string.h>

// Registers a cipher and a compressor at start-up whose output equals their input, so code that
// looks algorithms up by name needs no special case for having none. The key is accepted and
// ignored.
static int null_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    return 0;
}

static void null_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    // One byte is a whole block, in line with the alg_blocksize of 1.
    memcpy(dst, src, 1);
}

// On entry *dlen is the room in dst, on success the bytes written. With slen 10 and *dlen 8 it
// fails before copying. Compression and decompression share it.
static int null_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

static crypto_alg null_algs[] = {
    {
        .alg_flags = ALGT_CIPHER,
        .alg_blocksize = 1,
        .alg_name = "cipher_null",
        .alg_driver_name = "cipher_null-generic",
        .alg_u = {.alg_cipher = {.cia_min_keysize = 0,
                                 .cia_max_keysize = 0,
                                 .cia_setkey = null_setkey,
                                 .cia_encrypt = null_crypt,
                                 .cia_decrypt = null_crypt}},
    },
    {
        .alg_flags = ALGT_COMPRESS,
        .alg_blocksize = 1,
        .alg_name = "compress_null",
        .alg_driver_name = "compress_null-generic",
        .alg_u = {.alg_compress = {.coa_compress = null_compress, .coa_decompress = null_compress}},
    },
};

static int __init crypto_null_mod_init(void)
{
    return crypto_register_algs(null_algs, (int)ARRAY_SIZE(null_algs));
}
subsys_initcall(crypto_null_mod_init);
