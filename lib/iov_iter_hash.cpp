// Copying to an iterator while feeding the bytes to an asynchronous hash.
// Kept apart from the other copies because it is the only one that needs
// the crypto API.
#include <ovrel/uio.h>
#include <ovrel/scatterlist.h>

// Crypto API: set the request's source list and byte count, and run the
// transform's update operation over them.
struct ahash_request;
void ahash_request_set_crypt(ahash_request *req, scatterlist *src, u8 *result, unsigned int nbytes);
int crypto_ahash_update(ahash_request *req);

size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, iov_iter *i)
{
    ahash_request *hash = (ahash_request *)hashp;
    size_t copied = 0;
    if (!WARN_ON(bytes > 0x7fffffffUL))
        copied = copy_to_iter(addr, bytes, i);
    scatterlist sg;
    sg_init_one(&sg, addr, (unsigned int)copied);
    ahash_request_set_crypt(hash, &sg, nullptr, (unsigned int)copied);
    crypto_ahash_update(hash);
    return copied;
}
