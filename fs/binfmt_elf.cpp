// The ELF program loader for 64-bit AArch64 programs: fixed-address,
// position-independent (static or with a program interpreter). It checks the
// file, reads its program headers and the interpreter's, discards the old
// program (begin_new_exec), maps the segments, has the initial stack built and
// starts the thread at the entry point.
//
// Locking: none taken here; the mapping services take the map lock
// themselves and create_elf_tables takes it once around the stack lookup.
#define pr_fmt(fmt) fmt
#include <ovrel/binfmts.h>
#include <ovrel/elf.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/personality.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include "binfmt_elf_core.h"

// An address the mapping services answered that is not a user address:
// an error value or past the task size.
#define BAD_ADDR(x) ((unsigned long)(x) >= TASK_SIZE_64)

static linux_binfmt elf_format = {
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = nullptr,
    .core_dump = elf_core_dump,
    .min_core_size = ELF_MIN_COREDUMP,
};

// Reads exactly len bytes at pos: 0, the read's error, or -EIO when short.
[[nodiscard]] static int elf_read(file *filp, void *buf, size_t len, loff_t pos)
{
    ssize_t got = kernel_read(filp, buf, len, &pos);
    if (got == (ssize_t)len)
        return 0;
    return got < 0 ? (int)got : -EIO;
}

elf64_phdr *load_elf_phdrs(const elf64_hdr *eh, file *filp)
{
    long size = elf_phdr_table_size(eh);
    if (size < 0)
        return nullptr;
    auto *phdrs = (elf64_phdr *)kmalloc((size_t)size, GFP_KERNEL);
    if (!phdrs)
        return nullptr;
    if (elf_read(filp, phdrs, (size_t)size, (loff_t)eh->e_phoff)) {
        kfree(phdrs);
        return nullptr;
    }
    return phdrs;
}

int parse_elf_properties(file *filp, const elf64_phdr *phdr, u32 *arch_state)
{
    if (!phdr)
        return 0;
    if (phdr->p_filesz > ELF_PROPERTY_NOTE_MAX)
        return -ENOEXEC;
    void *buf = kmalloc(ELF_PROPERTY_NOTE_MAX, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    loff_t pos = (loff_t)phdr->p_offset;
    ssize_t got = kernel_read(filp, buf, (size_t)phdr->p_filesz, &pos);
    int ret = elf_parse_property_note(buf, got < 0 ? -EIO : (long)got, arch_state, system_has_cap(ARM64_BTI));
    kfree(buf);
    return ret;
}

// Maps the file part of one segment at the page start of addr. With a total
// size the whole image is reserved at once and all but this segment given
// back.
static unsigned long elf_map(file *filp, unsigned long addr, const elf64_phdr *ph, unsigned long prot,
                             unsigned long type, unsigned long total_size)
{
    unsigned long size = ph->p_filesz + ELF_PAGEOFFSET(ph->p_vaddr);
    unsigned long off = ph->p_offset - ELF_PAGEOFFSET(ph->p_vaddr);
    addr = ELF_PAGESTART(addr);
    size = ELF_PAGEALIGN(size);
    if (!size)
        return addr;
    unsigned long map_addr;
    if (total_size) {
        total_size = ELF_PAGEALIGN(total_size);
        map_addr = vm_mmap(filp, addr, total_size, prot, type, off);
        if (!BAD_ADDR(map_addr) && total_size > size)
            (void)vm_munmap(map_addr + size, total_size - size); // only shrinks our own fresh mapping
    } else {
        map_addr = vm_mmap(filp, addr, size, prot, type, off);
    }
    if ((type & MAP_FIXED_NOREPLACE) && map_addr == (unsigned long)-EEXIST)
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
                task_pid_vnr(current), current->comm, (void *)addr);
    return map_addr;
}

// Anonymous zero pages over [start, end), both page-aligned here.
[[nodiscard]] static int elf_zero_pages(unsigned long start, unsigned long end, unsigned long prot)
{
    if (end <= start)
        return 0;
    return vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
}

