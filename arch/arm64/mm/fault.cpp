// Memory aborts, SP/PC alignment faults and debug exceptions.
//
// The entry code hands every abort here with the fault address register,
// the syndrome and the saved registers. A 64-row table by fault status code
// picks the handler; what no handler resolves becomes a signal for a user
// task or, in the kernel, an exception-table fix-up or the kernel fault
// report that ends the task.
//
// Locking: handlers run in the faulting context with the exception's
// interrupt state; the user-space path takes the address space's mmap lock
// through the generic fault code. The debug table is written only at boot,
// before debug exceptions are unmasked.
#include <ovrel/bug.h>
#include <ovrel/extable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/panic.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <asm/cpufeature.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/fault.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgprot.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>

// Services of other subsystems (their owners' names).
int apei_claim_sea(pt_regs *regs);
bool efi_runtime_fixup_exception(pt_regs *regs, const char *msg);
int do_compat_alignment_fixup(unsigned long addr, pt_regs *regs);
void arm64_apply_bp_hardening(void);
void bust_spinlocks(int yes);
__noreturn void make_task_dead(int signr);

#define TIF_32BIT 22

// Where user addresses end for the current task.
static unsigned long user_limit(void)
{
    return (current->thread_info.flags & (1UL << TIF_32BIT)) ? FAULT_USER_LIMIT_32
                                                            : FAULT_USER_LIMIT_64;
}

static bool is_el1_data_abort(unsigned long esr) { return ESR_ELx_EC(esr) == ESR_ELx_EC_DABT_CUR; }
static bool is_el1_instruction_abort(unsigned long esr)
{
    return ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_CUR;
}
static bool is_instruction_abort(unsigned long esr)
{
    unsigned long ec = ESR_ELx_EC(esr);
    return ec == ESR_ELx_EC_IABT_CUR || ec == ESR_ELx_EC_IABT_LOW;
}
// A write, as the access checks see it: cache maintenance reports WnR set
// but only ever needs read permission.
static bool is_write_abort(unsigned long esr) { return (esr & ESR_ELx_WNR) && !(esr & ESR_ELx_CM); }

// ---- the kernel fault report -------------------------------------------------------------

static void mem_abort_decode(unsigned long esr)
{
    pr_alert("Mem abort info:\n");
    pr_alert("  ESR = 0x%016lx\n", esr);
    pr_alert("  EC = 0x%02lx: %s, IL = %u bits\n", ESR_ELx_EC(esr), esr_get_class_string(esr),
             (esr & ESR_ELx_IL) ? 32 : 16);
    pr_alert("  SET = %lu, FnV = %lu\n", (esr >> ESR_ELx_SET_SHIFT) & 3,
             (esr & ESR_ELx_FnV) ? 1UL : 0UL);
    pr_alert("  EA = %lu, S1PTW = %lu\n", (esr & ESR_ELx_EA) ? 1UL : 0UL,
             (esr & ESR_ELx_S1PTW) ? 1UL : 0UL);
    pr_alert("  FSC = 0x%02lx: %s\n", esr & ESR_ELx_FSC, esr_to_fault_info(esr)->name);

    if (!esr_is_data_abort(esr))
        return;
    pr_alert("Data abort info:\n");
    if (esr & ESR_ELx_ISV) {
        pr_alert("  Access size = %u byte(s)\n", 1U << ((esr >> ESR_ELx_SAS_SHIFT) & 3));
        pr_alert("  SSE = %lu, SRT = %lu\n", (esr & ESR_ELx_SSE) ? 1UL : 0UL,
                 (esr >> ESR_ELx_SRT_SHIFT) & 0x1f);
        pr_alert("  SF = %lu, AR = %lu\n", (esr & ESR_ELx_SF) ? 1UL : 0UL,
                 (esr & ESR_ELx_AR) ? 1UL : 0UL);
    } else {
        pr_alert("  ISV = 0, ISS = 0x%08lx\n", esr & ESR_ELx_ISS_MASK);
    }
    pr_alert("  CM = %lu, WnR = %lu\n", (esr & ESR_ELx_CM) ? 1UL : 0UL,
             (esr & ESR_ELx_WNR) ? 1UL : 0UL);
}

