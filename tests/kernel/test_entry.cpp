// Entry from user space and back, in the running kernel: a page of code
// runs at EL0 (64-bit and 32-bit) and comes back through SVC and an
// undefined instruction by the real vectors (the hardening copy or the
// isolation trampoline this CPU model selected); the vector selection
// itself; the task switch; SDEI entry with a made-up event; and SVE vector
// lengths at EL1 whichever level the kernel was entered at.
#include <ovrel/ktest.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/preempt.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/sdei.h>
#include <asm/setup.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include "ktest_el0.h"
#include <ovrel/signal.h>

extern "C" u64 reserved_pg_dir[];

// Callee-saved registers, SP and DAIF of the caller of ktest_el0_enter.
struct ktest_jmpbuf {
    unsigned long x19_x30[12];
    unsigned long sp;
    unsigned long daif;
};
static_assert(sizeof(pt_regs) == 336);

// ktest_el0_enter(regs, jb): pushes a copy of regs as the user-entry record
// and leaves through ret_from_fork (no kernel-thread function) to user space.
// Control comes back, as a return with value 1, when ktest_el0_leave(jb)
// is called from a handler of the user program's exceptions.
__asm__(".pushsection .text.ktest_el0, \"ax\"\n"
        ".globl ktest_el0_enter\n"
        ".type ktest_el0_enter, %function\n"
        ".balign 4\n"
        "ktest_el0_enter:\n"
        "    stp x19, x20, [x1, #0]\n"
        "    stp x21, x22, [x1, #16]\n"
        "    stp x23, x24, [x1, #32]\n"
        "    stp x25, x26, [x1, #48]\n"
        "    stp x27, x28, [x1, #64]\n"
        "    stp x29, x30, [x1, #80]\n"
        "    mov x2, sp\n"
        "    str x2, [x1, #96]\n"
        "    mrs x2, daif\n"
        "    str x2, [x1, #104]\n"
        "    msr daifset, #0xf\n"
        "    sub sp, sp, #336\n"
        "    mov x2, #0\n"
        "1:  ldr x3, [x0, x2]\n"
        "    str x3, [sp, x2]\n"
        "    add x2, x2, #8\n"
        "    cmp x2, #336\n"
        "    b.lo 1b\n"
        "    mov x19, xzr\n"
        "    b ret_from_fork\n"
        ".size ktest_el0_enter, . - ktest_el0_enter\n"
        ".globl ktest_el0_leave\n"
        ".type ktest_el0_leave, %function\n"
        "ktest_el0_leave:\n"
        "    ldp x19, x20, [x0, #0]\n"
        "    ldp x21, x22, [x0, #16]\n"
        "    ldp x23, x24, [x0, #32]\n"
        "    ldp x25, x26, [x0, #48]\n"
        "    ldp x27, x28, [x0, #64]\n"
        "    ldp x29, x30, [x0, #80]\n"
        "    ldr x2, [x0, #96]\n"
        "    mov sp, x2\n"
        "    ldr x2, [x0, #104]\n"
        "    msr daif, x2\n"
        "    mov x0, #1\n"
        "    ret\n"
        ".size ktest_el0_leave, . - ktest_el0_leave\n"
        // The 64-bit user program: recognisable x29/x30 across a system
        // call, then the undefined instruction that ends the visit.
        ".pushsection .rodata.ktest_el0_prog, \"a\"\n"
        ".balign 4\n"
        ".globl ktest_el0_prog, ktest_el0_prog_udf, ktest_el0_prog_end\n"
        "ktest_el0_prog:\n"
        "    movz x29, #0x2929\n"
        "    movz x30, #0x3030\n"
        "    movz x8, #0x1234\n"
        "    movz x0, #7\n"
        "    svc #0\n"
        "ktest_el0_prog_udf:\n"
        "    udf #0x7e5\n"
        "    b .\n"
        "ktest_el0_prog_end:\n"
        // The same with bit 4 set in x22, the bit that tells a 32-bit
        // return in the saved PSTATE: the task's own x22 must not decide
        // how its x29 leaves through the trampoline.
        ".balign 4\n"
        ".globl ktest_el0_prog_x22, ktest_el0_prog_x22_end\n"
        "ktest_el0_prog_x22:\n"
        "    movz x22, #0x10\n"
        "    movz x29, #0x2929\n"
        "    movz x8, #0x1234\n"
        "    svc #0\n"
        "    udf #0x7e5\n"
        "ktest_el0_prog_x22_end:\n"
        // A 64-bit program that signs 0x1000 with instruction key A.
        ".balign 4\n"
        ".globl ktest_el0_prog_pac, ktest_el0_prog_pac_end\n"
        "ktest_el0_prog_pac:\n"
        "    movz x9, #0x1000\n"
        "    .inst 0xdac123e9\n" // paciza x9
        "    udf #0x7e5\n"
        "ktest_el0_prog_pac_end:\n"
        // A 64-bit program reading ID registers, which EL0 cannot read
        // itself: x3 is preset so that the zero read shows, and the read
        // into XZR must still move on.
        ".balign 4\n"
        ".globl ktest_el0_prog_mrs, ktest_el0_prog_mrs_udf, ktest_el0_prog_mrs_end\n"
        "ktest_el0_prog_mrs:\n"
        "    movz x3, #0x3333\n"
        "    movz x5, #0x5555\n"
        "    .inst 0xd5380400\n" // mrs x0, id_aa64pfr0_el1
        "    .inst 0xd5380601\n" // mrs x1, id_aa64isar0_el1
        "    .inst 0xd5380002\n" // mrs x2, midr_el1
        "    .inst 0xd53805e3\n" // mrs x3, s3_0_c0_c5_7 (unallocated)
        "    .inst 0xd53800a4\n" // mrs x4, mpidr_el1
        "    .inst 0xd53800c5\n" // mrs x5, revidr_el1
        "    .inst 0xd538041f\n" // mrs xzr, id_aa64pfr0_el1
        "ktest_el0_prog_mrs_udf:\n"
        "    udf #0x7e5\n"
        "ktest_el0_prog_mrs_end:\n"
        // The same for a 32-bit (A32) task: r7 = 0x12, r0 = 7, SVC, UDF.
        ".balign 4\n"
        ".globl ktest_el0_prog32, ktest_el0_prog32_udf, ktest_el0_prog32_end\n"
        "ktest_el0_prog32:\n"
        "    .inst 0xe3a07012\n"
        "    .inst 0xe3a00007\n"
        "    .inst 0xef000000\n"
        "ktest_el0_prog32_udf:\n"
        "    .inst 0xe7f000f0\n"
        "ktest_el0_prog32_end:\n"
        ".popsection\n"
        ".popsection\n");
