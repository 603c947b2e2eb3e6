// The initial stack of a new ELF program, over user memory only: the
// platform string, the random bytes, the auxiliary vector, the argument and
// environment pointers and argc. The loader takes the address space's map
// lock between the two halves; both halves are also tested on the host over
// fake user memory.
#include <ovrel/elf.h>
#include <ovrel/uaccess.h>

#define ELF_WORD sizeof(unsigned long)

static inline void __user *elf_uptr(unsigned long addr) { return (void __user *)addr; }

unsigned long elf_fill_auxv(unsigned long *saved, unsigned long words, const elf_stack_info *si,
                            unsigned long platform, unsigned long random)
{
    unsigned long n = 0;
    auto add = [&](unsigned long type, unsigned long val) {
        saved[n++] = type;
        saved[n++] = val;
    };
    add(AT_SYSINFO_EHDR, si->vdso_base);
    if (si->minsigstksz)
        add(AT_MINSIGSTKSZ, si->minsigstksz);
    else
        add(AT_IGNORE, 0);
    add(AT_HWCAP, si->hwcap);
    add(AT_PAGESZ, ELF_EXEC_PAGESIZE);
    add(AT_CLKTCK, ELF_CLKTCK);
    add(AT_PHDR, si->phdr_addr);
    add(AT_PHENT, sizeof(elf64_phdr));
    add(AT_PHNUM, si->phnum);
    add(AT_BASE, si->interp_base);
    add(AT_FLAGS, si->preserve_argv0 ? 1 : 0);
    add(AT_ENTRY, si->entry);
    add(AT_UID, si->uid);
    add(AT_EUID, si->euid);
    add(AT_GID, si->gid);
    add(AT_EGID, si->egid);
    add(AT_SECURE, si->secure ? 1 : 0);
    add(AT_RANDOM, random);
    add(AT_HWCAP2, si->hwcap2);
    add(AT_EXECFN, si->execfn);
    add(AT_PLATFORM, platform);
    if (si->have_execfd)
        add(AT_EXECFD, (unsigned long)si->execfd);
    add(AT_NULL, 0);
    for (unsigned long i = n; i < words; i++)
        saved[i] = 0;
    return n;
}

int elf_stack_prepare(elf_stack_info *si, unsigned long *saved, unsigned long words)
{
    unsigned long p = (si->p - si->gap) & ~15UL;
    static const char platform[] = ELF_PLATFORM;
    p -= sizeof(platform);
    unsigned long u_platform = p;
    if (copy_to_user(elf_uptr(u_platform), platform, sizeof(platform)))
        return -EFAULT;
    p -= sizeof(si->random);
    unsigned long u_rand = p;
    if (copy_to_user(elf_uptr(u_rand), si->random, sizeof(si->random)))
        return -EFAULT;
    unsigned long n = elf_fill_auxv(saved, words, si, u_platform, u_rand);
    si->n_auxv_words = n;
    unsigned long items = (unsigned long)si->argc + (unsigned long)si->envc + 3;
    si->p = (u_rand - (n + items) * ELF_WORD) & ~15UL;
    return 0;
}

// Writes one pointer per string of `count` strings laid end to end from *str
// and the null word after them; *str ends past the last string.
static int elf_put_string_pointers(unsigned long *sp, unsigned long *str, int count)
{
    for (int i = 0; i < count; i++) {
        if (put_user(*str, (unsigned long __user *)elf_uptr(*sp)))
            return -EFAULT;
        *sp += ELF_WORD;
        long len = strnlen_user((const char __user *)elf_uptr(*str), ELF_MAX_ARG_STRLEN);
        if (len == 0 || len > ELF_MAX_ARG_STRLEN)
            return -EINVAL;
        *str += (unsigned long)len;
    }
    if (put_user(0UL, (unsigned long __user *)elf_uptr(*sp)))
        return -EFAULT;
    *sp += ELF_WORD;
    return 0;
}

int elf_stack_write(elf_stack_info *si, const unsigned long *saved)
{
    unsigned long sp = si->p;
    if (put_user((unsigned long)si->argc, (unsigned long __user *)elf_uptr(sp)))
        return -EFAULT;
    sp += ELF_WORD;
    unsigned long str = si->arg_start;
    int ret = elf_put_string_pointers(&sp, &str, si->argc);
    if (ret)
        return ret;
    si->arg_end = si->env_start = str;
    ret = elf_put_string_pointers(&sp, &str, si->envc);
    if (ret)
        return ret;
    si->env_end = str;
    if (copy_to_user(elf_uptr(sp), saved, si->n_auxv_words * ELF_WORD))
        return -EFAULT;
    return 0;
}