// Maps one segment with its zero-filled tail.
static unsigned long elf_load(file *filp, unsigned long addr, const elf64_phdr *ph, unsigned long prot,
                              unsigned long type, unsigned long total_size)
{
    unsigned long map_addr, zero_start, zero_end;
    if (ph->p_filesz) {
        map_addr = elf_map(filp, addr, ph, prot, type, total_size);
        if (BAD_ADDR(map_addr))
            return map_addr;
        if (ph->p_memsz <= ph->p_filesz)
            return map_addr;
        zero_start = map_addr + ELF_PAGEOFFSET(ph->p_vaddr) + ph->p_filesz;
        zero_end = map_addr + ELF_PAGEOFFSET(ph->p_vaddr) + ph->p_memsz;
        // the file's bytes past the segment end share the last page
        if (ELF_PAGEOFFSET(zero_start))
            (void)clear_user((void __user *)zero_start, ELF_MIN_ALIGN - ELF_PAGEOFFSET(zero_start));
    } else {
        map_addr = ELF_PAGESTART(addr);
        zero_start = map_addr;
        zero_end = zero_start + ELF_PAGEOFFSET(ph->p_vaddr) + ph->p_memsz;
    }
    int err = elf_zero_pages(ELF_PAGEALIGN(zero_start), ELF_PAGEALIGN(zero_end), prot);
    return err ? (unsigned long)err : map_addr;
}