extern "C" long ktest_el0_enter(const pt_regs *regs, ktest_jmpbuf *jb);
extern "C" [[noreturn]] void ktest_el0_leave(ktest_jmpbuf *jb);
extern "C" const char ktest_el0_prog[], ktest_el0_prog_udf[], ktest_el0_prog_end[];
extern "C" const char ktest_el0_prog32[], ktest_el0_prog32_udf[], ktest_el0_prog32_end[];
extern "C" const char ktest_el0_prog_x22[], ktest_el0_prog_x22_end[];
extern "C" const char ktest_el0_prog_pac[], ktest_el0_prog_pac_end[];
extern "C" const char ktest_el0_prog_mrs[], ktest_el0_prog_mrs_udf[], ktest_el0_prog_mrs_end[];

#define PSR_MODE_USR32 0x10

static ktest_jmpbuf el0_jb;
pt_regs el0_seen;
static unsigned long el0_seen_tpidrro;
static unsigned long el0_seen_key_lo;

// The undefined instruction that ends a visit: no lock is held while an
// undefined-instruction hook runs, so it can leave for the test directly.
static int ktest_el0_udf(pt_regs *regs, u32 instr)
{
    el0_seen = *regs;
    el0_seen_tpidrro = read_sysreg(tpidrro_el0);
    if (system_has_cap(ARM64_HAS_ADDRESS_AUTH))
        el0_seen_key_lo = read_sysreg(S3_0_C2_C1_0); // APIAKEYLO_EL1
    ktest_el0_leave(&el0_jb);
}

