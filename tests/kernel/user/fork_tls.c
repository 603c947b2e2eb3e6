/* fork: the child returns 0 and starts with its parent's current TLS
   register; CLONE_SETTLS gives the child the requested one; the parent's
   own TLS is untouched; the parent reaps each child's exit code. */
#include "uprog.h"

#define CLONE_SETTLS 0x00080000
#define TLS_PARENT 0x5a5a1234abcd0001UL
#define TLS_CHILD 0x0123456789abcdefUL

int umain(long arg)
{
    int status = -1;
    volatile long on_stack = 77;

    /* changed just now, with no switch since: the child must still see it */
    write_tpidr(TLS_PARENT);
    long pid = ufork();
    if (pid == 0) {
        if (read_tpidr() != TLS_PARENT)
            uexit(101);
        if (on_stack != 77)
            uexit(102);
        uexit(0);
    }
    CHECK(1, pid > 0);
    CHECK(2, uwait(pid, &status) == pid);
    CHECK(3, status == 0);
    CHECK(4, read_tpidr() == TLS_PARENT);

    /* clone(flags, stack, parent_tid, tls, child_tid) */
    pid = usys6(NR_clone, SIGCHLD | CLONE_SETTLS, 0, 0, TLS_CHILD, 0, 0);
    if (pid == 0)
        uexit(read_tpidr() == TLS_CHILD ? 0 : 103);
    CHECK(5, pid > 0);
    CHECK(6, uwait(pid, &status) == pid);
    CHECK(7, status == 0);
    CHECK(8, read_tpidr() == TLS_PARENT);

    /* a child's exit code reaches the parent */
    pid = ufork();
    if (pid == 0)
        uexit(42);
    CHECK(9, uwait(pid, &status) == pid);
    CHECK(10, status == (42 << 8));
    return 0;
}