// The translation-table entries on the way to `addr`, level by level,
// down to the first that is not a table.
static void show_pte(unsigned long addr)
{
    const u64 *pgdp;
    phys_addr_t pgd_phys;
    const char *who;

    if (addr < user_limit()) {
        mm_struct *mm = current->active_mm;
        if (!mm || mm == &init_mm) {
            pr_alert("[%016lx] user address but active_mm is swapper\n", addr);
            return;
        }
        pgdp = mm->pgd;
        pgd_phys = virt_to_phys(pgdp);
        who = "user";
    } else if (addr >= 0xffff000000000000UL) {
        pgdp = swapper_pg_dir;
        pgd_phys = __pa_symbol(swapper_pg_dir);
        who = "swapper";
    } else {
        pr_alert("[%016lx] address between user and kernel address ranges\n", addr);
        return;
    }

    pr_alert("%s pgtable: %luk pages, %llu-bit VAs, pgdp=%016lx\n", who, 4UL, 48ULL,
             (unsigned long)pgd_phys);
    u64 entry = READ_ONCE(pgdp[pgd_index(addr)]);
    pr_alert("[%016lx] pgd=%016llx", addr, (unsigned long long)entry);
    // each level is shown while the one above it points to a table; with
    // four levels the p4d level is the pgd entry itself
    if (pmd_table_val(entry)) {
        pr_cont(", p4d=%016llx", (unsigned long long)entry);
        static const unsigned shifts[] = {PUD_SHIFT, PMD_SHIFT, 12};
        static const char *const names[] = {"pud", "pmd", "pte"};
        for (int level = 0; level < 3; level++) {
            if (!pmd_table_val(entry))
                break;
            const u64 *table = (const u64 *)__va(pte_phys_val(entry));
            entry = READ_ONCE(table[(addr >> shifts[level]) & 511]);
            pr_cont(", %s=%016llx", names[level], (unsigned long long)entry);
        }
    }
    pr_cont("\n");
}

