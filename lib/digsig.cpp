// Compact RSA signatures over SHA-1: header checks, the key's description
// and the RSA check of a signature against a digest. Every failure after
// the key was found is -EINVAL, whatever went wrong.
#include <ovrel/digsig.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mpi.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/crypto/sha1.h>
#include <ovrel/crypto/utils.h>

int digsig_check_header(const u8 *sig, int siglen)
{
    if (siglen <= (int)sizeof(digsig_signature_header) + 1)
        return -EINVAL;
    if (((const digsig_signature_header *)sig)->algo != DIGSIG_ALGO_RSA)
        return -ENOTSUPP;
    return 0;
}

void digsig_key_description(const u8 *sig, char desc[DIGSIG_DESCRIPTION_MAX])
{
    const u8 *id = ((const digsig_signature_header *)sig)->keyid;
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | id[i];
    snprintf(desc, DIGSIG_DESCRIPTION_MAX, "%llX", v);
}

// The message of a PKCS#1 v1.5 type-1 block: 00 01, any number of ff bytes,
// 00, message. Null when the block is not of that form.
static const u8 *pkcs1_type1_message(const u8 *block, unsigned int len, unsigned int mlen,
                                     unsigned int *msg_len)
{
    if (len > mlen || mlen < 11)
        return nullptr;
    if (block[0] != 0x00 || block[1] != 0x01)
        return nullptr;
    unsigned int i = 2;
    while (i < mlen - 1 && block[i] == 0xff)
        i++;
    if (block[i] != 0x00)
        return nullptr;
    *msg_len = mlen - i - 1;
    return block + i + 1;
}

int digsig_verify_rsa(const void *payload, unsigned int payload_len, const u8 *sig, int siglen,
                      const u8 *digest)
{
    const digsig_pubkey_header *pkh = (const digsig_pubkey_header *)payload;
    MPI n = nullptr, e = nullptr, s = nullptr, res = nullptr;
    u8 *out = nullptr, *bytes = nullptr;
    unsigned int len = 0, nbytes = 0, avail, msg_len = 0;
    int err = -EINVAL;

    if (!pkh || payload_len < sizeof(*pkh) || pkh->version != 1 || pkh->algo != DIGSIG_ALGO_RSA ||
        pkh->nmpi != 2)
        return -EINVAL;
    if (siglen <= (int)sizeof(digsig_signature_header))
        return -EINVAL;
    {
        const u8 *p = (const u8 *)payload + sizeof(*pkh);
        avail = payload_len - (unsigned int)sizeof(*pkh);
        unsigned int used = avail;
        n = mpi_read_from_buffer(p, &used);
        if (IS_ERR(n)) {
            n = nullptr;
            goto out;
        }
        p += used;
        avail -= used;
        used = avail;
        e = mpi_read_from_buffer(p, &used);
        if (IS_ERR(e)) {
            e = nullptr;
            goto out;
        }
    }

    {
        const unsigned int k = mpi_get_nbits(n);
        len = DIV_ROUND_UP(k, 8);
        if (!k)
            goto out;
        out = (u8 *)kzalloc(len, GFP_KERNEL);
        if (!out)
            goto out;

        unsigned int used = (unsigned int)siglen - (unsigned int)sizeof(digsig_signature_header);
        s = mpi_read_from_buffer(sig + sizeof(digsig_signature_header), &used);
        if (IS_ERR(s)) {
            s = nullptr;
            goto out;
        }
        res = mpi_alloc(2 * (unsigned int)mpi_get_nlimbs(s));
        if (!res || mpi_powm(res, s, e, n))
            goto out;
        // The value must fit the modulus's byte length. Its limb count is
        // no measure of that: a modulus whose byte length is not a multiple
        // of eight leaves valid values a limb longer than that length.
        if (DIV_ROUND_UP(mpi_get_nbits(res), 8) > len)
            goto out;
        bytes = (u8 *)mpi_get_buffer(res, &nbytes, nullptr);
        if (!bytes || nbytes > len)
            goto out;
        memcpy(out + len - nbytes, bytes, nbytes);

        const u8 *msg = pkcs1_type1_message(out, len, DIV_ROUND_UP(k, 8), &msg_len);
        if (!msg || msg_len != SHA1_DIGEST_SIZE || memcmp(msg, digest, SHA1_DIGEST_SIZE))
            goto out;
        err = 0;
    }
out:
    if (bytes) {
        memzero_explicit(bytes, nbytes);
        kfree(bytes);
    }
    kfree(out);
    mpi_free(n);
    mpi_free(e);
    mpi_free(s);
    mpi_free(res);
    return err;
}
