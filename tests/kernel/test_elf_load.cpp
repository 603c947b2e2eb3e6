// The ELF loader from a user process: programs made by the real tools
// (fixed-address, static position-independent at a chosen address, with the
// C library's dynamic linker as interpreter) start and check their initial
// stack; malformed files fail the exec with the loader's error while the
// caller keeps running.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/task_work.h>
#include "ktest_user.h"

namespace {

struct ktest_elf_file {
    const char *path;
    const u8 *start, *end;
};
extern "C" const ktest_elf_file ktest_elf_files[];

// Writes the embedded files into the root file system (once).
bool elf_files_installed()
{
    static bool done;
    if (done)
        return true;
    (void)init_mkdir("/elf", 0755); // may exist already
    (void)init_mkdir("/lib", 0755);
    for (const ktest_elf_file *f = ktest_elf_files; f->path; f++) {
        file *filp = filp_open(f->path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
        if (IS_ERR(filp)) {
            pr_err("ktest: cannot create %s: %ld\n", f->path, PTR_ERR(filp));
            return false;
        }
        loff_t pos = 0;
        size_t len = (size_t)(f->end - f->start);
        ssize_t got = kernel_write(filp, f->start, len, &pos);
        // closed at once (a kernel thread's last close is task work): a
        // writer still counted would make the exec fail with -ETXTBSY
        fput(filp);
        task_work_run();
        if (got != (ssize_t)len) {
            pr_err("ktest: writing %s: %ld\n", f->path, (long)got);
            return false;
        }
    }
    done = true;
    return true;
}

// Indices of elf_exec's table.
enum { E_STATIC, E_SPIE, E_SPIE4K, E_DYN, E_TRUNC, E_PHNUM, E_PHOFF, E_NOTERM, E_BADINTERP, E_MISSING, E_SHORTINTERP, E_BUSYBOX };

// Runs elf_exec on one file: its exit code, or -1 when it did not exit.
int elf_exec(unsigned long which)
{
    int status = -1;
    if (ktest_user_run_named_arg("elf_exec", which, &status) != 0)
        return -1;
    if (ktest_wtermsig(status)) {
        pr_err("ktest: elf_exec %lu: signal %d\n", which, ktest_wtermsig(status));
        return -1;
    }
    return ktest_wexitstatus(status);
}

// The exec core is there when a missing file gives -ENOENT.
bool exec_available() { return elf_exec(E_MISSING) == 100 + ENOENT; }

} // namespace

KTEST(elf_load_programs)
{
    KASSERT(elf_files_installed());
    if (!exec_available())
        KSKIP("execve is not there yet");
    struct {
        unsigned long which;
        const char *what;
    } cases[] = {
        {E_STATIC, "fixed-address program"},
        {E_SPIE, "static position-independent, 64 KiB alignment"},
        {E_SPIE4K, "static position-independent, page alignment"},
        {E_DYN, "dynamic program with its interpreter"},
    };
    for (auto &c : cases) {
        int code = elf_exec(c.which);
        if (code != 0)
            pr_err("ktest: %s: exit code %d\n", c.what, code);
        KEXPECT(code == 0);
    }
}

// A static position-independent program lands at a randomized address:
// three runs do not all agree on bits 16-23 of the load address (the chance
// that random placements do is 1 in 65536).
KTEST(elf_load_spie_randomized)
{
    KASSERT(elf_files_installed());
    if (!exec_available())
        KSKIP("execve is not there yet");
    int a = elf_exec(0x100 | E_SPIE), b = elf_exec(0x100 | E_SPIE), c = elf_exec(0x100 | E_SPIE);
    pr_info("ktest: static position-independent load bits: %#x %#x %#x\n", a, b, c);
    KEXPECT(a >= 0 && b >= 0 && c >= 0);
    KEXPECT(!(a == b && b == c));
}

KTEST(elf_load_malformed)
{
    KASSERT(elf_files_installed());
    if (!exec_available())
        KSKIP("execve is not there yet");
    struct {
        unsigned long which;
        int err;
    } cases[] = {
        {E_TRUNC, ENOEXEC},
        {E_PHNUM, ENOEXEC},
        {E_PHOFF, ENOEXEC},
        {E_NOTERM, ENOEXEC},
        {E_BADINTERP, ELIBBAD},
        {E_SHORTINTERP, EIO}, // not even a whole ELF header to read
    };
    for (auto &c : cases) {
        int code = elf_exec(c.which);
        if (code != 100 + c.err)
            pr_err("ktest: malformed file %lu: exit code %d, want %d\n", c.which, code, 100 + c.err);
        KEXPECT(code == 100 + c.err);
    }
}

// Debian's static busybox (from the initial RAM file system the scenario
// gives) runs its shell, which exits with the code it was told.
KTEST(elf_load_busybox)
{
    file *f = filp_open("/bin/busybox", O_RDONLY, 0);
    if (IS_ERR(f))
        KSKIP("no /bin/busybox in the initial RAM file system");
    fput(f);
    task_work_run();
    if (!exec_available())
        KSKIP("execve is not there yet");
    int code = elf_exec(E_BUSYBOX);
    if (code != 42)
        pr_err("ktest: busybox sh -c 'exit 42': exit code %d\n", code);
    KEXPECT(code == 42);
}