void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr, pt_regs *regs)
{
    bust_spinlocks(1);
    pr_alert("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
    mem_abort_decode(esr);
    show_pte(addr);
    die("Oops", regs, (long)esr);
    bust_spinlocks(0);
    make_task_dead(SIGKILL);
}

// ---- kernel-mode faults ----------------------------------------------------------------------

// Whether a kernel translation fault has gone away: another CPU may have
// installed the entry between our access and the walk the CPU reported.
// The translation is redone by the hardware with interrupts masked so that
// nothing can overwrite the result register meanwhile.
static bool is_spurious_el1_translation_fault(unsigned long addr, unsigned long esr)
{
    if (!is_el1_data_abort(esr) || (esr & ESR_ELx_FSC_TYPE) != ESR_ELx_FSC_FAULT)
        return false;

    unsigned long flags = arch_local_irq_save();
    u64 par;
    __asm__ __volatile__("at s1e1r, %1\n\tisb\n\tmrs %0, par_el1" : "=r"(par) : "r"(addr) : "memory");
    arch_local_irq_restore(flags);

    // PAR_EL1.F (bit 0) reports a failed walk, with the status in bits 1-6
    if (!(par & 1))
        return true;
    unsigned long fst = (par >> 1) & 0x3f;
    return (fst & ESR_ELx_FSC_TYPE) != ESR_ELx_FSC_FAULT;
}

static DEFINE_RATELIMIT_STATE(spurious_ratelimit, 5 * HZ, 10);

void __do_kernel_fault(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    // an instruction fetch cannot have a fix-up: the table holds data accesses
    if (!is_el1_instruction_abort(esr) && fixup_exception(regs))
        return;

    if (is_spurious_el1_translation_fault(addr, esr)) {
        if (__ratelimit(&spurious_ratelimit))
            pr_warn("Ignoring spurious kernel translation fault at virtual address %016lx\n", addr);
        return;
    }

    // A tag mismatch in the kernel: stop checking kernel accesses rather
    // than die on every one that follows.
    if (is_el1_data_abort(esr) && (esr & ESR_ELx_FSC) == 0x11) {
        u64 sctlr = read_sysreg(sctlr_el1);
        write_sysreg(sctlr & ~(3UL << 40), sctlr_el1);
        isb();
        return;
    }

    const char *msg = kernel_fault_message(addr, esr);
    if (efi_runtime_fixup_exception(regs, msg))
        return;
    die_kernel_fault(msg, addr, esr, regs);
}

// ---- the fault record of the signal frame ---------------------------------------------------------

void set_thread_esr(unsigned long address, unsigned long esr)
{
    current->thread.fault_address = address;
    bool unexpected;
    unsigned long code = fault_sanitise_esr(address, esr, user_limit(), &unexpected);
    if (unexpected)
        WARN(1, "ESR 0x%lx is not DABT or IABT from EL0\n", esr);
    current->thread.fault_code = code;
}

void do_bad_area(unsigned long far, unsigned long esr, pt_regs *regs)
{
    unsigned long addr = fault_untag(far);
    if (user_mode(regs)) {
        const fault_entry *inf = esr_to_fault_info(esr);
        set_thread_esr(addr, esr);
        arm64_force_sig_fault(inf->sig, inf->code, far, inf->name);
    } else {
        __do_kernel_fault(addr, esr, regs);
    }
}

// ---- page faults --------------------------------------------------------------------------------

// Outcomes of the area checks, beside the results of the generic path.
#define VM_FAULT_BADMAP 0x10000U
#define VM_FAULT_BADACCESS 0x20000U

int do_page_fault(unsigned long far, unsigned long esr, pt_regs *regs)
    __no_thread_safety_analysis // the area lookup takes the mmap lock and the fault path may drop it
{
    unsigned long addr = fault_untag(far);
    mm_struct *mm = current->mm;
    unsigned int mm_flags = FAULT_DEFAULT;
    unsigned long vm_flags;
    vm_fault_t fault;

    // A kernel-mode fault the generic path cannot serve: a kernel address,
    // a task without user memory, or interrupt context (the mmap lock may
    // sleep), or a user access made with page faults disabled. The
    // exception table or the report decides.
    if (!user_mode(regs) && (addr >= user_limit() || !mm || irq_count() || current->pagefault_disabled)) {
        __do_kernel_fault(addr, esr, regs);
        return 0;
    }
    if (!mm) {
        do_bad_area(far, esr, regs);
        return 0;
    }

    if (user_mode(regs))
        mm_flags |= FAULT_USER;
    // the area must allow this kind of access
    if (is_instruction_abort(esr)) {
        vm_flags = VM_EXEC;
        mm_flags |= FAULT_INSTRUCTION;
    } else if (is_write_abort(esr)) {
        vm_flags = VM_WRITE;
        mm_flags |= FAULT_WRITE;
    } else {
        vm_flags = VM_READ;
    }

retry:
    {
        vm_area_struct *vma = lock_mm_and_find_vma(mm, addr, regs);
        if (!vma) {
            fault = VM_FAULT_BADMAP;
            goto done;
        }
        if (!(vma->vm_flags & vm_flags)) {
            mmap_read_unlock(mm);
            fault = VM_FAULT_BADACCESS;
            goto done;
        }
        fault = handle_mm_fault(vma, addr, mm_flags, regs);
    }
    if (fault & VM_FAULT_COMPLETED)
        return 0;
    if (fault & VM_FAULT_RETRY) {
        mm_flags |= FAULT_TRIED;
        goto retry;
    }
    mmap_read_unlock(mm);

done:
    if (!(fault & (VM_FAULT_ERROR | VM_FAULT_BADMAP | VM_FAULT_BADACCESS)))
        return 0;

    // a kernel access to user memory that could not be resolved
    if (!user_mode(regs)) {
        __do_kernel_fault(addr, esr, regs);
        return 0;
    }

    if (fault & VM_FAULT_OOM) {
        pagefault_out_of_memory();
        return 0;
    }

    const fault_entry *inf = esr_to_fault_info(esr);
    set_thread_esr(addr, esr);
    if (fault & VM_FAULT_SIGBUS) {
        arm64_force_sig_fault(SIGBUS, BUS_ADRERR, far, inf->name);
    } else if (fault & (VM_FAULT_POISON | VM_FAULT_POISON_LARGE)) {
        // FIXME: a poisoned huge page reports the base-page granule until
        // huge-page sizes can be looked up by index
        arm64_force_sig_mceerr(BUS_MCEERR_AR, far, PAGE_SHIFT, inf->name);
    } else {
        // VM_FAULT_SIGSEGV, or an area that is missing or forbids the access
        arm64_force_sig_fault(SIGSEGV, fault == VM_FAULT_BADACCESS ? SEGV_ACCERR : SEGV_MAPERR,
                              far, inf->name);
    }
    return 0;
}

// Whether some area of the current task covers a user address (the code
// of a SIGSEGV raised outside the fault path).
int arm64_user_addr_is_mapped(unsigned long addr)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return 0;
    mmap_read_lock(mm);
    bool mapped = vma_lookup(mm, addr) != nullptr;
    mmap_read_unlock(mm);
    return mapped;
}

