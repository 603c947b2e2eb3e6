// The ELF core file: header, one program header per memory area after the
// note segment, the notes describing the process and each thread, then the
// memory contents the snapshot chose.
#include <ovrel/coredump.h>
#include <ovrel/binfmts.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/elf.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/bitops.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <uapi/ovrel/elf.h>
#include <uapi/ovrel/signal.h>
#include "binfmt_elf_core.h"

// ---- notes ----

static size_t note_size(const elf_note_rec *n)
{
    // Must equal exactly what writenote emits, since these sizes fix the file offsets before a
    // note is written. Name and data are each padded to 4 bytes: the NT_PRSTATUS note takes 12 for
    // its header, 8 for "CORE" with its NUL (5 rounded up) and 392 of data, 412 in all.
    return sizeof(elf64_note) + ALIGN(strlen(n->name) + 1, 4) + ALIGN(n->datasz, 4);
}

// Stores the pointers only, so name and data have to stay alive and in place until the note has
// been written.
static void fill_note(elf_note_rec *n, const char *name, u32 type, u32 sz, void *data)
{
    n->name = name;
    n->type = type;
    n->datasz = sz;
    n->data = data;
}

static int writenote(const elf_note_rec *men, dump_context *cprm)
{
    // Header, name, padding, data, padding; the first step that fails ends the chain and gives 0.
    // The padding works on the file position, which agrees with note_size because the notes start
    // at a multiple of 4.
    elf64_note en;
    en.n_namesz = (u32)strlen(men->name) + 1;
    en.n_descsz = men->datasz;
    en.n_type = men->type;
    return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) &&
           dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) &&
           dump_align(cprm, 4);
}

static void ns_to_timeval(u64 ns, elf_timeval64 *tv)
{
    // Cuts towards zero: 2345678901 ns becomes 2 s and 345678 us.
    tv->tv_sec = (s64)(ns / 1000000000ULL);
    tv->tv_usec = (s64)((ns % 1000000000ULL) / 1000ULL);
}

// The process-wide CPU times: the dead threads' plus the live ones'.
static void group_times(task_struct *leader, u64 *ut, u64 *st)
{
    signal_struct *sig = leader->signal;
    *ut = sig->utime;
    *st = sig->stime;
    task_struct *t;
    // The read lock keeps the thread list walkable while other threads of the group may be leaving
    // it.
    rcu_read_lock();
    for_each_thread(leader, t) {
        *ut += t->utime;
        *st += t->stime;
    }
    rcu_read_unlock();
}

static void fill_prstatus(elf_prstatus_rec *prs, task_struct *p, int signr)
{
    prs->si_signo = signr;
    prs->pr_cursig = (s16)signr;
    // Only the signals pending for this thread itself; those pending for the whole group are not
    // in the record.
    prs->pr_sigpend = p->pending.signal.sig[0];
    prs->pr_sighold = p->blocked.sig[0];
    rcu_read_lock();
    prs->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    prs->pr_pid = task_pid_vnr(p);
    prs->pr_pgrp = task_pgrp_vnr(p);
    prs->pr_sid = task_session_vnr(p);
    u64 ut, st;
    // The group leader's record carries the CPU time of the whole process, any other thread's only
    // its own, so adding up all records would count the other threads twice.
    if (thread_group_leader(p)) {
        group_times(p, &ut, &st);
    } else {
        ut = p->utime;
        st = p->stime;
    }
    ns_to_timeval(ut, &prs->pr_utime);
    ns_to_timeval(st, &prs->pr_stime);
    ns_to_timeval(p->signal->cutime, &prs->pr_cutime);
    ns_to_timeval(p->signal->cstime, &prs->pr_cstime);
    // The 34 words from x0 to pstate are copied as one block, so user_regs must keep the same
    // order as pr_reg.
    memcpy(prs->pr_reg, &task_pt_regs(p)->user_regs, sizeof(prs->pr_reg));
}

