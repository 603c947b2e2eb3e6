// Core dumps of a real program: the static busybox shell kills itself with
// SIGSEGV; its core file (or the file a pipe helper wrote) is read back and
// its ELF header, program headers and notes checked.
#include <ovrel/ktest.h>
#include <ovrel/coredump.h>
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/dcache.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/elf.h>
#include "../../fs/binfmt_elf_core.h"
#include "ktest_exec.h"

namespace {

constexpr int SIGSEGV_NR = 11;

// Runs busybox sh -c script; the wait status, or -1.
int core_run_shell(const char *script)
{
    const char *argv[] = {"busybox", "sh", "-c", script, nullptr};
    const char *envp[] = {"PATH=/bin", nullptr};
    int err = 0;
    int status = ktest_exec_run("/bin/busybox", argv, envp, &err);
    return err ? -1 : status;
}

// The whole file, or null (kfree the answer).
u8 *core_read_file(const char *name, size_t *len, umode_t *mode)
{
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    loff_t size = i_size_read(file_inode(f));
    *mode = file_inode(f)->i_mode;
    u8 *buf = (u8 *)kvmalloc((size_t)size + 1, GFP_KERNEL);
    loff_t pos = 0;
    if (buf && kernel_read(f, buf, (size_t)size, &pos) != size) {
        kvfree(buf);
        buf = nullptr;
    }
    fput(f);
    *len = (size_t)size;
    return buf;
}

void core_remove(const char *name)
{
    path parent;
    dentry *d = kern_path_locked(name, &parent);
    if (IS_ERR(d))
        return;
    (void)vfs_unlink(&init_user_ns, d_inode(parent.dentry), d, nullptr); // best-effort clean-up
    inode_unlock(d_inode(parent.dentry));
    dput(d);
    path_put(&parent);
}

struct note_view {
    u32 type, namesz, descsz;
    const char *name;
    const u8 *desc;
};

// Checks the file as an ELF core of busybox killed by SIGSEGV; false and a
// message at the first fault. (A pipe copy has its holes as zeros.)
bool core_check(ktest_state *__kt, const u8 *buf, size_t len)
{
    auto *eh = (const elf64_hdr *)buf;
    KEXPECT(len > sizeof(*eh));
    if (len <= sizeof(*eh))
        return false;
    KEXPECT(memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0);
    KEXPECT(eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_ident[EI_DATA] == ELFDATA2LSB);
    KEXPECT(eh->e_type == ET_CORE && eh->e_machine == EM_AARCH64);
    KEXPECT(eh->e_phoff == 64 && eh->e_phentsize == 56 && eh->e_ehsize == 64);
    KEXPECT(eh->e_phnum >= 3 && eh->e_shnum == 0);
    size_t phend = 64 + (size_t)eh->e_phnum * 56;
    if (phend > len)
        return false;
    auto *ph = (const elf64_phdr *)(buf + 64);
    KEXPECT(ph[0].p_type == PT_NOTE && ph[0].p_offset == phend);
    // data starts on the next page after the notes, areas back to back
    u64 data = (phend + ph[0].p_filesz + 4095) & ~4095ULL;
    bool elf_page = false;
    for (int i = 1; i < eh->e_phnum; i++) {
        KEXPECT(ph[i].p_type == PT_LOAD && ph[i].p_align == 4096);
        KEXPECT(ph[i].p_offset == data);
        KEXPECT(ph[i].p_filesz <= ph[i].p_memsz);
        data += ph[i].p_filesz;
        // the first page of the executable is kept for its ELF header
        if (ph[i].p_filesz == 4096 && ph[i].p_offset + 4 <= len &&
            memcmp(buf + ph[i].p_offset, ELFMAG, SELFMAG) == 0)
            elf_page = true;
    }
    KEXPECT(data == len);
    KEXPECT(elf_page);

    // the notes, in their order
    note_view notes[16];
    int n = 0;
    for (size_t off = phend; off < phend + ph[0].p_filesz && n < 16;) {
        auto *nh = (const elf64_note *)(buf + off);
        notes[n].type = nh->n_type;
        notes[n].namesz = nh->n_namesz;
        notes[n].descsz = nh->n_descsz;
        notes[n].name = (const char *)(nh + 1);
        notes[n].desc = buf + off + 12 + ((nh->n_namesz + 3) & ~3U);
        off += 12 + ((nh->n_namesz + 3) & ~3U) + ((nh->n_descsz + 3) & ~3U);
        n++;
    }
    const u32 want[] = {NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE, NT_PRFPREG, NT_ARM_TLS,
                        NT_ARM_SYSTEM_CALL};
    KEXPECT(n == (int)ARRAY_SIZE(want));
    for (int i = 0; i < n && i < (int)ARRAY_SIZE(want); i++) {
        KEXPECT(notes[i].type == want[i]);
        bool core_name = notes[i].type < 0x400 || notes[i].type > 0x4ff; // the register sets use OVREL
        KEXPECT(strcmp(notes[i].name, core_name ? "CORE" : "OVREL") == 0);
    }
    if (n < 6)
        return false;
    auto *prs = (const elf_prstatus_rec *)notes[0].desc;
    KEXPECT(notes[0].descsz == 392 && prs->si_signo == SIGSEGV_NR && prs->pr_cursig == SIGSEGV_NR);
    KEXPECT(prs->pr_pid > 1 && prs->pr_fpvalid == 1);
    auto *ps = (const elf_prpsinfo_rec *)notes[1].desc;
    KEXPECT(notes[1].descsz == 136 && ps->pr_pid == prs->pr_pid);
    KEXPECT(memcmp(ps->pr_psargs, "busybox sh -c ", 14) == 0);
    KEXPECT(notes[2].descsz == 128 && *(const s32 *)notes[2].desc == SIGSEGV_NR);
    // the auxiliary vector ends with its null pair
    auto *auxv = (const u64 *)notes[3].desc;
    size_t words = notes[3].descsz / 8;
    KEXPECT(words >= 2 && auxv[words - 2] == AT_NULL);
    // the executable is among the mapped files
    auto *fw = (const u64 *)notes[4].desc;
    KEXPECT(fw[0] >= 1 && fw[1] == 4096);
    const char *names = (const char *)(fw + 2 + 3 * fw[0]);
    KEXPECT(strcmp(names, "/bin/busybox") == 0);
    KEXPECT(notes[5].descsz == 528);
    return true;
}

struct pattern_guard {
    char saved[CORENAME_MAX_SIZE];
    unsigned int saved_limit;
    pattern_guard(const char *p, unsigned int pipe_limit)
    {
        memcpy(saved, core_pattern, sizeof(saved));
        saved_limit = core_pipe_limit;
        strscpy(core_pattern, p, sizeof(core_pattern));
        core_pipe_limit = pipe_limit;
    }
    ~pattern_guard()
    {
        memcpy(core_pattern, saved, sizeof(saved));
        core_pipe_limit = saved_limit;
    }
};

bool core_have_busybox()
{
    file *f = filp_open("/bin/busybox", O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    fput(f);
    return true;
}

} // namespace

KTEST(splice_core_file)
{
    if (!core_have_busybox())
        KSKIP("no /bin/busybox in the initial RAM file system");
    pattern_guard g("/splice_core_dump", 0);
    int status = core_run_shell("ulimit -c unlimited; kill -SEGV $$");
    KEXPECT(status == (SIGSEGV_NR | 0x80));
    size_t len = 0;
    umode_t mode = 0;
    u8 *buf = core_read_file("/splice_core_dump", &len, &mode);
    KASSERT(buf);
    KEXPECT((mode & 07777) == 0600);
    (void)core_check(__kt, buf, len);
    kvfree(buf);

    // a second dump replaces the first file
    status = core_run_shell("ulimit -c unlimited; kill -SEGV $$");
    KEXPECT(status == (SIGSEGV_NR | 0x80));
    core_remove("/splice_core_dump");

    // below a page of limit there is no file, and no core bit
    status = core_run_shell("ulimit -c 0; kill -SEGV $$");
    KEXPECT(status == SIGSEGV_NR);
    file *f = filp_open("/splice_core_dump", O_RDONLY, 0);
    KEXPECT(IS_ERR(f));
    if (!IS_ERR(f))
        fput(f);
}

KTEST(splice_core_pipe)
{
    if (!core_have_busybox())
        KSKIP("no /bin/busybox in the initial RAM file system");
    // the helper copies its standard input; with a pipe limit the dumper
    // waits for it to finish
    pattern_guard g("|/bin/busybox  dd  of=/splice_core_piped", 1);
    int status = core_run_shell("kill -SEGV $$");
    KEXPECT(status == (SIGSEGV_NR | 0x80));
    size_t len = 0;
    umode_t mode = 0;
    u8 *buf = core_read_file("/splice_core_piped", &len, &mode);
    KASSERT(buf);
    (void)core_check(__kt, buf, len);
    kvfree(buf);
    core_remove("/splice_core_piped");

    // a pattern that is only '|' names nothing: no dump
    pattern_guard g2("|", 0);
    status = core_run_shell("kill -SEGV $$");
    KEXPECT(status == SIGSEGV_NR);
}