int do_translation_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    unsigned long addr = fault_untag(far);
    if (addr < user_limit())
        return do_page_fault(far, esr, regs);
    do_bad_area(far, esr, regs);
    return 0;
}

// ---- the other table handlers ---------------------------------------------------------------------

static int do_alignment_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    if (compat_user_mode(regs))
        return do_compat_alignment_fixup(far, regs);
    do_bad_area(far, esr, regs);
    return 0;
}

static int do_bad(unsigned long far, unsigned long esr, pt_regs *regs) { return 1; }

static int do_sea(unsigned long far, unsigned long esr, pt_regs *regs)
{
    const fault_entry *inf = esr_to_fault_info(esr);
    if (user_mode(regs) && apei_claim_sea(regs) == 0)
        return 0;

    // the firmware said the address is not valid: do not pass it on
    unsigned long siaddr = (esr & ESR_ELx_FnV) ? 0 : fault_untag(far);
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
    arm64_notify_die(inf->name, regs, inf->sig, inf->code, siaddr, esr);
    return 0;
}

static int do_tag_check_fault(unsigned long far, unsigned long esr, pt_regs *regs)
{
    do_bad_area(fault_tag_check_addr(far), esr, regs);
    return 0;
}

// ---- the memory-abort table -----------------------------------------------------------------------

