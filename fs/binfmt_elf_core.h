#pragma once
// The records of an ELF core file's notes (native 64-bit layout), shared
// between the writer and its tests.
#include <ovrel/types.h>

struct task_struct;
struct mm_struct;
struct dump_context;

// Identification bytes and the few constants the loader's header lacks.
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define ELFCLASS64 2
#define ELFDATA2LSB 1
#define EV_CURRENT 1
#define SHT_NULL 0
#define SHN_UNDEF 0
// e_phnum of a file with too many segments: the count is in sh_info.
#define PN_XNUM 0xffff

// Note types.
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45
#define NT_ARM_TLS 0x401
#define NT_ARM_SYSTEM_CALL 0x404

// Bytes of the argument area kept in NT_PRPSINFO (with its NUL).
#define ELF_PRARGSZ 80
// No NT_FILE note reaches this size.
#define ELF_FILE_NOTE_MAX (4UL << 20)

struct elf64_shdr {
    u32 sh_name, sh_type;
    u64 sh_flags, sh_addr, sh_offset, sh_size;
    u32 sh_link, sh_info;
    u64 sh_addralign, sh_entsize;
};
static_assert(sizeof(elf64_shdr) == 64);

struct elf_timeval64 {
    s64 tv_sec, tv_usec;
};

// NT_PRSTATUS: one per thread.
struct elf_prstatus_rec {
    s32 si_signo, si_code, si_errno;
    s16 pr_cursig;
    u16 pad0;
    u64 pr_sigpend, pr_sighold;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    elf_timeval64 pr_utime, pr_stime, pr_cutime, pr_cstime;
    u64 pr_reg[34]; // x0-x30, sp, pc, pstate
    s32 pr_fpvalid;
    s32 pad1;
};
static_assert(sizeof(elf_prstatus_rec) == 392);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_cursig) == 12);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_sigpend) == 16);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_pid) == 32);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_utime) == 48);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_cstime) == 96);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_reg) == 112);
static_assert(__builtin_offsetof(elf_prstatus_rec, pr_fpvalid) == 384);

// NT_PRPSINFO: the thread-group leader.
struct elf_prpsinfo_rec {
    char pr_state, pr_sname, pr_zomb;
    s8 pr_nice;
    u32 pad0;
    u64 pr_flag;
    u32 pr_uid, pr_gid;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(elf_prpsinfo_rec) == 136);
static_assert(__builtin_offsetof(elf_prpsinfo_rec, pr_flag) == 8);
static_assert(__builtin_offsetof(elf_prpsinfo_rec, pr_uid) == 16);
static_assert(__builtin_offsetof(elf_prpsinfo_rec, pr_pid) == 24);
static_assert(__builtin_offsetof(elf_prpsinfo_rec, pr_fname) == 40);
static_assert(__builtin_offsetof(elf_prpsinfo_rec, pr_psargs) == 56);

// A note in memory.
struct elf_note_rec {
    const char *name;
    u32 type;
    u32 datasz;
    void *data;
};

// The notes of one thread: its status, then its register sets.
#define ELF_THREAD_NOTES 3
struct elf_thread_core_info {
    task_struct *task;
    elf_prstatus_rec prstatus;
    elf_note_rec prstatus_note;
    u8 fpregs[528];
    u64 tls[2];
    s32 syscallno;
    int num_notes;
    elf_note_rec notes[ELF_THREAD_NOTES];
};

struct elf_note_info {
    elf_thread_core_info **threads;
    int thread_count;
    elf_note_rec psinfo, signote, auxv, files;
    u8 csigdata[128];
    size_t size; // of all notes
};

// Fills the process information of p: 0, or -EFAULT when the argument
// area could not be read whole (the record then holds only what was read).
int fill_psinfo(elf_prpsinfo_rec *psinfo, task_struct *p, mm_struct *mm);
// Builds NT_FILE from the snapshot: 0, or an error when there is no note.
int fill_files_note(elf_note_rec *note, dump_context *cprm);
// The native ELF writer of the format record.
bool elf_core_dump(dump_context *cprm);
