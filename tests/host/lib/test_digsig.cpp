// Compact RSA signatures: the checks before the key lookup, the key's
// description, and the RSA check against openssl-made signatures
// (digsig_vectors.h, from gen_digsig_vectors.py): valid, tampered, wrong key,
// malformed keys, a digest without the header, a DigestInfo prefix, and the
// shortest padding.
#include <ovrel/digsig.h>
#include <ovrel/errno.h>
#include <ovrel/mpi.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "digsig_vectors.h"

namespace {
const u8 *bytes(const char *s) { return (const u8 *)s; }
} // namespace

TEST(Digsig, HeaderChecksAndKeyDescription)
{
    std::vector<u8> sig(18, 0);
    EXPECT_EQ(-EINVAL, digsig_check_header(sig.data(), 17));
    EXPECT_EQ(-EINVAL, digsig_check_header(sig.data(), 0));
    EXPECT_EQ(0, digsig_check_header(sig.data(), 18));
    sig[5] = 1;
    EXPECT_EQ(-ENOTSUPP, digsig_check_header(sig.data(), 18));

    struct {
        u8 id[8];
        const char *desc;
    } ids[] = {
        { { 0, 0, 0, 0, 0x12, 0x34, 0xab, 0xcd }, "1234ABCD" },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, "0" },
        { { 0xff, 0xee, 0, 0, 0, 0, 0, 1 }, "FFEE000000000001" },
    };
    for (auto &c : ids) {
        memcpy(sig.data() + 7, c.id, 8);
        char desc[DIGSIG_DESCRIPTION_MAX];
        digsig_key_description(sig.data(), desc);
        EXPECT_STREQ(c.desc, desc);
    }
}

TEST(Digsig, RsaCheckAgainstOpensslSignatures)
{
    ASSERT_EQ(0, mpi_init());
    for (const digsig_vec &v : digsig_vectors) {
        EXPECT_EQ(v.result, digsig_verify_rsa(v.key, v.key_len, bytes(v.sig), v.sig_len,
                                              bytes(v.digest)))
            << v.name;
    }
    // a revoked key has no payload
    const digsig_vec &good = digsig_vectors[0];
    EXPECT_EQ(-EINVAL, digsig_verify_rsa(nullptr, 0, bytes(good.sig), good.sig_len,
                                         bytes(good.digest)));
    host_log_take();
}
