#pragma once
// Error sequences: a 32-bit value recording the latest write-back error and
// a change counter, so that every opener of a file sees each new error once.
// Bits 0-11 hold the error number, bit 12 is the seen bit, bits 13-31 count
// errors recorded after the previous one was seen. Lock-free.
#include <ovrel/types.h>

typedef u32 errseq_t;

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
