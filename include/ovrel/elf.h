#pragma once
// The ELF program loader: its constants, the object-free rules it applies to
// headers, notes and placement (also compiled for the host), and the
// initial-stack builder.
#include <ovrel/binfmts.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/types.h>
#include <uapi/ovrel/elf.h>

struct file;
struct linux_binprm;

// Pages as the loader sees them.
#define ELF_MIN_ALIGN 4096UL
#define ELF_PAGESTART(v) ((unsigned long)(v) & ~(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((unsigned long)(v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((unsigned long)(v) + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1))

// Limits of what the loader reads from a file.
#define ELF_PHDR_TABLE_MAX 4096UL     // bytes of program headers (73 entries)
#define ELF_INTERP_PATH_MAX 4096UL    // bytes of the interpreter path, NUL included
#define ELF_PROPERTY_NOTE_MAX 1024UL  // bytes of a property note
#define ELF_PROPERTY_ALIGN 8U
// Where a position-independent program with an interpreter goes: two thirds
// of the 48-bit user range.
#define ELF_ET_DYN_BASE 0xaaaaaaaaaaaaUL
#define ELF_EXEC_PAGESIZE 4096
#define ELF_CLKTCK 100
#define ELF_PLATFORM "aarch64"
// The break of a static position-independent program starts here, away from
// the program itself (which the address-space code placed low).
#define ELF_STATIC_PIE_BRK ELF_PAGEALIGN(ELF_ET_DYN_BASE)
// Longest argument or environment string the stack builder measures.
#define ELF_MAX_ARG_STRLEN ((long)MAX_ARG_STRLEN)

// Bits of the loader's architecture state word.
#define ELF_ARCH_STATE_BTI 0x1U

// The smallest core-size limit worth dumping.
#define ELF_MIN_COREDUMP 4096


// ---- rules over headers (no file, no address space) ----

// The file header checks: magic, ET_EXEC or ET_DYN, the AArch64 machine.
bool elf_check_header(const elf64_hdr *eh);
// Size in bytes of the program-header table the header announces:
// e_phentsize must be 56 and the table 1 to 4096 bytes; -ENOEXEC otherwise.
[[nodiscard]] long elf_phdr_table_size(const elf64_hdr *eh);
// The size of a PT_INTERP segment must allow a path and its NUL and stay
// within 4096 bytes: 0 or -ENOEXEC.
[[nodiscard]] int elf_check_interp_size(u64 filesz);
// The interpreter path as read: its last byte must be NUL. 0 or -ENOEXEC.
[[nodiscard]] int elf_check_interp_path(const char *path, u64 len);
// The executable-stack choice of the table: the last PT_GNU_STACK decides.
int elf_stack_choice(const elf64_phdr *phdrs, unsigned int phnum);
// The last PT_GNU_PROPERTY entry of a table, or NULL.
const elf64_phdr *elf_last_property_phdr(const elf64_phdr *phdrs, unsigned int phnum);
// Checks a property note of `len` bytes as read from the file and sets
// ELF_ARCH_STATE_BTI in *arch_state when the program asks for branch-target
// identification and `bti_supported`. 0, -ENOEXEC or -EIO (a note shorter
// than its 16-byte head).
[[nodiscard]] int elf_parse_property_note(const void *buf, long len, u32 *arch_state, bool bti_supported);
// The protection of a segment from its p_flags, with PROT_BTI added to an
// executable segment of the object whose note was read.
unsigned long elf_segment_prot(u32 p_flags, u32 arch_state, bool has_interp, bool is_interp);
// Bounds of a segment after mapping, at its final address: -EINVAL (-ENOMEM
// for the interpreter's) when it reaches past the task size.
[[nodiscard]] int elf_check_segment_bounds(unsigned long vaddr, const elf64_phdr *ph, unsigned long task_size);

