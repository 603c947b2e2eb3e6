/* The exec benchmark's program: started with argv {path, N}, it executes
   itself with N-1 until N is 0, then exits 0. Each round is one exec from
   the system call to the new program's first instruction. umain's second
   argument is the initial stack pointer. No static data: the static ELF
   form is one text segment. */
#define UPROG_START_SP
#include "uprog.h"

int umain(long arg, u64 stack)
{
    const long *sp = (const long *)stack;
    long argc = sp[0];
    const char *const *argv = (const char *const *)(sp + 1);
    if (argc != 2)
        return 1;
    long n = ex_atoi(argv[1]);
    if (n == 0)
        return 0;
    char num[24], tmp[24];
    int len = 0;
    n--;
    do {
        tmp[len++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    for (int i = 0; i < len; i++)
        num[i] = tmp[len - 1 - i];
    num[len] = 0;
    const char *next[] = {argv[0], num, 0};
    const char *envp[] = {0};
    ex_execve(argv[0], next, envp);
    return 2;
}
