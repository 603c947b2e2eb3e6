// Error sequences (see include/ovrel/errseq.h for the layout).
#include <ovrel/errseq.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>

#define ERRSEQ_SHIFT 12 // bits of the error number (MAX_ERRNO fits)
#define ERRSEQ_SEEN (1U << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1U << (ERRSEQ_SHIFT + 1))

errseq_t errseq_set(errseq_t *eseq, int err)
{
    errseq_t cur, old;

    old = READ_ONCE(*eseq);

    if (WARN(unlikely(err >= 0 || err < -MAX_ERRNO), "err = %d\n", err))
        return old;

    for (;;) {
        errseq_t n;

        // Keep the counter, replace the error, clear the seen bit...
        n = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | -err;
        // ...and count a new error only when the previous one was seen.
        if (old & ERRSEQ_SEEN)
            n += ERRSEQ_CTR_INC;

        if (n == old) {
            cur = n;
            break;
        }
        cur = cmpxchg(eseq, old, n);
        // Success, or another writer stored the very same value.
        if (likely(cur == old || cur == n))
            break;
        old = cur;
    }
    return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
    errseq_t old = READ_ONCE(*eseq);

    // An error nobody has seen yet is reported to this sampler too.
    if (!(old & ERRSEQ_SEEN))
        old = 0;
    return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
    errseq_t cur = READ_ONCE(*eseq);

    if (likely(cur == since))
        return 0;
    return -(int)(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
    int err = 0;
    errseq_t old, n;

    old = READ_ONCE(*eseq);
    if (old != *since) {
        n = old | ERRSEQ_SEEN;
        if (n != old)
            (void)cmpxchg(eseq, old, n);
        *since = n;
        err = -(int)(n & MAX_ERRNO);
    }
    return err;
}
