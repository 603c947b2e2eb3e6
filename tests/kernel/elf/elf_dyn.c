/* A dynamically linked C-library program: the kernel loads it with its
   program interpreter (the C library's dynamic linker), which then links
   and starts it. It checks what the kernel handed over and exits 0, or N
   for failed check N. */
#include <string.h>
#include <sys/auxv.h>

extern char __ehdr_start[];

int main(int argc, char **argv, char **envp)
{
    if (argc != 2 || strcmp(argv[1], "a1") != 0)
        return 1;
    if (!envp[0] || strcmp(envp[0], "E=1") != 0)
        return 2;
    /* the interpreter was loaded somewhere and said so */
    if (getauxval(AT_BASE) == 0)
        return 3;
    /* the entry is the program's own, not the interpreter's */
    if (getauxval(AT_ENTRY) < (unsigned long)__ehdr_start)
        return 4;
    if (getauxval(AT_PHDR) != (unsigned long)__ehdr_start + 64)
        return 5;
    if (getauxval(AT_PAGESZ) != 4096)
        return 6;
    return 0;
}