// Pages of the test's user tables, freed afterwards.
static unsigned long el0_pages[8];
static int el0_nr_pages;

static phys_addr_t ktest_pgtable_alloc(int shift)
{
    unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    if (!page || el0_nr_pages == (int)ARRAY_SIZE(el0_pages))
        return 0;
    el0_pages[el0_nr_pages++] = page;
    return __pa(page);
}

static void local_tlb_flush(void)
{
    __asm__ __volatile__("dsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");
}

// Runs a user program of one page at KTEST_USER_VA in user mode `pstate`
// until it reaches its undefined instruction `udf`; answers whether it got
// there, with its registers in el0_seen.
bool ktest_run_user(const char *prog, size_t len, unsigned long pstate, u32 udf)
{
    el0_nr_pages = 0;
    unsigned long code = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    unsigned long pgd = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    if (!code || !pgd) {
        free_pages(code, 0);
        free_pages(pgd, 0);
        return false;
    }

    memcpy((void *)code, prog, len);
    caches_clean_inval_pou(code, code + len);

    // user read-only and executable, never executable by the kernel
    u64 prot = PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_NG | PTE_USER | PTE_RDONLY | PTE_PXN |
               PTE_ATTRINDX(MT_NORMAL);
    __create_pgd_mapping((u64 *)pgd, __pa(code), KTEST_USER_VA, PAGE_SIZE, prot,
                         ktest_pgtable_alloc, NO_BLOCK_MAPPINGS);
    // the builder makes kernel tables, which forbid user execution below them
    u64 *table = (u64 *)pgd;
    unsigned idx[] = {pgd_index(KTEST_USER_VA), pud_index(KTEST_USER_VA), pmd_index(KTEST_USER_VA)};
    for (unsigned level = 0; level < 3; level++) {
        table[idx[level]] &= ~PMD_TABLE_UXN;
        table = (u64 *)__va(pte_phys_val(table[idx[level]]));
    }

    undef_hook hook = {};
    hook.instr_mask = 0xffffffff;
    hook.instr_val = udf;
    hook.pstate_mask = PSR_MODE32_BIT | PSR_MODE_MASK;
    hook.pstate_val = pstate;
    hook.fn = ktest_el0_udf;
    register_undef_hook(&hook);

    write_sysreg(__pa(pgd), ttbr0_el1);
    local_tlb_flush();

    pt_regs regs = {};
    regs.pc = KTEST_USER_VA;
    regs.pstate = pstate;
    regs.sp = KTEST_USER_VA + PAGE_SIZE; // unused by the programs
    regs.syscallno = NO_SYSCALL;
    memset(&el0_seen, 0, sizeof(el0_seen));

    long back = ktest_el0_enter(&regs, &el0_jb);
    // A fault the program took on purpose queued a signal for this task,
    // which would be delivered on its next way to user space: drop it.
    flush_signals(current);

    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    local_tlb_flush();
    unregister_undef_hook(&hook);
    for (int i = 0; i < el0_nr_pages; i++)
        free_pages(el0_pages[i], 0);
    free_pages(pgd, 0);
    free_pages(code, 0);
    return back == 1;
}

KTEST(entry_user_round_trip)
{
    int preempt_before = preempt_count();
    KASSERT(ktest_run_user(ktest_el0_prog, (size_t)(ktest_el0_prog_end - ktest_el0_prog),
                           PSR_MODE_EL0t, 0x000007e5));

    // the program ran at EL0 up to its UDF, through one system call
    KEXPECT(el0_seen.pc == KTEST_USER_VA + (unsigned long)(ktest_el0_prog_udf - ktest_el0_prog));
    KEXPECT((el0_seen.pstate & PSR_MODE_MASK) == PSR_MODE_EL0t);
    KEXPECT(el0_seen.regs[0] == (u64)-ENOSYS);
    KEXPECT(el0_seen.regs[8] == 0x1234);
    // x29 and x30 survive the hardening and trampoline entries and exits,
    // which park them in system registers
    KEXPECT(el0_seen.regs[29] == 0x2929);
    KEXPECT(el0_seen.regs[30] == 0x3030);
    KEXPECT(el0_seen.syscallno == NO_SYSCALL);
    // the parking register is left clear for the 64-bit task
    KEXPECT(el0_seen_tpidrro == 0);
    KEXPECT(read_sysreg(tpidrro_el0) == 0);
    KEXPECT(preempt_count() == preempt_before);
    // the kernel's tables are live again
    // the ASID field follows whichever address space the task borrows
    KEXPECT((read_sysreg(ttbr1_el1) & ~(0xffffUL << 48)) == __pa_symbol(swapper_pg_dir));
}

