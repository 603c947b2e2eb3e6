#pragma once
// Shared between the files of the registry; not for implementations.
#include <ovrel/crypto/algapi.h>

extern list_head crypto_tmpl_list;

// Waits for a placeholder's result, dropping the caller's reference to it.
crypto_alg *crypto_larval_wait(crypto_alg *alg);
// Zeroes a block of key material or transform state, then frees it.
void crypto_free_sensitive(void *p);
// Whether the record is in crypto_alg_list (records start zeroed or
// self-linked while out of it).
static inline bool crypto_alg_listed(const crypto_alg *alg)
{
    return alg->alg_list.next && alg->alg_list.next != &alg->alg_list;
}
// Late start-up work: the pending self-tests, then synchronous testing.
void crypto_run_pending_tests(void);
