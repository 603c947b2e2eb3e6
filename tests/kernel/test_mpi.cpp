// Multiprecision integers in the image: a 2048-bit modular power (the size
// of an RSA key, so Karatsuba squaring and the chunked product run) against
// a result computed independently, and the shared constants made at start-up.
#include <ovrel/ktest.h>
#include <ovrel/mpi.h>

// Two test cases check the integer code from opposite ends: one scans fixed hexadecimal strings,
// runs two modular powers on them and compares the residues, the other reads the ready-made small
// constants back through their selectors. The five strings serve only the first case, and base,
// exponent, modulus and both results belong together, so changing one operand means recomputing
// the results that depend on it. Within that case order matters, because the second power
// overwrites the base the first one needs.
static const char mpi_ktest_base[] =
    "5086ad4d162a1f9a8300365e8b146ee1d388fd50a0d1212763e30fc5e8139460808dca091309e9daa730bfe13c726f7b"
    "c14a64bc5c006d75af79f392448a07ee6f516e0224b2c636d047c85fdc5af872cb454165bca56ac3bb11bc87f7a28141"
    "f9132fde0df60b74a4f1bcde0cf63dd87f7f87fb893bca23f26651ad03cf6109f09bb6c503ae3a477a5e58100ebb21e7"
    "1a8c846d7b689f79ee72137e8912cf89406d62918e0730150454133d3c66b46ce9c1d6c8aba6b5e68b64c8d3acf35d6b"
    "a19e2adc1707b46fb1f4569122ae1e6e812f621d2253931804d2f1ba101102c8e9c0d57d16b6fbf11b8d1460f89975b0"
    "61ab22c9edf1bac12921355d9fbb371b";
// The last digit, a, makes this exponent even, so the sign of the base would cancel out; the
// negative-base check therefore uses 65537 instead.
static const char mpi_ktest_exp[] =
    "b41385b81e95100adbac0cc19afe3ab790004946616abcc41cad677de0880dab48e1549688568098ec7128631f922bad"
    "4e9817eebbc610d380aa312e2831973ef15869c5ad4bff356b91376f5c0479fa83204bd61eaf8c61d10e4672bcc7eedd"
    "624c7e572c08438053f1147c53527d3c579b15b601e6a875fd16c54a5115bb5e47787c93e725379e596257c0286c742e"
    "0dfb0dcceaba66bf95d3083f15692100916db5d3619755091b459ff8e7cf50c40396614ab242727fa7a0e7ee88e0c53c"
    "7acb960b79624f96d5448d2839d89257342dc05634cefead758aa66b281d9701c3a1c38bdf64c47ac15fc75a31bf106a"
    "4953c6d0cfc1e1f148566428d875c97a";
static const char mpi_ktest_mod[] =
    "b5185d113e483bf251be0aa860d9d7e550b432769c81b3f59554c672b9d6f8949084a7ea8070b3af019c26353c68f011"
    "7759753c271c2ba61d1584a1fec833cc1fcd84d6f8bdfebd9ea17fb170fd6323d4d6069b7073dc2e48202fe1b8504382"
    "eff17925ad56a2e06d0977179a1529c437ed536ed62bebbd3cf8b56febf86dc8ff89b19fd94c3e98d02e375de133a82e"
    "3575a55db256ede3a636069216ad10c6214f06e90a156d43dda9278f9dec29391cd1a0e9e0938401cd85e3f700c2ecd4"
    "f046cd22ea39f334d345d00c543a1fc83e4fcefebe9cae145b74943bd7aa4170a236a09faf759682844a3b45bc53d569"
    "61c6ca3484e717bc7fdfe7e949f075f7";
static const char mpi_ktest_pow[] =
    "1a3bb5202947584776c41531ccae986520cc89f9a5da6359e39899410eb52f1f710fd2f919c963cf8e60856f27385efa"
    "db6e769f252b6cb75c7cf4a56fb87a68f20f9add524891540f74e497cf6ab40740a8dd50ea64e870cd9fdad5bb92faa4"
    "311eac5c0a76a861b70e2a27fc6441234c2f505fb1d9f9b3edcc5562610f8b26afb9419ac188ebe55e566522dd237b7e"
    "94581e848c76521c90faece94617a27fa903f42fe01b7b7dea81f2467457838f54d4081db8e9f81ebe0cc9cb2a25d99a"
    "2240e3e1ba111459d1e34c79daed4655986ccf06ccf105330f9319820463503c9806870c76810a018212e40749e04806"
    "d11c40ea413cf52746234b389e44bab1";
// Two digits shorter than the modulus: 510 digits, or 2040 bits, so this comparison also covers a
// result whose top byte is zero.
static const char mpi_ktest_negpow[] =
    "f8c673d2947e74354c908fefad8e7b819c17a5c27b69ee663cd3ab120b27d0da1b5aa2583d9c8d17362018d426da1b51"
    "7513b0476b4a1e1ae8cc177ae162e06d7928dc82daeda83383a085c7ffc56220cc5c0600637b6016539bee32f68e41c2"
    "9ac26937a6b66d50299f6ebc97bfeb043e44b9cbc6c1ff0fc9f64165290dead5214370ac8570e56afdef25f425798fcd"
    "37208ab0ad978b5f9c77e4b636bd58b42a5ab383470d6a0e660d990e0446f5baa299e8e08dfa8181323c1d4a9f4220d2"
    "b48a68fd0db23d2e97707646c3ac9756b8faea70296a61cdb4b24fb74c17cdb9f2ef4fe50ec43943a034883447fef2ad"
    "f05f375cbc7331436a47cbe03ac247";

KTEST(mpi_powm_2048_matches_known_result)
{
    MPI b = mpi_scanval(mpi_ktest_base), e = mpi_scanval(mpi_ktest_exp);
    MPI m = mpi_scanval(mpi_ktest_mod), want = mpi_scanval(mpi_ktest_pow);
    MPI negwant = mpi_scanval(mpi_ktest_negpow), f4 = mpi_alloc_set_ui(65537);
    // Starts with no limbs reserved, so the power has to enlarge its result to fit.
    MPI r = mpi_alloc(0);
    KASSERT(b && e && m && want && negwant && f4 && r);
    // 512 digits of 4 bits with the top bit of the leading b set give exactly 2048; a digit lost
    // in scanning would show here.
    KEXPECT(mpi_get_nbits(m) == 2048);
    KEXPECT(mpi_powm(r, b, e, m) == 0);
    KEXPECT(mpi_cmp(r, want) == 0);
    // a negative base with an odd exponent, the result in place of the base
    b->negative = 1;
    // An odd power keeps the minus sign, and the expected value is the non-negative residue, the
    // modulus minus what the positive base would give.
    KEXPECT(mpi_powm(b, b, f4, m) == 0);
    KEXPECT(mpi_cmp(b, negwant) == 0);
    mpi_free(b);
    mpi_free(e);
    mpi_free(m);
    mpi_free(want);
    mpi_free(negwant);
    mpi_free(f4);
    mpi_free(r);
}

KTEST(mpi_constants_made_at_startup)
{
    // Indexed by selector, so the order must match the enumeration: the last entry, index 5, holds
    // 8, not 5.
    static const unsigned long values[] = { 0, 1, 2, 3, 4, 8 };
    for (int i = MPI_CONST_ZERO; i <= MPI_CONST_EIGHT; i++) {
        MPI c = mpi_const((mpi_const_selector)i);
        KASSERT(c);
        KEXPECT(mpi_cmp_ui(c, values[i]) == 0);
        // Compared for equality, so an extra flag fails as surely as a missing one.
        KEXPECT(c->flags == (MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST));
    }
}