// A 64-bit task whose x22 looks like a 32-bit PSTATE keeps its x29 across
// a system call.
KTEST(entry_user_x29_kept_whatever_x22)
{
    KASSERT(ktest_run_user(ktest_el0_prog_x22, (size_t)(ktest_el0_prog_x22_end - ktest_el0_prog_x22),
                           PSR_MODE_EL0t, 0x000007e5));
    KEXPECT(el0_seen.regs[22] == 0x10);
    KEXPECT(el0_seen.regs[29] == 0x2929);
}

// The same through the 32-bit entries, whose alternate entry zeroes x30
// instead of taking it from TPIDRRO_EL0 (a 32-bit task's TLS register).
KTEST(entry_user_round_trip_32bit)
{
    if (!system_supports_32bit_el0())
        return;
    KASSERT(ktest_run_user(ktest_el0_prog32, (size_t)(ktest_el0_prog32_end - ktest_el0_prog32),
                           PSR_MODE_USR32, 0xe7f000f0));
    KEXPECT(el0_seen.pc ==
            KTEST_USER_VA + (unsigned long)(ktest_el0_prog32_udf - ktest_el0_prog32));
    KEXPECT((el0_seen.pstate & (PSR_MODE32_BIT | PSR_MODE_MASK)) == PSR_MODE_USR32);
    // a 32-bit task's registers are the low halves
    KEXPECT(el0_seen.regs[0] == (u32)-ENOSYS);
    KEXPECT(el0_seen.regs[7] == 0x12);
    KEXPECT(el0_seen.regs[30] == 0);
    KEXPECT(el0_seen.syscallno == NO_SYSCALL);
    // the ASID field follows whichever address space the task borrows
    KEXPECT((read_sysreg(ttbr1_el1) & ~(0xffffUL << 48)) == __pa_symbol(swapper_pg_dir));
}

// ID registers read from EL0 come back as the user-visible, sanitised view,
// whichever way the CPU traps them (undefined, or trapped system register).
KTEST(entry_user_mrs_emulated)
{
    KASSERT(ktest_run_user(ktest_el0_prog_mrs, (size_t)(ktest_el0_prog_mrs_end - ktest_el0_prog_mrs),
                           PSR_MODE_EL0t, 0x000007e5));
    KEXPECT(el0_seen.pc ==
            KTEST_USER_VA + (unsigned long)(ktest_el0_prog_mrs_udf - ktest_el0_prog_mrs));

    // DIT, SVE, AdvSIMD and FP are shown; EL0 and EL1 read as 1 (AArch64
    // only), every other field as 0
    u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);
    KEXPECT(el0_seen.regs[0] == ((pfr0 & 0x000f000f00ff0000UL) | 0x11));
    // every instruction-set field but TLB range maintenance
    u64 isar0 = read_sanitised_ftr_reg(SYS_ID_AA64ISAR0_EL1);
    KEXPECT(el0_seen.regs[1] == (isar0 & 0xf0fffffff0fffff0UL));
    KEXPECT(el0_seen.regs[2] == read_sysreg(midr_el1));
    KEXPECT(el0_seen.regs[3] == 0);
    KEXPECT(el0_seen.regs[4] == 0x80000000UL);
    KEXPECT(el0_seen.regs[5] == 0);
}