// The placement of a program's first segment. `span` covers every PT_LOAD
// from the lowest page start to the highest end; `align` is the largest
// power-of-two p_align (page-rounded), 0 when none; `bias` the load bias the
// first segment is asked for; `map_flags` its MAP_* flags. `probe` asks the
// caller to map the span once without a fixed address and feed the result
// to elf_bias_after_probe (a static position-independent program that wants
// more than page alignment).
struct elf_load_plan {
    unsigned long span;
    unsigned long align;
    unsigned long bias;
    unsigned long map_flags;
    bool probe;
};
// The plan for a program: ET_EXEC at its link address; ET_DYN with an
// interpreter at ELF_ET_DYN_BASE plus `rnd` (the caller's random offset,
// 0 unless randomizing); ET_DYN without one where the address-space code
// chooses. 0 or -EINVAL (no PT_LOAD, or a zero span).
[[nodiscard]] int elf_plan_load(const elf64_hdr *eh, const elf64_phdr *phdrs, unsigned int phnum,
                                bool has_interp, unsigned long rnd, elf_load_plan *plan);
// The bias of a probed static position-independent program, given where the
// address-space code put the probe mapping.
unsigned long elf_bias_after_probe(const elf_load_plan *plan, unsigned long probed, unsigned long first_vaddr);
// The span of the PT_LOAD entries of a table (0 when there are none).
unsigned long elf_total_mapping_size(const elf64_phdr *phdrs, unsigned int phnum);

// ---- the initial stack ----

// What the stack builder needs, gathered by the loader. Addresses are user
// addresses; `p` is the exec core's stack pointer below the strings and is
// replaced by the final stack pointer.
struct elf_stack_info {
    unsigned long p;
    unsigned long gap;            // random bytes subtracted before rounding (0..4095)
    u8 random[16];                // the AT_RANDOM bytes
    int argc, envc;
    unsigned long arg_start;      // the first argument string
    unsigned long vdso_base;
    unsigned long minsigstksz;    // 0 when unknown
    unsigned long hwcap, hwcap2;
    unsigned long phdr_addr;      // program headers in memory (bias included)
    unsigned long phnum;
    unsigned long interp_base;    // 0 without an interpreter
    unsigned long entry;          // the program's own entry (bias included)
    unsigned long uid, euid, gid, egid;
    bool secure;
    bool preserve_argv0;          // the interpreter flag "preserve argv[0]"
    bool have_execfd;
    int execfd;
    unsigned long execfn;         // user address of the executed file name
    // results
    unsigned long arg_end, env_start, env_end;
    unsigned long n_auxv_words;   // words of the vector, AT_NULL included
};

// Fills `saved` (`words` long) with the auxiliary vector, zeroing the rest;
// `platform` and `random` are the user addresses of those two. Answers the
// number of words written including the AT_NULL pair.
unsigned long elf_fill_auxv(unsigned long *saved, unsigned long words, const elf_stack_info *si,
                            unsigned long platform, unsigned long random);
// First half of the build: aligns p, copies the platform string and the
// random bytes below it, fills the saved vector and sets si->p to the final
// stack pointer. 0 or -EFAULT.
[[nodiscard]] int elf_stack_prepare(elf_stack_info *si, unsigned long *saved, unsigned long words);
// Second half, once the stack area covers si->p: writes argc, the argument
// and environment pointers and the vector; sets the argument and
// environment bounds. 0, -EFAULT or -EINVAL (a string of length 0 or above
// ELF_MAX_ARG_STRLEN).
[[nodiscard]] int elf_stack_write(elf_stack_info *si, const unsigned long *saved);

// ---- the loader ----

// Reads the program-header table of `eh` from `filp` (kmalloc'ed, the
// caller frees it) or NULL on any failure.
elf64_phdr *load_elf_phdrs(const elf64_hdr *eh, file *filp);
// Reads and checks the property note `phdr` points at (none: 0).
[[nodiscard]] int parse_elf_properties(file *filp, const elf64_phdr *phdr, u32 *arch_state);
// The format's load operation: 0, -ENOEXEC for files of other formats, or
// another negative error.
[[nodiscard]] int load_elf_binary(linux_binprm *bprm);
// Builds the initial stack of a new ELF program (see elf_stack_info).
[[nodiscard]] int create_elf_tables(linux_binprm *bprm, const elf64_hdr *exec, unsigned long load_bias,
                                    unsigned long interp_load_addr, unsigned long e_entry,
                                    unsigned long phdr_addr);