// Maps the program interpreter: its load address (the error value ~0UL for a
// file of the wrong type) or an error value.
static unsigned long load_elf_interp(const elf64_hdr *ieh, file *interp, unsigned long no_base,
                                     const elf64_phdr *phdrs, u32 arch_state)
{
    if ((ieh->e_type != ET_EXEC && ieh->e_type != ET_DYN) || ieh->e_machine != EM_AARCH64 ||
        !interp->f_op->mmap)
        return ~0UL;
    unsigned int phnum = ieh->e_phnum;
    unsigned long total_size = elf_total_mapping_size(phdrs, phnum);
    if (!total_size)
        return (unsigned long)-EINVAL;
    unsigned long load_addr = 0, elf_bss = 0, last_bss = 0, bss_prot = 0;
    bool load_addr_set = false;
    for (unsigned int i = 0; i < phnum; i++) {
        const elf64_phdr *ph = &phdrs[i];
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long prot = elf_segment_prot(ph->p_flags, arch_state, true, true);
        unsigned long type = MAP_PRIVATE;
        if (ieh->e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        else if (no_base && ieh->e_type == ET_DYN)
            load_addr = -ph->p_vaddr;
        unsigned long map_addr = elf_map(interp, load_addr + ph->p_vaddr, ph, prot, type, total_size);
        total_size = 0;
        if (BAD_ADDR(map_addr))
            return map_addr;
        if (!load_addr_set && ieh->e_type == ET_DYN) {
            load_addr = map_addr - ELF_PAGESTART(ph->p_vaddr);
            load_addr_set = true;
        }
        unsigned long k = load_addr + ph->p_vaddr;
        if (elf_check_segment_bounds(k, ph, TASK_SIZE_64))
            return (unsigned long)-ENOMEM;
        elf_bss = max(elf_bss, k + ph->p_filesz);
        if (k + ph->p_memsz > last_bss) {
            last_bss = k + ph->p_memsz;
            bss_prot = prot;
        }
    }
    // Zero the rest of the last file page only when a zero-filled tail
    // follows: an interpreter whose file data ends in a read-only segment
    // has nothing to clear and must still load.
    if (last_bss > elf_bss && ELF_PAGEOFFSET(elf_bss) &&
        clear_user((void __user *)elf_bss, ELF_MIN_ALIGN - ELF_PAGEOFFSET(elf_bss)))
        return (unsigned long)-EFAULT;
    int err = elf_zero_pages(ELF_PAGEALIGN(elf_bss), ELF_PAGEALIGN(last_bss), bss_prot);
    if (err)
        return (unsigned long)err;
    return load_addr;
}

// Values the segment walk gathers for the address space.
struct elf_image {
    unsigned long load_bias;
    unsigned long phdr_addr;
    unsigned long start_code, end_code, start_data, end_data, elf_brk;
};

// Maps every PT_LOAD of the program (step by step as the placement plan
// says) and gathers the code, data and break values, unbiased.
[[nodiscard]] static int elf_map_program(linux_binprm *bprm, const elf64_hdr *eh, const elf64_phdr *phdrs,
                                         bool has_interp, u32 arch_state, elf_image *img)
{
    bool first = true;
    unsigned int phnum = eh->e_phnum;
    *img = {.load_bias = 0, .phdr_addr = 0, .start_code = ~0UL, .end_code = 0, .start_data = 0,
            .end_data = 0, .elf_brk = 0};
    for (unsigned int i = 0; i < phnum; i++) {
        const elf64_phdr *ph = &phdrs[i];
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long prot = elf_segment_prot(ph->p_flags, arch_state, has_interp, false);
        unsigned long flags = MAP_PRIVATE | MAP_FIXED, total_size = 0;
        if (first) {
            elf_load_plan plan;
            unsigned long rnd = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;
            int ret = elf_plan_load(eh, phdrs, phnum, has_interp, rnd, &plan);
            if (ret)
                return ret;
            flags = plan.map_flags;
            img->load_bias = plan.bias;
            if (eh->e_type == ET_DYN) {
                total_size = plan.span;
                if (plan.probe) {
                    // let the address-space code choose a place for the span
                    unsigned long probed = elf_map(bprm->file, 0, ph, prot, MAP_PRIVATE, total_size);
                    if (BAD_ADDR(probed))
                        return IS_ERR_VALUE(probed) ? (int)probed : -EINVAL;
                    (void)vm_munmap(probed, ELF_PAGEALIGN(total_size)); // our own probe
                    img->load_bias = elf_bias_after_probe(&plan, probed, ph->p_vaddr);
                }
            }
        }
        unsigned long got = elf_load(bprm->file, img->load_bias + ph->p_vaddr, ph, prot, flags, total_size);
        if (BAD_ADDR(got))
            return IS_ERR_VALUE(got) ? (int)got : -EINVAL;
        if (first) {
            first = false;
            if (eh->e_type == ET_DYN)
                img->load_bias += got - ELF_PAGESTART(img->load_bias + ph->p_vaddr);
        }
        if (ph->p_offset <= eh->e_phoff && eh->e_phoff < ph->p_offset + ph->p_filesz)
            img->phdr_addr = eh->e_phoff - ph->p_offset + ph->p_vaddr;
        unsigned long k = ph->p_vaddr;
        if ((ph->p_flags & PF_X) && k < img->start_code)
            img->start_code = k;
        img->start_data = max(img->start_data, k);
        if (elf_check_segment_bounds(k, ph, TASK_SIZE_64))
            return -EINVAL;
        k = ph->p_vaddr + ph->p_filesz;
        if ((ph->p_flags & PF_X) && k > img->end_code)
            img->end_code = k;
        img->end_data = max(img->end_data, k);
        img->elf_brk = max(img->elf_brk, (unsigned long)(ph->p_vaddr + ph->p_memsz));
    }
    if (img->start_code == ~0UL)
        img->start_code = 0;
    return 0;
}

// The interpreter named by PT_INTERP, opened, with its ELF header.
struct elf_interp {
    file *filp;
    elf64_hdr *eh;
    elf64_phdr *phdrs;
};

static void elf_interp_release(elf_interp *in)
{
    kfree(in->phdrs);
    kfree(in->eh);
    if (in->filp) {
        allow_write_access(in->filp); // open_exec denied writers while it ran
        fput(in->filp);
    }
    *in = {};
}

// Reads the interpreter path of a PT_INTERP entry, opens the file and reads
// its ELF header.
[[nodiscard]] static int elf_open_interp(linux_binprm *bprm, const elf64_phdr *ph, elf_interp *in)
{
    if (elf_check_interp_size(ph->p_filesz))
        return -ENOEXEC;
    char *name = (char *)kmalloc((size_t)ph->p_filesz, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    int ret = elf_read(bprm->file, name, (size_t)ph->p_filesz, (loff_t)ph->p_offset);
    if (!ret)
        ret = elf_check_interp_path(name, ph->p_filesz);
    if (ret) {
        kfree(name);
        return ret;
    }
    file *f = open_exec(name);
    kfree(name);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    in->filp = f;
    would_dump(bprm, f);
    in->eh = (elf64_hdr *)kmalloc(sizeof(elf64_hdr), GFP_KERNEL);
    if (!in->eh)
        return -ENOMEM;
    return elf_read(f, in->eh, sizeof(elf64_hdr), 0);
}

// The random bytes taken off the stack top before the platform string.
static unsigned long elf_stack_gap(void)
{
    if ((current->personality & ADDR_NO_RANDOMIZE) || !READ_ONCE(randomize_va_space))
        return 0;
    return get_random_u32() % ELF_MIN_ALIGN;
}

int create_elf_tables(linux_binprm *bprm, const elf64_hdr *exec, unsigned long load_bias,
                      unsigned long interp_load_addr, unsigned long e_entry, unsigned long phdr_addr)
{
    mm_struct *mm = current->mm;
    const cred *c = current_cred();
    elf_stack_info si{};
    si.p = bprm->p;
    si.gap = elf_stack_gap();
    get_random_bytes(si.random, sizeof(si.random));
    si.argc = bprm->argc;
    si.envc = bprm->envc;
    si.arg_start = mm->arg_start;
    si.vdso_base = mm->context.vdso_base;
    si.minsigstksz = signal_minsigstksz;
    si.hwcap = cpu_get_elf_hwcap();
    si.hwcap2 = cpu_get_elf_hwcap2();
    si.phdr_addr = phdr_addr;
    si.phnum = exec->e_phnum;
    si.interp_base = interp_load_addr;
    si.entry = e_entry;
    si.uid = from_kuid_munged(c->user_ns, c->uid);
    si.euid = from_kuid_munged(c->user_ns, c->euid);
    si.gid = from_kgid_munged(c->user_ns, c->gid);
    si.egid = from_kgid_munged(c->user_ns, c->egid);
    si.secure = bprm->secure_exec;
    si.preserve_argv0 = (bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0) != 0;
    si.have_execfd = bprm->pass_execfd;
    si.execfd = bprm->execfd;
    si.execfn = bprm->exec_pos;
    (void)load_bias; // the program-header address already carries it
    int ret = elf_stack_prepare(&si, mm->saved_auxv, AT_VECTOR_SIZE);
    if (ret)
        return ret;
    bprm->p = si.p;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vm_area_struct *vma = find_extend_vma_locked(mm, si.p);
    mmap_write_unlock(mm);
    if (!vma)
        return -EFAULT;
    ret = elf_stack_write(&si, mm->saved_auxv);
    if (ret)
        return ret;
    mm->arg_end = si.arg_end;
    mm->env_start = si.env_start;
    mm->env_end = si.env_end;
    return 0;
}

// Sets the break after the image (or, for a static position-independent
// program, away from it) and randomizes it when the task randomizes.
static void elf_set_brk(mm_struct *mm, bool static_pie, unsigned long elf_brk, int rand_level)
{
    unsigned long brk = static_pie ? ELF_STATIC_PIE_BRK : ELF_PAGEALIGN(elf_brk);
    mm->start_brk = mm->brk = brk;
    if ((current->flags & PF_RANDOMIZE) && rand_level > 1) {
        if (!static_pie)
            mm->start_brk = mm->brk = brk + PAGE_SIZE;
        mm->start_brk = mm->brk = arch_randomize_brk(mm);
    }
}

int load_elf_binary(linux_binprm *bprm)
{
    auto *eh = (const elf64_hdr *)bprm->buf;
    elf_interp in{};
    const elf64_phdr *prop_phdr = nullptr;
    u32 arch_state = 0;
    int ret = -ENOEXEC;

    if (!elf_check_header(eh) || !bprm->file->f_op->mmap)
        return -ENOEXEC;
    elf64_phdr *phdrs = load_elf_phdrs(eh, bprm->file);
    if (!phdrs)
        return -ENOEXEC;
    unsigned int phnum = eh->e_phnum;
    for (unsigned int i = 0; i < phnum; i++) {
        if (phdrs[i].p_type == PT_GNU_PROPERTY) {
            prop_phdr = &phdrs[i];
            continue;
        }
        if (phdrs[i].p_type != PT_INTERP)
            continue;
        ret = elf_open_interp(bprm, &phdrs[i], &in);
        if (ret)
            goto out;
        break;
    }
    {
        int executable_stack = elf_stack_choice(phdrs, phnum);
        if (in.filp) {
            // a broken interpreter is the program's library problem, not "not ELF"
            ret = -ELIBBAD;
            if (memcmp(in.eh->e_ident, ELFMAG, SELFMAG) != 0 || in.eh->e_machine != EM_AARCH64)
                goto out;
            in.phdrs = load_elf_phdrs(in.eh, in.filp);
            if (!in.phdrs)
                goto out;
            prop_phdr = elf_last_property_phdr(in.phdrs, in.eh->e_phnum);
        }
        ret = parse_elf_properties(in.filp ? in.filp : bprm->file, prop_phdr, &arch_state);
        if (ret)
            goto out;

        ret = begin_new_exec(bprm);
        if (ret)
            goto out;
        // From here on the old program is gone: errors end the process.
        clear_tsk_thread_flag(current, TIF_32BIT);
        current->personality &= ~READ_IMPLIES_EXEC;
        int rand_level = READ_ONCE(randomize_va_space);
        if (!(current->personality & ADDR_NO_RANDOMIZE) && rand_level)
            current->flags |= PF_RANDOMIZE;
        else
            current->flags &= ~PF_RANDOMIZE;
        setup_new_exec(bprm);
        ret = setup_arg_pages(bprm, randomize_stack_top(STACK_TOP_64), executable_stack);
        if (ret)
            goto out;

        bool has_interp = in.filp != nullptr;
        elf_image img;
        ret = elf_map_program(bprm, eh, phdrs, has_interp, arch_state, &img);
        if (ret)
            goto out;
        unsigned long bias = img.load_bias;
        unsigned long e_entry = eh->e_entry + bias;
        unsigned long elf_entry = e_entry, interp_load_addr = 0;
        if (in.filp) {
            elf_entry = load_elf_interp(in.eh, in.filp, bias, in.phdrs, arch_state);
            if (!IS_ERR_VALUE(elf_entry)) {
                interp_load_addr = elf_entry;
                elf_entry += in.eh->e_entry;
            }
        }
        if (BAD_ADDR(elf_entry)) {
            ret = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
            goto out;
        }
        elf_interp_release(&in);
        kfree(phdrs);
        phdrs = nullptr;

        set_binfmt(&elf_format);
        ret = arch_setup_additional_pages(bprm, has_interp);
        if (ret)
            goto out;
        ret = create_elf_tables(bprm, eh, bias, interp_load_addr, e_entry, img.phdr_addr + bias);
        if (ret)
            goto out;

        mm_struct *mm = current->mm;
        mm->start_code = img.start_code + bias;
        mm->end_code = img.end_code + bias;
        mm->start_data = img.start_data + bias;
        mm->end_data = img.end_data + bias;
        mm->start_stack = bprm->p;
        elf_set_brk(mm, eh->e_type == ET_DYN && !has_interp, img.elf_brk + bias, rand_level);
        if (current->personality & MMAP_PAGE_ZERO)
            (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0); // as asked; a failure leaves no page

        finalize_exec(bprm);
        // start_thread clears every register: x0 starts at 0
        start_thread(current_pt_regs(), elf_entry, bprm->p);
        ret = 0;
    }
out:
    elf_interp_release(&in);
    kfree(phdrs);
    return ret;
}

static int __init init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);