// An ID-space register the kernel does not emulate stays undefined: the
// instruction is not skipped and the task gets SIGILL (logged, as an
// unhandled signal, under "unhandled exception: undefined instruction").
KTEST(entry_user_mrs_not_emulated)
{
    pt_regs regs = {};
    regs.pstate = PSR_MODE_EL0t;
    regs.pc = KTEST_USER_VA;
    regs.regs[0] = 0xaa;
    // ID_PFR0_EL1 (32-bit ID space) and an unallocated CRm 0 register
    static const u32 insns[] = {0xd5380100u, 0xd5380020u};
    for (u32 insn : insns) {
        KEXPECT(emulate_mrs(&regs, insn) == -EINVAL);
        KEXPECT(regs.pc == KTEST_USER_VA && regs.regs[0] == 0xaa);
    }

    // through the trapped-system-register road (MRS x0, ID_PFR0_EL1)
    pt_regs *user = task_pt_regs(current);
    pt_regs saved = *user;
    int saved_show = show_unhandled_signals;
    *user = regs;
    current->thread.fault_code = 0x1234;
    show_unhandled_signals = 1;
    do_sysinstr(0x62300003UL, user);
    show_unhandled_signals = saved_show;
    KEXPECT(user->pc == KTEST_USER_VA);
    KEXPECT(user->regs[0] == 0xaa);
    // the signal's fault record: no syndrome for an undefined instruction
    KEXPECT(current->thread.fault_code == 0);
    *user = saved;
    // the SIGILL it queued for this task is not to be delivered
    flush_signals(current);
}

// PACIZA of `ptr` at EL1 with the given instruction key A.
static unsigned long ktest_paciza(unsigned long ptr, unsigned long lo, unsigned long hi)
{
    unsigned long old_lo = read_sysreg(S3_0_C2_C1_0), old_hi = read_sysreg(S3_0_C2_C1_1);
    unsigned long daif = read_sysreg(daif);
    __asm__ __volatile__("msr daifset, #0xf" ::: "memory");
    write_sysreg(lo, S3_0_C2_C1_0);
    write_sysreg(hi, S3_0_C2_C1_1);
    __asm__ __volatile__("isb" ::: "memory");
    register unsigned long x0 __asm__("x0") = ptr;
    __asm__ __volatile__(".inst 0xdac123e0" : "+r"(x0)); // paciza x0
    write_sysreg(old_lo, S3_0_C2_C1_0);
    write_sysreg(old_hi, S3_0_C2_C1_1);
    __asm__ __volatile__("isb" ::: "memory");
    write_sysreg(daif, daif);
    return x0;
}

// A task that signs with instruction key A runs user space with its user
// key and the kernel with its kernel key; any other task runs user space
// with the key disabled.
KTEST(entry_user_pointer_auth_keys)
{
    if (!system_has_cap(ARM64_HAS_ADDRESS_AUTH))
        return;
    task_struct *t = current;
    thread_struct saved = t->thread;
    unsigned long k_lo = read_sysreg(S3_0_C2_C1_0), k_hi = read_sysreg(S3_0_C2_C1_1);
    size_t len = (size_t)(ktest_el0_prog_pac_end - ktest_el0_prog_pac);

    t->thread.keys_user.apia = {0x0123456789abcdefUL, 0xfedcba9876543210UL};
    t->thread.keys_kernel.apia = {k_lo ^ 0x5a5a, k_hi};
    t->thread.sctlr_user |= 1UL << 31; // EnIA
    el0_seen_key_lo = 0;
    bool ran = ktest_run_user(ktest_el0_prog_pac, len, PSR_MODE_EL0t, 0x000007e5);
    unsigned long signed_ptr = el0_seen.regs[9];
    unsigned long key_in_kernel = el0_seen_key_lo;

    t->thread.sctlr_user &= ~(1UL << 31);
    bool ran2 = ktest_run_user(ktest_el0_prog_pac, len, PSR_MODE_EL0t, 0x000007e5);
    unsigned long plain_ptr = el0_seen.regs[9];
    bool enia_in_kernel = read_sysreg(sctlr_el1) & (1UL << 31);

    t->thread = saved;
    write_sysreg(k_lo, S3_0_C2_C1_0);
    __asm__ __volatile__("isb" ::: "memory");

    KASSERT(ran && ran2);
    KEXPECT(signed_ptr != 0x1000);
    KEXPECT(signed_ptr == ktest_paciza(0x1000, 0x0123456789abcdefUL, 0xfedcba9876543210UL));
    KEXPECT(key_in_kernel == (k_lo ^ 0x5a5a));
    KEXPECT(plain_ptr == 0x1000);
    KEXPECT(enia_in_kernel);
}