int fill_psinfo(elf_prpsinfo_rec *psinfo, task_struct *p, mm_struct *mm)
{
    memset(psinfo, 0, sizeof(*psinfo));
    size_t len = mm->arg_end - mm->arg_start;
    // At most 79 bytes are taken, which leaves room for the closing NUL in the 80-byte field.
    if (len >= ELF_PRARGSZ)
        len = ELF_PRARGSZ - 1;
    // Reads through the address space that is active now, so mm has to be the caller's own. The
    // return value is the number of bytes that were not copied.
    size_t left = copy_from_user(psinfo->pr_psargs, (const char __user *)mm->arg_start, len);
    if (left) {
        // what could be read stays as read; every other field is zero
        memset(psinfo->pr_psargs + (len - left), 0, left);
        return -EFAULT;
    }
    // The arguments lie in memory separated by NULs. Turning those into spaces makes one line of
    // them: the six bytes of "ls", NUL, "-l", NUL become "ls -l " and are then terminated.
    for (size_t i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;

    rcu_read_lock();
    psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    psinfo->pr_pid = task_pid_vnr(p);
    psinfo->pr_pgrp = task_pgrp_vnr(p);
    psinfo->pr_sid = task_session_vnr(p);

    unsigned int state = READ_ONCE(p->__state);
    // ffz of the complement finds the lowest set bit, so i is that bit's number plus one, and 0
    // for a running task. State 2 has bit 1 set, which gives i = 2 and the letter D; a lowest bit
    // above 4 has no letter and shows as a dot.
    int i = state ? (int)ffz(~(unsigned long)state) + 1 : 0;
    psinfo->pr_state = (char)i;
    psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = (s8)task_nice(p);
    psinfo->pr_flag = p->flags;
    // The credentials can be replaced at any moment; the read lock keeps the set just fetched from
    // being freed while both ids are taken from it.
    rcu_read_lock();
    const cred *c = __task_cred(p);
    psinfo->pr_uid = from_kuid_munged(c->user_ns, c->uid);
    psinfo->pr_gid = from_kgid_munged(c->user_ns, c->gid);
    rcu_read_unlock();
    memcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
    return 0;
}

// The file-backed areas: count, page size, then (start, end, page offset)
// triples and the paths. 0, or an error when there is to be no note.
int fill_files_note(elf_note_rec *note, dump_context *cprm)
{
    unsigned int count = (unsigned int)cprm->vma_count;
    if (count == 0)
        return -EINVAL; // no areas at all: no note
    // The first limit keeps count * 64 within 32 bits, the second keeps the starting size below
    // the 4 MiB cap: 65535 areas pass, 65536 do not.
    if (count > 0x3ffffffU || (size_t)count * 64 >= ELF_FILE_NOTE_MAX)
        return -EINVAL;
    // A first guess of 64 bytes an area: 24 for its triple and about 40 for its path. Too small a
    // guess is mended by the retry below.
    size_t size = round_up((size_t)count * 64, PAGE_SIZE);
    char *data;
    unsigned long *start_end_ofs;
    char *name_base, *name_curpos;
    unsigned int files;
alloc:
    data = (char *)kvmalloc(size, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    // Layout: two words for count and page size, room for a triple for every area, then the names.
    // With 3 areas the names begin at byte 16 + 72 = 88, whether or not all three turn out to have
    // files.
    start_end_ofs = (unsigned long *)data + 2;
    name_base = name_curpos = (char *)(start_end_ofs + 3 * (size_t)count);
    size_t remaining = size - (size_t)(name_curpos - data);
    files = 0;
    for (int i = 0; i < cprm->vma_count; i++) {
        vma_dump_record *m = &cprm->vma_meta[i];
        if (!m->file)
            continue;
        char *filename = d_path(&m->file->f_path, name_curpos, (int)remaining);
        if (IS_ERR(filename)) {
            if (PTR_ERR(filename) == -ENAMETOOLONG) {
                // the names did not fit: a quarter more room, from the start
                kvfree(data);
                // Growth is rounded to whole pages, so each retry gains at least one: with
                // 4096-byte pages, 4096 becomes 5120 and then 8192. The cap ends the retries.
                size = size * 5 / 4;
                if (size >= ELF_FILE_NOTE_MAX)
                    return -EINVAL;
                size = round_up(size, PAGE_SIZE);
                goto alloc;
            }
            // On any other error the area is left out like one without a file, and its unused
            // triple is closed up at the end.
            continue;
        }
        // d_path writes at the end of the room: move the name down
        size_t n = strlen(filename) + 1;
        // Source and target can overlap when little room is left, hence memmove. Names end up
        // packed one after another, each with its NUL, in the order of the triples.
        memmove(name_curpos, filename, n);
        name_curpos += n;
        remaining -= n;
        *start_end_ofs++ = m->start;
        *start_end_ofs++ = m->end;
        *start_end_ofs++ = m->pgoff;
        files++;
    }
    ((unsigned long *)data)[0] = files;
    ((unsigned long *)data)[1] = PAGE_SIZE;
    // fewer files than areas: close the gap before the names
    unsigned int n = count - files;
    // Readers expect the names right behind the last triple. With 3 areas and 1 file, two triples
    // of 24 bytes are unused, so the names move down 48 bytes, from 88 to 40.
    if (n) {
        size_t shift = (size_t)n * 3 * sizeof(unsigned long);
        memmove(name_base - shift, name_base, (size_t)(name_curpos - name_base));
        name_curpos -= shift;
    }
    // The note is filled in only on success and then owns the buffer; on every error path
    // note->data is left as it was.
    fill_note(note, "CORE", NT_FILE, (u32)(name_curpos - data), data);
    return 0;
}

// ---- per thread ----

static void fill_thread_core_info(elf_thread_core_info *t, long signr, size_t *total)
{
    task_struct *p = t->task;
    if (p == current)
        fpsimd_preserve_current_state(); // the live registers into the task
    fill_prstatus(&t->prstatus, p, (int)signr);
    int n = 0;
    // the floating-point and SIMD registers exist on every CPU here
    memcpy(&t->fpregs, &p->thread.fp_regs, sizeof(t->fpregs));
    // The notes point into t itself, so t must neither move nor be freed before they are written.
    // A further register set needs ELF_THREAD_NOTES raised as well, as notes has exactly the three
    // slots used here.
    fill_note(&t->notes[n++], "CORE", NT_PRFPREG, sizeof(t->fpregs), &t->fpregs);
    t->prstatus.pr_fpvalid = 1;
    t->tls[0] = p->thread.tp_value;
    t->tls[1] = p->thread.tpidr2_el0;
    fill_note(&t->notes[n++], "OVREL", NT_ARM_TLS, sizeof(t->tls), t->tls);
    // FIXME: the hardware breakpoint and watchpoint sets, SVE, the pointer
    // authentication masks and keys and the tagged-address control are
    // written once register-set views of the architecture exist.
    t->syscallno = task_pt_regs(p)->syscallno;
    fill_note(&t->notes[n++], "OVREL", NT_ARM_SYSTEM_CALL, sizeof(t->syscallno), &t->syscallno);
    t->num_notes = n;
    fill_note(&t->prstatus_note, "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
    *total += note_size(&t->prstatus_note);
    for (int i = 0; i < n; i++)
        *total += note_size(&t->notes[i]);
}

static void free_note_info(elf_note_info *info)
{
    // Also called on a half-filled info: thread_count covers only the entries that were allocated,
    // and the pointers not reached are still null from the caller's zero initialisation.
    for (int i = 0; i < info->thread_count; i++)
        kfree(info->threads[i]);
    kfree(info->threads);
    kfree(info->psinfo.data);
    kvfree(info->files.data);
}

// Returns 1 when the notes are ready and 0 when memory ran out. Nothing held by info is freed here
// on failure; that is left to free_note_info, which the caller runs either way.
static int fill_note_info(elf_note_info *info, const kernel_siginfo *siginfo, dump_context *cprm)
{
    task_struct *dump_task = current;
    auto *psinfo = (elf_prpsinfo_rec *)kmalloc(sizeof(elf_prpsinfo_rec), GFP_KERNEL);
    if (!psinfo)
        return 0;
    fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

    // The first call, without an array, only asks for the number of threads; the second fills an
    // array of that size.
    int nr = dump_collect_threads(nullptr, 0);
    info->threads = (elf_thread_core_info **)kcalloc((size_t)nr, sizeof(void *), GFP_KERNEL);
    auto **tasks = (task_struct **)kcalloc((size_t)nr, sizeof(task_struct *), GFP_KERNEL);
    if (!info->threads || !tasks) {
        kfree(tasks);
        return 0;
    }
    (void)dump_collect_threads(tasks, nr);
    for (int i = 0; i < nr; i++) {
        // Zeroed because the padding and the si_code and si_errno fields of the status record are
        // never set, yet go to the file with the rest.
        auto *t = (elf_thread_core_info *)kzalloc(sizeof(elf_thread_core_info), GFP_KERNEL);
        if (!t) {
            kfree(tasks);
            return 0;
        }
        t->task = tasks[i];
        info->threads[i] = t;
        // Raised with every entry, so that a failure on a later thread still lets free_note_info
        // release the earlier ones.
        info->thread_count = i + 1;
        fill_thread_core_info(t, siginfo->si_signo, &info->size);
    }
    kfree(tasks);

    (void)fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm);
    info->size += note_size(&info->psinfo);

    // The note is always 128 bytes long; whatever lies past the end of kernel_siginfo stays zero.
    memset(info->csigdata, 0, sizeof(info->csigdata));
    memcpy(info->csigdata, siginfo, sizeof(kernel_siginfo));
    fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
    info->size += note_size(&info->signote);

    // the auxiliary vector through its terminating pair
    unsigned long *auxv = dump_task->mm->saved_auxv;
    // Counts words, two for a pair, and includes the AT_NULL pair: a vector with three entries
    // before it gives i = 8, a note of 64 bytes. The second condition stops the walk at the end of
    // the array if no AT_NULL is found.
    int i = 0;
    do
        i += 2;
    while (auxv[i - 2] != AT_NULL && i < AT_VECTOR_SIZE);
    fill_note(&info->auxv, "CORE", NT_AUXV, (u32)(i * sizeof(unsigned long)), auxv);
    info->size += note_size(&info->auxv);

    // This note is optional. Without it files.data stays null, its size is not counted, and
    // write_note_info leaves it out.
    if (fill_files_note(&info->files, cprm) == 0)
        info->size += note_size(&info->files);
    return 1;
}

static int write_note_info(elf_note_info *info, dump_context *cprm)
{
    // The order matters to readers, which take each NT_PRSTATUS as the start of a new thread and
    // give it the register notes that follow. Every note written here must have been counted in
    // info->size, and the other way round.
    for (int i = 0; i < info->thread_count; i++) {
        elf_thread_core_info *t = info->threads[i];
        if (!writenote(&t->prstatus_note, cprm))
            return 0;
        // the process notes follow the dumping thread's status
        if (i == 0) {
            if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
                !writenote(&info->auxv, cprm))
                return 0;
            if (info->files.data && !writenote(&info->files, cprm))
                return 0;
        }
        for (int n = 0; n < t->num_notes; n++)
            if (!writenote(&t->notes[n], cprm))
                return 0;
    }
    return 1;
}

static void fill_elf_header(elf64_hdr *elf, int segs)
{
    memset(elf, 0, sizeof(*elf));
    memcpy(elf->e_ident, ELFMAG, SELFMAG);
    elf->e_ident[EI_CLASS] = ELFCLASS64;
    elf->e_ident[EI_DATA] = ELFDATA2LSB;
    elf->e_ident[EI_VERSION] = EV_CURRENT;
    elf->e_type = ET_CORE;
    elf->e_machine = EM_AARCH64;
    elf->e_version = EV_CURRENT;
    elf->e_phoff = sizeof(elf64_hdr);
    elf->e_ehsize = sizeof(elf64_hdr);
    elf->e_phentsize = sizeof(elf64_phdr);
    // segs has already been capped by the caller to what fits in 16 bits.
    elf->e_phnum = (u16)segs;
}

bool elf_core_dump(dump_context *cprm)
{
    elf_note_info info = {};
    bool has_dumped = false;
    // the notes and the areas: one segment each
    int segs = cprm->vma_count + 1;
    // PN_XNUM itself also selects the extended form: 65533 areas make 65534 segments, stored
    // directly, while 65534 areas make 65535, which reads as the marker and so needs the section
    // header.
    u16 e_phnum = segs > PN_XNUM ? PN_XNUM : (u16)segs;
    elf64_hdr elf;
    elf64_shdr shdr = {};

    if (!fill_note_info(&info, cprm->siginfo, cprm))
        goto end_coredump;
    // From here on the result is true even if a later write fails, as it says that a dump was
    // begun and not that it is complete.
    has_dumped = true;
    {
        fill_elf_header(&elf, e_phnum);
        // All offsets are worked out before the first write, from the real segment count and not
        // the capped one. With 3 areas there are 4 program headers of 56 bytes, so the notes start
        // at 64 + 224 = 288.
        loff_t offset = (loff_t)sizeof(elf64_hdr) + (loff_t)segs * (loff_t)sizeof(elf64_phdr);
        loff_t note_off = offset;
        offset += (loff_t)info.size;
        loff_t dataoff = round_up(offset, (loff_t)ELF_EXEC_PAGESIZE);
        // Holds only if vma_data_size is the sum of all dump_size values, because the section
        // header is emitted right after the last area.
        loff_t e_shoff = dataoff + (loff_t)cprm->vma_data_size;
        if (e_phnum == PN_XNUM) {
            // the real count lives in the one section header at the end
            shdr.sh_type = SHT_NULL;
            shdr.sh_size = 1;
            shdr.sh_info = (u32)segs;
            elf.e_shoff = (u64)e_shoff;
            elf.e_shentsize = sizeof(elf64_shdr);
            elf.e_shnum = 1;
            elf.e_shstrndx = SHN_UNDEF;
        }
        if (!dump_emit(cprm, &elf, sizeof(elf)))
            goto end_coredump;

        elf64_phdr phdr = {};
        phdr.p_type = PT_NOTE;
        phdr.p_offset = (u64)note_off;
        phdr.p_filesz = info.size;
        if (!dump_emit(cprm, &phdr, sizeof(phdr)))
            goto end_coredump;
        loff_t off = dataoff;
        for (int i = 0; i < cprm->vma_count; i++) {
            vma_dump_record *m = &cprm->vma_meta[i];
            elf64_phdr p = {};
            p.p_type = PT_LOAD;
            p.p_offset = (u64)off;
            p.p_vaddr = m->start;
            p.p_paddr = 0;
            // File size may be smaller than memory size, down to 0, when the snapshot chose to
            // leave contents out; the address range is still described in full.
            p.p_filesz = m->dump_size;
            p.p_memsz = m->end - m->start;
            off += (loff_t)m->dump_size;
            p.p_flags = (m->flags & VM_READ ? PF_R : 0) | (m->flags & VM_WRITE ? PF_W : 0) |
                        (m->flags & VM_EXEC ? PF_X : 0);
            p.p_align = ELF_EXEC_PAGESIZE;
            if (!dump_emit(cprm, &p, sizeof(p)))
                goto end_coredump;
        }
        if (!write_note_info(&info, cprm))
            goto end_coredump;
        // Fills the gap between the notes and the page boundary promised in the program headers.
        dump_skip_to(cprm, (unsigned long)dataoff);
        // Must visit the areas in the same order and with the same sizes as the loop above, or the
        // p_offset values already written would point at the wrong data.
        for (int i = 0; i < cprm->vma_count; i++) {
            vma_dump_record *m = &cprm->vma_meta[i];
            if (!dump_user_range(cprm, m->start, m->dump_size))
                goto end_coredump;
        }
        if (e_phnum == PN_XNUM && !dump_emit(cprm, &shdr, sizeof(shdr)))
            goto end_coredump;
    }
end_coredump:
    // Reached on success and on failure alike, and the only place where the notes are released.
    free_note_info(&info);
    return has_dumped;
}
