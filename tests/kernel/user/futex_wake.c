/* `arg` wakes of a private futex nobody waits on (the idle-futex fast
   path), then one each of the shared and private forms checked for their
   result. */
#include "uprog.h"

static unsigned int word;

int umain(long arg, u64 vdso)
{
    for (long i = 0; i < arg; i++)
        u_futex_wake(&word, 1, U_FUTEX_PRIVATE);
    if (u_futex_wake(&word, 1, U_FUTEX_PRIVATE) != 0)
        return 1;
    if (u_futex_wake(&word, 1, 0) != 0)
        return 2;
    /* unaligned */
    if (u_futex_wake((unsigned int *)((char *)&word + 2), 1, U_FUTEX_PRIVATE) != -22)
        return 3;
    return 0;
}