#define BAD(name) {do_bad, SIGKILL, SI_KERNEL, name}
static const fault_entry fault_info[64] = {
    BAD("ttbr address size fault"),
    BAD("level 1 address size fault"),
    BAD("level 2 address size fault"),
    BAD("level 3 address size fault"),
    {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 0 translation fault"},
    {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 1 translation fault"},
    {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 2 translation fault"},
    {do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 3 translation fault"},
    BAD("unknown 8"),
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 access flag fault"},
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 access flag fault"},
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 access flag fault"},
    BAD("unknown 12"),
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 permission fault"},
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 permission fault"},
    {do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 permission fault"},
    {do_sea, SIGBUS, BUS_OBJERR, "synchronous external abort"},
    {do_tag_check_fault, SIGSEGV, SEGV_MTESERR, "synchronous tag check fault"},
    BAD("unknown 18"),
    BAD("unknown 19"),
    {do_sea, SIGKILL, SI_KERNEL, "level 0 (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 1 (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 2 (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 3 (translation table walk)"},
    {do_sea, SIGBUS, BUS_OBJERR, "synchronous parity or ECC error"},
    BAD("unknown 25"),
    BAD("unknown 26"),
    BAD("unknown 27"),
    {do_sea, SIGKILL, SI_KERNEL, "level 0 synchronous parity error (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 1 synchronous parity error (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 2 synchronous parity error (translation table walk)"},
    {do_sea, SIGKILL, SI_KERNEL, "level 3 synchronous parity error (translation table walk)"},
    BAD("unknown 32"),
    {do_alignment_fault, SIGBUS, BUS_ADRALN, "alignment fault"},
    BAD("unknown 34"),
    BAD("unknown 35"),
    BAD("unknown 36"),
    BAD("unknown 37"),
    BAD("unknown 38"),
    BAD("unknown 39"),
    BAD("unknown 40"),
    BAD("unknown 41"),
    BAD("unknown 42"),
    BAD("unknown 43"),
    BAD("unknown 44"),
    BAD("unknown 45"),
    BAD("unknown 46"),
    BAD("unknown 47"),
    BAD("TLB conflict abort"),
    BAD("Unsupported atomic hardware update fault"),
    BAD("unknown 50"),
    BAD("unknown 51"),
    BAD("implementation fault (lockdown abort)"),
    {do_bad, SIGBUS, BUS_OBJERR, "implementation fault (unsupported exclusive)"},
    BAD("unknown 54"),
    BAD("unknown 55"),
    BAD("unknown 56"),
    BAD("unknown 57"),
    BAD("unknown 58"),
    BAD("unknown 59"),
    BAD("unknown 60"),
    BAD("section domain fault"),
    BAD("page domain fault"),
    BAD("unknown 63"),
};

const fault_entry *esr_to_fault_info(unsigned long esr) { return &fault_info[esr & ESR_ELx_FSC]; }

void do_mem_abort(unsigned long far, unsigned long esr, pt_regs *regs)
{
    const fault_entry *inf = esr_to_fault_info(esr);
    // handlers see the address as reported, tag byte included
    if (!inf->fn(far, esr, regs))
        return;

    unsigned long addr = fault_untag(far);
    if (!user_mode(regs))
        die_kernel_fault(inf->name, addr, esr, regs);
    arm64_notify_die(inf->name, regs, inf->sig, inf->code, addr, esr);
}

void do_sp_pc_abort(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    arm64_notify_die("SP/PC alignment exception", regs, SIGBUS, BUS_ADRALN, addr, esr);
}

// ---- debug exceptions ---------------------------------------------------------------------------

// Filled at boot by the debug-monitor code before debug exceptions are
// unmasked; read-only after that.
static fault_entry debug_fault_info[8] = {
    {do_bad, SIGTRAP, TRAP_HWBKPT, "hardware breakpoint"},
    {do_bad, SIGTRAP, TRAP_HWBKPT, "hardware single-step"},
    {do_bad, SIGTRAP, TRAP_HWBKPT, "hardware watchpoint"},
    BAD("unknown 3"),
    {do_bad, SIGTRAP, TRAP_BRKPT, "aarch32 BKPT"},
    BAD("aarch32 vector catch"),
    {early_brk64, SIGTRAP, TRAP_BRKPT, "aarch64 BRK"},
    BAD("unknown 7"),
};
#undef BAD

const fault_entry *esr_to_debug_fault_info(unsigned long esr)
{
    return &debug_fault_info[DBG_ESR_EVT(esr)];
}

void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned long, pt_regs *), int sig,
                           int code, const char *name)
{
    BUG_ON(nr < 0 || nr >= (int)ARRAY_SIZE(debug_fault_info));
    debug_fault_info[nr] = {fn, sig, code, name};
}

void do_debug_exception(unsigned long addr_if_watchpoint, unsigned long esr, pt_regs *regs)
{
    const fault_entry *inf = esr_to_debug_fault_info(esr);
    unsigned long pc = instruction_pointer(regs);

    // a user debug event at a kernel address may be branch-predictor
    // training: the same hardening as for a user branch there
    if (user_mode(regs) && pc >= user_limit() && system_has_cap(ARM64_SPECTRE_V2))
        arm64_apply_bp_hardening();

    if (inf->fn(addr_if_watchpoint, esr, regs))
        arm64_notify_die(inf->name, regs, inf->sig, inf->code, pc, esr);
}

// ---- access and dirty bits --------------------------------------------------------------------------

bool ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry,
                           int dirty)
{
    u64 old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
    if (old == entry)
        return false;

    // the hardware may set access and dirty bits meanwhile: merge and retry
    while (!__atomic_compare_exchange_n(ptep, &old, pte_merge_access_flags(old, entry), false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }

    // the stale read-only entry may still be cached for this address space
    if (dirty)
        flush_tlb_page(vma, address);
    return true;
}

page *alloc_zeroed_user_highpage_movable(vm_area_struct *vma, unsigned long vaddr)
{
    folio *f = vma_alloc_folio(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0, vma, vaddr, false);
    return f ? &f->page : nullptr;
}
