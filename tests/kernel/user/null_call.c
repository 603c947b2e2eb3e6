/* `arg` null system calls (getppid) in a row: the figure of the entry and
   return path. */
#include "uprog.h"

int umain(long arg)
{
    for (long i = 0; i < arg; i++)
        usys0(NR_getppid);
    return 0;
}
