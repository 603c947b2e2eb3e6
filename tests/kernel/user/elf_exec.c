/* Executes one of the ELF loader's test files (arg: its index below) with
   the arguments (path, "a1") and the environment ("E=1"); the last entry
   runs the real busybox's shell with "exit 42". The new program's exit code
   comes back to the test; when the exec fails, this program keeps running
   and exits with 100 + the error number. */
#include "uprog.h"

static const char *const paths[] = {
    "/elf/static", "/elf/spie", "/elf/spie4k", "/elf/dyn",   "/elf/trunc",
    "/elf/phnum",  "/elf/phoff", "/elf/noterm", "/elf/badinterp", "/elf/missing", "/elf/shortinterp",
    "/bin/busybox",
};

int umain(long arg, u64 vdso)
{
    /* 0x100 + n: run file n with "addr" as its argument */
    int addr = (arg & 0x100) != 0;
    arg &= 0xff;
    if (arg >= (long)(sizeof(paths) / sizeof(paths[0])))
        return 99;
    const char *path = paths[arg];
    const char *argv[] = {path, addr ? "addr" : "a1", 0};
    const char *shell[] = {path, "sh", "-c", "exit 42", 0};
    const char *envp[] = {"E=1", 0};
    long r = usys3(NR_execve, path, path[1] == 'b' ? shell : argv, envp);
    return r < 0 ? 100 + (int)-r : 98;
}