// --- task switch -------------------------------------------------------------------

extern "C" task_struct *cpu_switch_to(task_struct *prev, task_struct *next);

static task_struct ktest_other_task;
static task_struct *ktest_switch_back;
static unsigned long seen_current, seen_key_lo;

// First (and only) code of the other task: note what it runs with, then
// switch back for good.
static void ktest_switch_target(void)
{
    seen_current = (unsigned long)current;
    if (system_has_cap(ARM64_HAS_ADDRESS_AUTH))
        seen_key_lo = read_sysreg(S3_0_C2_C1_0); // APIAKEYLO_EL1
    cpu_switch_to(&ktest_other_task, ktest_switch_back);
    BUG();
}

KTEST(entry_task_switch)
{
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
    KASSERT(stack);
    bool pac = system_has_cap(ARM64_HAS_ADDRESS_AUTH);
    unsigned long key_lo = pac ? read_sysreg(S3_0_C2_C1_0) : 0;
    unsigned long key_hi = pac ? read_sysreg(S3_0_C2_C1_1) : 0;
    task_struct *self = current;

    ktest_other_task = {};
    ktest_other_task.stack = (void *)stack;
    ktest_other_task.cpu_context.pc = (unsigned long)ktest_switch_target;
    ktest_other_task.cpu_context.sp = stack + THREAD_SIZE;
    ktest_other_task.thread.keys_kernel.apia = {0x1111, 0x2222};
    self->thread.keys_kernel.apia = {key_lo, key_hi};
    ktest_switch_back = self;
    seen_current = seen_key_lo = 0;

    // a switch runs with interrupts masked: the hand-made stack is not
    // aligned the way the entry code's overflow check expects
    unsigned long flags;
    local_irq_save(flags);
    task_struct *prev = cpu_switch_to(self, &ktest_other_task);
    local_irq_restore(flags);

    KEXPECT(prev == &ktest_other_task);
    KEXPECT(current == self);
    KEXPECT(seen_current == (unsigned long)&ktest_other_task);
    if (pac) {
        KEXPECT(seen_key_lo == 0x1111);
        // coming back installed our own key again
        KEXPECT(read_sysreg(S3_0_C2_C1_0) == key_lo);
        KEXPECT(read_sysreg(S3_0_C2_C1_1) == key_hi);
    }
    free_pages(stack, 2);
}

// The vector variant this CPU selected (4: none, the plain vectors).
static unsigned long this_cpu_vector_slot(void)
{
    unsigned long base = this_cpu_el1_vector_base();
    if (!base)
        return 4;
    unsigned long table = system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0)
                              ? TRAMP_VALIAS
                              : (unsigned long)__bp_harden_el1_vectors;
    if (base < table || base >= table + 4 * 2048 || (base & 2047))
        return ~0UL;
    return (base - table) / 2048;
}

// Which vectors this CPU ended up with, against the mitigation decisions.
KTEST(entry_vectors_follow_mitigations)
{
    unsigned long base = this_cpu_el1_vector_base();
    unsigned long slot = this_cpu_vector_slot();

    bool bhb_mitigated = arm64_get_spectre_bhb_state() == SPECTRE_MITIGATED;
    bool loop = get_spectre_bhb_loop_value() != 0;
    if (system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0)) {
        KEXPECT(slot == (bhb_mitigated && loop ? (unsigned long)EL1_VECTOR_BHB_LOOP
                                               : (unsigned long)EL1_VECTOR_KPTI));
        // installed lazily, on the way out to user space
        unsigned long vbar = read_sysreg(vbar_el1);
        KEXPECT(vbar == (unsigned long)vectors || vbar == base);
        // the trampoline alias shows the image's trampoline text and data
        KEXPECT(!memcmp((void *)TRAMP_VALIAS, __entry_tramp_text_start, 3 * PAGE_SIZE));
        KEXPECT(*(unsigned long *)(TRAMP_VALIAS + 3 * PAGE_SIZE) == (unsigned long)vectors);
    } else if (bhb_mitigated && loop) {
        KEXPECT(slot == EL1_VECTOR_BHB_LOOP);
        KEXPECT(read_sysreg(vbar_el1) == base);
    } else {
        KEXPECT(slot == 4);
        KEXPECT(read_sysreg(vbar_el1) == (unsigned long)vectors);
    }
}

