// Throughput of the library hashes, ciphers and checksums over 16 KB
// buffers, beside the host's OpenSSL (run with OPENSSL_ia32cap=0 to compare
// against its portable code) and zlib's CRC-32. AES runs as CBC over the
// single-block routine with the XOR helper, the way the CBC mode uses it.
#include <benchmark/benchmark.h>
#include <ovrel/crc32.h>
#include <ovrel/crypto/aes.h>
#include <ovrel/crypto/chacha.h>
#include <ovrel/crypto/sha2.h>
#include <ovrel/crypto/utils.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <vector>

namespace {
// Measures bytes per second for SHA-256, AES-128-CBC, ChaCha20 and CRC over one shared 16 KB
// buffer, pairing each library routine with an OpenSSL or zlib counterpart. Keys and contexts are
// set up before the timing loop, so the cipher figures cover bulk work only. The library ciphers
// are driven block by block from here, while the OpenSSL ones share a helper that passes the whole
// buffer in one call.
constexpr size_t LEN = 16384;
std::vector<u8> &data()
{
    // The 64 spare bytes let the CRC benchmarks start one byte in and still read LEN bytes: the
    // last index is 16384, inside a buffer of 16448.
    static std::vector<u8> d(LEN + 64, 0x5a);
    return d;
}

void BM_sha256(benchmark::State &st)
{
    u8 out[32];
    for (auto _ : st) {
        sha256(data().data(), LEN, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_sha256);

void BM_openssl_sha256(benchmark::State &st)
{
    u8 out[32];
    unsigned int n;
    for (auto _ : st) {
        // One call covers set-up, hashing and finish, matching the one-shot sha256 above; n
        // receives the digest length.
        EVP_Digest(data().data(), LEN, out, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_openssl_sha256);

void BM_aes128_cbc(benchmark::State &st)
{
    aes_key_ctx ctx;
    u8 key[16] = {1, 2, 3};
    // Marking the state as skipped before the loop makes the loop run zero times, so an unexpanded
    // key is never used.
    if (aes_expandkey(&ctx, key, 16))
        st.SkipWithError("key");
    std::vector<u8> out(LEN);
    for (auto _ : st) {
        u8 iv[16] = {};
        // CBC by hand over 1024 blocks: XOR the plaintext with the previous ciphertext, encrypt in
        // place, then keep the result as the next iv. Each block needs the one before it, so the
        // blocks cannot run in parallel.
        for (size_t off = 0; off < LEN; off += 16) {
            crypto_xor_cpy(out.data() + off, data().data() + off, iv, 16);
            aes_encrypt(&ctx, out.data() + off, out.data() + off);
            __builtin_memcpy(iv, out.data() + off, 16);
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_aes128_cbc);

// The key array is sized for ChaCha20's 32 bytes; AES-128 reads the first 16. The context is not
// reset between iterations, so chaining or counter state carries on from one update to the next.
void openssl_cipher(benchmark::State &st, const EVP_CIPHER *cipher)
{
    u8 key[32] = {1, 2, 3}, iv[16] = {};
    std::vector<u8> out(LEN + 32);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, key, iv);
    // LEN is a multiple of 16, so no padding is needed, and with it off each update returns the
    // full 16384 bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n;
    for (auto _ : st) {
        EVP_EncryptUpdate(c, out.data(), &n, data().data(), (int)LEN);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}

void BM_openssl_aes128_cbc(benchmark::State &st) { openssl_cipher(st, EVP_aes_128_cbc()); }
BENCHMARK(BM_openssl_aes128_cbc);

void BM_chacha20(benchmark::State &st)
{
    u32 state[16] = {};
    chacha_init_consts(state);
    u8 block[CHACHA_BLOCK_SIZE];
    std::vector<u8> out(LEN);
    for (auto _ : st) {
        for (size_t off = 0; off < LEN; off += CHACHA_BLOCK_SIZE) {
            // Writes 64 bytes of keystream for 20 rounds and steps the block counter in state, so
            // successive calls give different blocks; 256 calls cover the buffer.
            chacha_block_generic(state, block, 20);
            crypto_xor_cpy(out.data() + off, data().data() + off, block, CHACHA_BLOCK_SIZE);
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_chacha20);

void BM_openssl_chacha20(benchmark::State &st) { openssl_cipher(st, EVP_chacha20()); }
BENCHMARK(BM_openssl_chacha20);

void BM_crc32c(benchmark::State &st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(__crc32c_le(~0u, data().data() + 1, LEN));
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_crc32c);

void BM_zlib_crc32(benchmark::State &st)
{
    uLong (*zcrc)(uLong, const Bytef *, uInt) = ::crc32; // not the kernel's inline
    // zlib takes 0 as the starting value and does the inversions itself, whereas the CRC-32C call
    // above is given ~0u by its caller.
    for (auto _ : st)
        benchmark::DoNotOptimize(zcrc(0, data().data() + 1, (uInt)LEN));
    st.SetBytesProcessed((int64_t)(st.iterations() * LEN));
}
BENCHMARK(BM_zlib_crc32);
} // namespace

BENCHMARK_MAIN();