// The loop of the hardening copies runs as often as the slowest CPU needs:
// its count is patched into the first instruction after the guard.
KTEST(entry_bhb_loop_count_patched)
{
    if (this_cpu_vector_slot() != EL1_VECTOR_BHB_LOOP)
        return;
    // EL0 64-bit sync entry of the loop copy: MSR TPIDRRO_EL0, x30, the
    // guard (a NOP once patched), then MOVZ x30, #count
    const u32 *entry = (const u32 *)(__bp_harden_el1_vectors + 0x400);
    KEXPECT(entry[1] == 0xd503201fU); // nop
    KEXPECT(entry[2] == (0xd2800000U | ((u32)get_spectre_bhb_loop_value() << 5) | 30));
}

// --- SDEI --------------------------------------------------------------------

// ktest_sdei_call(event_num, event, pc, pstate, entry): enters the SDEI
// entry as firmware would (x4 = 0: the kernel's tables are live; x5 holds
// 0x5555 as the interrupted value, which the entry must keep) and comes
// back when the completion call traps (no SDEI firmware on this machine):
// answers x0 of the completion call.
__asm__(".pushsection .text.ktest_sdei, \"ax\"\n"
        ".globl ktest_sdei_call\n"
        ".type ktest_sdei_call, %function\n"
        ".balign 4\n"
        "ktest_sdei_call:\n"
        "    stp x29, x30, [sp, #-16]!\n"
        "    mov x29, sp\n"
        "    mov x6, x4\n"
        "    mov x4, xzr\n"
        "    movz x5, #0x5555\n"
        "    blr x6\n"
        "    ldp x29, x30, [sp], #16\n"
        "    ret\n"
        ".size ktest_sdei_call, . - ktest_sdei_call\n"
        ".popsection\n");
extern "C" unsigned long ktest_sdei_call(unsigned long num, sdei_registered_event *ev,
                                         unsigned long pc, unsigned long pstate, void *entry);

static unsigned long sdei_seen_x1;
static unsigned long sdei_seen_active;

// SMC #0 of the completion: without an EL3 it is undefined. Continue at the
// return address the entry restored, as if the call had returned.
static int ktest_sdei_smc(pt_regs *regs, u32 instr)
{
    sdei_seen_x1 = regs->regs[1];
    sdei_seen_active = (unsigned long)this_cpu_read(sdei_active_normal_event) |
                       (unsigned long)this_cpu_read(sdei_active_critical_event);
    regs->pc = regs->regs[30];
    return 0;
}

KTEST(entry_sdei_event)
{
    // SDEI needs the firmware at the next level up: not for a kernel that
    // left EL2 behind (there, too, the completion call would return)
    if (cpu_entered_at_el2())
        return;
    // two stacks, each aligned to twice its size
    unsigned long stacks = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 4);
    KASSERT(stacks);
    unsigned long *old_normal = this_cpu_read(sdei_stack_normal_ptr);
    unsigned long *old_critical = this_cpu_read(sdei_stack_critical_ptr);
    bool old_hvc = sdei_exit_with_hvc;
    this_cpu_write(sdei_stack_normal_ptr, (unsigned long *)stacks);
    this_cpu_write(sdei_stack_critical_ptr, (unsigned long *)(stacks + 2 * SDEI_STACK_SIZE));
    sdei_exit_with_hvc = false;

    undef_hook hook = {};
    hook.instr_mask = 0xffffffff;
    hook.instr_val = 0xd4000003; // smc #0
    hook.pstate_mask = PSR_MODE_MASK;
    hook.pstate_val = PSR_MODE_EL1h;
    hook.fn = ktest_sdei_smc;
    register_undef_hook(&hook);

    void *entry = system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0)
                      ? (void *)(TRAMP_VALIAS + (__sdei_asm_entry_trampoline - tramp_vectors))
                      : (void *)__sdei_asm_handler;
    task_struct *task = current;
    struct {
        u8 priority;
        unsigned long pstate;
        unsigned long fid, x1;
    } cases[] = {
        // interrupted with IRQs masked: plain completion
        {0, PSR_MODE_EL1h | 0x3c0, SDEI_1_0_FN_SDEI_EVENT_COMPLETE, 0},
        // IRQs open: resume at the IRQ vector of the current level
        {1, PSR_MODE_EL1h, SDEI_1_0_FN_SDEI_EVENT_COMPLETE_AND_RESUME,
         read_sysreg(vbar_el1) + 0x280},
        // from user space: the lower-level 64-bit IRQ vector
        {0, PSR_MODE_EL0t, SDEI_1_0_FN_SDEI_EVENT_COMPLETE_AND_RESUME,
         read_sysreg(vbar_el1) + 0x480},
    };
    for (auto &c : cases) {
        sdei_registered_event ev = {};
        ev.event_num = 42;
        ev.priority = c.priority;
        sdei_seen_x1 = ~0UL;
        sdei_seen_active = 0;
        unsigned long daif = read_sysreg(daif);
        __asm__ __volatile__("msr daifset, #0xf" ::: "memory");
        unsigned long fid = ktest_sdei_call(42, &ev, 0x1234560, c.pstate, entry);
        write_sysreg(daif, daif);

        KEXPECT(fid == c.fid);
        if (c.fid == SDEI_1_0_FN_SDEI_EVENT_COMPLETE_AND_RESUME)
            KEXPECT(sdei_seen_x1 == c.x1);
        KEXPECT(ev.interrupted_regs.pc == 0x1234560);
        KEXPECT(ev.interrupted_regs.pstate == c.pstate);
        KEXPECT(ev.interrupted_regs.sdei_ttbr1 == 0);
        // only x0-x3 (x4 behind isolation) are the firmware's to clobber
        KEXPECT(ev.interrupted_regs.regs[5] == 0x5555);
        // the interrupted SP is the caller's, below its frame record
        KEXPECT(ev.interrupted_regs.sp != 0 && (ev.interrupted_regs.sp & 15) == 0);
        // the frame record at the top of the event's stack continues into
        // the interrupted code only when it ran at this level
        unsigned long top = stacks + (c.priority ? 2 : 0) * SDEI_STACK_SIZE + SDEI_STACK_SIZE;
        const unsigned long *frame = (const unsigned long *)(top - 16);
        if ((c.pstate & PSR_MODE_MASK) == PSR_MODE_EL0t) {
            KEXPECT(frame[0] == 0 && frame[1] == 0);
        } else {
            KEXPECT(frame[0] == ev.interrupted_regs.regs[29]);
            KEXPECT(frame[1] == 0x1234560);
        }
        // the event is no longer active when it completes
        KEXPECT(sdei_seen_active == 0);
        KEXPECT(current == task);
    }

    unregister_undef_hook(&hook);
    sdei_exit_with_hvc = old_hvc;
    this_cpu_write(sdei_stack_normal_ptr, old_normal);
    this_cpu_write(sdei_stack_critical_ptr, old_critical);
    free_pages(stacks, 4);
}

// --- SVE at EL1 ------------------------------------------------------------------

// Entered at EL2 or not, EL1 has SVE untrapped and the vector lengths the
// feature code found: RDVL answers the sanitised ZCR_EL1 length.
KTEST(entry_sve_lengths_at_el1)
{
    if (!system_has_cap(ARM64_SVE))
        return;
    unsigned long len = read_sanitised_ftr_reg(SYS_ZCR_EL1) & 0xf;
    write_sysreg(read_sysreg(cpacr_el1) | (1UL << 16), cpacr_el1);
    __asm__ __volatile__("isb");
    write_sysreg(len, S3_0_C1_C2_0); // ZCR_EL1
    __asm__ __volatile__("isb");
    unsigned long vl;
    __asm__ __volatile__(".inst 0x04bf5020\n\t" // rdvl x0, #1
                         "mov %0, x0" : "=r"(vl) :: "x0");
    KEXPECT(vl == (len + 1) * 16);
    // QEMU's models give more than the minimum, and EL2 must not cap it
    KEXPECT(vl > 16);
}
